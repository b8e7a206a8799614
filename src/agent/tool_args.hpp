#pragma once

// The argument records of the tools and their readers. A model sends each call's arguments as one JSON
// text; the reader of the call's tool turns it into the record or into an error text that goes back to
// the model so it can correct the call. Only the form is read here: path rules, bounds, emptiness and
// enumerated values are judged by the preparation of the call.
//
// Every reader takes the text once through the strict reader of core (one value, nesting at most 128
// deep, positions in " at line {} column {}"); empty or blank text reads as "{}". A record comes as an
// object (unknown keys skipped, except for NoArgs; a key given twice refused; required keys checked) or
// as an array of its field values in field order. Optional values are absent (JSON null counts as
// absent), never empty strings or 0. No reader throws; everything here is pure and safe on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tool_registry.hpp"

namespace tavlen::agent {

struct ListArgs {
    std::string path;  // "" is the workspace root
    bool operator==(const ListArgs&) const = default;
};

struct ReadArgs {
    std::string path;
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint64_t> end_line;
    bool operator==(const ReadArgs&) const = default;
};

struct SearchArgs {
    std::string query;
    bool regex = false;
    std::optional<std::string> glob;
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> max_results;
    bool operator==(const SearchArgs&) const = default;
};

// git_status takes no arguments; any key is refused.
struct NoArgs {
    bool operator==(const NoArgs&) const = default;
};

struct DiffArgs {
    std::optional<std::string> path;
    bool staged = false;
    bool operator==(const DiffArgs&) const = default;
};

struct SkillArgs {
    std::string name;
    bool operator==(const SkillArgs&) const = default;
};

struct EditArgs {
    std::string path;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    std::optional<std::string> from_job;
    bool operator==(const EditArgs&) const = default;
};

// `content` is optional although the schema asks for it: a write with only path and from_job is valid.
struct WriteArgs {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> from_job;
    bool operator==(const WriteArgs&) const = default;
};

struct CommandArgs {
    std::string program;
    std::vector<std::string> args;  // also read from a string holding the array's JSON text
    std::string cwd;                // "" is the workspace root
    std::optional<std::uint64_t> timeout_seconds;
    bool operator==(const CommandArgs&) const = default;
};

struct CommitArgs {
    std::string message;
    std::vector<std::string> paths;
    bool operator==(const CommitArgs&) const = default;
};

// One entry of inputs.files: a whole file, or lines start_line to end_line of it (kept as given; their
// order is checked later).
struct FileInput {
    struct Lines {
        std::uint64_t start_line = 0;
        std::uint64_t end_line = 0;
        bool operator==(const Lines&) const = default;
    };
    std::string path;
    std::optional<Lines> lines;  // none: the whole file
    bool operator==(const FileInput&) const = default;
};

struct Inputs {
    std::vector<FileInput> files;
    std::vector<std::string> owned_files;
    std::optional<std::string> text;
    bool operator==(const Inputs&) const = default;
};

struct DelegateArgs {
    std::string job_type;  // checked against the job types later
    std::string instructions;
    Inputs inputs;
    std::optional<std::string> acceptance;
    std::optional<std::string> strategy;
    std::optional<std::string> worker;
    std::optional<std::string> reason;
    // Absent stays apart from false: the job type's default applies then. Where a plain choice is needed
    // before that, absent counts as false.
    std::optional<bool> wait;
    bool operator==(const DelegateArgs&) const = default;
};

struct WaitArgs {
    std::vector<std::string> job_ids;
    std::optional<std::uint64_t> timeout_s;
    bool operator==(const WaitArgs&) const = default;
};

struct ReviewArgs {
    std::string job_id;
    std::string decision;  // checked against the decisions later
    std::optional<std::string> feedback;
    bool operator==(const ReviewArgs&) const = default;
};

// The error text for the model, such as "missing field `path` at line 1 column 2".
template <typename T>
using ArgsResult = std::expected<T, std::string>;

// One reader per record: parse_tool_args<ReadArgs>(text). Instantiated for the thirteen records above.
template <typename Args>
ArgsResult<Args> parse_tool_args(std::string_view text);

// The record of whichever tool was called.
using ToolArgs = std::variant<ListArgs, ReadArgs, SearchArgs, NoArgs, DiffArgs, SkillArgs, EditArgs, WriteArgs,
                              CommandArgs, CommitArgs, DelegateArgs, WaitArgs, ReviewArgs>;

// Reads the arguments text with the reader of `tool`; the variant holds that tool's record.
ArgsResult<ToolArgs> parse_tool_args(Tool tool, std::string_view text);

}  // namespace tavlen::agent
