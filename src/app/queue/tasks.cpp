#include "app/queue/tasks.hpp"

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/chat/chat_turn.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/unicode_text.hpp"
#include "git/branches.hpp"
#include "git/git_error.hpp"
#include "git/status.hpp"
#include "storage/providers.hpp"
#include "storage/team.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;
using storage::Task;

// The text limits of a task: its title is shown on every board card, its prompt is the first message of
// its chat and is sent with every request of it.
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxPromptBytes = 256 * 1024;

CommandError task_refusal(ErrorCode code, std::string message) {
    return command_error(code, std::move(message));
}


// Steps that need the database: the workspace, the team leader's model, the provider and the
// dependencies are read and the task stored under one hold of the lock, so the position read for the
// insert sees no other writer.
std::expected<Task, CommandError> store_task(AppState& state, storage::NewTask task) {
    auto db = state.db.lock();
    auto& c = db->connection;
    auto workspace = storage::get_workspace(c, task.workspace_id);
    if (!workspace) return std::unexpected(command_error_from(workspace.error()));
    if (!*workspace) return std::unexpected(task_refusal(ErrorCode::NotFound, "workspace not found"));
    auto leader = storage::get_team_leader(c);
    if (!leader) return std::unexpected(command_error_from(leader.error()));
    if (*leader) {
        task.provider_id = (*leader)->provider_id;
        task.model_id = (*leader)->model_id;
    }
    auto provider = storage::get_provider(c, task.provider_id);
    if (!provider) return std::unexpected(command_error_from(provider.error()));
    if (!*provider) return std::unexpected(task_refusal(ErrorCode::NotFound, "provider not found"));
    for (const auto& id : task.depends_on) {
        auto dependency = storage::get_task(c, id);
        if (!dependency) return std::unexpected(command_error_from(dependency.error()));
        if (!*dependency)
            return std::unexpected(
                task_refusal(ErrorCode::InvalidInput, "a task it depends on no longer exists"));
    }
    auto stored = storage::insert_task(c, task);
    if (!stored) return std::unexpected(command_error_from(stored.error()));
    return std::move(*stored);
}

// A task runs on a branch the workspace already has; one it does not have is refused now, not when the
// task starts and git fails on it. First the name must be one git takes as a branch name, so that a name
// that could read as an option or a revision range is refused in git's own words; git would cut a name
// at a NUL, so one never reaches it.
std::expected<void, CommandError> check_task_branch(AppState& state, const std::string& workspace_id,
                                                    const std::string& branch) {
    if (branch.find('\0') != std::string::npos)
        return std::unexpected(task_refusal(ErrorCode::InvalidInput, "a branch name cannot hold a NUL character"));
    // The rule needs no repository; the data folder is there even when the workspace's folder is gone.
    if (auto ok = git::check_branch_name(state.data_dir, branch); !ok)
        return std::unexpected(task_refusal(ErrorCode::InvalidInput, git::git_error_message(ok.error())));
    auto root = load_workspace(state, workspace_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto branches = git::list_branches(*root);
    if (!branches)
        return std::unexpected(task_refusal(
            ErrorCode::Git, fmt::format("the workspace's branches could not be read, so the task cannot run on {}: {}",
                                        branch, git::git_error_message(branches.error()))));
    for (const auto& known : *branches)
        if (known.name == branch) return {};
    return std::unexpected(task_refusal(
        ErrorCode::InvalidInput,
        fmt::format("the workspace has no branch named {}; a task runs on an existing branch, so pick one of its branches or leave the field empty",
                    branch)));
}

}  // namespace

json::ReadResult<TaskInput> read_task_input(const json::Value& v) {
    TaskInput in;
    auto r = json::read_record(
        v, json::RecordRules{"struct TaskInput", false, true},
        {json::field("workspace_id", in.workspace_id), json::field("title", in.title),
         json::field("prompt", in.prompt), json::field("provider_id", in.provider_id),
         json::field("model_id", in.model_id),
         json::variant_field("access", in.access, storage::EnumNames<storage::AccessMode>::names,
                             "enum AccessMode"),
         json::variant_field("approval", in.approval, storage::EnumNames<storage::ApprovalMode>::names,
                             "enum ApprovalMode"),
         json::field("priority", in.priority), json::field("depends_on", in.depends_on),
         json::field("draft", in.draft), json::field("branch", in.branch)});
    if (!r) return std::unexpected(std::move(r.error()));
    return in;
}

std::expected<Task, CommandError> add_task(App& app, TaskInput input) {
    if (core::trim_white_space(input.prompt).empty())
        return std::unexpected(task_refusal(ErrorCode::InvalidInput, "describe what the task should do"));
    if (input.access == storage::AccessMode::None)
        return std::unexpected(
            task_refusal(ErrorCode::InvalidInput, "a task needs Ask, Edit or Agent access"));
    if (input.title.size() > kMaxTitleBytes)
        return std::unexpected(task_refusal(ErrorCode::InvalidInput, "a task's title can be at most 1 KiB (1,024 bytes)"));
    if (input.prompt.size() > kMaxPromptBytes)
        return std::unexpected(
            task_refusal(ErrorCode::InvalidInput,
                         "a task's prompt can be at most 256 KiB (262,144 bytes); put longer material in a file of the workspace and name the file in the prompt"));
    if (input.branch) {
        if (auto known = check_task_branch(*app.state(), input.workspace_id, *input.branch); !known)
            return std::unexpected(std::move(known.error()));
    }
    // A title with words is kept exactly as typed; a blank one is made the way a chat gets its title.
    if (core::trim_white_space(input.title).empty()) input.title = title_from_message(input.prompt);

    auto stored = store_task(*app.state(), storage::NewTask{
                                               std::move(input.workspace_id),
                                               std::move(input.title),
                                               std::move(input.prompt),
                                               std::move(input.provider_id),
                                               std::move(input.model_id),
                                               input.access,
                                               input.approval,
                                               input.priority,
                                               std::move(input.depends_on),
                                               input.draft,
                                               std::move(input.branch),
                                           });
    if (!stored) return std::unexpected(std::move(stored.error()));
    return announce_task(app, std::move(*stored));
}

Task announce_task(App& app, Task task) {
    emit_app_event(app, event::TaskUpdated{RecordJson{storage::serialize_task(task)}});
    app.state()->queue_wakeup.notify();
    return task;
}

std::expected<Task, CommandError> lookup_task(AppState& state, std::string_view id) {
    auto task = [&] {
        auto db = state.db.lock();
        return storage::get_task(db->connection, id);
    }();
    if (!task) return std::unexpected(command_error_from(task.error()));
    if (!*task) return std::unexpected(task_refusal(ErrorCode::NotFound, "task not found"));
    return std::move(**task);
}

}  // namespace tavlen::app
