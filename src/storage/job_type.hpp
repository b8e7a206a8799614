#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "storage/enum_text.hpp"

namespace tavlen::storage {

// The type of a delegated team job; its texts are the same in every column and JSON form.
enum class JobType {
    SummarizeFile,
    FindUsages,
    WriteDocstrings,
    DraftCommitMessage,
    ReviewDiff,
    WriteUnitTest,
    MechanicalEdit,
    CodeTask,
};

template <>
struct EnumNames<JobType> {
    static constexpr std::array<std::string_view, 8> names{
        "summarize_file", "find_usages",     "write_docstrings", "draft_commit_message",
        "review_diff",    "write_unit_test", "mechanical_edit",  "code_task"};
};

// The job type whose name is exactly `text` (case and all), or none.
constexpr std::optional<JobType> parse_job_type(std::string_view text) {
    return from_text<JobType>(text);
}

// Whether the job's work changes the project's files (and so waits for the leader's decision); the
// other types only return text.
constexpr bool job_changes_files(JobType type) {
    return type == JobType::WriteDocstrings || type == JobType::WriteUnitTest || type == JobType::MechanicalEdit ||
           type == JobType::CodeTask;
}

}  // namespace tavlen::storage
