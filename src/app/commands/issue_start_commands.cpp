/*
 * Starts work on a GitHub issue: it puts the issue on a branch of its own, then either opens a
 * chat there at once or queues a task for later. github_start_issue runs the steps in order: local
 * checks, the GitHub requests, the branch, then the chat or task. Each step returns an expected,
 * and the first error ends the start. The queue flag runs through it all: a queued start creates
 * the branch without checking it out, while a chat needs the workspace moved to it.
 */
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

// The lookup has two layers: an outer error means the database failed, while a success holding
// nothing means that no such provider exists. They are reported with different codes.
std::expected<void, CommandError> check_provider(AppState& state, const std::string& provider_id) {
    auto db = state.db.lock();
    auto provider = storage::get_provider(db->connection, provider_id);
    if (!provider) return std::unexpected(command_error_from(provider.error()));
    if (!*provider) return std::unexpected(command_error(ErrorCode::NotFound, "provider not found"));
    return {};
}

Json start_reply(const std::string& branch, const std::optional<std::string>& session_id,
                 const std::optional<std::string>& task_id, const std::optional<std::string>& lfs_elsewhere) {
    // A missing value becomes null and the key stays, so the reply has the same four keys for a
    // chat and for a task.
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
    // The workspace may be a folder inside the repository, so the branch work runs from the
    // repository's top folder.
    const std::filesystem::path top(repo->toplevel);
    auto branches = git::list_branches(top);
    if (!branches) return std::unexpected(std::move(branches.error()));
    bool exists = false;
    for (const auto& b : *branches) exists = exists || b.name == branch;
    // A queued task must not disturb what is checked out now, so the branch is created if needed
    // and the switch is left out. Nothing is returned, as no files were checked out.
    if (queue) {
        if (!exists)
            if (auto made = git::create_branch(top, branch); !made)
                return std::unexpected(std::move(made.error()));
        return std::nullopt;
    }
    // The branch may be left from an earlier start; it is then reused, and the text this switch
    // may return about Git LFS is passed on.
    if (exists) return git::switch_branch_checked(top, branch);
    if (auto made = git::create_and_switch_branch(top, branch); !made)
        return std::unexpected(std::move(made.error()));
    return std::nullopt;
}

namespace {

// What the window asks to start work on.
struct IssueStart {
    std::string workspace_id;
    std::string owner;
    std::string name;
    std::uint64_t number = 0;
    std::string provider_id;
    std::string model_id;
    // None stands for no choice made, and check_issue_start refuses it.
    AccessMode access = AccessMode::None;
    bool queue = false;
};

// The values are matched to the fields of IssueStart by position. Several neighbours are strings,
// so swapping two of them, such as owner and name, would still compile.
IssueStart read_issue_start(const Args& args) {
    return {args.string("workspaceId"),
            args.string("owner"),
            args.string("name"),
            args.number("number"),
            args.string("providerId"),
            args.string("modelId"),
            *storage::from_text<AccessMode>(args.string("access")),
            args.boolean("queue")};
}

// The repository the workspace is linked to, once the start is one the program can make: an access and
// a model picked, the provider known, the branch free to move for a chat, and the issue's repository still
// the linked one.
std::expected<github::RepoRef, CommandError> check_issue_start(AppState& state, const IssueStart& start) {
    // The checks that need no stored data come first, and all of them run before any request to
    // GitHub.
    if (start.access == AccessMode::None)
        return std::unexpected(issue_refusal("pick Ask, Edit or Agent access"));
    // A model id made of white space alone counts as none.
    if (core::trim_white_space(start.model_id).empty())
        return std::unexpected(issue_refusal("pick a model first"));
    if (auto known = check_provider(state, start.provider_id); !known)
        return std::unexpected(std::move(known.error()));
    // A queued start leaves the current branch in place, so a run going on in the workspace
    // doesn't stand in its way.
    if (!start.queue)
        if (auto movable = ensure_branch_movable(state, start.workspace_id); !movable)
            return std::unexpected(std::move(movable.error()));

    auto link = link_state(state, start.workspace_id);
    if (!link) return std::unexpected(std::move(link.error()));
    if (!link->repo)
        return std::unexpected(issue_refusal("this workspace isn't linked to a GitHub repository"));
    const github::RepoRef linked = *link->repo;
    // The window may still show an issue from before the link was changed, and the same number in
    // another repository is a different issue. Case is ignored, so octo/repo matches a link to
    // Octo/Repo; the linked spelling is the one returned and used from here on.
    if (!core::equals_ignoring_ascii_case(linked.owner, start.owner) ||
        !core::equals_ignoring_ascii_case(linked.name, start.name))
        return std::unexpected(issue_refusal(
            fmt::format("this workspace is now linked to {}/{}, not {}/{}; reload the issue and try again",
                        linked.owner, linked.name, start.owner, start.name)));
    return linked;
}

// The workspace on the issue's branch (for a chat at once, for a task once it runs); what
// switch_to_issue_branch says of Git LFS.
core::Task<std::expected<std::optional<std::string>, CommandError>> switch_for_issue(App& app,
                                                                                     AppState& state,
                                                                                     const IssueStart& start,
                                                                                     std::string branch) {
    // The GitHub requests took time: a run may have started in the workspace meanwhile.
    if (!start.queue)
        if (auto movable = ensure_branch_movable(state, start.workspace_id); !movable)
            co_return std::unexpected(std::move(movable.error()));
    auto root = load_workspace(state, start.workspace_id);
    if (!root) co_return std::unexpected(std::move(root.error()));
    // The work owns its copies of the path, the branch name and the flag, so it doesn't depend on
    // references into the coroutine while it runs elsewhere.
    auto work = [root = std::move(*root), branch, queue = start.queue] {
        return switch_to_issue_branch(root, branch, queue);
    };
    auto to_error = command_error_from_git;
    auto lfs_elsewhere = co_await run_command_work(WorkKind::Owned, kIssueBranchWork, std::move(work), to_error);
    // Sent for queued starts as well, since a branch may have been created. After a failure there
    // is no event.
    if (lfs_elsewhere) emit_app_event(app, event::GitChanged{start.workspace_id});
    co_return lfs_elsewhere;
}

// The issue's task, queued on its branch.
CommandResult queue_issue_task(App& app, const IssueStart& start, std::string title, std::string prompt,
                               const std::string& branch) {
    TaskInput input;
    input.workspace_id = start.workspace_id;
    input.title = std::move(title);
    // Not a draft: the issue already supplies the title and the prompt.
    input.draft = false;
    input.prompt = std::move(prompt);
    input.access = start.access;
    input.branch = branch;
    input.priority = 50;
    input.provider_id = start.provider_id;
    input.model_id = start.model_id;
    input.approval = storage::ApprovalMode::Manual;
    auto task = add_task(app, std::move(input));
    if (!task) return std::unexpected(std::move(task.error()));
    // A task has no chat yet, so session_id is null, and lfs_elsewhere is null because the branch
    // wasn't checked out.
    return start_reply(branch, std::nullopt, task->id, std::nullopt);
}

// The issue's chat, its reply to the prompt started; the chat's id.
std::expected<std::string, CommandError> start_issue_chat(App& app, AppState& state, const IssueStart& start,
                                                          const std::string& title,
                                                          const std::string& prompt) {
    // The lambda limits the database lock to the insert, so it is released before the chat turn
    // starts.
    auto chat = [&] {
        auto db = state.db.lock();
        return storage::insert_session(db->connection, start.workspace_id, start.provider_id, start.model_id,
                                       title, storage::ChatMode::Chat, start.access, {});
    }();
    if (!chat) return std::unexpected(command_error_from(chat.error()));
    // The turn refers to the chat by id, so the row has to be inserted first.
    auto started = start_chat_turn(app, chat->id, prompt);
    if (!started) return std::unexpected(std::move(started.error()));
    return chat->id;
}

}  // namespace

// Args is taken by value, so it stays in the coroutine's own frame across each co_await.
core::Task<CommandResult> github_start_issue(App& app, Args args) {
    AppState& state = *app.state();
    const IssueStart start = read_issue_start(args);
    // Runs before the connection is made, so a start that can't work costs no request. What can
    // change during the requests is looked at again in switch_for_issue.
    auto linked = check_issue_start(state, start);
    if (!linked) co_return std::unexpected(std::move(linked.error()));

    auto client = co_await github_connection(state);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto issue = co_await github::fetch_issue_detail(*client, linked->owner, linked->name, start.number);
    if (!issue) co_return std::unexpected(command_error_from_github(issue.error()));

    // The name is built from the number and the title GitHub returned, which is why the issue must
    // be fetched before the branch step.
    const std::string branch = github::issue_branch(start.number, issue->summary.title);
    // The chat or task comes after this step, so a branch that can't be prepared leaves neither of
    // them behind.
    auto lfs_elsewhere = co_await switch_for_issue(app, state, start, branch);
    if (!lfs_elsewhere) co_return std::unexpected(std::move(lfs_elsewhere.error()));

    std::string prompt = github::issue_prompt(linked->owner, linked->name, *issue, branch);
    // For issue 12 titled "Fix login" this gives "#12 Fix login", used for the chat as well as the
    // task.
    std::string title = fmt::format("#{} {}", start.number, issue->summary.title);
    if (start.queue) co_return queue_issue_task(app, start, std::move(title), std::move(prompt), branch);
    auto chat_id = start_issue_chat(app, state, start, title, prompt);
    if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
    // The error case is already handled, so the dereference yields the optional text, which
    // becomes null in the reply when there is nothing to say.
    co_return start_reply(branch, *chat_id, std::nullopt, *lfs_elsewhere);
}

}  // namespace tavlen::app
