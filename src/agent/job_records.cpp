/*
 * Turns job answers and results from JSON into records and back. For reading, each record type
 * supplies a list of fields bound to an empty record, and one shared template lets the JSON reader
 * fill it, passing the strictness on to nested lists. For writing, an overload per stored type
 * puts the keys out by hand in a fixed order. The two halves share no key table, so a key renamed
 * in a writer must be renamed in the matching field list too, or results already stored can no
 * longer be read back.
 */
#include "agent/job_records.hpp"

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "storage/team.hpp"

namespace tavlen::agent {
// Named rather than anonymous: the unity build shares one translation unit among many files.
namespace job_records_io {

namespace json = core::json;
using json::Field;
using json::Presence;
using json::ReadResult;
using json::Value;

// Indexed by the numeric value of JobType, so the order must follow the enumerators. A new type
// needs a label here and a larger size, or job_type_label would read past the end.
constexpr std::array<std::string_view, 8> kJobLabels{"Summaries",        "Find usages", "Docstrings",
                                                     "Commit messages",  "Code review", "Unit tests",
                                                     "Mechanical edits", "Code tasks"};

// How one record is read: its name in type errors and its fields, bound to the record being filled.
template <typename R>
struct RecordFields;

// Reads one record. `strict`: unknown keys are refused (a worker's answer); otherwise skipped (a stored
// result). `nested`: the record may come as an array of its fields in order.
template <typename R>
ReadResult<R> read_record_of(const Value& v, bool strict, bool nested) {
    // The fields refer to members of this local record, so it must exist before they are built and
    // outlive the read. On failure the partly filled record is dropped and just the error is
    // returned.
    R out{};
    const std::vector<Field> fields = RecordFields<R>::fields(out, strict);
    const json::RecordRules rules{RecordFields<R>::expected, strict, nested};
    if (auto r = json::read_record(v, rules, fields); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Builds a field that reads an array of records. The lambda runs after this function has returned,
// so it copies strict and refers to the vector, which must still be alive then.
template <typename R>
Field list_field(std::string_view name, std::vector<R>& out, bool strict,
                 Presence presence = Presence::Required) {
    return Field{name, presence, [&out, strict](const Value& v) -> ReadResult<void> {
                     // Items are read with the same strictness as the outer record, but may also
                     // be arrays: a Location can come as ["a.cpp", 3, "call"].
                     auto list = json::read_list<R>(
                         v, [strict](const Value& item) { return read_record_of<R>(item, strict, true); });
                     if (!list) return std::unexpected(std::move(list.error()));
                     // The target is replaced after the whole list has been read, so one bad item
                     // leaves it untouched.
                     out = std::move(*list);
                     return {};
                 }};
}

template <typename E>
Field enum_field(std::string_view name, E& out, std::string_view expected) {
    // The names live in a static table, so the span stays valid in the field after this call
    // returns.
    const auto& names = storage::EnumNames<E>::names;
    return json::variant_field(name, out, std::span<const std::string_view>(names.data(), names.size()),
                               expected);
}

// Each record that is read needs such a specialization, as the primary template has no body and
// any other type fails to compile. A defaulted field may be missing: without "symbols" the list
// stays empty.
template <>
struct RecordFields<SummaryOut> {
    static constexpr std::string_view expected = "struct SummaryOut";
    static std::vector<Field> fields(SummaryOut& r, bool) {
        return {json::field("summary", r.summary), json::field("symbols", r.symbols, Presence::Defaulted)};
    }
};

// Stands above UsagesOut, whose list reads this type: a specialization has to be declared before
// its first use.
template <>
struct RecordFields<Location> {
    static constexpr std::string_view expected = "struct Location";
    static std::vector<Field> fields(Location& r, bool) {
        return {json::field("path", r.path), json::field("line", r.line),
                json::field("note", r.note, Presence::Defaulted)};
    }
};

template <>
struct RecordFields<UsagesOut> {
    static constexpr std::string_view expected = "struct UsagesOut";
    static std::vector<Field> fields(UsagesOut& r, bool strict) {
        return {list_field("locations", r.locations, strict)};
    }
};

// A worker gives no file_hash. As answers are read strictly, one that sends it is refused for an
// unknown key; the stored Replacement requires it.
template <>
struct RecordFields<ReplacementIn> {
    static constexpr std::string_view expected = "struct ReplacementIn";
    static std::vector<Field> fields(ReplacementIn& r, bool) {
        return {json::field("path", r.path), json::field("old_text", r.old_text),
                json::field("new_text", r.new_text)};
    }
};

template <>
struct RecordFields<DocstringsIn> {
    static constexpr std::string_view expected = "struct DocstringsIn";
    static std::vector<Field> fields(DocstringsIn& r, bool strict) {
        return {list_field("replacements", r.replacements, strict)};
    }
};

template <>
struct RecordFields<CommitOut> {
    static constexpr std::string_view expected = "struct CommitOut";
    static std::vector<Field> fields(CommitOut& r, bool) {
        return {json::field("subject", r.subject), json::field("body", r.body, Presence::Defaulted)};
    }
};

// Without "path" the finding keeps an empty path. The severity has no such default: the Low in the
// struct is just the value before reading.
template <>
struct RecordFields<Finding> {
    static constexpr std::string_view expected = "struct Finding";
    static std::vector<Field> fields(Finding& r, bool) {
        return {json::field("path", r.path, Presence::Defaulted), json::field("line", r.line),
                enum_field("severity", r.severity, "enum Severity"), json::field("message", r.message)};
    }
};

template <>
struct RecordFields<ReviewOut> {
    static constexpr std::string_view expected = "struct ReviewOut";
    static std::vector<Field> fields(ReviewOut& r, bool strict) {
        return {list_field("findings", r.findings, strict), enum_field("verdict", r.verdict, "enum Verdict")};
    }
};

template <>
struct RecordFields<TestFileIn> {
    static constexpr std::string_view expected = "struct TestFileIn";
    static std::vector<Field> fields(TestFileIn& r, bool) {
        return {json::field("path", r.path), json::field("content", r.content),
                json::field("covers", r.covers, Presence::Defaulted)};
    }
};

template <>
struct RecordFields<FileIn> {
    static constexpr std::string_view expected = "struct FileIn";
    static std::vector<Field> fields(FileIn& r, bool) {
        return {json::field("path", r.path), json::field("content", r.content)};
    }
};

// All three keys may be missing, so an empty object reads without error as a task with no
// replacements, files or notes. Whether that is acceptable is for the caller to decide.
template <>
struct RecordFields<CodeTaskIn> {
    static constexpr std::string_view expected = "struct CodeTaskIn";
    static std::vector<Field> fields(CodeTaskIn& r, bool strict) {
        return {list_field("replacements", r.replacements, strict, Presence::Defaulted),
                list_field("files", r.files, strict, Presence::Defaulted),
                json::field("notes", r.notes, Presence::Defaulted)};
    }
};

template <>
struct RecordFields<NotesOut> {
    static constexpr std::string_view expected = "struct NotesOut";
    static std::vector<Field> fields(NotesOut& r, bool) { return {json::field("notes", r.notes)}; }
};

// The stored records, read back only.

template <>
struct RecordFields<Replacement> {
    static constexpr std::string_view expected = "struct Replacement";
    static std::vector<Field> fields(Replacement& r, bool) {
        return {json::field("path", r.path), json::field("old_text", r.old_text),
                json::field("new_text", r.new_text), json::field("file_hash", r.file_hash)};
    }
};

// Unlike in TestFileIn, covers is not marked as defaulted, because the writer below puts it out
// even when it is empty.
template <>
struct RecordFields<NewFile> {
    static constexpr std::string_view expected = "struct NewFile";
    static std::vector<Field> fields(NewFile& r, bool) {
        return {json::field("path", r.path), json::field("content", r.content),
                json::field("covers", r.covers), json::field("file_hash", r.file_hash)};
    }
};

template <>
struct RecordFields<DocstringsOut> {
    static constexpr std::string_view expected = "struct DocstringsOut";
    static std::vector<Field> fields(DocstringsOut& r, bool strict) {
        return {list_field("replacements", r.replacements, strict)};
    }
};

// The writer puts out all three keys even when they are empty, so none needs the defaults that
// CodeTaskIn has.
template <>
struct RecordFields<CodeTaskOut> {
    static constexpr std::string_view expected = "struct CodeTaskOut";
    static std::vector<Field> fields(CodeTaskOut& r, bool strict) {
        return {list_field("replacements", r.replacements, strict), list_field("files", r.files, strict),
                json::field("notes", r.notes)};
    }
};

// ---- Writing ------------------------------------------------------------------------------------------

using core::JsonText;

// Writes the comma before the key, not after the value, so the first key of each object must pass
// true. Otherwise the object would start with "{," and be invalid JSON.
void key(JsonText& out, std::string_view name, bool first = false) {
    if (!first) out.raw(",");
    out.string(name).raw(":");
}

// Commas go before every item but the first, so an empty vector gives "[]" and two items give one
// comma. The callback writes the item alone.
template <typename T, typename F>
void list(JsonText& out, const std::vector<T>& items, F&& write_one) {
    out.raw("[");
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out.raw(",");
        write_one(out, items[k]);
    }
    out.raw("]");
}

void strings(JsonText& out, const std::vector<std::string>& items) {
    list(out, items, [](JsonText& o, const std::string& s) { o.string(s); });
}

void optional_string(JsonText& out, const std::optional<std::string>& s) {
    if (s)
        out.string(*s);
    else
        out.null();
}

// Empty members are still written: a summary "ok" without symbols gives
// {"summary":"ok","symbols":[]}.
void write(JsonText& out, const SummaryOut& r) {
    out.raw("{");
    key(out, "summary", true);
    out.string(r.summary);
    key(out, "symbols");
    strings(out, r.symbols);
    out.raw("}");
}

void write(JsonText& out, const Location& r) {
    out.raw("{");
    key(out, "path", true);
    out.string(r.path);
    key(out, "line");
    // The braces allow widening but no narrowing, so a change of line to a signed type would fail
    // to compile here instead of wrapping round.
    out.number(std::uint64_t{r.line});
    key(out, "note");
    out.string(r.note);
    out.raw("}");
}

void write(JsonText& out, const UsagesOut& r) {
    out.raw("{");
    key(out, "locations", true);
    // The overload for the item type must be declared above this one. It lies in job_records_io
    // while its arguments' types do not, so argument lookup would not find a later one.
    list(out, r.locations, [](JsonText& o, const Location& l) { write(o, l); });
    out.raw("}");
}

void write(JsonText& out, const Replacement& r) {
    out.raw("{");
    key(out, "path", true);
    out.string(r.path);
    key(out, "old_text");
    out.string(r.old_text);
    key(out, "new_text");
    out.string(r.new_text);
    key(out, "file_hash");
    out.string(r.file_hash);
    out.raw("}");
}

// Shared by the two results that hold replacements, which keeps their stored form the same. It
// writes a key and its list but no braces; those are the caller's.
void write_replacements(JsonText& out, const std::vector<Replacement>& items, bool first) {
    key(out, "replacements", first);
    list(out, items, [](JsonText& o, const Replacement& r) { write(o, r); });
}

void write(JsonText& out, const DocstringsOut& r) {
    out.raw("{");
    write_replacements(out, r.replacements, true);
    out.raw("}");
}

void write(JsonText& out, const CommitOut& r) {
    out.raw("{");
    key(out, "subject", true);
    out.string(r.subject);
    key(out, "body");
    out.string(r.body);
    out.raw("}");
}

void write(JsonText& out, const Finding& r) {
    out.raw("{");
    key(out, "path", true);
    out.string(r.path);
    key(out, "line");
    // Tests whether a line is present, not its value, so a line of 0 is written as 0 and not as
    // null.
    if (r.line)
        out.number(std::uint64_t{*r.line});
    else
        out.null();
    key(out, "severity");
    // Stored as a name such as "high", so the text does not depend on the enumerator's number.
    out.string(storage::to_text(r.severity));
    key(out, "message");
    out.string(r.message);
    out.raw("}");
}

void write(JsonText& out, const ReviewOut& r) {
    out.raw("{");
    key(out, "findings", true);
    list(out, r.findings, [](JsonText& o, const Finding& f) { write(o, f); });
    key(out, "verdict");
    out.string(storage::to_text(r.verdict));
    out.raw("}");
}

void write(JsonText& out, const NewFile& r) {
    out.raw("{");
    key(out, "path", true);
    out.string(r.path);
    key(out, "content");
    out.string(r.content);
    key(out, "covers");
    strings(out, r.covers);
    key(out, "file_hash");
    // The key stays in place when there is no hash, with null as its value, so a file that was no
    // input can be told from one whose hash is an empty string.
    optional_string(out, r.file_hash);
    out.raw("}");
}

void write(JsonText& out, const CodeTaskOut& r) {
    out.raw("{");
    write_replacements(out, r.replacements, true);
    key(out, "files");
    list(out, r.files, [](JsonText& o, const NewFile& f) { write(o, f); });
    key(out, "notes");
    out.string(r.notes);
    out.raw("}");
}

// Reads tolerantly and demands an object at the top, though records inside its lists may still be
// arrays. The record is then wrapped in the variant so that all job types share one return type.
template <typename R>
ReadResult<JobResult> stored_as(const Value& v) {
    auto r = read_record_of<R>(v, false, false);
    if (!r) return std::unexpected(std::move(r.error()));
    return JobResult{std::move(*r)};
}

}  // namespace job_records_io

std::string_view job_type_label(JobType type) {
    return job_records_io::kJobLabels[static_cast<std::size_t>(type)];
}

std::string job_type_list(std::span<const JobType> types) {
    std::string out;
    for (JobType t : types) {
        // An empty output marks the first name, so no separator leads the list and one type gives
        // its name alone.
        if (!out.empty()) out += ", ";
        out += storage::to_text(t);
    }
    return out;
}

// Only a count of exactly 1 drops the "s", and the plural is formed by adding that letter, so the
// noun must be a regular one in the singular.
std::string count_phrase(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string worker_display_name(const std::vector<storage::ModelProfile>& profiles,
                                const storage::ModelRef& worker) {
    for (const auto& p : profiles) {
        // Both ids must match, since two providers may offer a model under the same id.
        if (p.provider_id != worker.provider_id || p.model_id != worker.model_id) continue;
        if (p.nickname) return fmt::format("{} ({})", *p.nickname, worker.model_id);
        // The search ends at the first matching profile even if it has no nickname; a later
        // duplicate with one is ignored.
        break;
    }
    return worker.model_id;
}

template <typename Answer>
core::json::ReadResult<Answer> read_answer(const core::json::Value& value) {
    return job_records_io::read_record_of<Answer>(value, true, false);
}

// The template's body is in this file alone, so other files can link only against the types
// instantiated here. A new answer record needs its own line; records that occur just inside lists
// do not.
template core::json::ReadResult<SummaryOut> read_answer<SummaryOut>(const core::json::Value&);
template core::json::ReadResult<UsagesOut> read_answer<UsagesOut>(const core::json::Value&);
template core::json::ReadResult<DocstringsIn> read_answer<DocstringsIn>(const core::json::Value&);
template core::json::ReadResult<CommitOut> read_answer<CommitOut>(const core::json::Value&);
template core::json::ReadResult<ReviewOut> read_answer<ReviewOut>(const core::json::Value&);
template core::json::ReadResult<TestFileIn> read_answer<TestFileIn>(const core::json::Value&);
template core::json::ReadResult<CodeTaskIn> read_answer<CodeTaskIn>(const core::json::Value&);
template core::json::ReadResult<NotesOut> read_answer<NotesOut>(const core::json::Value&);

std::string result_json(const JobResult& result) {
    core::JsonText out;
    // Picks the overload for the record held. A type added to JobResult without a write overload
    // fails to compile here.
    std::visit([&out](const auto& r) { job_records_io::write(out, r); }, result);
    return std::move(out).take();
}

// The text carries no mark of its type, so the caller must pass the type the job was stored with.
// Unknown keys are skipped, so a code task read as WriteDocstrings would succeed and lose its
// files and notes without an error.
core::json::ReadResult<JobResult> read_stored_result(JobType type, std::string_view text) {
    auto value = core::json::parse(text);
    // Parsing comes first, so malformed text gives a parse error even for a job type that is
    // refused below.
    if (!value) return std::unexpected(std::move(value.error()));
    switch (type) {
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit:
            return job_records_io::stored_as<DocstringsOut>(*value);
        case JobType::WriteUnitTest:
            return job_records_io::stored_as<NewFile>(*value);
        case JobType::CodeTask:
            return job_records_io::stored_as<CodeTaskOut>(*value);
        // A new job type lands here without a compiler error, so one that changes files needs its
        // own case before its results can be applied.
        default:
            return std::unexpected(core::json::ReadError{
                fmt::format("a {} result changes no files", storage::to_text(type)), {}});
    }
}

}  // namespace tavlen::agent
