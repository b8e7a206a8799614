/*
 * Judges a leader's decision on a team job and tells whether the files of an earlier answer have
 * moved on. review_refusal hands direct jobs to their own rules and takes the others through
 * applied, decided and status checks, where the first failing check picks the phrase.
 * reread_job_inputs prepares the stored call first, because the inputs read there are what
 * file_changed_since_read compares recorded hashes with. Nothing here alters the job or keeps
 * state between calls.
 */
#include "agent/review_checks.hpp"

#include <array>

#include "agent/prepare_call.hpp"
#include "agent/tool_paths.hpp"
#include "storage/team_jobs.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {

namespace {

// These phrases are literals, so a returned string_view stays valid after the job it was judged
// from is gone.
constexpr std::string_view kReviewStillRunning = "is still running; collect it with team_wait first";
constexpr std::string_view kReviewNoResult = "ended without a result; start a new job if you still need it";
constexpr std::string_view kReviewDecided = "has already been decided";
constexpr std::string_view kReviewApplied = "is already applied; fix it yourself";

// The last three rows: what a stored status leaves of an undecided job.
std::optional<std::string_view> review_status_tail(const storage::TeamJob& job, ReviewDecision decision) {
    // Running has to be tested first, since the next test takes any status but "done" for a job
    // that ended without a result.
    if (job.status == "running") return kReviewStillRunning;
    if (job.status != "done") return kReviewNoResult;
    if (decision == ReviewDecision::Rework && job.tries >= 2)
        return "has had 2 tries; do it yourself or reject it";
    return std::nullopt;
}

// Status matters less here than what was touched: a "failed" job with changed_files {"a.py"} can
// still be accepted or rejected, while one with no changed files gets kReviewNoResult. Rework is
// refused before the file list is looked at.
std::optional<std::string_view> direct_review_refusal(const storage::TeamJob& job, ReviewDecision decision) {
    if (job.status == "running") return kReviewStillRunning;
    if (decision == ReviewDecision::Rework) return "is already in the project; fix it yourself";
    if (job.changed_files.empty())
        return job.status == "done" ? std::string_view("changed nothing, so there is nothing to decide")
                                    : kReviewNoResult;
    if ((decision == ReviewDecision::Accept || decision == ReviewDecision::Reject) && !job.decision)
        return std::nullopt;
    // A change already in the project may fail its tests after it was accepted.
    if (decision == ReviewDecision::TestsFailed && (!job.decision || job.decision == "accepted"))
        return std::nullopt;
    return kReviewDecided;
}

// A missing member, a JSON null and a value of another type all give nullopt, so "file_hash": null
// reads the same as no hash at all.
std::optional<std::string> review_text_member(const core::json::Value& object, std::string_view key) {
    const core::json::Value* member = object.find(key);
    if (member == nullptr || member->kind != core::json::Kind::String) return std::nullopt;
    return member->string;
}

}  // namespace

std::optional<ReviewDecision> parse_review_decision(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kNames{"accept", "rework", "reject", "tests_failed"};
    // The index is cast straight to the enum, so kNames must keep the enum's order: "reject" is
    // found at 2 and becomes Reject. The match is exact, case included.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == text) return static_cast<ReviewDecision>(i);
    return std::nullopt;
}

std::optional<std::string_view> review_refusal(const storage::TeamJob& job, ReviewDecision decision) {
    if (job.direct) return direct_review_refusal(job, decision);
    // Tested ahead of job.decision below, so an accepted job is reported as applied and not merely
    // as decided.
    const bool applied = job.used || job.decision == "accepted";
    switch (decision) {
        case ReviewDecision::Accept:
            // Comes before the applied and status tests, so a staged job gets this phrase even
            // while it is running.
            if (storage::job_changes_files(job.job_type))
                return "is a staged job; accept it by applying it with edit_file/write_file and from_job";
            if (applied) return kReviewApplied;
            if (job.decision) return kReviewDecided;
            return review_status_tail(job, decision);
        case ReviewDecision::TestsFailed:
            if (applied) return std::nullopt;
            return "is not applied; tests_failed is for a change you applied. Reject it or send it back instead";
        case ReviewDecision::Rework:
        case ReviewDecision::Reject:
            break;
    }
    if (applied) return kReviewApplied;
    if (job.decision) return kReviewDecided;
    return review_status_tail(job, decision);
}

bool file_changed_since_read(std::span<const JobInput> inputs, const std::filesystem::path& root,
                             const core::json::Value& entry) {
    if (entry.kind != core::json::Kind::Object) return false;
    const std::optional<std::string> path = review_text_member(entry, "path");
    if (!path) return false;
    const std::optional<std::string> recorded = review_text_member(entry, "file_hash");
    const std::string normalised = normalize_path_text(*path);
    std::optional<std::string> current;
    bool from_inputs = false;
    for (const auto& input : inputs) {
        if (normalize_path_text(input.path) != normalised) continue;
        current = input.content_hash;
        from_inputs = true;
        break;
    }
    // The flag, not an empty hash, decides whether the disk is read, so a matching input is the
    // only source for its path.
    if (!from_inputs) {
        // A file that cannot be hashed now counts as gone.
        if (auto hash = workspace::current_file_hash(root, normalised)) current = std::move(*hash);
    }
    // Compares optionals: two empty ones are equal, so a new file that is still missing is
    // unchanged, while a hash on one side only counts as changed.
    return recorded != current;
}

std::expected<ReReadInputs, std::string> reread_job_inputs(const ToolContext& context,
                                                           std::string_view arguments,
                                                           std::string_view previous_answer,
                                                           storage::AccessMode access,
                                                           storage::ApprovalMode approval) {
    auto prepared = prepare_tool_call(context, "team_delegate", arguments, access, approval);
    if (!prepared) return std::unexpected(prepared.error().display());
    auto* delegate = std::get_if<DelegateAction>(&prepared->action);
    if (delegate == nullptr) return std::unexpected(std::string("the job's call is not a team_delegate"));
    // The request is moved before the lambda below is used, because that lambda reads the inputs
    // from out.
    ReReadInputs out{std::move(delegate->request), false};

    auto answer = core::json::parse(previous_answer);
    if (!answer || answer->kind != core::json::Kind::Object) return out;
    const auto changed = [&](const core::json::Value& entry) {
        return file_changed_since_read(out.request.inputs, context.root, entry);
    };
    for (std::string_view list : {"replacements", "files"}) {
        const core::json::Value* entries = answer->find(list);
        if (entries == nullptr || entries->kind != core::json::Kind::Array) continue;
        for (const auto& entry : entries->items)
            if (changed(entry)) {
                out.changed = true;
                return out;
            }
    }
    // An answer that is itself one file carries path and file_hash at the top level; without a
    // text path this yields false.
    out.changed = changed(*answer);
    return out;
}

}  // namespace tavlen::agent
