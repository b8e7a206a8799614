/*
 * Supplies the pieces that job creation and the stages of a run share: the run's state, failures
 * and refusals with their codes, the board entry of a waiting job, the worker's label and the
 * answer check on the blocking pool. The failure, refusal and entry builders take no lock, while
 * worker_label reads under the database lock. Job creation calls worker_label first, because the
 * server name it returns goes into the waiting entry.
 */
#include "app/team/job_run.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/tool_registry.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "core/clock.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {

using agent::FailureCode;
using agent::JobFailure;

// `state` wins when both are set, so a stage can run with a state and no application handle. With
// neither, the process ends, as there is nothing to refer to.
AppState& job_run_state(const JobRun& run) {
    // Invariant: a run is always given somewhere to work.
    if (!run.state && !(run.app && run.app->state())) std::terminate();
    return run.state ? *run.state : *run.app->state();
}

JobFailure stopped_failure() {
    return {"stopped", FailureCode::Cancelled, false};
}

ToolRefusal files_busy_refusal(const agent::FilesBusy& busy) {
    std::string text = busy.text();
    constexpr std::string_view kPrefix = "files_busy: ";
    // The code field already says files_busy, so "files_busy: a.py belongs to job other" becomes
    // "a.py belongs to job other". A text without that head is kept whole.
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return ToolRefusal{std::move(text), "files_busy"};
}

agent::RunningJob waiting_job_entry(std::string job_id, std::string session_id, std::string workspace_id,
                                    const storage::ModelRef& worker, std::string server,
                                    core::CancelToken stop, storage::JobType type) {
    agent::RunningJob entry;
    entry.state = agent::JobWaiting{std::move(server)};
    entry.job_id = std::move(job_id);
    entry.session_id = std::move(session_id);
    entry.workspace_id = std::move(workspace_id);
    entry.provider_id = worker.provider_id;
    entry.model_id = worker.model_id;
    // The waiting time shown by the entry starts at this call, not when the worker was chosen.
    entry.since = core::now_text();
    entry.stop = std::move(stop);
    entry.direct = false;
    entry.job_type = type;
    return entry;
}

JobFailure silent_server_failure(std::string_view label) {
    return {
        fmt::format(
            "{}'s server sent no reply in time, so it is most likely busy with another client or slow to read the prompt. "
            "This is not held against the worker. Delegating the job again tries another worker first.",
            label),
        FailureCode::ServerSilent, false};
}

JobFailure answer_failure(std::string_view label, const agent::AnswerError& error) {
    // Only a declined answer keeps its own code; each other kind of answer error becomes
    // InvalidResult.
    if (error.kind == agent::AnswerError::Kind::Declined)
        return {fmt::format("{} declined: {}", label, error.text), FailureCode::WorkerDeclined, false};
    return {fmt::format("{} answered, but {}", label, error.text), FailureCode::InvalidResult, false};
}

WorkerLabel worker_label(AppState& state, const storage::ModelRef& worker) {
    std::optional<storage::ModelProfile> profile;
    std::optional<storage::Provider> provider;
    {
        // Both reads share one hold of the lock, which ends before the label is put together. A
        // failed read leaves its optional empty, just like a missing row.
        auto db = state.db.lock();
        if (auto read = storage::get_model_profile(db->connection, worker)) profile = std::move(*read);
        if (auto read = storage::get_provider(db->connection, worker.provider_id))
            provider = std::move(*read);
    }
    // The display name is looked up in a list, so the profile is passed as a list of one, or an
    // empty one when none was read.
    std::vector<storage::ModelProfile> profiles;
    if (profile) profiles.push_back(std::move(*profile));
    WorkerLabel out;
    out.server = provider ? provider->name : std::string(storage::removed_server_name());
    out.label = fmt::format("{} on {}", agent::worker_display_name(profiles, worker), out.server);
    return out;
}

core::Task<std::expected<agent::CheckedAnswer, agent::AnswerError>> check_answer_task(
    std::filesystem::path root, agent::JobRequest request, std::string reply) {
    // The callable owns the root, request and reply, so the pool thread reads nothing from this
    // coroutine's frame.
    auto job = [root = std::move(root), request = std::move(request), reply = std::move(reply)] {
        return agent::check_worker_answer(root, request, reply);
    };
    std::expected<agent::CheckedAnswer, agent::AnswerError> out = co_await core::run_blocking_left("checking a worker's answer", std::move(job));
    co_return out;
}

}  // namespace tavlen::app
