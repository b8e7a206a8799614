/*
 * Takes a queued task whose run slot is already claimed through its whole run: an optional branch
 * switch, the opening messages, the reply, and the status that the reply's outcome leads to.
 * run_task drives the steps in that order and the other functions each serve one of its exits. The
 * run slot is the shared resource to watch: it must be given back once on every path, either here
 * or by whoever took it over. Database locks are held for short blocks only, never across a
 * co_await, and events go out after the lock is released.
 */
#include "app/queue/task_run.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "agent/job_registry.hpp"
#include "app/chat/chat_turn.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/team_hooks.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/clock.hpp"
#include "git/branches.hpp"
#include "git/git_error.hpp"
#include "git/status.hpp"
#include "storage/chats.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {

using storage::Task;
using storage::TaskStatus;
using storage::TaskStatusChange;
using storage::TextChange;

namespace {

constexpr std::string_view kContinueText = "Please continue where you left off.";
// Starts allowed in all before a retryable error is final: errors on starts 1 and 2 queue the task
// again, the one on start 3 fails it.
constexpr std::uint32_t kRetryStarts = 3;
// The wait after the first start; task_ending doubles it for the next one.
constexpr std::uint32_t kFirstRetrySeconds = 15;

void announce_task_row(App& app, const Task& task) {
    emit_app_event(app, event::TaskUpdated{RecordJson{storage::serialize_task(task)}});
}

// Adds a history note and leaves the stored error and the next attempt time as they are.
TaskStatusChange note_only(std::string note) {
    return TaskStatusChange{TextChange::keep(), TextChange::keep(), std::move(note), false};
}

// The run slot the worker claimed for the task, until the reply takes it over: whatever road ends the
// run first gives it back, and only once.
class ClaimedSlot {
  public:
    ClaimedSlot(AppState& state, std::string key) : state_(&state), key_(std::move(key)) {}
    // A copy would be armed as well and release the same key a second time.
    ClaimedSlot(const ClaimedSlot&) = delete;
    ClaimedSlot& operator=(const ClaimedSlot&) = delete;
    ~ClaimedSlot() { release(); }

    void release() {
        // Disarms before releasing, so an early release() followed by the destructor makes a
        // single release_run call.
        if (std::exchange(armed_, false)) release_run(*state_, key_);
    }
    // Someone else releases it from here on: the reply, or cancel_task_run.
    void hand_over() { armed_ = false; }

  private:
    AppState* state_;
    std::string key_;
    bool armed_ = true;
};

// What the opening step stored: the task as it runs now and the reply's first two messages.
struct OpenedReply {
    Task task;
    storage::ChatMessage user;
    storage::ChatMessage assistant;
};

// Looks from the newest event back and lets the latest move into the queue decide. After paused to
// queued and then running to queued for a retry, the answer is false: the earlier pause no longer
// counts.
bool queued_after_pause(const std::vector<storage::TaskEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->to_status == TaskStatus::Queued) return it->from_status == TaskStatus::Paused;
    return false;
}

// Marks the task running and stores the opening and the empty assistant message in one transaction, so
// a failure leaves neither a running task without its reply nor a message that looks as if it streamed.
// None when the task is no longer queued.
storage::StoreResult<std::optional<OpenedReply>> open_reply(storage::Connection& c, const Task& task,
                                                            const std::string& session_id) {
    // Each early return below leaves the transaction uncommitted, so nothing written up to that
    // point stays.
    auto tx = storage::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Read before the inserts below: the count must cover only what earlier attempts left in the
    // chat, or a first message would look like a resumed conversation.
    auto messages = storage::load_messages(c, session_id);
    if (!messages) return std::unexpected(messages.error());
    auto events = storage::load_task_events(c, task.id);
    if (!events) return std::unexpected(events.error());
    auto running = storage::mark_task_running(c, task.id, task.attempt == 0 ? "started" : "restarted");
    if (!running) return std::unexpected(running.error());
    // The status is checked by the same call that changes it, so a task paused or cancelled since
    // the pass is not started. This is no error, which is why the result is empty and not a
    // failure.
    if (!*running) return std::optional<OpenedReply>{};
    // Uses the task as the pass read it, from before this start: its attempt of 0 is what marks a
    // first run.
    const std::string text = task_opening_text(task, messages->size(), queued_after_pause(*events));
    auto user = storage::insert_message(c, session_id, storage::MessageRole::User, text, false);
    if (!user) return std::unexpected(user.error());
    // Stored empty and flagged as still streaming; the runner gets its id and works on this
    // message.
    auto assistant = storage::insert_message(c, session_id, storage::MessageRole::Assistant, "", true);
    if (!assistant) return std::unexpected(assistant.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return OpenedReply{std::move(**running), std::move(*user), std::move(*assistant)};
}

// A storage failure after the slot was claimed and before the reply began: the task fails for good.
void fail_after_claim(App& app, const Task& task, const storage::StoreError& error) {
    const std::string reason = fmt::format("it could not be started ({})", error.text());
    std::optional<Task> failed;
    {
        auto db = app.state()->db.lock();
        auto now = storage::get_task(db->connection, task.id);
        // The row is read again under the same lock as the update, so a task that was deleted,
        // paused or cancelled meanwhile is not turned into a failed one.
        if (now && *now && ((*now)->status == TaskStatus::Queued || (*now)->status == TaskStatus::Running)) {
            auto r = storage::update_task_status_checked(
                db->connection, task.id, TaskStatus::Failed,
                TaskStatusChange{TextChange::to(reason), TextChange::keep(), "could not start", false});
            if (r) failed = std::move(*r);
        }
    }
    if (failed) announce_task_row(app, *failed);
}

core::Task<RunOutcome> default_reply(RunContext& run, std::string message_id) {
    return run_reply(run, std::move(message_id));
}

}  // namespace

std::chrono::system_clock::time_point system_now() {
    return std::chrono::system_clock::now();
}

// With the clock at 14:07:09.000 and 15 seconds this gives the text for 14:07:24.000, in the
// format that due times are compared in.
std::string now_plus_seconds(std::uint32_t seconds, const WallClock& clock) {
    return core::format_time(clock() + std::chrono::seconds(seconds));
}

// Stores a status change and announces the row only if the update was accepted, with the row as
// the database now has it.
void set_task_status(App& app, std::string_view task_id, TaskStatus status, const TaskStatusChange& change) {
    AppState& state = *app.state();
    std::optional<Task> changed;
    {
        auto db = state.db.lock();
        if (auto r = storage::update_task_status_checked(db->connection, task_id, status, change))
            changed = *r;
    }
    if (changed) announce_task_row(app, *changed);
    // Wakes the worker even when the update was refused, since the end of a run can also have
    // freed a workspace or a server for another task.
    state.queue_wakeup.notify();
}

// True means that the run is over and its slot is already released, so the caller must disarm its
// ClaimedSlot and stop without touching the task again.
bool cancel_task_run(App& app, const RunContext& run, const Task& task) {
    if (!run.cancel.is_cancelled()) return false;
    AppState& state = *app.state();
    // Released before the worker is woken below; otherwise its pass could still find the workspace
    // busy.
    release_run(state, run.session_id);
    // Quitting is no choice of the user's: the task stays queued for the next start.
    if (state.shutdown.is_cancelled()) return true;
    std::optional<Task> changed;
    {
        auto db = state.db.lock();
        // The last argument limits the change to a task that is still queued, so a status the user
        // set in the meantime is not overwritten.
        auto r = storage::update_task_status(db->connection, task.id, TaskStatus::Cancelled,
                                             note_only("cancelled by the user"), TaskStatus::Queued);
        if (r && *r) changed = std::move(**r);
    }
    if (changed) announce_task_row(app, *changed);
    state.queue_wakeup.notify();
    return true;
}

// Fails a task that never got to its reply. The stored error is the prefix plus the reason, for
// example "could not start: its model server was deleted". A task that is no longer queued is left
// alone.
void fail_task_start(App& app, std::string_view task_id, std::string_view reason) {
    AppState& state = *app.state();
    std::optional<Task> failed;
    {
        auto db = state.db.lock();
        const TaskStatusChange change{TextChange::to(fmt::format("could not start: {}", reason)),
                                      TextChange::keep(), "could not start", false};
        auto r = storage::update_task_status(db->connection, task_id, TaskStatus::Failed, change,
                                             TaskStatus::Queued);
        if (r && *r) failed = std::move(**r);
    }
    if (failed) announce_task_row(app, *failed);
    state.queue_wakeup.notify();
}

// Gets the workspace onto the task's branch. An empty result lets the run go on, Refused fails the
// task with the reason, and NotNow leaves it queued for a later pass. The order of the checks
// below decides which one applies.
BranchCheckout checkout_task_branch(App& app, const Task& task, std::string_view session_id) {
    const auto refused = [](std::string reason) {
        return BranchCheckout{BranchCheckout::Kind::Refused, std::move(reason)};
    };
    AppState& state = *app.state();
    const std::string branch = task.branch.value_or("");

    auto root = load_workspace(state, task.workspace_id);
    if (!root) return refused(root.error().message);
    auto repo = git::open_repository(*root);
    if (!repo) return refused(git::git_error_message(repo.error()));

    // The two registries are asked one after the other, never with both locks held. The job
    // pointer is turned into a bool inside the callback, so it is not used after the lock is gone.
    bool busy = state.job_registry.with(
        [&](const agent::JobRegistry& jobs) { return agent::busy_direct_job(jobs, task.workspace_id) != nullptr; });
    if (!busy)
        busy = state.running_runs.with([&](const RunMap& runs) {
            // The task's own claim is in this map too, so its key is skipped; without that, every
            // task would find its workspace busy with itself. Runs that neither may change files
            // nor edit directly do not stand in the way of a switch.
            for (const auto& [key, run] : runs)
                if (key != session_id && run.workspace_id == task.workspace_id &&
                    (run.may_change_files || run.direct_edit_run))
                    return true;
            return false;
        });

    auto status = git::read_git_status(*repo);
    if (!status) return refused(git::git_error_message(status.error()));
    // Comes before the busy and the dirty checks: with no switch needed, neither other runs nor
    // uncommitted changes matter.
    if (status->branch == branch) return {};
    // Must come before the check for changes: uncommitted files may be the work of the run that is
    // still going, and that calls for waiting, not for failing the task.
    if (busy) return BranchCheckout{BranchCheckout::Kind::NotNow, {}};
    if (!status->files.empty())
        return refused(fmt::format(
            "it belongs on {}, but {} has uncommitted changes; commit or set them aside, then retry", branch,
            status->branch.value_or("a detached HEAD")));
    if (auto switched = git::switch_branch_checked(repo->toplevel, branch); !switched)
        return refused(git::git_error_message(switched.error()));
    // Sent only after a real switch; the early return for a matching branch changes nothing.
    emit_app_event(app, event::GitChanged{task.workspace_id});
    return {};
}

// Picks the first user message of the reply. A first start sends the plain prompt; later starts
// depend on whether the chat still has messages, whether an error is stored, and whether the user
// resumed the task from a pause.
std::string task_opening_text(const Task& task, std::size_t messages, bool resumed_from_pause) {
    if (task.attempt == 0) return task.prompt;
    // An empty error text counts as none, so no empty brackets end up in the message.
    const bool has_error = task.error && !task.error->empty();
    if (messages > 0 && !has_error && resumed_from_pause) return std::string(kContinueText);
    // An error of "timeout" makes the sentence read "did not finish (timeout)."; without one the
    // full stop follows directly.
    const std::string error_part = has_error ? fmt::format(" ({})", *task.error) : "";
    if (messages > 0)
        return fmt::format(
            "The previous attempt did not finish{}. "
            "Check the current state of the workspace, then continue the task.",
            error_part);
    // The chat is empty although the task has run before, so the model has nothing to look back on
    // and the whole prompt is repeated.
    return fmt::format(
        "The previous attempt at this task did not finish{}, and what it did is no longer in this chat. "
        "Check the current state of the workspace, don't repeat what is already done, then finish the task.\n\n"
        "The task:\n\n{}",
        error_part, task.prompt);
}

// Turns an outcome into a status and its stored texts without touching the database. Endings that
// a resume can pick up become Paused; just a retryable error puts the task back in the queue by
// itself.
TaskEnding task_ending(const RunOutcome& outcome, std::uint32_t attempt, const WallClock& clock) {
    using Kind = RunOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Done:
            return {TaskStatus::Completed, note_only("completed")};
        case Kind::StepLimit:
            return {TaskStatus::Paused, note_only("stopped at the step limit; resume to continue")};
        case Kind::CutOff:
            return {TaskStatus::Paused, note_only("the reply was cut off; resume to continue")};
        case Kind::Repeating:
            return {TaskStatus::Paused,
                    note_only("the model kept repeating the same call; resume to try again")};
        case Kind::Empty:
            return {TaskStatus::Paused, note_only("the model returned nothing; resume to try again")};
        case Kind::Cancelled:
            return {TaskStatus::Cancelled, note_only("cancelled")};
        case Kind::Paused:
            return {TaskStatus::Paused, note_only("paused between steps")};
        // Leaves the switch for the code below, which chooses between a retry and a final failure.
        case Kind::Error:
            break;
    }
    if (outcome.retryable && attempt < kRetryStarts) {
        // Doubles per start: attempt 1 waits 15 << 0 = 15 seconds, attempt 2 waits 15 << 1 = 30.
        // The test for 0 keeps the unsigned subtraction from wrapping round to a huge shift.
        const std::uint32_t wait = kFirstRetrySeconds << (attempt > 0 ? attempt - 1 : 0);
        return {
            TaskStatus::Queued,
            TaskStatusChange{TextChange::to(outcome.message), TextChange::to(now_plus_seconds(wait, clock)),
                             "connection failed before any change; retrying automatically", false}};
    }
    return {TaskStatus::Failed,
            TaskStatusChange{TextChange::to(outcome.message), TextChange::keep(), "failed", false}};
}

// The task, the context, the runner and the clock are taken by value because the coroutine
// outlives the call that starts it. The app is a reference and must live until the run has ended.
core::Task<void> run_task(App& app, Task task, std::unique_ptr<RunContext> reply, ReplyRunner runner,
                          WallClock clock) {
    AppState& state = *app.state();
    if (!runner) runner = default_reply;
    if (!clock) clock = system_now;
    reply->app = &app;
    reply->task_id = task.id;
    const std::string session_id = reply->session_id;
    // Set up before the first exit, so that each co_return below, and an exception too, gives the
    // slot back unless it was handed over.
    ClaimedSlot slot(state, session_id);

    // Catches a cancel that arrived between the claim and this point, before any file or message
    // is touched.
    if (cancel_task_run(app, *reply, task)) {
        slot.hand_over();
        co_return;
    }
    if (task.branch) {
        BranchCheckout checkout;
        auto work = [&app, &task, &session_id] { return checkout_task_branch(app, task, session_id); };
        try {
            checkout = co_await core::run_blocking_within(kDatabaseWorkBound, "checking out a task's branch", std::move(work));
        } catch (const std::exception& e) {
            // An exception from the switch is treated as a refusal, so the task fails with a
            // readable reason and does not stay queued.
            checkout = {BranchCheckout::Kind::Refused,
                        fmt::format("its branch switch failed ({})", e.what())};
        }
        // Asked again because the user may have cancelled during the switch. It comes before the
        // result is looked at, so a cancelled task is not recorded as failed.
        if (cancel_task_run(app, *reply, task)) {
            slot.hand_over();
            co_return;
        }
        if (checkout.kind == BranchCheckout::Kind::Refused) {
            // Freed first, because fail_task_start wakes the worker, and its next pass should find
            // the workspace idle.
            slot.release();
            fail_task_start(app, task.id, checkout.reason);
            co_return;
        }
        // The slot's destructor frees the claim and the task stays queued. The worker is not woken
        // here, so the task is looked at again when something else wakes it or its 5 second wait
        // ends.
        if (checkout.kind == BranchCheckout::Kind::NotNow) co_return;
    }

    // The lambda is called on the spot and keeps the database lock to this one step, clear of the
    // events and the co_await below.
    storage::StoreResult<std::optional<OpenedReply>> opened = [&] {
        auto db = state.db.lock();
        return open_reply(db->connection, task, session_id);
    }();
    if (!opened) {
        slot.release();
        fail_after_claim(app, task, opened.error());
        co_return;
    }
    // The user paused, cancelled, changed or deleted the task since the worker's pass.
    if (!*opened) co_return;

    announce_message_started(app, (*opened)->user);
    announce_message_started(app, (*opened)->assistant);
    announce_task_row(app, (*opened)->task);

    // From here the reply releases the slot. If this one stayed armed, its destructor would
    // release the key again after the reply, when a newer run might hold it.
    slot.hand_over();
    const RunOutcome outcome = co_await runner(*reply, (*opened)->assistant.id);

    if (outcome.kind == RunOutcome::Kind::Done && team_hooks().settle_open_jobs(state, session_id))
        emit_app_event(app, event::TeamChanged{});

    // Read again because the reply can take long: the row may be gone by now, and the copy in task
    // predates this start, so its attempt count is not the one the retry rule needs.
    std::optional<Task> now;
    {
        auto db = state.db.lock();
        if (auto r = storage::get_task(db->connection, task.id); r && *r) now = std::move(**r);
    }
    // A task deleted during its reply gets nothing written. One stopped by quitting keeps its status: the
    // next start settles it as interrupted, with the text that tells the user to check the workspace.
    if (!now || (outcome.kind == RunOutcome::Kind::Cancelled && state.shutdown.is_cancelled())) co_return;
    const TaskEnding ending = task_ending(outcome, now->attempt, clock);
    set_task_status(app, task.id, ending.status, ending.change);
}

}  // namespace tavlen::app
