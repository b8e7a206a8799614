/*
 * Answers what has become of a team job and what each team member is doing now, without changing
 * anything. The job commands read the stored job through read_job, and team_job_info adds what the
 * live job registry says it is waiting for. team_activity joins three sources: the team in the
 * database, the running chat replies and the job registry. Each source is copied out under its own
 * lock, which is released before the next is taken, so no two are held at once. The price is that
 * an answer isn't a single snapshot: a job may move on between two reads.
 */
#include "app/commands/team_job_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/job_registry.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/run_registry.hpp"
#include "storage/chats.hpp"
#include "storage/query.hpp"
#include "storage/team.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {
namespace {

using storage::ModelRef;

Json nullable_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json text_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// An error means the read failed; an empty optional means there is no such job, which the callers
// answer with null. The job is moved out, so it can be used after the lock is gone. Takes the
// database lock itself, so don't call it while holding that lock.
std::expected<std::optional<storage::TeamJob>, CommandError> read_job(AppState& state,
                                                                      const std::string& id) {
    auto db = state.db.lock();
    auto job = storage::get_team_job(db->connection, id);
    if (!job) return std::unexpected(command_error_from(job.error()));
    return std::move(*job);
}

// A chat run seen by the activity: its chat, when it started and whether it waits for its jobs.
struct ActivityRun {
    // The run's key in running_runs, which for a chat or task reply is the id of its chat.
    std::string session_id;
    std::string started_at;
    bool waiting = false;
};

// A registry entry that keeps a model busy, copied out under the registry's lock.
struct ActivityJob {
    bool running = false;
    // Whether the entry belongs to the workspace asked about; the row shows the opposite as
    // "elsewhere".
    bool here = false;
    std::string job_id;
    storage::JobType job_type = storage::JobType::SummarizeFile;
    std::string since;
};

// Without a job, job_type and job_id are null and elsewhere is false. The start time is passed
// separately because a replying leader has one but no job.
Json activity_row(const ModelRef& model, std::string_view state, const ActivityJob* job,
                  std::optional<std::string> since) {
    Json row = Json::object();
    row["provider_id"] = model.provider_id;
    row["model_id"] = model.model_id;
    row["state"] = state;
    row["job_type"] = job ? Json(storage::to_text(job->job_type)) : Json(nullptr);
    row["job_id"] = job ? Json(job->job_id) : Json(nullptr);
    row["since"] = nullable_text(since);
    row["elsewhere"] = job != nullptr && !job->here;
    return row;
}

// The earliest of the start times (time texts order as text), or none.
std::optional<std::string> earliest(const std::vector<const ActivityRun*>& runs) {
    std::optional<std::string> out;
    for (const auto* run : runs)
        if (!out || run->started_at < *out) out = run->started_at;
    return out;
}

}  // namespace

// A job that doesn't exist and one without a result both give null, so the caller can't tell them
// apart here.
CommandResult team_job_result(App& app, const Args& args) {
    auto job = read_job(*app.state(), args.string("jobId"));
    if (!job) return std::unexpected(job.error());
    if (!*job || !(*job)->result) return Json(nullptr);
    return Json(*(*job)->result);
}

CommandResult team_job_error(App& app, const Args& args) {
    auto job = read_job(*app.state(), args.string("jobId"));
    if (!job) return std::unexpected(job.error());
    if (!*job) return Json(nullptr);
    return nullable_text((*job)->error);
}

CommandResult team_job_info(App& app, const Args& args) {
    AppState& state = *app.state();
    const std::string id = args.string("jobId");
    auto read = read_job(state, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return Json(nullptr);
    const storage::TeamJob& job = **read;
    std::optional<std::string> feedback;
    {
        // A lock of its own, since read_job has already released the one it took. If the feedback
        // can't be read it stays null and the rest of the answer is still given.
        auto db = state.db.lock();
        if (auto stored = storage::get_job_feedback(db->connection, id)) feedback = std::move(*stored);
    }
    // Known only to the live registry: a job that isn't on it, or is there in another state, gives
    // null. The return type makes a copy of the text, so nothing points into the registry after
    // its lock is released.
    const std::optional<std::string> waiting_for =
        state.job_registry.with([&](const agent::JobRegistry& jobs) -> std::optional<std::string> {
            auto entry = std::ranges::find(jobs.jobs, id, &agent::RunningJob::job_id);
            if (entry == jobs.jobs.end()) return std::nullopt;
            if (const auto* waiting = std::get_if<agent::JobWaiting>(&entry->state))
                return waiting->waiting_for;
            return std::nullopt;
        });
    Json out = Json::object();
    out["status"] = job.status;
    out["tries"] = job.tries;
    out["decision"] = nullable_text(job.decision);
    out["owned_files"] = text_list(job.owned_files);
    out["waiting_for"] = nullable_text(waiting_for);
    out["failed_tests"] = job.failed_tests;
    out["feedback"] = nullable_text(feedback);
    // Only a job that changes files can be reworked, and not when it ran with direct edits.
    out["reworkable"] = storage::job_changes_files(job.job_type) && !job.direct;
    out["direct"] = job.direct;
    out["direct_note"] = nullable_text(job.direct_note);
    out["changed_files"] = text_list(job.changed_files);
    out["overran"] = job.overran;
    return out;
}

namespace {

// The chat and task replies in the workspace whose chat runs on the leader's model. Team job runs have
// their own keys and no chat; only chat and task replies can be the leader's.
std::vector<ActivityRun> leader_runs_in(AppState& state, const std::string& workspace_id,
                                        const ModelRef& leader) {
    std::vector<ActivityRun> runs;
    {
        // The runs are copied out so that this lock is released before the database lock below is
        // taken.
        auto held = state.running_runs.lock();
        for (const auto& [key, run] : *held)
            if (run.workspace_id == workspace_id && !key.starts_with("job:"))
                runs.push_back({key, run.started_at, run.waiting_for_jobs});
    }
    std::vector<ActivityRun> leader_runs;
    auto db = state.db.lock();
    for (auto& run : runs) {
        auto chat = storage::get_session(db->connection, run.session_id);
        // A chat that can't be read or no longer exists is skipped, so one bad chat doesn't fail
        // the whole activity.
        if (!chat || !*chat) continue;
        // A chat may have no provider; such a chat never counts as the leader's.
        if ((*chat)->provider_id && *(*chat)->provider_id == leader.provider_id &&
            (*chat)->model_id == leader.model_id)
            leader_runs.push_back(std::move(run));
    }
    return leader_runs;
}

// The best entry on the board per model: one in this workspace before one elsewhere, running before
// waiting, then the first registered.
std::vector<std::optional<ActivityJob>> busiest_jobs(const agent::JobRegistry& jobs,
                                                     const std::vector<ModelRef>& models,
                                                     const std::string& workspace_id) {
    // Runs parallel to models: best[i] belongs to models[i] and stays empty when nothing keeps
    // that model busy.
    std::vector<std::optional<ActivityJob>> best(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        for (const auto& entry : jobs.jobs) {
            if (entry.provider_id != models[i].provider_id || entry.model_id != models[i].model_id) continue;
            if (!agent::is_unfinished(entry.state)) continue;
            // Filled by position, so the values must keep the order of the fields in ActivityJob;
            // running and here are both bool and could be swapped unnoticed.
            ActivityJob seen{std::holds_alternative<agent::JobRunning>(entry.state),
                             entry.workspace_id == workspace_id, entry.job_id, entry.job_type, entry.since};
            auto& kept = best[i];
            // A job waiting here replaces one running elsewhere, and one running here then
            // replaces that. A second one running here doesn't, because equals keep the first
            // registered.
            if (!kept || (seen.here && !kept->here) ||
                (seen.here == kept->here && seen.running && !kept->running))
                kept = std::move(seen);
        }
    }
    return best;
}

// The leader's row when it has no job of its own: replying, waiting on its workers, or idle.
Json leader_row(const ModelRef& leader, const std::vector<ActivityRun>& leader_runs) {
    // These point into leader_runs, which outlives them. Replying wins over waiting: with one chat
    // waiting since 10:00 and another replying since 10:05, the row says running since 10:05.
    std::vector<const ActivityRun*> replying;
    std::vector<const ActivityRun*> waiting;
    for (const auto& run : leader_runs) (run.waiting ? waiting : replying).push_back(&run);
    if (!replying.empty()) return activity_row(leader, "running", nullptr, earliest(replying));
    if (!waiting.empty()) return activity_row(leader, "waiting_on_workers", nullptr, earliest(waiting));
    return activity_row(leader, "idle", nullptr, std::nullopt);
}

}  // namespace

CommandResult team_activity(App& app, const Args& args) {
    AppState& state = *app.state();
    const std::string workspace_id = args.string("workspaceId");

    std::optional<storage::TeamConfig> team;
    {
        auto db = state.db.lock();
        auto read = storage::load_team_config(db->connection);
        if (!read) return std::unexpected(command_error_from(read.error()));
        team = std::move(*read);
    }
    std::vector<ModelRef> models;
    std::vector<ActivityRun> leader_runs;
    // The leader has to go in first: the loop at the end takes index 0 for the leader when there
    // is one.
    if (team->leader) {
        models.push_back(*team->leader);
        leader_runs = leader_runs_in(state, workspace_id, *team->leader);
    }
    // A worker that is also the leader, or is listed twice, gets a single row.
    for (const auto& worker : team->workers)
        if (std::ranges::find(models, worker) == models.end()) models.push_back(worker);

    const std::vector<std::optional<ActivityJob>> best = state.job_registry.with(
        [&](const agent::JobRegistry& jobs) { return busiest_jobs(jobs, models, workspace_id); });
    Json out = Json::array();
    for (std::size_t i = 0; i < models.size(); ++i) {
        // A job on the board comes before the leader's chat replies, even when the job is in
        // another workspace; the row then says elsewhere. Only a leader without such a job gets
        // its state from its replies.
        if (best[i])
            out.push_back(
                activity_row(models[i], best[i]->running ? "running" : "waiting", &*best[i], best[i]->since));
        else if (i == 0 && team->leader)
            out.push_back(leader_row(models[i], leader_runs));
        else
            out.push_back(activity_row(models[i], "idle", nullptr, std::nullopt));
    }
    return out;
}

}  // namespace tavlen::app
