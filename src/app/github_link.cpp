/*
 * Finds a workspace's repository from two sources in turn: the link stored in the database, then
 * the URL of its git remote origin. The first that splits into an owner and a name decides, and
 * the From value records which one did.
 */
#include "app/github_link.hpp"

#include "app/app_state.hpp"
#include "app/workspace_lookup.hpp"
#include "git/remotes.hpp"
#include "git/status.hpp"
#include "storage/workspaces.hpp"

namespace tavlen::app {

std::string_view link_from_text(LinkState::From from) {
    switch (from) {
        case LinkState::From::Linked:
            return "linked";
        case LinkState::From::Origin:
            return "origin";
        case LinkState::From::None:
            break;
    }
    return "none";
}

std::expected<LinkState, CommandError> link_state(AppState& state, std::string_view workspace_id) {
    // The lock lives only inside this lambda, so the git calls below run without it.
    auto stored = [&] {
        auto db = state.db.lock();
        return storage::get_workspace_github_repo(db->connection, workspace_id);
    }();
    if (!stored) return std::unexpected(command_error_from(stored.error()));
    if (*stored) {
        const std::string& link = **stored;
        // Splits at the first slash, so "a/b/c" becomes "a" and "b/c".
        if (const auto slash = link.find('/'); slash != std::string::npos)
            return LinkState{github::RepoRef{link.substr(0, slash), link.substr(slash + 1)},
                             LinkState::From::Linked};
    }
    auto root = load_workspace(state, workspace_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto repo = git::open_repository(*root);
    // From here on a miss is an answer, not an error: the default state has no repository and says
    // None.
    if (!repo) return LinkState{};
    const auto origin = git::remote_url(*root, "origin");
    if (!origin) return LinkState{};
    auto named = github::github_repo_from_url(*origin, state.github.web_host);
    if (!named) return LinkState{};
    return LinkState{std::move(*named), LinkState::From::Origin};
}

}  // namespace tavlen::app
