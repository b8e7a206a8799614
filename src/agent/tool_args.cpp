/*
 * Turns the JSON text of a tool call into that tool's argument record, or into an error text. The
 * entry point taking a Tool walks the variant's alternatives to the one at the tool's number and
 * calls the reader for that record. That reader parses the text, starts from a default record and
 * lets read_into combine the record's field list with the rules for json::read_record. The field
 * callbacks built here hold references into the record being filled, so a list is made for each
 * read and must not outlive its record. Read errors become plain text only at the end, in
 * parse_tool_args.
 */
#include "agent/tool_args.hpp"

#include <functional>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::agent {

namespace {

namespace json = core::json;
using json::Field;
using json::Kind;
using json::Presence;
using json::ReadError;
using json::ReadResult;
using json::Value;

// Shared by each way an entry can have the wrong form; files_field appends the entry it got.
constexpr std::string_view kFilesEntryText =
    R"~(each entry of inputs.files is a path, or {"path": ..., "start_line": ..., "end_line": ...} with all three for a part of the file)~";

// Counts and line numbers of the reading tools are named "usize" in the texts, time limits "u64".
Field count_field(std::string_view name, std::optional<std::uint64_t>& out, std::string_view expected) {
    // `out` is held by reference and must outlive the Field; `expected` is a view, so callers pass
    // string literals.
    return Field{name, Presence::Optional, [&out, expected](const Value& v) -> ReadResult<void> {
                     auto r = json::read_uint<std::uint64_t>(v, expected);
                     if (!r) return std::unexpected(std::move(r.error()));
                     // Assigned only after a successful read, so a refused number leaves the
                     // optional empty.
                     out = *r;
                     return {};
                 }};
}

// A model that writes a Windows path into the JSON text of a list often leaves its backslashes single:
// each backslash that begins no JSON escape (and one at the very end) is doubled so it stands for itself.
std::string double_lone_backslashes(std::string_view text) {
    // With `["C:\Work"]` the backslash before W is doubled and the list then reads as `C:\Work`.
    // Text that already says `C:\\Work` comes through unchanged.
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c != '\\') {
            out += c;
            continue;
        }
        // The end of the text is represented by '\0', which matches no case below, so a final
        // backslash gets doubled too.
        const char next = k + 1 < text.size() ? text[k + 1] : '\0';
        switch (next) {
            case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': case 'u':
                out += c;
                out += next;
                // Both characters of the escape are consumed. Otherwise the second backslash of
                // `\\W` would be looked at again, seem to stand alone and be doubled.
                ++k;
                break;
            default:
                // Only the backslash is written here; the character after it is handled by the
                // next round.
                out += "\\\\";
        }
    }
    return out;
}

// The JSON text of a list of strings, read whole; the error is the reader's full text.
std::expected<std::vector<std::string>, std::string> string_list_from_text(std::string_view text) {
    // The result owns its strings, so the caller may pass a temporary text, as args_field does
    // with the repaired one.
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error().text());
    auto list = json::read_string_list(*v);
    if (!list) return std::unexpected(list.error().text());
    return std::move(*list);
}

ReadError not_a_string_list(std::string_view why) {
    return ReadError{fmt::format("expected an array of strings: {}", why), {}};
}

// run_command's args: an array of strings, or a string holding the JSON text of one (a model that
// encodes the list twice), repaired once for lone backslashes.
Field args_field(std::vector<std::string>& out) {
    // Both forms fill `out` only once the whole list has been read; a list with one wrong element
    // leaves it as it was.
    return Field{"args", Presence::Defaulted, [&out](const Value& v) -> ReadResult<void> {
                     if (v.kind == Kind::String) {
                         auto first = string_list_from_text(v.string);
                         if (!first) {
                             // The repair runs only after the text as sent was refused, so a list
                             // that reads at the first try is taken literally.
                             auto repaired = string_list_from_text(double_lone_backslashes(v.string));
                             // The first error is reported, not the second: its position refers to
                             // the text the model sent, while doubling backslashes shifts the
                             // columns after them.
                             if (!repaired) return std::unexpected(not_a_string_list(first.error()));
                             first = std::move(repaired);
                         }
                         out = std::move(*first);
                         return {};
                     }
                     auto list = json::read_string_list(v);
                     if (!list) return std::unexpected(not_a_string_list(list.error().text()));
                     out = std::move(*list);
                     return {};
                 }};
}

// An empty result means the entry has neither accepted form; files_field turns that into the
// error, since it can show the entry. A plain string stands for the whole file.
std::optional<FileInput> file_input(const Value& item) {
    if (item.kind == Kind::String) return FileInput{item.string, std::nullopt};
    if (item.kind != Kind::Object) return std::nullopt;
    const Value* path = item.find("path");
    const Value* start = item.find("start_line");
    const Value* end = item.find("end_line");
    // All three keys are needed, so a path with only a start_line is refused rather than read as
    // the whole file. The line numbers must be unsigned: -1 or "3" in quotes is refused.
    if (!path || path->kind != Kind::String || !start || start->kind != Kind::Unsigned || !end ||
        end->kind != Kind::Unsigned)
        return std::nullopt;
    return FileInput{path->string, FileInput::Lines{start->unsigned_value, end->unsigned_value}};
}

// Entries collect in a local list that replaces `out` at the end, so one bad entry refuses the
// whole list and no part of it is kept.
Field files_field(std::vector<FileInput>& out) {
    return Field{"files", Presence::Defaulted, [&out](const Value& v) -> ReadResult<void> {
                     if (v.kind != Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
                     std::vector<FileInput> files;
                     for (const Value& item : v.items) {
                         auto entry = file_input(item);
                         if (!entry) {
                             // Invalid UTF-8 in the entry is replaced in the dump; nlohmann's
                             // default handler would throw instead, and the readers must not
                             // throw. The -1 keeps the entry on one line.
                             const std::string got =
                                 json::to_json(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                             return std::unexpected(ReadError{fmt::format("{}; got {}", kFilesEntryText, got), {}});
                         }
                         files.push_back(std::move(*entry));
                     }
                     out = std::move(files);
                     return {};
                 }};
}

// Each record's name in type errors and its fields in declaration order (the order of the array form).
template <typename Args>
struct Record;

// Declared ahead of its definition because the field list of DelegateArgs calls it for the nested
// Inputs record.
template <typename Args>
ReadResult<void> read_into(const Value& v, Args& out);

template <>
struct Record<ListArgs> {
    static constexpr std::string_view expected = "struct ListArgs";
    static std::vector<Field> fields(ListArgs& a) { return {json::field("path", a.path, Presence::Defaulted)}; }
};

template <>
struct Record<ReadArgs> {
    static constexpr std::string_view expected = "struct ReadArgs";
    // The order is part of the format: `["a.txt", 3, 9]` reads as path, start_line 3 and end_line
    // 9, so swapping two fields changes what an array means without any type error.
    static std::vector<Field> fields(ReadArgs& a) {
        return {json::field("path", a.path), count_field("start_line", a.start_line, "usize"),
                count_field("end_line", a.end_line, "usize")};
    }
};

template <>
struct Record<SearchArgs> {
    static constexpr std::string_view expected = "struct SearchArgs";
    // Leaving out `regex` keeps the record's false, whereas `context` and `max_results` stay
    // empty, so a later step can tell a missing number from 0.
    static std::vector<Field> fields(SearchArgs& a) {
        return {json::field("query", a.query), json::field("regex", a.regex, Presence::Defaulted),
                json::field("glob", a.glob), count_field("context", a.context, "usize"),
                count_field("max_results", a.max_results, "usize")};
    }
};

template <>
struct Record<NoArgs> {
    static constexpr std::string_view expected = "struct NoArgs";
    static std::vector<Field> fields(NoArgs&) { return {}; }
};

template <>
struct Record<DiffArgs> {
    static constexpr std::string_view expected = "struct DiffArgs";
    static std::vector<Field> fields(DiffArgs& a) {
        return {json::field("path", a.path), json::field("staged", a.staged, Presence::Defaulted)};
    }
};

template <>
struct Record<SkillArgs> {
    static constexpr std::string_view expected = "struct SkillArgs";
    static std::vector<Field> fields(SkillArgs& a) { return {json::field("name", a.name)}; }
};

template <>
struct Record<EditArgs> {
    static constexpr std::string_view expected = "struct EditArgs";
    // The two texts and from_job are all optional in the record; which combinations make a usable
    // edit isn't decided here.
    static std::vector<Field> fields(EditArgs& a) {
        return {json::field("path", a.path), json::field("old_text", a.old_text), json::field("new_text", a.new_text),
                json::field("from_job", a.from_job)};
    }
};

template <>
struct Record<WriteArgs> {
    static constexpr std::string_view expected = "struct WriteArgs";
    static std::vector<Field> fields(WriteArgs& a) {
        return {json::field("path", a.path), json::field("content", a.content), json::field("from_job", a.from_job)};
    }
};

template <>
struct Record<CommandArgs> {
    static constexpr std::string_view expected = "struct CommandArgs";
    // args has its own reader because a plain string list field would not cover the list sent as
    // JSON text inside a string.
    static std::vector<Field> fields(CommandArgs& a) {
        return {json::field("program", a.program), args_field(a.args), json::field("cwd", a.cwd, Presence::Defaulted),
                count_field("timeout_seconds", a.timeout_seconds, "u64")};
    }
};

template <>
struct Record<CommitArgs> {
    static constexpr std::string_view expected = "struct CommitArgs";
    static std::vector<Field> fields(CommitArgs& a) {
        return {json::field("message", a.message), json::field("paths", a.paths)};
    }
};

template <>
struct Record<Inputs> {
    static constexpr std::string_view expected = "struct Inputs";
    // Used for the nested value of DelegateArgs rather than for a tool of its own, which is why
    // Inputs is missing from ToolArgs and from the instantiations below.
    static std::vector<Field> fields(Inputs& a) {
        return {files_field(a.files), json::field("owned_files", a.owned_files, Presence::Defaulted),
                json::field("text", a.text)};
    }
};

template <>
struct Record<DelegateArgs> {
    static constexpr std::string_view expected = "struct DelegateArgs";
    static std::vector<Field> fields(DelegateArgs& a) {
        // The nested value goes through the same read_into, straight into a.inputs, so it follows
        // the same record rules, array form included: `[["a.txt"], [], "note"]` gives one file, no
        // owned files and the text "note". A missing key leaves the default, empty Inputs.
        Field inputs{"inputs", Presence::Defaulted,
                     [&a](const Value& v) -> ReadResult<void> { return read_into(v, a.inputs); }};
        return {json::field("job_type", a.job_type),
                json::field("instructions", a.instructions),
                std::move(inputs),
                json::field("acceptance", a.acceptance),
                json::field("strategy", a.strategy),
                json::field("worker", a.worker),
                json::field("reason", a.reason),
                json::field("wait", a.wait)};
    }
};

template <>
struct Record<WaitArgs> {
    static constexpr std::string_view expected = "struct WaitArgs";
    // Without job_ids the list stays empty, which is not an error at this stage.
    static std::vector<Field> fields(WaitArgs& a) {
        return {json::field("job_ids", a.job_ids, Presence::Defaulted), count_field("timeout_s", a.timeout_s, "u64")};
    }
};

template <>
struct Record<ReviewArgs> {
    static constexpr std::string_view expected = "struct ReviewArgs";
    static std::vector<Field> fields(ReviewArgs& a) {
        return {json::field("job_id", a.job_id), json::field("decision", a.decision),
                json::field("feedback", a.feedback)};
    }
};

template <typename Args>
ReadResult<void> read_into(const Value& v, Args& out) {
    // The fields point into `out`, and both live until read_record returns.
    const std::vector<Field> fields = Record<Args>::fields(out);
    // Only git_status, which has no fields, refuses keys: every other record skips keys it does not know.
    const json::RecordRules rules{Record<Args>::expected, std::is_same_v<Args, NoArgs>, true};
    return json::read_record(v, rules, fields);
}

}  // namespace

template <typename Args>
ArgsResult<Args> parse_tool_args(std::string_view text) {
    // A call without arguments reads as an empty object.
    if (core::trim_white_space(text).empty()) text = "{}";
    // Trimming above serves only the blank test; other text is parsed untrimmed, so error
    // positions count from its real start.
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    // A fresh record for each call: fields filled before a later one fails are dropped with it and
    // don't reach the caller.
    Args out{};
    if (auto r = read_into(*value, out); !r) return std::unexpected(r.error().text());
    return out;
}

// The template's body is visible only in this source file, so callers elsewhere link against these
// instantiations. A new record needs a line here as well as its Record specialization.
template ArgsResult<ListArgs> parse_tool_args<ListArgs>(std::string_view);
template ArgsResult<ReadArgs> parse_tool_args<ReadArgs>(std::string_view);
template ArgsResult<SearchArgs> parse_tool_args<SearchArgs>(std::string_view);
template ArgsResult<NoArgs> parse_tool_args<NoArgs>(std::string_view);
template ArgsResult<DiffArgs> parse_tool_args<DiffArgs>(std::string_view);
template ArgsResult<SkillArgs> parse_tool_args<SkillArgs>(std::string_view);
template ArgsResult<EditArgs> parse_tool_args<EditArgs>(std::string_view);
template ArgsResult<WriteArgs> parse_tool_args<WriteArgs>(std::string_view);
template ArgsResult<CommandArgs> parse_tool_args<CommandArgs>(std::string_view);
template ArgsResult<CommitArgs> parse_tool_args<CommitArgs>(std::string_view);
template ArgsResult<DelegateArgs> parse_tool_args<DelegateArgs>(std::string_view);
template ArgsResult<WaitArgs> parse_tool_args<WaitArgs>(std::string_view);
template ArgsResult<ReviewArgs> parse_tool_args<ReviewArgs>(std::string_view);

namespace {

// Turns a number known at run time into a type known at compile time by trying the alternatives in
// turn: for id 2, I = 0 and I = 1 pass the call on, and I = 2 reads a SearchArgs.
template <std::size_t I>
ArgsResult<ToolArgs> parse_by_index(std::size_t id, std::string_view text) {
    // Without this bound the recursion would go on instantiating past the last alternative. The
    // assertion in the other branch compares only the counts; two records swapped in ToolArgs
    // would still compile, so their order has to be kept by hand.
    if constexpr (I < std::variant_size_v<ToolArgs>) {
        if (id != I) return parse_by_index<I + 1>(id, text);
        auto r = parse_tool_args<std::variant_alternative_t<I, ToolArgs>>(text);
        if (!r) return std::unexpected(std::move(r.error()));
        // Built by index, so the active alternative's index equals the tool's number.
        return ToolArgs(std::in_place_index<I>, std::move(*r));
    } else {
        // Invariant: ToolArgs holds one record per tool, in the tools' id order.
        static_assert(std::variant_size_v<ToolArgs> == kToolCount);
        // Reached only by a number beyond the last alternative: with thirteen records, id 13 ends
        // here and is named "#13".
        return std::unexpected(unknown_tool_text(fmt::format("#{}", id)));
    }
}

}  // namespace

ArgsResult<ToolArgs> parse_tool_args(Tool tool, std::string_view text) {
    // The tool's numeric value is used directly as the index into ToolArgs, so reordering the Tool
    // values requires reordering the variant too.
    return parse_by_index<0>(static_cast<std::size_t>(tool), text);
}

}  // namespace tavlen::agent
