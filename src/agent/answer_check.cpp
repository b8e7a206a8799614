/*
 * Turns the raw text of a worker's reply into a result to store or a refusal with its reason.
 * check_worker_answer first has parse_answer_json cut one object out of the text and catch a
 * decline, then switches on the job type to read that object into a record and apply the type's
 * own rules. The path of a whole file goes through check_owned_path before check_new_files, since
 * the latter compares paths with ==. The path helpers return plain strings as errors, which their
 * callers wrap as Invalid, and checked turns an accepted record into JSON.
 */
#include "agent/answer_check.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/replacement_check.hpp"
#include "agent/tool_paths.hpp"
#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {
namespace {

namespace json = core::json;

constexpr std::string_view kThinkEnd = "</think>";
// A longer reason gets an ellipsis after the cut, so the text can reach 301 characters.
constexpr std::size_t kDeclineReasonChars = 300;
constexpr std::size_t kSubjectSummaryChars = 60;

// From the first "{" to the last "}" of the text, when the last comes after the first.
std::optional<std::string_view> brace_stretch(std::string_view text) {
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    // In "} backwards {" both braces exist but in the wrong order, and close - open would wrap
    // round to a huge unsigned length.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    // The view points into the caller's text; parse_answer_json relies on that to work out where
    // in the reply a stretch starts.
    return text.substr(open, close - open + 1);
}

// Every object of the tree with one member per key: the last value, in the place of the first.
void keep_last_keys(json::Value& v) {
    // Items are walked before the kind test, so objects inside arrays are reduced as well.
    for (auto& item : v.items) keep_last_keys(item);
    if (v.kind != json::Kind::Object) return;
    std::vector<json::Member> kept;
    for (auto& member : v.members) {
        keep_last_keys(member.value);
        // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}: the second "a" finds the kept one and
        // replaces only its value.
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const json::Member& k) { return k.key == member.key; });
        if (same == kept.end())
            kept.push_back(std::move(member));
        else
            same->value = std::move(member.value);
    }
    v.members = std::move(kept);
}

AnswerError schema_error(const json::ReadError& error) {
    return AnswerError::invalid("the answer does not match the schema: " + error.text());
}

// The type stands only in the return type and can't be deduced, so callers must name it. A reader
// error, such as an unknown or missing field, makes the whole answer Invalid.
template <typename Answer>
std::expected<Answer, AnswerError> read_as_answer(const json::Value& value) {
    auto read = read_answer<Answer>(value);
    if (!read) return std::unexpected(schema_error(read.error()));
    return std::move(*read);
}

// Counts and views taken from a record must be read before it is moved into this call, because the
// order in which arguments are evaluated is unspecified.
CheckedAnswer checked(const JobResult& result, std::string summary) {
    return {result_json(result), std::move(summary)};
}

std::expected<CheckedAnswer, AnswerError> check_locations(const std::filesystem::path& root,
                                                          UsagesOut usages) {
    // Line totals by path as the answer spells it, so a file named in many locations is read once;
    // "a.py" and "./a.py" are two entries and are read separately.
    std::map<std::string, std::size_t> line_counts;
    for (const auto& location : usages.locations) {
        auto known = line_counts.find(location.path);
        if (known == line_counts.end()) {
            auto text = read_text_for_tool(root, location.path);
            if (!text)
                return std::unexpected(
                    AnswerError::invalid(fmt::format("{} is not a readable file", location.path)));
            known = line_counts.emplace(location.path, core::text_lines(*text).size()).first;
        }
        if (location.line < 1 || location.line > known->second)
            return std::unexpected(
                AnswerError::invalid(fmt::format("{} has no line {}", location.path, location.line)));
    }
    const std::size_t count = usages.locations.size();
    return checked(std::move(usages), count_phrase(count, "location"));
}

std::expected<CheckedAnswer, AnswerError> check_edits(const JobRequest& request, DocstringsIn answer) {
    // Both edit job types come through here; the flag picks the decline wording and is also handed
    // on to check_replacements.
    const bool docs = request.job_type == JobType::WriteDocstrings;
    // An empty list is a well-formed answer with nothing to apply, so it is reported as a decline
    // and not as Invalid.
    if (answer.replacements.empty())
        return std::unexpected(
            AnswerError::declined(docs ? "it found nothing to document" : "it found nothing to change"));
    auto replacements = check_replacements(request, answer.replacements, docs);
    if (!replacements) return std::unexpected(AnswerError::invalid(std::move(replacements.error())));
    const std::size_t count = replacements->size();
    return checked(DocstringsOut{std::move(*replacements)}, count_phrase(count, "replacement"));
}

std::expected<CheckedAnswer, AnswerError> check_test_file(const std::filesystem::path& root,
                                                          const JobRequest& request, TestFileIn answer) {
    auto owned = check_owned_path(request.owned_files, answer.path);
    if (!owned) return std::unexpected(AnswerError::invalid(std::move(owned.error())));
    // From here on the job's own spelling is used. Without it "tests//test_calc.py" would miss the
    // input "tests/test_calc.py" in check_new_files and be taken for a new file.
    answer.path = std::move(*owned);
    auto file = check_new_files(root, request.inputs, answer);
    if (!file) return std::unexpected(AnswerError::invalid(std::move(file.error())));
    // Built while the record still holds its content. The covers part is left out when the list is
    // empty, as in "tests/test_calc.py (1 lines)".
    std::string summary =
        fmt::format("{} ({} lines{})", file->path, core::text_lines(file->content).size(),
                    file->covers.empty() ? std::string() : fmt::format(", covers {}", file->covers.size()));
    return checked(std::move(*file), std::move(summary));
}

std::expected<CheckedAnswer, AnswerError> check_code_task(const std::filesystem::path& root,
                                                          const JobRequest& request, CodeTaskIn answer) {
    // Either list alone is enough. Unlike in check_edits, having nothing at all is Invalid here,
    // not a decline.
    if (answer.replacements.empty() && answer.files.empty())
        return std::unexpected(AnswerError::invalid("there are no replacements or files"));
    // Every replacement path gets the job's spelling before the files are looked at, because the
    // clash test in the next loop compares with ==.
    for (auto& r : answer.replacements) {
        auto owned = check_owned_path(request.owned_files, r.path);
        if (!owned) return std::unexpected(AnswerError::invalid(std::move(owned.error())));
        r.path = std::move(*owned);
    }
    CodeTaskOut out;
    for (const auto& f : answer.files) {
        auto owned = check_owned_path(request.owned_files, f.path);
        if (!owned) return std::unexpected(AnswerError::invalid(std::move(owned.error())));
        const std::string& path = *owned;
        // "src/n.py" and "src//n.py" resolve to the same owned entry, so the second one is found
        // here.
        if (std::any_of(out.files.begin(), out.files.end(), [&](const NewFile& n) { return n.path == path; }))
            return std::unexpected(AnswerError::invalid(fmt::format("{} is written twice", path)));
        // A whole new file would discard the text the replacement has to be matched against, so
        // one path can't take both.
        if (std::any_of(answer.replacements.begin(), answer.replacements.end(),
                        [&](const ReplacementIn& r) { return r.path == path; }))
            return std::unexpected(
                AnswerError::invalid(fmt::format("{} is both edited and rewritten", path)));
        // Borrows the test file record with an empty covers list, so the same rules apply and the
        // result shows "covers":[].
        auto file = check_new_files(root, request.inputs, TestFileIn{path, f.content, {}});
        if (!file) return std::unexpected(AnswerError::invalid(std::move(file.error())));
        out.files.push_back(std::move(*file));
    }
    // An answer with files only skips this and leaves out.replacements empty.
    if (!answer.replacements.empty()) {
        auto replacements = check_replacements(request, answer.replacements, false);
        if (!replacements) return std::unexpected(AnswerError::invalid(std::move(replacements.error())));
        out.replacements = std::move(*replacements);
    }
    out.notes = std::string(core::trim_white_space(answer.notes));
    std::string summary = fmt::format("{}, {}", count_phrase(out.replacements.size(), "replacement"),
                                      count_phrase(out.files.size(), "file"));
    return checked(std::move(out), std::move(summary));
}

std::string_view verdict_words(Verdict verdict) {
    switch (verdict) {
        case Verdict::Approve:
            return "approve";
        case Verdict::RequestChanges:
            return "request changes";
        case Verdict::Comment:
            return "comment";
    }
    // Reached only by a value that is none of the named verdicts.
    return "comment";
}

}  // namespace

// Works in two rounds. The text after each "</think>" is tried in order and the first stretch that
// parses wins. If none does, the reply as a whole is considered, which covers a reply without the
// tag and an answer that has the tag inside one of its strings.
std::expected<json::Value, AnswerError> parse_answer_json(std::string_view reply) {
    // Tested before any searching or parsing, so both work on a bounded length; exactly 65536
    // bytes still pass.
    if (reply.size() > kAnswerMaxBytes)
        return std::unexpected(AnswerError::invalid("the answer is too long"));
    std::optional<json::Value> candidate;
    // Every stretch after a tag ends at the reply's last "}", so tags whose first "{" is the same give the
    // same stretch: each is parsed once.
    std::size_t tried = std::string_view::npos;
    for (std::size_t tag = reply.find(kThinkEnd); tag != std::string_view::npos && !candidate;
         tag = reply.find(kThinkEnd, tag + 1)) {
        const auto stretch = brace_stretch(reply.substr(tag + kThinkEnd.size()));
        if (!stretch) continue;
        // Both views share the reply's buffer, so the pointer difference is the offset of the
        // stretch's "{" in the reply.
        const auto start = static_cast<std::size_t>(stretch->data() - reply.data());
        if (start == tried) continue;
        tried = start;
        // A failed parse is dropped without an error, because a later tag or the whole reply may
        // still give the answer.
        if (auto parsed = json::parse(*stretch)) candidate = std::move(*parsed);
    }
    if (!candidate) {
        const auto whole = brace_stretch(reply);
        if (!whole) return std::unexpected(AnswerError::invalid("the answer is not a JSON object"));
        std::string_view text = *whole;
        const std::size_t last_tag = reply.rfind(kThinkEnd);
        if (last_tag != std::string_view::npos) {
            std::optional<json::Value> whole_value;
            // The whole is tried only when the tag lies between its braces, as in
            // {"summary":"keeps </think> inside"}. An object that closes before the tag is part of
            // the thinking and must not be taken as the answer, not even as a decline.
            if (whole->find(kThinkEnd) != std::string_view::npos)
                if (auto parsed = json::parse(*whole)) whole_value = std::move(*parsed);
            if (whole_value) {
                candidate = std::move(whole_value);
            } else {
                // The loop has already failed on this stretch. It is parsed once more below for
                // its error text, which then concerns the answer and not the thinking before it.
                const auto after = brace_stretch(reply.substr(last_tag + kThinkEnd.size()));
                if (!after) return std::unexpected(AnswerError::invalid("the answer is not a JSON object"));
                text = *after;
            }
        }
        if (!candidate) {
            auto parsed = json::parse(text);
            if (!parsed)
                return std::unexpected(
                    AnswerError::invalid("the answer is not valid JSON: " + parsed.error().text()));
            candidate = std::move(*parsed);
        }
    }
    // Has to come before the lookups, so that of two "declined" members the last one decides.
    keep_last_keys(*candidate);
    const json::Value* declined = candidate->find("declined");
    // Only the JSON value true declines; {"declined":"yes"} goes on as an ordinary answer.
    if (declined != nullptr && declined->kind == json::Kind::Bool && declined->boolean) {
        const json::Value* reason = candidate->find("reason");
        // A missing or non-string reason gets the fixed text, while an empty string stays empty.
        const std::string text = reason != nullptr && reason->kind == json::Kind::String
                                     ? reason->string
                                     : std::string("no reason given");
        return std::unexpected(AnswerError::declined(core::truncate_chars(text, kDeclineReasonChars)));
    }
    return std::move(*candidate);
}

std::expected<std::string, std::string> check_owned_path(std::span<const std::string> owned_files,
                                                         std::string_view path) {
    const std::string normalised = normalize_path_text(path);
    // Both sides are normalised, so "src\calc.py" finds "src/calc.py". The first match is returned
    // in the job's spelling, which gives callers one form to compare.
    for (const auto& owned : owned_files)
        if (normalize_path_text(owned) == normalised) return owned;
    return std::unexpected(fmt::format("{} is not one of the files this job owns", normalised));
}

std::expected<NewFile, std::string> check_new_files(const std::filesystem::path& root,
                                                    std::span<const JobInput> inputs,
                                                    const TestFileIn& file) {
    // A leading "./" goes as often as it occurs: "././t.py" becomes "t.py", and a bare "./" ends
    // up empty and is refused below.
    std::string_view path = core::trim_white_space(file.path);
    while (path.starts_with("./")) path.remove_prefix(2);
    if (path.empty() || core::trim_white_space(file.content).empty())
        return std::unexpected(std::string("the path or the content is empty"));
    if (is_placeholder(file.content))
        return std::unexpected(fmt::format("the content of {} is a placeholder, not a file", path));
    // A replaced input returns here with the hash the job was given, before the disk is consulted;
    // the steps below concern new files only.
    for (const auto& input : inputs)
        if (input.path == path)
            return NewFile{std::string(path), file.content, file.covers, input.content_hash};
    // Three outcomes: an error means the path can't be used, a hash means a file is already there,
    // and an empty optional means the path is free.
    auto hash = workspace::current_file_hash(root, path);
    if (!hash) return std::unexpected(fmt::format("{} can't be written: {}", path, hash.error().message()));
    if (*hash)
        return std::unexpected(fmt::format("{} already exists but was not one of the input files", path));
    if (auto ok = preview_new_file(root, path, file.content); !ok)
        return std::unexpected(fmt::format("{} can't be written: {}", path, ok.error().message()));
    // The absent hash marks a file to be created and appears as "file_hash":null in the result.
    return NewFile{std::string(path), file.content, file.covers, std::nullopt};
}

std::expected<CheckedAnswer, AnswerError> check_worker_answer(const std::filesystem::path& root,
                                                              const JobRequest& request,
                                                              std::string_view reply) {
    auto value = parse_answer_json(reply);
    if (!value) return std::unexpected(std::move(value.error()));
    switch (request.job_type) {
        case JobType::SummarizeFile: {
            auto answer = read_as_answer<SummaryOut>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            // Trimming serves this test only: " one " is stored with its spaces and counted as 1
            // word.
            if (core::trim_white_space(answer->summary).empty())
                return std::unexpected(AnswerError::invalid("the summary is empty"));
            const std::size_t words = core::split_white_space(answer->summary).size();
            return checked(std::move(*answer), fmt::format("{} words", words));
        }
        case JobType::FindUsages: {
            auto answer = read_as_answer<UsagesOut>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            return check_locations(root, std::move(*answer));
        }
        // Both types read the same record; check_edits tells them apart by request.job_type.
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit: {
            auto answer = read_as_answer<DocstringsIn>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            return check_edits(request, std::move(*answer));
        }
        case JobType::DraftCommitMessage: {
            auto answer = read_as_answer<CommitOut>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            // A view into answer->subject, so the summary has to be copied out of it before the
            // record is moved.
            const std::string_view subject = core::trim_white_space(answer->subject);
            // The newline is sought in the untrimmed subject: "Fix\n" is refused although it trims
            // to "Fix", while a trailing "\r" passes and is stored.
            if (subject.empty() || answer->subject.find('\n') != std::string::npos)
                return std::unexpected(AnswerError::invalid("the subject must be one non-empty line"));
            std::string summary = core::truncate_chars(subject, kSubjectSummaryChars);
            return checked(std::move(*answer), std::move(summary));
        }
        case JobType::ReviewDiff: {
            auto answer = read_as_answer<ReviewOut>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            // An empty list of findings is accepted; the verdict still has to be present for the
            // record to be read.
            std::string summary = fmt::format("{}, {}", count_phrase(answer->findings.size(), "finding"),
                                              verdict_words(answer->verdict));
            return checked(std::move(*answer), std::move(summary));
        }
        case JobType::WriteUnitTest: {
            auto answer = read_as_answer<TestFileIn>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            return check_test_file(root, request, std::move(*answer));
        }
        case JobType::CodeTask: {
            auto answer = read_as_answer<CodeTaskIn>(*value);
            if (!answer) return std::unexpected(std::move(answer.error()));
            return check_code_task(root, request, std::move(*answer));
        }
    }
    // Each case above returns, so only a job type outside the named ones gets here.
    return std::unexpected(AnswerError::invalid("the answer is not a JSON object"));
}

}  // namespace tavlen::agent
