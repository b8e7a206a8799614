// The slot wait of a team job: room on its worker's model server under the settings' limits, taken in
// the same hold of the job registry's lock that marks the job running, or a move to another acceptable
// worker when its own stays busy or leaves the team.

#include "app/team/job_slot.hpp"

#include <algorithm>
#include <utility>

#include "agent/worker_eligibility.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/base/write_failure.hpp"
#include "app/team/job_run.hpp"
#include "storage/settings.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {
namespace {

using agent::FailureCode;
using agent::JobFailure;
using Clock = std::chrono::steady_clock;

// The team's own limit on running jobs, whatever the settings say.
constexpr std::uint32_t kMostTeamJobs = 8;

struct JobSlotLimits {
    std::size_t per_server = 1;
    std::size_t team_jobs = 1;
};

// Read at every pass, so a change in the settings counts from the next one.
JobSlotLimits job_slot_limits(AppState& state) {
    storage::StoreResult<storage::AppSettings> settings = [&] {
        auto db = state.db.lock();
        return storage::load_settings(db->connection);
    }();
    if (!settings) return {};
    return {std::max<std::size_t>(settings->queue.max_per_provider, 1),
            std::clamp<std::size_t>(settings->team_max_jobs, 1, kMostTeamJobs)};
}

// The rule the leader's rework goes by too: on the team, not its leader, and assigned this job type when
// its profile names any. A team that cannot be read keeps the worker.
bool job_slot_acceptable(AppState& state, const storage::ModelRef& worker, storage::JobType type) {
    storage::StoreResult<storage::TeamConfig> team = [&] {
        auto db = state.db.lock();
        return storage::load_team_config(db->connection);
    }();
    if (!team) return true;
    return !agent::check_worker_on_team(*team, worker, type).has_value();
}

std::size_t job_slot_running(const agent::JobRegistry& registry) {
    return static_cast<std::size_t>(std::ranges::count_if(registry.jobs, [](const agent::RunningJob& job) {
        return std::holds_alternative<agent::JobRunning>(job.state);
    }));
}

bool job_slot_running_on(const agent::JobRegistry& registry, std::string_view provider_id) {
    return std::ranges::any_of(registry.jobs, [&](const agent::RunningJob& job) {
        return job.provider_id == provider_id && std::holds_alternative<agent::JobRunning>(job.state);
    });
}

JobFailure no_slot_failure() {
    return {"could not take a slot on the worker's server", FailureCode::Failed, false};
}

// What the locked half of a pass decided.
struct SlotPass {
    std::optional<JobFailure> failure;
    std::optional<RunHandles> handles;
    std::optional<std::size_t> moved_to;  // index into the run's candidates
    bool own_wait = false;                // waiting on the team's own jobs
    bool anywhere = true;                 // the worker or a candidate is still acceptable
};

// The row, the task and the leader's tool action name the new worker. Storage trouble leaves the old
// names; the job itself runs on.
void record_job_move(JobRun& run, AppState& state) {
    const std::string& provider_id = run.worker.provider_id;
    const std::string& model_id = run.worker.model_id;
    std::optional<storage::Task> task;
    std::optional<storage::ToolAction> action;
    {
        auto db = state.db.lock();
        auto& c = db->connection;
        // The job's worker and its task's model name one choice: both change or neither.
        const storage::StoreResult<void> moved =
            storage::move_team_job(c, run.job_id, run.task.id, storage::ModelRef{provider_id, model_id});
        check_write(moved, "record the new worker of team job {}", run.job_id);
        if (auto read = storage::get_task(c, run.task.id); read && *read) task = std::move(**read);
        const storage::Provenance provenance{run.job_id, run.request.job_type, provider_id, model_id};
        if (auto updated = storage::update_action_provenance(c, run.job_id, provenance))
            action = std::move(*updated);
    }
    if (task) {
        run.task = *task;
        if (run.app) emit_app_event(*run.app, event::TaskUpdated{RecordJson{storage::serialize_task(*task)}});
    }
    if (action && run.app)
        emit_app_event(*run.app,
                       event::ToolActionUpdated{RecordJson{storage::serialize_tool_action(*action)}});
}

// Whether the job's worker now, and each of its candidates, may still take it.
struct SlotAcceptance {
    bool current = true;
    std::vector<bool> candidates;
};

SlotAcceptance slot_acceptance(AppState& state, const JobRun& run) {
    std::optional<storage::ModelRef> current;
    {
        auto registry = state.job_registry.lock();
        const auto& jobs = registry->jobs;
        const auto it = std::ranges::find(jobs, run.job_id, &agent::RunningJob::job_id);
        if (it != jobs.end()) current = storage::ModelRef{it->provider_id, it->model_id};
    }
    const storage::JobType type = run.request.job_type;
    SlotAcceptance ok;
    ok.current = !current || job_slot_acceptable(state, *current, type);
    ok.candidates.reserve(run.candidates.size());
    for (const WorkerCandidate& c : run.candidates)
        ok.candidates.push_back(job_slot_acceptable(state, {c.provider_id, c.model_id}, type));
    return ok;
}

// What one pass goes by besides the job registry.
struct SlotLook {
    JobSlotLimits limits;
    SlotAcceptance ok;
    Clock::time_point now;
    Clock::duration silent_mark;
};

// Registers the run's slot as `claim` says and marks the job running, on the candidate when it moves.
void take_slot(AppState& state, agent::JobRegistry& registry, const JobRun& run, RunClaim claim,
               std::optional<std::size_t> candidate, SlotPass& pass) {
    auto handles = register_run(state, job_run_key(run.task.id), std::move(claim));
    if (!handles) {
        pass.failure = no_slot_failure();
        return;
    }
    if (candidate) {
        const WorkerCandidate& c = run.candidates[*candidate];
        agent::set_job_worker(registry, run.job_id, c.provider_id, c.model_id);
    }
    agent::set_job_state(registry, run.job_id, agent::JobRunning{});
    pass.handles = std::move(*handles);
    pass.moved_to = candidate;
}

// The first candidate with room that the job may move to. Only a worker that left the team sends its job
// to a server marked silent or to a worker whose share was cut; a merely busy one waits for a sound target.
std::optional<std::size_t> move_target(AppState& state, const agent::JobRegistry& registry, const JobRun& run,
                                       const SlotLook& look, std::string_view session_id) {
    for (std::size_t i = 0; i < run.candidates.size(); ++i) {
        const WorkerCandidate& c = run.candidates[i];
        if (!look.ok.candidates[i]) continue;
        if (look.ok.current && (recently_marked(registry, c.provider_id, look.now, look.silent_mark) ||
                                (c.trust && c.trust->share < 100)))
            continue;
        if (agent::worker_is_busy(registry, c.provider_id, c.model_id)) continue;
        if (count_busy_runs(state, c.provider_id, session_id) >= look.limits.per_server) continue;
        return i;
    }
    return std::nullopt;
}

// The locked half of a pass, on the registry the caller holds: the slot on the job's own server, else a
// move to a candidate, else what the job waits on.
SlotPass slot_pass(AppState& state, agent::JobRegistry& registry, const JobRun& run, const SlotLook& look) {
    SlotPass pass;
    const auto it = std::ranges::find(registry.jobs, run.job_id, &agent::RunningJob::job_id);
    if (it == registry.jobs.end()) {
        pass.failure = JobFailure{"the job was dropped", FailureCode::Cancelled, false};
        return pass;
    }
    const std::string session_id = it->session_id;
    const std::string provider_id = it->provider_id;
    const bool team_room = job_slot_running(registry) < look.limits.team_jobs;
    RunClaim claim;
    claim.workspace_id = run.workspace_id;
    claim.task_id = run.task.id;
    claim.uncounted = true;
    if (look.ok.current && team_room &&
        count_busy_runs(state, provider_id, session_id) < look.limits.per_server) {
        claim.provider_id = provider_id;
        take_slot(state, registry, run, std::move(claim), std::nullopt, pass);
        return pass;
    }
    if (team_room)
        if (const auto target = move_target(state, registry, run, look, session_id)) {
            claim.provider_id = run.candidates[*target].provider_id;
            take_slot(state, registry, run, std::move(claim), target, pass);
            return pass;
        }
    std::vector<std::string_view> watched;
    if (look.ok.current) {
        watched.push_back(provider_id);
    } else {
        for (std::size_t i = 0; i < run.candidates.size(); ++i)
            if (look.ok.candidates[i]) watched.push_back(run.candidates[i].provider_id);
    }
    pass.anywhere = !watched.empty();
    pass.own_wait = !team_room || std::ranges::any_of(watched, [&](std::string_view p) {
        return job_slot_running_on(registry, p);
    });
    return pass;
}

// The job on the candidate it moved to: the choice's turn given back, a turn of the new worker's rotation
// charged when its share is cut (a later undo hands it back), and the new worker named everywhere.
void take_over_candidate(JobRun& run, AppState& state, std::size_t index, RotationCredits& credits) {
    adjust_rotation_credits(credits, run.rotation);
    run.rotation.clear();
    WorkerCandidate target = run.candidates[index];
    if (target.trust && target.trust->share < 100) {
        const std::string rotation = rotation_key(target.provider_id, target.model_id, run.request.job_type);
        credits.with([&](RotationMap& map) { map[rotation] -= 1.0; });
        run.rotation.push_back({rotation, -1.0});
    }
    run.label = worker_label(state, {target.provider_id, target.model_id}).label;
    run.worker = std::move(target);
    record_job_move(run, state);
}

}  // namespace

bool recently_marked(const agent::JobRegistry& registry, std::string_view provider_id,
                     std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration lasts) {
    const auto it = registry.silent_marks.find(provider_id);
    if (it == registry.silent_marks.end()) return false;
    // A mark from the future (a clock that went back) still counts: nothing says the server recovered.
    return it->second > now || now - it->second < lasts;
}

core::Task<std::expected<SlotTaken, JobFailure>> TeamJobs::wait_for_slot(JobRun& run) const {
    AppState& state = job_run_state(run);
    Clock::duration busy_total{0};
    Clock::time_point previous = timings_.now();
    bool previous_own = false;

    for (;;) {
        // Armed first: a slot freed between the looks below and the wait still wakes this pass.
        core::ChangeSignal::Listener changed = state.runs_changed.listen();
        if (run.stop.is_cancelled()) co_return std::unexpected(stopped_failure());
        const SlotLook look{job_slot_limits(state), slot_acceptance(state, run), timings_.now(),
                            timings_.silent_mark};
        SlotPass pass = slot_pass(state, *state.job_registry.lock(), run, look);

        if (pass.failure) co_return std::unexpected(std::move(*pass.failure));
        if (pass.handles) {
            state.runs_changed.notify_waiters();
            if (pass.moved_to) take_over_candidate(run, state, *pass.moved_to, credits());
            co_return SlotTaken{std::move(*pass.handles), pass.moved_to.has_value()};
        }
        if (!pass.anywhere)
            co_return std::unexpected(
                JobFailure{"the team changed while the job waited, and no worker it could go to is left; delegate it again",
                           FailureCode::NoEligibleWorker, false});

        // Only time spent behind work that is not the team's counts against the server.
        if (!previous_own) busy_total += look.now - previous;
        previous = look.now;
        previous_own = pass.own_wait;
        if (busy_total >= timings_.busy_give_up)
            co_return std::unexpected(JobFailure{
                "the worker's server was busy with other work (not this team's jobs) for 10 minutes, so the job never started; the job itself was fine",
                FailureCode::ServerBusy, false});

        const core::WaitOutcome woke = co_await changed.wait(run.stop, timings_.recheck);
        (void)woke;
    }
}

}  // namespace tavlen::app
