/*
 * Carries a command from its name to its reply. The name selects a row of the command table, and
 * the row decides whether the body runs on the calling thread or as a task on the runtime. Both
 * ways make the same checks in the same order: the state exists, the arguments can be read, the
 * row has a body. An exception from the body becomes an internal error, so the caller still gets
 * an answer.
 */
#include "app/commands/router.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/commands/command_table.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {
namespace {

CommandError not_available(const CommandRow& request) {
    return command_error(ErrorCode::Internal, fmt::format("{} is not available yet", request.name));
}

// Rethrowing is the way to get at the type behind an exception_ptr. A standard exception passes on
// its text; anything else gets a fixed sentence.
CommandError failed(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return command_error(ErrorCode::Internal, ex.what());
    } catch (...) {
        return command_error(ErrorCode::Internal, "the command failed");
    }
}

// The state the command needs is registered by the set-up step before the page can call anything.
std::optional<CommandError> missing_state(App& app, const CommandRow& request) {
    // remote_status reads the remote object and is checked against that alone; the other commands
    // need the app state.
    const bool present = request.name == "remote_status" ? app.remote() != nullptr : app.state() != nullptr;
    if (present) return std::nullopt;
    return command_error(ErrorCode::Internal, "Tavlen has not finished starting");
}

void deliver(ReplySlot& reply, const CommandResult& result) {
    if (result) {
        reply.result(*result);
    } else {
        reply.error(result.error());
    }
}

void run_sync(App& app, const CommandRow& request, CommandCall& call) {
    // Moving the slot out makes this function answerable for the reply, including on the early
    // returns.
    ReplySlot reply = std::move(call.reply);
    if (auto e = missing_state(app, request)) return reply.error(*e);
    auto args = read_args(request, call.payload);
    if (!args) return reply.error_text(args.error());
    if (!request.sync_body) return reply.error(not_available(request));
    CommandResult result;
    try {
        result = request.sync_body(app, *args);
    } catch (...) {
        result = std::unexpected(failed(std::current_exception()));
    }
    deliver(reply, result);
}

// Payload and slot are taken by value so that they live in the coroutine after the caller has
// returned. The row is only pointed to and must outlive the task.
core::Task<void> run_async(App& app, const CommandRow* request, CallPayload payload,
                           ReplySlot reply) {
    if (auto e = missing_state(app, *request)) co_return reply.error(*e);
    auto args = read_args(*request, payload);
    if (!args) co_return reply.error_text(args.error());
    if (!request->async_body) co_return reply.error(not_available(*request));
    CommandResult result;
    try {
        result = co_await request->async_body(app, std::move(*args));
    } catch (...) {
        result = std::unexpected(failed(std::current_exception()));
    }
    deliver(reply, result);
}

}  // namespace

void run_command(App& app, const CommandRow& request, CommandCall& call) {
    if (request.runs == Runs::Sync) {
        run_sync(app, request, call);
    } else {
        app.runtime().spawn(run_async(app, &request, std::move(call.payload), std::move(call.reply)));
    }
}

bool invoke_handler(App& app, CommandCall& call) {
    const CommandRow* request = find_command(call.name);
    if (!request) return false;
    run_command(app, *request, call);
    return true;
}

void dispatch_call(App& app, CommandCall call) {
    // The name is still intact here, because an unhandled call is not moved from.
    if (!invoke_handler(app, call)) call.reply.error_text(fmt::format("Command {} not found", call.name));
}

CommandEntry command_entry() {
    return CommandEntry{
        .dispatch = dispatch_call,
        .desktop_only =
            [](std::string_view name) {
                const CommandRow* row = find_command(name);
                // An unknown name counts as not desktop-only.
                return row && row->desktop_only;
            },
    };
}

}  // namespace tavlen::app
