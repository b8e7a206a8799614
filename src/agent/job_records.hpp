#pragma once

// The vocabulary of team jobs: the job types' labels, the answer a worker writes for each type, the
// checked result stored with a job and read back when the leader applies it, and the names of a job's
// status, decision and failure codes. Everything here is pure and safe on any thread.
//
// Two ways of reading: a worker's answer is read strictly (an unknown, repeated or missing key is
// refused), a stored result tolerantly (keys it does not know are skipped), because stored results
// outlive the program version that wrote them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_reader.hpp"
#include "storage/enum_text.hpp"
#include "storage/job_type.hpp"

namespace tavlen::storage {
struct ModelProfile;
struct ModelRef;
}  // namespace tavlen::storage

namespace tavlen::agent {

using storage::JobType;

// ---- Names --------------------------------------------------------------------------------------------

// The job type's name on the Team page ("Summaries" ... "Code tasks").
std::string_view job_type_label(JobType type);

// The names joined with ", ", in the given order; "" for none.
std::string job_type_list(std::span<const JobType> types);

// Every job type, in id order.
inline constexpr std::array<JobType, 8> kAllJobTypes{
    JobType::SummarizeFile, JobType::FindUsages,    JobType::WriteDocstrings, JobType::DraftCommitMessage,
    JobType::ReviewDiff,    JobType::WriteUnitTest, JobType::MechanicalEdit,  JobType::CodeTask};

// "1 location", "3 locations", "0 replacements".
std::string count_phrase(std::uint64_t count, std::string_view noun);

// "{nickname} ({model id})" when the first profile of the worker's provider and model has a nickname;
// the model id alone otherwise.
std::string worker_display_name(const std::vector<storage::ModelProfile>& profiles,
                                const storage::ModelRef& worker);

// The text of a job's status column.
enum class JobStatus { Running, Done, Declined, Invalid, Failed, Cancelled, Interrupted };
// The text of a job's decision column (null until decided).
enum class JobDecision { Accepted, Rejected, Discarded, Unreviewed };
// Why a job gave no usable result.
enum class FailureCode {
    ServerBusy,
    ServerSilent,
    InvalidResult,
    WorkerDeclined,
    BudgetExceeded,
    NoEligibleWorker,
    Cancelled,
    Failed,
};

struct JobFailure {
    std::string message;
    FailureCode code = FailureCode::Failed;
    bool overran = false;  // the worker went past a job limit

    bool operator==(const JobFailure&) const = default;
};

// ---- Answers as a worker writes them -----------------------------------------------------------------

struct SummaryOut {
    std::string summary;
    std::vector<std::string> symbols;
    bool operator==(const SummaryOut&) const = default;
};

struct Location {
    std::string path;
    std::uint32_t line = 0;
    std::string note;
    bool operator==(const Location&) const = default;
};

struct UsagesOut {
    std::vector<Location> locations;
    bool operator==(const UsagesOut&) const = default;
};

struct ReplacementIn {
    std::string path;
    std::string old_text;
    std::string new_text;
    bool operator==(const ReplacementIn&) const = default;
};

// The answer of write_docstrings and mechanical_edit.
struct DocstringsIn {
    std::vector<ReplacementIn> replacements;
    bool operator==(const DocstringsIn&) const = default;
};

struct CommitOut {
    std::string subject;
    std::string body;
    bool operator==(const CommitOut&) const = default;
};

enum class Severity { High, Medium, Low };
enum class Verdict { Approve, RequestChanges, Comment };

struct Finding {
    std::string path;
    std::optional<std::uint32_t> line;  // none: written as null
    Severity severity = Severity::Low;
    std::string message;
    bool operator==(const Finding&) const = default;
};

struct ReviewOut {
    std::vector<Finding> findings;
    Verdict verdict = Verdict::Comment;
    bool operator==(const ReviewOut&) const = default;
};

// The answer of write_unit_test.
struct TestFileIn {
    std::string path;
    std::string content;
    std::vector<std::string> covers;
    bool operator==(const TestFileIn&) const = default;
};

struct FileIn {
    std::string path;
    std::string content;
    bool operator==(const FileIn&) const = default;
};

struct CodeTaskIn {
    std::vector<ReplacementIn> replacements;
    std::vector<FileIn> files;
    std::string notes;
    bool operator==(const CodeTaskIn&) const = default;
};

// The answer of a direct job.
struct NotesOut {
    std::string notes;
    bool operator==(const NotesOut&) const = default;
};

// Strict readers, one per answer record: read_answer<UsagesOut>(value). The value must be an object;
// the nested records may also come as arrays of their fields in order. Errors carry the reader's texts
// ("unknown field `{}`, expected {}", "missing field `{}`", "invalid type: {}, expected {}", ...).
template <typename Answer>
core::json::ReadResult<Answer> read_answer(const core::json::Value& value);

// ---- Checked results as stored --------------------------------------------------------------------------

struct Replacement {
    std::string path;
    std::string old_text;
    std::string new_text;
    std::string file_hash;  // the content hash of the input the replacement applies to
    bool operator==(const Replacement&) const = default;
};

struct NewFile {
    std::string path;
    std::string content;
    std::vector<std::string> covers;
    std::optional<std::string> file_hash;  // none: the file was no input (it did not exist)
    bool operator==(const NewFile&) const = default;
};

// Stored for write_docstrings and mechanical_edit.
struct DocstringsOut {
    std::vector<Replacement> replacements;
    bool operator==(const DocstringsOut&) const = default;
};

struct CodeTaskOut {
    std::vector<Replacement> replacements;
    std::vector<NewFile> files;  // each with empty covers
    std::string notes;
    bool operator==(const CodeTaskOut&) const = default;
};

// A checked result; write_unit_test stores one NewFile.
using JobResult =
    std::variant<SummaryOut, UsagesOut, DocstringsOut, CommitOut, ReviewOut, NewFile, CodeTaskOut>;

// Compact JSON, keys in declaration order, a missing line or file_hash as null.
std::string result_json(const JobResult& result);

// The stored result of a job that changes files, read back for applying it: DocstringsOut for
// write_docstrings and mechanical_edit, NewFile for write_unit_test, CodeTaskOut for code_task. Unknown
// keys are skipped; a missing required key (a replacement's file_hash among them) is refused. Other job
// types give an error.
core::json::ReadResult<JobResult> read_stored_result(JobType type, std::string_view text);

}  // namespace tavlen::agent

namespace tavlen::storage {

template <>
struct EnumNames<agent::JobStatus> {
    static constexpr std::array<std::string_view, 7> names{"running", "done",      "declined",   "invalid",
                                                           "failed",  "cancelled", "interrupted"};
};
template <>
struct EnumNames<agent::JobDecision> {
    static constexpr std::array<std::string_view, 4> names{"accepted", "rejected", "discarded", "unreviewed"};
};
template <>
struct EnumNames<agent::FailureCode> {
    static constexpr std::array<std::string_view, 8> names{
        "server_busy",     "server_silent",      "invalid_result", "worker_declined",
        "budget_exceeded", "no_eligible_worker", "cancelled",      "failed"};
};
template <>
struct EnumNames<agent::Severity> {
    static constexpr std::array<std::string_view, 3> names{"high", "medium", "low"};
};
template <>
struct EnumNames<agent::Verdict> {
    static constexpr std::array<std::string_view, 3> names{"approve", "request_changes", "comment"};
};

}  // namespace tavlen::storage
