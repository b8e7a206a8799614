#include "app/commands/pull_commands.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/commands/git_commands.hpp"
#include "app/commands/github_commands.hpp"
#include "app/base/events.hpp"
#include "app/commands/github_link.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/unicode_text.hpp"
#include "git/push.hpp"
#include "git/remotes.hpp"
#include "git/status.hpp"
#include "github/pull_request.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;

// What a pull request's blocking work that ended without a result was doing.
constexpr std::string_view kPullWork = "pull request";

CommandError pull_refusal(std::string message) {
    return command_error(ErrorCode::InvalidInput, std::move(message));
}

}  // namespace

json::ReadResult<PullInput> read_pull_input(const json::Value& v) {
    PullInput in;
    auto r = json::read_record(
        v, json::RecordRules{"struct PullInput", false, true},
        {json::field("title", in.title), json::field("body", in.body), json::field("base", in.base),
         json::field("draft", in.draft), json::field("origin", in.origin), json::field("branch", in.branch)});
    if (!r) return std::unexpected(std::move(r.error()));
    return in;
}

std::expected<PullWorkspace, CommandError> check_pull_workspace(const std::filesystem::path& root,
                                                                std::string_view branch,
                                                                std::string_view base,
                                                                std::string_view web_host) {
    auto repo = git::open_repository(root);
    if (!repo) return std::unexpected(command_error_from_git(std::move(repo.error())));
    auto status = git::read_git_status(*repo);
    if (!status) return std::unexpected(command_error_from_git(std::move(status.error())));
    if (!status->branch) return std::unexpected(pull_refusal("check out a branch first (HEAD is detached)"));
    const std::string& current = *status->branch;
    if (current != branch)
        return std::unexpected(pull_refusal(fmt::format(
            "the workspace is on {} now, not {} as confirmed; nothing was pushed", current, branch)));
    if (current == base)
        return std::unexpected(pull_refusal("create a branch for your changes; you're on the base branch"));
    const auto urls = git::remote_push_urls(root, "origin");
    if (urls.empty()) return std::unexpected(pull_refusal("this repository has no origin to push to"));
    if (!github::push_urls_agree(urls.front(), urls, web_host))
        return std::unexpected(pull_refusal("this folder's Git config pushes to more than one place"));
    return PullWorkspace{current, urls.front()};
}

core::Task<CommandResult> github_create_pull(App& app, Args args) {
    AppState& state = *app.state();
    const std::string workspace_id = args.string("workspaceId");
    const PullInput input = args.record<PullInput>("input");
    const std::string web_host = state.github.web_host;

    if (core::trim_white_space(input.title).empty())
        co_return std::unexpected(pull_refusal("the pull request needs a title"));

    auto link = link_state(state, workspace_id);
    if (!link) co_return std::unexpected(std::move(link.error()));
    if (!link->repo)
        co_return std::unexpected(pull_refusal("this workspace isn't linked to a GitHub repository"));
    const github::RepoRef linked = *link->repo;

    auto client = co_await github_connection(state);
    if (!client) co_return std::unexpected(std::move(client.error()));

    auto root = load_workspace(state, workspace_id);
    if (!root) co_return std::unexpected(std::move(root.error()));

    auto check = [root = *root, branch = input.branch, base = input.base, web_host] {
        return check_pull_workspace(root, branch, base, web_host);
    };
    auto as_is = [](CommandError e) { return e; };
    auto workspace = co_await run_command_work(WorkKind::Owned, kPullWork, std::move(check), as_is);
    if (!workspace) co_return std::unexpected(std::move(workspace.error()));

    // Every comparison and message uses the shown form, so a credential in the address never shows.
    const std::string shown = github::display_remote(workspace->push_url, web_host);
    if (shown != input.origin)
        co_return std::unexpected(pull_refusal(fmt::format(
            "origin is now {}, not the {} you confirmed; nothing was pushed", shown, input.origin)));
    const auto origin_repo = github::detect_github_repo(workspace->push_url, web_host);
    if (!origin_repo)
        co_return std::unexpected(pull_refusal(fmt::format(
            "origin ({}) isn't on GitHub, so it can't be the source of a pull request; nothing was pushed",
            shown)));

    if (!github::same_repo(*origin_repo, linked)) {
        auto linked_root = co_await github::repo_network_root(*client, linked.owner, linked.name);
        if (!linked_root) co_return std::unexpected(command_error_from_github(linked_root.error()));
        auto origin_root = co_await github::repo_network_root(*client, origin_repo->owner, origin_repo->name);
        if (!origin_root) co_return std::unexpected(command_error_from_github(origin_root.error()));
        if (*linked_root != *origin_root)
            co_return std::unexpected(pull_refusal(fmt::format(
                "origin ({}) isn't a fork of {}/{}, so a pull request can't come from it; nothing was pushed",
                shown, linked.owner, linked.name)));
    }

    auto again = load_workspace(state, workspace_id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto push = [root = *again, branch = workspace->branch] { return git::push_pull_branch(root, branch); };
    auto pushed = co_await run_command_work(WorkKind::Owned, kPullWork, std::move(push), command_error_from_git);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    emit_app_event(app, event::GitChanged{workspace_id});

    github::NewPull pull{input.title, input.body, github::pull_head(linked, *origin_repo, workspace->branch),
                         input.base, input.draft};
    auto created = co_await github::create_pull(*client, linked.owner, linked.name, std::move(pull));
    if (!created) co_return std::unexpected(command_error_from_github(created.error()));
    co_return github::serialize_pull_summary(*created);
}

}  // namespace tavlen::app
