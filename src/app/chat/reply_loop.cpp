#include "app/chat/reply_loop.hpp"

#include <algorithm>
#include <expected>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/compaction.hpp"
#include "app/chat/context_probe.hpp"
#include "app/base/events.hpp"
#include "agent/job_registry.hpp"
#include "app/chat/model_turn.hpp"
#include "app/chat/repeat_detector.hpp"
#include "app/chat/run_context.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/stream_events.hpp"
#include "app/chat/team_hooks.hpp"
#include "app/chat/tool_step.hpp"
#include "app/base/write_failure.hpp"
#include "core/unicode_text.hpp"
#include "storage/settings.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::app {
namespace {

using Kind = RunOutcome::Kind;

constexpr std::string_view kCouldNotSave = "could not save the reply";
constexpr std::uint64_t kUnwatchedTaskSteps = 200;

RunOutcome outcome(Kind kind) {
    return RunOutcome{kind, {}, false};
}
RunOutcome could_not_save() {
    return RunOutcome{Kind::Error, std::string(kCouldNotSave), false};
}

void announce(const RunContext& run, AppEvent event) {
    if (run.app != nullptr) emit_app_event(*run.app, std::move(event));
}

// Changes a worker made directly in an earlier reply that nobody reviewed: the model hears of them once.
struct UnreviewedNote {
    std::vector<std::string> job_ids;
    std::string text;
    bool delivered = false;
};

std::optional<UnreviewedNote> load_unreviewed_note(AppState& state, const std::string& session_id) {
    std::vector<storage::TeamJob> jobs;
    {
        auto db = state.db.lock();
        auto rows = storage::load_unreported_direct_changes(db->connection, session_id);
        if (!rows || rows->empty()) return std::nullopt;
        jobs = std::move(*rows);
    }
    UnreviewedNote note;
    std::vector<std::string> lines;
    for (const auto& job : jobs) {
        note.job_ids.push_back(job.id);
        lines.push_back(
            fmt::format("- job {} ({}): {}", job.id, job.model_id, fmt::join(job.changed_files, ", ")));
    }
    note.text = fmt::format(
        "Workers changed these files directly in an earlier reply, and the changes were never reviewed. They are already in the project:\n{}\nRead the files and check them before you build on them; fix what is wrong yourself.",
        fmt::join(lines, "\n"));
    return note;
}

// Marks the note's jobs as reported, all or none; a failure is only reported (the note was delivered
// anyway, and comes again in a later reply).
void mark_note_reported(AppState& state, const UnreviewedNote& note, std::string_view session_id) {
    auto db = state.db.lock();
    auto marked = storage::mark_jobs_reported(db->connection, note.job_ids);
    check_write(marked, "note that chat {} was told of its unreviewed team jobs", session_id);
}

// The model server could not be reached, did not answer in time or dropped the connection: the same
// request may well go through later, which a server that answered with an error gives no reason to hope.
bool server_out_of_reach(const TurnError& error) {
    using Failure = providers::ProviderError::Kind;
    return error.server_failure == Failure::Unreachable || error.server_failure == Failure::Timeout ||
           error.server_failure == Failure::ConnectionLost;
}

// A team job changed files in this chat: a retry could repeat work that is already in the project.
bool chat_has_file_changing_jobs(AppState& state, const std::string& session_id) {
    auto db = state.db.lock();
    auto found = storage::has_file_changing_jobs(db->connection, session_id);
    // Unknown counts as changed: a retry that repeats work is worse than one not offered.
    return !found || *found;
}

bool is_blank(std::string_view text) {
    return core::trim_white_space(text).empty();
}

// Stores the step's message as the turn left it and announces the row when it reads back.
void store_step(const RunContext& run, AppState& state, const std::string& message_id,
                std::string_view content, std::string_view reasoning, storage::MessageStatus status,
                const std::optional<std::string>& error, std::optional<providers::UsageCounts>& usage) {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    if (usage) {
        prompt_tokens = usage->prompt_tokens;
        completion_tokens = usage->completion_tokens;
    }
    usage.reset();
    std::optional<storage::ChatMessage> row;
    {
        auto db = state.db.lock();
        auto finished = storage::finish_message(
            db->connection, message_id,
            {content, reasoning, status, error, prompt_tokens, completion_tokens});
        if (finished && *finished) row = std::move(**finished);
    }
    state.live_replies.with([&](auto& replies) { replies.erase(message_id); });
    if (row) announce(run, event::ChatFinished{RecordJson{storage::serialize_chat_message(*row)}});
}

// The ids of the chat's team jobs still open: running ones, then stored file-changing ones that wait for a
// decision; sorted and without repeats when there are several.
std::vector<std::string> open_job_ids(AppState& state, const std::string& session_id) {
    std::vector<std::string> ids;
    state.job_registry.with([&](const agent::JobRegistry& registry) {
        for (const agent::RunningJob* job : agent::open_jobs_of_session(registry, session_id))
            ids.push_back(job->job_id);
    });
    {
        auto db = state.db.lock();
        if (auto undecided = storage::load_undecided_jobs(db->connection, session_id)) {
            for (const auto& job : *undecided)
                if (storage::job_changes_files(job.job_type)) ids.push_back(job.id);
        }
    }
    if (ids.size() > 1) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    return ids;
}

std::string open_jobs_note(AppState& state, const std::vector<std::string>& ids) {
    bool direct = false;
    {
        auto db = state.db.lock();
        for (const auto& id : ids) {
            auto job = storage::get_team_job(db->connection, id);
            if (job && *job) {
                direct = (*job)->direct;
                break;
            }
        }
    }
    return fmt::format(
        "You still have jobs {} open. Collect them with team_wait and accept ({}) or team_review reject them before you finish.",
        fmt::join(ids, ", "),
        direct ? "edit_file/write_file with from_job, or team_review accept a direct job"
               : "edit_file/write_file with from_job");
}

std::vector<storage::ToolReplay> finished_calls(AppState& state, const std::string& message_id) {
    auto db = state.db.lock();
    auto rows = storage::load_message_tool_history(db->connection, message_id);
    return rows ? std::move(*rows) : std::vector<storage::ToolReplay>{};
}

std::uint32_t max_steps_setting(AppState& state) {
    auto db = state.db.lock();
    auto settings = storage::load_settings(db->connection);
    return settings ? settings->agent_max_steps : 0;
}

// Ends the reply with a notice, or with the could-not-save error when the notice cannot be stored.
RunOutcome with_notice(const RunContext& run, AppState& state, std::string_view text, Kind kind) {
    return add_notice(run, state, text) ? outcome(kind) : could_not_save();
}

void settle_after(const RunContext& run, AppState& state) {
    if (team_hooks().settle_open_jobs(state, run.session_id)) announce(run, event::TeamChanged{});
}

// The context meter shows the chat as the reply left it, and a compaction asked for during the reply
// starts now.
void finish_run_context(const RunContext& run, AppState& state, const RunOutcome& result) {
    if (auto cached = cached_context_state(state, run.session_id))
        announce(run, event::ContextChanged{*cached});
    if (result.kind != Kind::Cancelled && run.app != nullptr)
        run.app->runtime().spawn(compact_after_reply(*run.app, run.session_id));
}

bool task_retries_it(AppState& state, const RunContext& run) {
    if (!run.task_id) return false;
    auto db = state.db.lock();
    auto task = storage::get_task(db->connection, *run.task_id);
    // A task that cannot be read gets no notice either.
    if (!task || !*task) return true;
    return (*task)->attempt < 3;
}

std::optional<std::string_view> unread_message_notice(const RunOutcome& result) {
    switch (result.kind) {
        case Kind::Cancelled:
            return "The message you sent during this reply was not read, because the reply was stopped. The model will see it with your next message.";
        case Kind::Paused:
            return "The message you sent during this reply has not been read yet: the task paused. The model will see it when the task resumes.";
        case Kind::Error:
            return "The message you sent during this reply was not answered, because the reply failed. The model will see it with your next message.";
        default:
            return std::nullopt;
    }
}

// What one pass of a reply keeps from step to step. A pass answers the messages read so far; a message
// typed during it gets a pass of its own.
struct Pass {
    std::uint64_t steps = 0;
    std::uint32_t job_nudges = 0;
    std::uint32_t empty_turns = 0;
    std::optional<std::string> pending_note;  // sent with the next turn only
    RepeatDetector repeats;
    ReplyTurnState turn;
};

// What a step's model streamed.
struct StepText {
    std::string content;
    std::string reasoning;
};

// One reply, its passes and their steps. Each stage that can end the reply gives the outcome that ends
// it, none to go on.
class ReplyDriver {
  public:
    ReplyDriver(RunContext& run, std::string first_message_id)
        : run_(run),
          state_(*run.app->state()),
          message_id_(std::move(first_message_id)),
          note_(load_unreviewed_note(state_, run.session_id)) {}

    core::Task<RunOutcome> run() {
        for (;;) {
            const RunOutcome result = co_await run_pass();
            if (std::optional<RunOutcome> last = end_pass(result)) co_return std::move(*last);
        }
    }

  private:
    core::Task<RunOutcome> run_pass() {
        Pass pass;
        for (;;)
            if (std::optional<RunOutcome> end = co_await run_step(pass)) co_return std::move(*end);
    }

    core::Task<std::optional<RunOutcome>> run_step(Pass& pass) {
        StepText text;
        std::expected<TurnResult, TurnError> turn = co_await take_turn(pass, text);
        if (std::optional<RunOutcome> end = store_turn(turn, text, pass)) co_return std::move(end);
        if (!is_blank(text.content)) pass.empty_turns = 0;

        std::vector<providers::ToolCall> calls;
        if (turn->kind == TurnResult::Kind::ToolCalls) {
            pass.empty_turns = 0;
            calls = std::move(turn->tool_calls);
        } else if (std::optional<RunOutcome> end = answer_without_calls(pass, text)) {
            co_return std::move(end);
        }
        const bool called = !calls.empty();
        const bool stopped = !co_await run_calls(std::move(calls));
        if (stopped || run_.cancel.is_cancelled()) co_return outcome(Kind::Cancelled);
        if (run_.paused()) co_return outcome(Kind::Paused);
        ++pass.steps;
        if (std::optional<RunOutcome> end = watch_repeats(pass, called)) co_return std::move(end);
        co_return next_step(pass);
    }

    // The model's turn, with the note on unreviewed changes until a turn has carried it to the model.
    core::Task<std::expected<TurnResult, TurnError>> take_turn(Pass& pass, StepText& text) {
        std::optional<std::string> note_text;
        if (note_ && !note_->delivered) note_text = note_->text;
        TurnInputs inputs{std::exchange(pass.pending_note, std::nullopt), run_, state_, message_id_, pass.turn,
                          text.content, text.reasoning, std::move(note_text)};
        std::expected<TurnResult, TurnError> turn = co_await model_turn(std::move(inputs));
        if (note_ && !note_->delivered && turn && turn->kind != TurnResult::Kind::Stopped) {
            note_->delivered = true;
            mark_note_reported(state_, *note_, run_.session_id);
        }
        co_return turn;
    }

    // Stores the step as its turn left it; a turn that failed, was stopped or was cut off ends the reply.
    std::optional<RunOutcome> store_turn(const std::expected<TurnResult, TurnError>& turn, const StepText& text,
                                         Pass& pass) {
        storage::MessageStatus status = storage::MessageStatus::Complete;
        std::optional<std::string> error_text;
        bool retryable = false;
        if (!turn) {
            if (turn.error().code == ErrorCode::Cancelled) {
                status = storage::MessageStatus::Cancelled;
            } else {
                status = storage::MessageStatus::Error;
                error_text = turn.error().message;
                retryable = may_retry(turn.error());
            }
        } else if (turn->kind == TurnResult::Kind::Stopped) {
            status = storage::MessageStatus::Cancelled;
        }
        store_step(run_, state_, message_id_, text.content, text.reasoning, status, error_text, pass.turn.last_usage);

        if (error_text)
            return retryable && run_.paused() ? outcome(Kind::Paused) : RunOutcome{Kind::Error, *error_text, retryable};
        if (status == storage::MessageStatus::Cancelled) return outcome(Kind::Cancelled);
        if (turn->kind == TurnResult::Kind::CutOff)
            return with_notice(run_, state_, cut_off_notice(cached_context_state(state_, run_.session_id)),
                               Kind::CutOff);
        return std::nullopt;
    }

    // A failure that a later try may get past, offered only while nothing in the project changed: a
    // retry would repeat the work.
    bool may_retry(const TurnError& error) {
        return server_out_of_reach(error) && !changed_ && !chat_has_file_changing_jobs(state_, run_.session_id);
    }

    // An answer without calls ends the reply, unless the chat's team jobs are still open (the model is
    // reminded twice, then they are settled) or it is the first blank answer in a row. A message typed
    // meanwhile is answered by the next step instead.
    std::optional<RunOutcome> answer_without_calls(Pass& pass, const StepText& text) {
        if (has_queued_message(state_, run_.session_id)) return std::nullopt;
        const std::vector<std::string> ids = open_job_ids(state_, run_.session_id);
        if (ids.empty() && !is_blank(text.content)) return outcome(Kind::Done);
        if (!ids.empty() && pass.job_nudges == 2) {
            settle_after(run_, state_);
            return outcome(Kind::Done);
        }
        if (!ids.empty()) {
            ++pass.job_nudges;
            pass.pending_note = open_jobs_note(state_, ids);
        } else if (pass.empty_turns == 1) {
            return with_notice(run_, state_,
                               "The model returned nothing. Send a message to try again, or switch to another model.",
                               Kind::Empty);
        } else {
            ++pass.empty_turns;
        }
        return std::nullopt;
    }

    // Runs the step's calls one after another; false when the run was stopped on the way.
    core::Task<bool> run_calls(std::vector<providers::ToolCall> calls) {
        for (auto& call : calls) {
            const StepOutcome step = co_await run_tool_call(run_, state_, message_id_, std::move(call));
            if (step == StepOutcome::Stop) co_return false;
            if (step == StepOutcome::Changed) changed_ = true;
        }
        co_return true;
    }

    std::optional<RunOutcome> watch_repeats(Pass& pass, bool called) {
        std::vector<storage::ToolReplay> finished;
        if (called) finished = finished_calls(state_, message_id_);
        switch (pass.repeats.observe(std::move(finished))) {
            case RepeatDetector::Verdict::Stop:
                return with_notice(
                    run_, state_,
                    fmt::format("Stopped after {} steps: the model made the same call {} times and got the same result each time.",
                                pass.steps, pass.repeats.repeats()),
                    Kind::Repeating);
            case RepeatDetector::Verdict::Warn:
                pass.pending_note = fmt::format(
                    "You have made the same call {} times and got the same result each time. Repeating it will not change that. Do something different, or stop and tell the user what is blocking you.",
                    pass.repeats.repeats());
                return std::nullopt;
            case RepeatDetector::Verdict::GoOn:
                return std::nullopt;
        }
        return std::nullopt;
    }

    // The step limit ends the reply; else the next step gets its message.
    std::optional<RunOutcome> next_step(const Pass& pass) {
        if (auto limit = step_limit_notice(max_steps_setting(state_), run_.task_id.has_value(), pass.steps))
            return with_notice(run_, state_, *limit, Kind::StepLimit);
        std::optional<std::string> next = start_step_message(run_, state_);
        if (!next) return could_not_save();
        message_id_ = std::move(*next);
        return std::nullopt;
    }

    // Ends the reply with the pass's outcome, or starts a new pass for a message typed during this one
    // (none then).
    std::optional<RunOutcome> end_pass(const RunOutcome& result) {
        if (result.kind == Kind::Cancelled || result.kind == Kind::Paused || result.kind == Kind::Error) {
            end_early(result);
            return result;
        }
        if (std::optional<bool> released = release_run_unless_queued(state_, run_.session_id)) {
            if (*released) finish_run_context(run_, state_, result);
            return result;
        }
        std::optional<std::string> next = start_step_message(run_, state_);
        if (!next) {
            if (release_run(state_, run_.session_id)) finish_run_context(run_, state_, result);
            return could_not_save();
        }
        message_id_ = std::move(*next);
        return std::nullopt;
    }

    // A reply stopped, paused or failed takes no more messages; one typed meanwhile stays unread, which a
    // notice says unless the task runs the reply again.
    void end_early(const RunOutcome& result) {
        refuse_queued_messages(state_, run_.session_id);
        if (result.kind != Kind::Paused) settle_after(run_, state_);
        if (has_queued_message(state_, run_.session_id)) {
            const bool retried = result.kind == Kind::Error && result.retryable && task_retries_it(state_, run_);
            // A notice that cannot be stored is reported by add_notice; the reply ends as it would.
            if (!retried) add_notice(run_, state_, *unread_message_notice(result));
        }
        if (release_run(state_, run_.session_id)) finish_run_context(run_, state_, result);
    }

    RunContext& run_;
    AppState& state_;
    std::string message_id_;  // the message the current step streams into
    std::optional<UnreviewedNote> note_;
    bool changed_ = false;  // a call of this reply reached a tool that changes things
};

}  // namespace

std::optional<std::string> step_limit_notice(std::uint32_t max_steps, bool task, std::uint64_t steps) {
    if (max_steps != 0) {
        const std::uint64_t limit = std::min<std::uint64_t>(std::max<std::uint64_t>(max_steps, 5), 200);
        if (steps >= limit) return fmt::format("Stopped after {} steps, the limit set in Settings.", steps);
        return std::nullopt;
    }
    if (task && steps >= kUnwatchedTaskSteps)
        return fmt::format(
            "Stopped after {} steps, Tavlen's safeguard for a task nobody is watching. Resume it to go on.",
            steps);
    return std::nullopt;
}

std::string_view cut_off_notice(const std::optional<ContextState>& last_state) {
    const bool room_left = last_state && last_state->limit &&
                           std::uint64_t{last_state->used} * 100 < std::uint64_t{*last_state->limit} * 75;
    if (room_left)
        return "The reply was cut off by the server's output limit, with room left in the context. Any tool call in it was not run. Raise max_tokens, n_predict or num_predict on the server, or ask for a smaller step: a large file written in one call will be cut off the same way again.";
    return "The reply was cut off before it finished, most likely because the model ran out of context. Any tool call in it was not run. Send a message to carry on.";
}

std::optional<std::string> start_step_message(const RunContext& run, AppState& state) {
    std::optional<storage::ChatMessage> stored;
    {
        auto db = state.db.lock();
        auto inserted = storage::insert_message(db->connection, run.session_id,
                                                storage::MessageRole::Assistant, "", true);
        if (!inserted) return std::nullopt;
        stored = std::move(*inserted);
    }
    announce(run, event::ChatMessageStarted{RecordJson{storage::serialize_chat_message(*stored)}});
    return stored->id;
}

bool has_queued_message(AppState& state, std::string_view session_id) {
    return with_run(state, session_id, [](ActiveRun* run) { return run != nullptr && run->message_queued; });
}

void refuse_queued_messages(AppState& state, std::string_view session_id) {
    with_run(state, session_id, [](ActiveRun* run) {
        if (run) run->closing = true;
    });
}

core::Task<RunOutcome> run_reply(RunContext& run, std::string first_message_id) {
    ReplyDriver reply(run, std::move(first_message_id));
    co_return co_await reply.run();
}

}  // namespace tavlen::app
