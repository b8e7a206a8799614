#pragma once

#include <cstdint>
#include <string>

namespace tavlen::storage {

// The error of every storage function.
struct StoreError {
    enum class Kind {
        Sqlite,        // detail: the database layer's own text
        Json,          // detail: the JSON reader's message
        SchemaTooNew,  // found, supported
        Invalid,       // detail: what was invalid
        Message,       // detail: the whole text
    };

    Kind kind = Kind::Message;
    std::string detail;
    std::uint32_t found = 0;
    std::uint32_t supported = 0;

    static StoreError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    static StoreError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static StoreError schema_too_new(std::uint32_t found, std::uint32_t supported) {
        return {Kind::SchemaTooNew, {}, found, supported};
    }
    static StoreError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
    static StoreError message(std::string text) { return {Kind::Message, std::move(text)}; }

    // The text shown to the user.
    std::string text() const;
};

}  // namespace tavlen::storage
