#include "storage/stored_json.hpp"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "storage/record_json.hpp"

namespace tavlen::storage {

std::expected<Json, std::string> read_stored_json(std::string_view text) {
    // The value type keeps the last of two equal keys, so duplicates are caught while parsing.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            case Json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), watch);
        if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
        return value;
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<std::string>, std::string> read_string_list(std::string_view text) {
    auto value = read_stored_json(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value->type_name()));
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", item.type_name()));
        items.push_back(item.get<std::string>());
    }
    return items;
}

StoreResult<std::string> write_stored_json(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(StoreError::json(e.what()));
    }
}

StoreResult<std::string> write_string_list(const std::vector<std::string>& items) {
    return write_stored_json(Json(items));
}

void report_skipped_row(std::string_view kind, const StoreError& error) {
    std::fputs(fmt::format("skipping unreadable {} row: {}\n", kind, error.detail).c_str(), stderr);
}

}  // namespace tavlen::storage
