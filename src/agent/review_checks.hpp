#pragma once

// What the leader's decisions on a team job are checked against before anything is recorded: whether a
// decision fits the job's stored row, and, before a job goes back to its worker, whether the files its
// answer names are still as the worker read them. Pure apart from reading and hashing the workspace's
// files; call the re-read from blocking work.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/delegate_check.hpp"
#include "agent/tool_context.hpp"
#include "core/json_reader.hpp"
#include "storage/chats.hpp"

namespace tavlen::storage {
struct TeamJob;
}

namespace tavlen::agent {

// In this order: accept 0, rework 1, reject 2, tests_failed 3.
enum class ReviewDecision { Accept, Rework, Reject, TestsFailed };

// The decision a team_review call names ("accept", "rework", "reject", "tests_failed"), or none.
std::optional<ReviewDecision> parse_review_decision(std::string_view text);

// Why the decision does not fit the job as stored, as the phrase that follows "job {id} "; none when it
// may go on. Decisions on jobs the worker carried out in the files itself follow their own rows.
std::optional<std::string_view> review_refusal(const storage::TeamJob& job, ReviewDecision decision);

// Whether the file an answer entry ({path, file_hash, ...}) names differs from what the worker read: its
// recorded hash (none when it was new) against the hash now, taken from the freshly read inputs when the
// path is one of them and from the workspace otherwise (none when missing or unreadable). An entry that
// is no object with a text path counts as unchanged.
bool file_changed_since_read(std::span<const JobInput> inputs, const std::filesystem::path& root,
                             const core::json::Value& entry);

struct ReReadInputs {
    JobRequest request;  // the job's delegation checked again, every input read as it is now
    bool changed = false;
};

// Prepares the job's stored team_delegate arguments again against the chat's context and access, then
// tests the previous answer's replacements, files and the answer itself, in that order, for a changed
// file. Fails with the preparation's text or "the job's call is not a team_delegate". A previous answer
// that is not a JSON object changes nothing.
std::expected<ReReadInputs, std::string> reread_job_inputs(const ToolContext& context,
                                                           std::string_view arguments,
                                                           std::string_view previous_answer,
                                                           storage::AccessMode access,
                                                           storage::ApprovalMode approval);

}  // namespace tavlen::agent
