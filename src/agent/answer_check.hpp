#pragma once

// A worker's reply checked against its job before the leader sees it: the JSON object found in the
// reply, a decline recognised, the job type's answer record read strictly and its rules applied, giving
// the result to store with a one-line summary. Synchronous and stateless; it reads workspace files (to
// test line numbers, existence and whether a file could be written) but writes nothing. Callers run it
// on the blocking pool, several at a time for different jobs if they like.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/delegate_check.hpp"
#include "agent/job_records.hpp"
#include "core/json_reader.hpp"

namespace tavlen::agent {

// The longest reply that is looked at, in bytes.
inline constexpr std::size_t kAnswerMaxBytes = 65536;

struct AnswerError {
    enum class Kind { Declined, Invalid };
    Kind kind = Kind::Invalid;
    std::string text;  // the worker's reason, or what is wrong with the answer

    static AnswerError declined(std::string reason) { return {Kind::Declined, std::move(reason)}; }
    static AnswerError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    bool operator==(const AnswerError&) const = default;
};

struct CheckedAnswer {
    std::string result;   // the JobResult as compact JSON
    std::string summary;  // one line for the job's task and the leader
    bool operator==(const CheckedAnswer&) const = default;
};

// The JSON object in a reply: after a "</think>" when there is one, else the stretch from the first "{"
// to the last "}". Of a key given twice the last value counts. A decline ({"declined": true, ...}) comes
// back as Declined with its reason cut to 300 characters.
std::expected<core::json::Value, AnswerError> parse_answer_json(std::string_view reply);

// The whole check of a finished job's reply.
std::expected<CheckedAnswer, AnswerError> check_worker_answer(const std::filesystem::path& root,
                                                              const JobRequest& request,
                                                              std::string_view reply);

// The owned path, as the job holds it, that names the same file as `path`; or
// "{} is not one of the files this job owns" with the normalised path.
std::expected<std::string, std::string> check_owned_path(std::span<const std::string> owned_files,
                                                         std::string_view path);

// One whole file a worker wrote, checked into a NewFile: an input it replaces carries that input's
// hash; otherwise the file must not exist yet and must be creatable.
std::expected<NewFile, std::string> check_new_files(const std::filesystem::path& root,
                                                    std::span<const JobInput> inputs, const TestFileIn& file);

}  // namespace tavlen::agent
