#include "app/commands/issue_start_commands.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/commands/git_commands.hpp"
#include "app/commands/github_commands.hpp"
#include "app/chat/chat_turn.hpp"
#include "app/base/events.hpp"
#include "app/commands/github_link.hpp"
#include "app/queue/tasks.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "git/branches.hpp"
#include "git/git_error.hpp"
#include "git/status.hpp"
#include "github/browse.hpp"
#include "github/issue_work.hpp"
#include "storage/chats.hpp"
#include "storage/providers.hpp"

namespace tavlen::app {
namespace {

using storage::AccessMode;

// What the branch step's blocking work that ended without a result was doing.
constexpr std::string_view kIssueBranchWork = "issue branch";

CommandError issue_refusal(std::string message) {
    return command_error(ErrorCode::InvalidInput, std::move(message));
}

std::expected<void, CommandError> check_provider(AppState& state, const std::string& provider_id) {
    auto db = state.db.lock();
    auto provider = storage::get_provider(db->connection, provider_id);
    if (!provider) return std::unexpected(command_error_from(provider.error()));
    if (!*provider) return std::unexpected(command_error(ErrorCode::NotFound, "provider not found"));
    return {};
}

Json start_reply(const std::string& branch, const std::optional<std::string>& session_id,
                 const std::optional<std::string>& task_id, const std::optional<std::string>& lfs_elsewhere) {
    const auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    Json out = Json::object();
    out["branch"] = branch;
    out["session_id"] = text(session_id);
    out["task_id"] = text(task_id);
    out["lfs_elsewhere"] = text(lfs_elsewhere);
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, git::GitError> switch_to_issue_branch(
    const std::filesystem::path& root, std::string_view branch, bool queue) {
    auto repo = git::open_repository(root);
    if (!repo) return std::unexpected(std::move(repo.error()));
    const std::filesystem::path top(repo->toplevel);
    auto branches = git::list_branches(top);
    if (!branches) return std::unexpected(std::move(branches.error()));
    bool exists = false;
    for (const auto& b : *branches) exists = exists || b.name == branch;
    if (queue) {
        if (!exists)
            if (auto made = git::create_branch(top, branch); !made)
                return std::unexpected(std::move(made.error()));
        return std::nullopt;
    }
    if (exists) return git::switch_branch_checked(top, branch);
    if (auto made = git::create_and_switch_branch(top, branch); !made)
        return std::unexpected(std::move(made.error()));
    return std::nullopt;
}

core::Task<CommandResult> github_start_issue(App& app, Args args) {
    AppState& state = *app.state();
    const std::string workspace_id = args.string("workspaceId");
    const std::string owner = args.string("owner");
    const std::string name = args.string("name");
    const std::uint64_t number = args.number("number");
    const std::string provider_id = args.string("providerId");
    const std::string model_id = args.string("modelId");
    const AccessMode access = *storage::from_text<AccessMode>(args.string("access"));
    const bool queue = args.boolean("queue");

    if (access == AccessMode::None)
        co_return std::unexpected(issue_refusal("pick Ask, Edit or Agent access"));
    if (core::trim_white_space(model_id).empty())
        co_return std::unexpected(issue_refusal("pick a model first"));
    if (auto known = check_provider(state, provider_id); !known)
        co_return std::unexpected(std::move(known.error()));
    if (!queue)
        if (auto movable = ensure_branch_movable(state, workspace_id); !movable)
            co_return std::unexpected(std::move(movable.error()));

    auto link = link_state(state, workspace_id);
    if (!link) co_return std::unexpected(std::move(link.error()));
    if (!link->repo)
        co_return std::unexpected(issue_refusal("this workspace isn't linked to a GitHub repository"));
    const github::RepoRef linked = *link->repo;
    if (!core::equals_ignoring_ascii_case(linked.owner, owner) ||
        !core::equals_ignoring_ascii_case(linked.name, name))
        co_return std::unexpected(issue_refusal(
            fmt::format("this workspace is now linked to {}/{}, not {}/{}; reload the issue and try again",
                        linked.owner, linked.name, owner, name)));

    auto client = co_await github_connection(state);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto issue = co_await github::fetch_issue_detail(*client, linked.owner, linked.name, number);
    if (!issue) co_return std::unexpected(command_error_from_github(issue.error()));

    // The GitHub requests took time: a run may have started in the workspace meanwhile.
    if (!queue)
        if (auto movable = ensure_branch_movable(state, workspace_id); !movable)
            co_return std::unexpected(std::move(movable.error()));

    const std::string branch = github::issue_branch(number, issue->summary.title);
    auto root = load_workspace(state, workspace_id);
    if (!root) co_return std::unexpected(std::move(root.error()));
    auto work = [root = std::move(*root), branch, queue] {
        return switch_to_issue_branch(root, branch, queue);
    };
    auto to_error = command_error_from_git;
    auto lfs_elsewhere = co_await run_command_work(kIssueBranchWork, std::move(work), to_error);
    if (!lfs_elsewhere) co_return std::unexpected(std::move(lfs_elsewhere.error()));
    emit_app_event(app, event::GitChanged{workspace_id});

    const std::string prompt = github::issue_prompt(linked.owner, linked.name, *issue, branch);
    const std::string title = fmt::format("#{} {}", number, issue->summary.title);

    if (queue) {
        TaskInput input;
        input.workspace_id = workspace_id;
        input.title = title;
        input.draft = false;
        input.prompt = prompt;
        input.access = access;
        input.branch = branch;
        input.priority = 50;
        input.provider_id = provider_id;
        input.model_id = model_id;
        input.approval = storage::ApprovalMode::Manual;
        auto task = add_task(app, std::move(input));
        if (!task) co_return std::unexpected(std::move(task.error()));
        co_return start_reply(branch, std::nullopt, task->id, std::nullopt);
    }

    auto chat = [&] {
        auto db = state.db.lock();
        return storage::insert_session(db->connection, workspace_id, provider_id, model_id, title,
                                       storage::ChatMode::Chat, access, {});
    }();
    if (!chat) co_return std::unexpected(command_error_from(chat.error()));
    auto started = start_chat_turn(app, chat->id, prompt);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return start_reply(branch, chat->id, std::nullopt, *lfs_elsewhere);
}

}  // namespace tavlen::app
