/*
 * Decides which queued tasks may run now and starts them. The worker loops over passes; a pass
 * reads the tasks, limits and team leader together, judges each task's readiness, counts the
 * running work and picks tasks within the limits. Only then are the picked tasks started one by
 * one, each getting a model, a chat and a registered run before its launch. The database lock is
 * held for short stretches and released before a run is registered or a task is marked failed. A
 * task whose run cannot be registered is left for a later pass.
 */
#include "app/queue/queue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/context_probe.hpp"
#include "app/chat/run_context.hpp"
#include "app/base/run_registry.hpp"
#include "app/base/write_failure.hpp"
#include "core/clock.hpp"
#include "core/notify.hpp"
#include "storage/chats.hpp"
#include "storage/settings.hpp"
#include "storage/team.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {

using storage::Task;
using storage::TaskStatus;

namespace {

// Bounds the wait between passes, so a task whose next_attempt_at has come is noticed even when
// nothing wakes the queue.
constexpr std::chrono::seconds kQueueIdleWait{5};
constexpr std::uint32_t kQueueLimitCeiling = 10;

// The last load failure written to standard error, so a failure that lasts is reported once.
std::mutex queue_failure_mutex;
std::string queue_last_failure;

void report_queue_failure(const std::optional<std::string>& failure) {
    std::lock_guard held(queue_failure_mutex);
    // A pass that loads well forgets the last text, so the same failure is printed again if it
    // returns later.
    if (!failure) {
        queue_last_failure.clear();
        return;
    }
    if (*failure == queue_last_failure) return;
    queue_last_failure = *failure;
    std::fprintf(stderr, "the queue starts no tasks: %s\n", failure->c_str());
}

// Stands for a dependency whose stored row this build cannot read: never finished, so its dependants wait.
Task unreadable_placeholder(std::string id) {
    Task t;
    t.id = std::move(id);
    t.title = "(unreadable task)";
    t.error = "this build can't read the task's stored row";
    // Paused lands in the default case of task_readiness, which makes dependants wait, and
    // startable turns it down, so the placeholder is never picked itself.
    t.status = TaskStatus::Paused;
    t.access = storage::AccessMode::Ask;
    t.approval = storage::ApprovalMode::Manual;
    t.position = std::numeric_limits<std::int64_t>::max();
    t.priority = 0;
    return t;
}

// A stored 0 becomes 1, so the queue cannot be stalled by its limits, and 50 becomes 10.
std::uint32_t clamp_limit(std::uint32_t value) {
    return std::clamp<std::uint32_t>(value, 1, kQueueLimitCeiling);
}

// Queued tasks that carry a job type are not started here, though they still take part as
// dependencies.
bool startable(const Task& t) {
    return t.status == TaskStatus::Queued && !t.job_type;
}

// What one pass read, all under one hold of the database lock.
struct QueueReads {
    std::vector<Task> tasks;
    std::vector<std::string> unreadable;
    storage::QueueSettings limits;
    std::optional<storage::ModelRef> leader;
    // When set, the other fields keep their defaults and must not be used.
    std::optional<std::string> failure;
};

QueueReads read_queue(AppState& state) {
    QueueReads out;
    auto db = state.db.lock();
    auto& c = db->connection;
    auto tasks = storage::load_unfinished_tasks(c);
    auto settings = storage::load_settings(c);
    auto leader = storage::get_team_leader(c);
    if (!tasks)
        out.failure = fmt::format("its tasks could not be read ({})", tasks.error().text());
    else if (!settings)
        out.failure = fmt::format("the settings could not be read ({})", settings.error().text());
    else if (!leader)
        out.failure = fmt::format("the team could not be read ({})", leader.error().text());
    // Nothing is moved out before all three reads are known to have worked. If several failed,
    // only the first in the order above is named.
    if (out.failure) return out;
    out.tasks = std::move(tasks->tasks);
    out.unreadable = std::move(tasks->unreadable_ids);
    out.limits = settings->queue;
    out.leader = std::move(*leader);
    return out;
}

// The chat a start runs in, with the pair it runs on; none when the start has ended (the task failed).
std::optional<storage::ChatSession> settle_task_chat(App& app, const Task& task,
                                                     const storage::ModelRef& model) {
    AppState& state = *app.state();
    // A failure is only noted while the lock is held; fail_task_start is called after the block
    // below has released it.
    std::optional<std::string> failure;
    std::optional<storage::ChatSession> chat;
    {
        auto db = state.db.lock();
        auto& c = db->connection;
        auto workspace = storage::get_workspace(c, task.workspace_id);
        if (!workspace) {
            failure = fmt::format("its workspace could not be read ({})", workspace.error().text());
        } else if (!*workspace) {
            failure = "its workspace was removed";
        } else {
            if (task.session_id) {
                // A stored chat that is gone or cannot be read is no failure: chat stays empty and
                // a new one is made below.
                if (auto found = storage::get_session(c, *task.session_id); found && *found) {
                    chat = std::move(**found);
                    auto lined_up =
                        storage::update_session_model(c, chat->id, model.provider_id, model.model_id);
                    if (lined_up && *lined_up) {
                        chat = std::move(**lined_up);
                    } else {
                        // The stored row could not be updated, so the pair is set on the copy in
                        // hand and this run still uses the chosen model.
                        chat->provider_id = model.provider_id;
                        chat->model_id = model.model_id;
                    }
                }
            }
            if (!chat) {
                auto made = storage::insert_session(c, task.workspace_id, model.provider_id, model.model_id,
                                                    task.title, storage::ChatMode::Chat, task.access, {});
                // Passes an insert error through as its own result, so one check below covers both
                // the insert and the approval update.
                storage::StoreResult<std::optional<storage::ChatSession>> approved =
                    made ? storage::update_session_approval(c, made->id, task.approval)
                         : std::unexpected(made.error());
                if (!approved) {
                    failure = fmt::format("its chat could not be created ({})", approved.error().text());
                } else {
                    // If the update found no row to return, the session as inserted is used.
                    chat = *approved ? std::move(**approved) : std::move(*made);
                    // Ties the chat to the task, so a later start of the same task continues in it
                    // instead of making another.
                    check_write(storage::set_task_session(c, task.id, chat->id), "store the chat of task {}",
                                task.id);
                }
            }
        }
    }
    if (failure) {
        fail_task_start(app, task.id, *failure);
        return std::nullopt;
    }
    return chat;
}

void launch_task_run(App& app, Task task, std::unique_ptr<RunContext> reply) {
    app.runtime().spawn(run_task(app, std::move(task), std::move(reply)));
}

// Starts one chosen task: its model, its chat, its run slot, then its run.
void start_task(App& app, Task task, const QueueSeams& seams) {
    AppState& state = *app.state();
    std::optional<storage::ModelRef> leader;
    {
        auto db = state.db.lock();
        // Read again because the leader may have changed since the pass read it. If this read
        // fails, the task's own model is used.
        if (auto r = storage::get_team_leader(db->connection); r) leader = std::move(*r);
        // A task that has lost its own server also differs from the leader, so it takes over the
        // leader's pair here.
        if (leader && (task.provider_id != leader->provider_id || task.model_id != leader->model_id))
            check_write(storage::update_task_model(db->connection, task.id, leader->provider_id, leader->model_id),
                        "move task {} to the team leader's model", task.id);
    }
    storage::ModelRef model;
    if (leader) {
        model = *leader;
    } else if (task.provider_id) {
        model = {*task.provider_id, task.model_id};
    } else {
        fail_task_start(app, task.id, "its model server was deleted");
        return;
    }

    auto chat = settle_task_chat(app, task, model);
    if (!chat) return;

    // Worked out from the chat, not the task, because a reused chat may have other settings. A
    // chat with Agent access and Plan approval comes down to Ask, so its run does not claim to
    // change files unless the task has a branch.
    storage::AccessMode effective = chat->access;
    if (!chat->workspace_id)
        effective = storage::AccessMode::None;
    else if (chat->approval == storage::ApprovalMode::Plan && chat->access != storage::AccessMode::None)
        effective = storage::AccessMode::Ask;
    RunClaim claim{task.workspace_id, model.provider_id, task.id};
    claim.may_change_files = effective == storage::AccessMode::Edit ||
                             effective == storage::AccessMode::Agent || task.branch.has_value();
    auto handles = register_run(state, chat->id, std::move(claim));
    // Something else took the chat or the workspace meanwhile: a later pass tries again.
    if (!handles) return;

    // Built after registering, since the probe needs the run's cancel token.
    auto reply =
        std::make_unique<RunContext>(make_context_probe(state, *chat, model.provider_id, handles->cancel));
    reply->app = &app;
    reply->task_id = task.id;
    reply->pause = handles->pause;
    // A given launch function takes the place of the real run and receives ownership of the task
    // and its context.
    if (seams.launch)
        seams.launch(app, std::move(task), std::move(reply));
    else
        launch_task_run(app, std::move(task), std::move(reply));
}

}  // namespace

// The order of checks matters: a missing model comes first, then a dependency that ended badly,
// then unfinished ones, and the retry time last. With a running and b failed, a task depending on
// both is Blocked by b alone, and a is not listed.
TaskReadiness task_readiness(const Task& task, const TasksById& tasks, std::string_view now,
                             const std::optional<std::string>& leader_provider) {
    using Kind = TaskReadiness::Kind;
    if (!leader_provider && !task.provider_id) return {Kind::NoModel, {}};
    std::vector<std::string> waiting;
    for (const auto& id : task.depends_on) {
        const auto found = tasks.find(id);
        // An id that is not among the loaded tasks does not hold the task back.
        if (found == tasks.end()) continue;
        switch (found->second->status) {
            case TaskStatus::Completed:
                break;
            case TaskStatus::Failed:
            case TaskStatus::Cancelled:
            case TaskStatus::Interrupted:
                return {Kind::Blocked, {id}};
            default:
                waiting.push_back(id);
        }
    }
    if (!waiting.empty()) return {Kind::Waiting, std::move(waiting)};
    // The times are compared as text, which is right only while both use the same fixed-width
    // format. A time equal to now is already due.
    if (task.next_attempt_at && std::string_view(*task.next_attempt_at) > now) return {Kind::Later, {}};
    return {Kind::Ready, {}};
}

void queue_pass(App& app, const QueueSeams& seams) {
    AppState& state = *app.state();
    QueueReads reads = read_queue(state);
    report_queue_failure(reads.failure);
    if (reads.failure) return;

    const std::string now = core::format_time(seams.clock ? seams.clock() : system_now());
    // The placeholders must be added before the map is built: it stores pointers into this vector,
    // and growing the vector could move its elements.
    for (auto& id : reads.unreadable) reads.tasks.push_back(unreadable_placeholder(std::move(id)));
    TasksById by_id;
    by_id.reserve(reads.tasks.size());
    for (const auto& t : reads.tasks) by_id.emplace(t.id, &t);

    const std::optional<std::string> leader_provider =
        reads.leader ? std::optional<std::string>(reads.leader->provider_id) : std::nullopt;
    // These also point into reads.tasks, which must stay unchanged until the chosen tasks are
    // copied out.
    std::vector<const Task*> candidates;
    for (const auto& t : reads.tasks) {
        if (!startable(t)) continue;
        const TaskReadiness readiness = task_readiness(t, by_id, now, leader_provider);
        if (readiness.kind == TaskReadiness::Kind::NoModel)
            fail_task_start(app, t.id, "its model server was deleted");
        else if (readiness.kind == TaskReadiness::Kind::Ready)
            candidates.push_back(&t);
    }

    std::uint32_t running = 0;
    std::map<std::string, std::uint32_t, std::less<>> per_server;
    std::set<std::string, std::less<>> busy_workspaces;
    for (const auto& row : running_runs_snapshot(state)) {
        // A run that does not count for the queue leaves the total alone but still takes a place
        // on its server and blocks its workspace.
        if (row.counts_for_queue) ++running;
        ++per_server[row.provider_id];
        if (row.workspace_id) busy_workspaces.insert(*row.workspace_id);
    }
    const std::uint32_t max_running = clamp_limit(reads.limits.max_running);
    const std::uint32_t max_per_server = clamp_limit(reads.limits.max_per_provider);

    // Pinned tasks come first, then lower positions; equal ones keep the order in which they were
    // loaded.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Task* a, const Task* b) {
        if (a->pinned != b->pinned) return a->pinned;
        return a->position < b->position;
    });
    std::vector<Task> chosen;
    for (const Task* t : candidates) {
        // Once the total is reached no later candidate can start, so the loop ends; a full server
        // or a busy workspace only skips the one candidate.
        if (running >= max_running) break;
        // A workspace gets at most one start per pass, even when its first candidate's server is full.
        if (!busy_workspaces.insert(t->workspace_id).second) continue;
        // With a leader all starts run on its server, so they share one count. Without one, a
        // candidate has its own provider, since the others were failed as NoModel above.
        const std::string server = leader_provider ? *leader_provider : t->provider_id.value_or("");
        std::uint32_t& on_server = per_server[server];
        if (on_server >= max_per_server) continue;
        // Counted at selection, so later candidates see it. With one run going and a limit of two,
        // the first fitting task brings the total to two and the next is refused.
        ++on_server;
        ++running;
        chosen.push_back(*t);
    }
    // A start that fails here leaves its place unused until another pass counts again.
    for (auto& t : chosen) start_task(app, std::move(t), seams);
}

core::Task<void> queue_worker(App& app) {
    AppState* state = app.state();
    // The set-up step starts the worker only after AppState is registered.
    if (!state) co_return;
    const core::CancelToken shutdown = app.runtime().shutdown_token();
    for (;;) {
        // The pass comes before the wait, so tasks already queued at start-up do not need a
        // wake-up.
        queue_pass(app);
        const core::WaitOutcome woke = co_await state->queue_wakeup.wait(shutdown, kQueueIdleWait);
        // A wake-up and a timeout both lead to another pass; only the runtime's shutdown ends the
        // loop.
        if (woke == core::WaitOutcome::Cancelled) co_return;
    }
}

}  // namespace tavlen::app
