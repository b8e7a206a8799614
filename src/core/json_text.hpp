#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlen::core {

// Writes compact JSON text straight into one growing buffer, for hot paths where building a JSON tree
// first would cost more than the text itself (event envelopes, command errors). The caller writes the
// punctuation with raw(); strings are escaped the way nlohmann's dump() escapes them, so text from here
// and text from records' to_json().dump() read the same.
class JsonText {
public:
    JsonText() = default;
    explicit JsonText(std::size_t reserve) { out_.reserve(reserve); }

    JsonText& raw(std::string_view text) {
        out_.append(text);
        return *this;
    }
    // Appends s as a JSON string. Bytes that are not well-formed UTF-8 are written as U+FFFD and make
    // valid() false, so a caller that must not send altered text can drop the result.
    JsonText& string(std::string_view s);
    // Writes s as string() does when it is well-formed UTF-8; otherwise writes nothing and answers false.
    bool string_if_utf8(std::string_view s);
    JsonText& number(std::uint64_t n);
    JsonText& number(std::int64_t n);
    JsonText& boolean(bool b) { return raw(b ? "true" : "false"); }
    JsonText& null() { return raw("null"); }

    // False when a string was not well-formed UTF-8.
    bool valid() const { return valid_; }
    const std::string& text() const { return out_; }
    std::string take() && { return std::move(out_); }

private:
    std::string out_;
    bool valid_ = true;
};

// The length of UTF-8 text in UTF-16 code units, counted by lead bytes: a lead byte of a four-byte
// sequence counts 2, any other lead or single byte 1, a continuation byte 0.
std::uint64_t utf16_length(std::string_view utf8);

}  // namespace tavlen::core
