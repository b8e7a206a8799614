/*
 * Answers the two GitHub link commands: one reports a workspace's repository and branch state, the
 * other stores or clears the link. Reading combines the link, local git and, if there is a
 * repository, a GitHub request. Linking checks the typed name and the workspace, sets up the
 * folder on a worker when Git is on, and only then stores the link and sends the event. Database
 * locks are confined to small scopes, so none is held across a co_await.
 */
#include "app/commands/github_link_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/commands/git_commands.hpp"
#include "app/commands/github_commands.hpp"
#include "app/base/events.hpp"
#include "app/commands/github_link.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "git/remotes.hpp"
#include "git/status.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {
namespace {

// Missing text becomes null, so the reply keeps the same keys for every outcome.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json link_setup_json(const LinkSetup& setup) {
    Json out = Json::object();
    out["setup"] = std::string(link_setup_text(setup.setup));
    out["branch"] = optional_text(setup.branch);
    out["origin"] = optional_text(setup.origin);
    out["lfs_elsewhere"] = optional_text(setup.lfs_elsewhere);
    return out;
}

std::expected<void, CommandError> store_link(AppState& state, const std::string& id,
                                             std::optional<std::string_view> repo) {
    auto db = state.db.lock();
    if (auto stored = storage::update_workspace_github_repo(db->connection, id, repo); !stored)
        return std::unexpected(command_error_from(stored.error()));
    return {};
}

}  // namespace

core::Task<CommandResult> github_workspace_repo(App& app, Args args) {
    AppState& state = *app.state();
    const std::string id = args.string("workspaceId");
    auto link = link_state(state, id);
    if (!link) co_return std::unexpected(std::move(link.error()));
    auto root = load_workspace(state, id);
    if (!root) co_return std::unexpected(std::move(root.error()));
    // Both stay empty when the folder does not open as a repository, and a failed status read
    // leaves `status` empty too. The reply then has a null branch, 0 ahead and no upstream.
    std::optional<git::RepoStatus> status;
    std::optional<std::string> origin;
    if (auto repo = git::open_repository(*root)) {
        if (auto read = git::read_git_status(*repo)) status = std::move(*read);
        origin = git::origin_push_url(*root);
    }
    Json repo_json = nullptr;
    // The connection is asked for only when there is a repository, so an unlinked workspace can be
    // read without a GitHub sign-in.
    if (link->repo) {
        auto client = co_await github_connection(state);
        if (!client) co_return std::unexpected(std::move(client.error()));
        const std::string path = "/repos/" + link->repo->owner + "/" + link->repo->name;
        auto got = co_await github::github_get(*client, path);
        if (!got) co_return std::unexpected(command_error_from_github(got.error()));
        repo_json = github::repo_info_json(github::read_repo_json(*got));
    }
    Json out = Json::object();
    out["repo"] = std::move(repo_json);
    out["from"] = std::string(link_from_text(link->from));
    out["origin"] = origin ? Json(github::display_remote(*origin, state.github.web_host)) : Json(nullptr);
    out["current_branch"] = status ? optional_text(status->branch) : Json(nullptr);
    out["ahead"] = status ? status->ahead : 0;
    out["has_upstream"] = status && status->upstream.has_value();
    co_return out;
}

core::Task<CommandResult> github_link_repo(App& app, Args args) {
    AppState& state = *app.state();
    const std::string id = args.string("workspaceId");
    const auto typed = args.opt_string("repo");
    // Unlinking touches neither the folder nor its origin, and returns before the event is sent.
    if (!typed) {
        if (auto cleared = store_link(state, id, std::nullopt); !cleared)
            co_return std::unexpected(cleared.error());
        co_return link_setup_json({LinkSetup::Outcome::Unlinked});
    }
    // The link is the checked owner/name, so no API path or address is ever made from a trailing ".git"
    // or "/" the user typed.
    const auto repo = link_repo_text(*typed, state.github.web_host);
    if (!repo) co_return std::unexpected(command_error(ErrorCode::InvalidInput, "use the form owner/name"));
    auto workspace = [&] {
        auto db = state.db.lock();
        return storage::get_workspace(db->connection, id);
    }();
    if (!workspace) co_return std::unexpected(command_error_from(workspace.error()));
    // A link stored for no workspace would be reported as done while nothing was kept.
    if (!*workspace) co_return std::unexpected(command_error(ErrorCode::NotFound, "workspace not found"));
    // GitOff stands unless the workspace has Git enabled; the link is stored either way.
    LinkSetup setup{LinkSetup::Outcome::GitOff};
    if ((*workspace)->git_enabled) {
        auto root = load_workspace(state, id);
        if (!root) co_return std::unexpected(std::move(root.error()));
        // The work owns its root, name, flag and a copy of the config, so it reads nothing from
        // `state` while it runs on another thread. A missing `init` means false.
        auto work = [root = std::move(*root), repo = *repo, init = args.opt_boolean("init").value_or(false),
                     config = state.github] { return link_repo_setup(root, repo, init, config); };
        auto to_error = command_error_from_git;
        auto done = co_await run_command_work(WorkKind::Owned, "repository link", std::move(work), to_error);
        if (!done) co_return std::unexpected(std::move(done.error()));
        setup = std::move(*done);
    }
    // Storing comes last: a setup that fails returns above and leaves the previous link in place.
    // NeedsInit, InsideRepository and OtherOrigin are outcomes, not errors, so the link is stored
    // for them as well.
    if (auto stored = store_link(state, id, *repo); !stored) co_return std::unexpected(stored.error());
    emit_app_event(app, event::GitChanged{id});
    co_return link_setup_json(setup);
}

}  // namespace tavlen::app
