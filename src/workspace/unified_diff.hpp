#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/diff_deadline.hpp"

namespace tavlen::workspace {

// The preview of one file of a change set.
struct FileDiff {
    std::string path;          // the change's path text, unchanged
    bool is_new = false;       // the file does not exist yet
    std::string diff;          // the unified diff; empty when no line differs
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    bool read_only = false;    // the existing file's owner write bit is clear, so applying would refuse it
};

// JSON with snake_case keys in the order of the fields. Templates so that this header needs no JSON
// header; `Json` is nlohmann::json or nlohmann::ordered_json. from_json throws the reader's errors.
template <typename Json>
void to_json(Json& j, const FileDiff& d) {
    j = Json::object();
    j["path"] = d.path;
    j["is_new"] = d.is_new;
    j["diff"] = d.diff;
    j["additions"] = d.additions;
    j["deletions"] = d.deletions;
    j["read_only"] = d.read_only;
}

template <typename Json>
void from_json(const Json& j, FileDiff& d) {
    j.at("path").get_to(d.path);
    j.at("is_new").get_to(d.is_new);
    j.at("diff").get_to(d.diff);
    j.at("additions").get_to(d.additions);
    j.at("deletions").get_to(d.deletions);
    j.at("read_only").get_to(d.read_only);
}

// The unified diff of one file: "--- a/{path}" (or "--- /dev/null" when `old_text` is none, a new
// file) and "+++ b/{path}", then hunks with three lines of context, edits at most six unchanged lines
// apart sharing a hunk. Lines end at "\n", "\r\n" or a lone "\r" and are compared with their endings.
// A coarser but still correct diff is written once `deadline` has passed. Never fails; `read_only`
// is false. Thread-safe: it touches nothing but its arguments.
FileDiff unified_diff(std::string_view path, std::optional<std::string_view> old_text, std::string_view new_text,
                      const DiffDeadline& deadline);

}  // namespace tavlen::workspace
