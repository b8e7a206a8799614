/*
 * Works out which GitHub repository a workspace belongs to and brings its folder's git in line
 * with a linked one. link_state reads the stored link under the database lock, then falls back to
 * the folder's origin. link_repo_setup inspects the folder first and changes it after, so its
 * early outcomes leave the folder as it was. Both read remotes through the same URL parser, which
 * link_repo_text also uses on typed text, so typed names and remote addresses are judged by one
 * set of rules.
 */
#include "app/commands/github_link.hpp"

#include <algorithm>
#include <system_error>

#include "app/base/app_state.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "git/remotes.hpp"
#include "git/runner.hpp"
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
    // The lambda limits the lock to this one read: it is released before load_workspace and the
    // git calls below, which may take long.
    auto stored = [&] {
        auto db = state.db.lock();
        return storage::get_workspace_github_repo(db->connection, workspace_id);
    }();
    if (!stored) return std::unexpected(command_error_from(stored.error()));
    if (*stored) {
        const std::string& link = **stored;
        // The link is split at its first slash: "Octo/Repo" has it at index 4, giving owner "Octo"
        // and name "Repo". A stored text without a slash is no error and falls through to origin.
        if (const auto slash = link.find('/'); slash != std::string::npos)
            return LinkState{github::RepoRef{link.substr(0, slash), link.substr(slash + 1)},
                             LinkState::From::Linked};
    }
    auto root = load_workspace(state, workspace_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto repo = git::open_repository(*root);
    // From here on failures are answers: a folder that does not open as a repository, has no
    // readable origin or points elsewhere gives None, not an error.
    if (!repo) return LinkState{};
    const auto origin = git::remote_url(*root, "origin");
    if (!origin) return LinkState{};
    auto named = github::github_repo_from_url(*origin, state.github.web_host);
    if (!named) return LinkState{};
    return LinkState{std::move(*named), LinkState::From::Origin};
}

std::string_view link_setup_text(LinkSetup::Outcome outcome) {
    using O = LinkSetup::Outcome;
    switch (outcome) {
        case O::Unlinked:
            return "unlinked";
        case O::GitOff:
            return "git_off";
        case O::InsideRepository:
            return "inside_repository";
        case O::NeedsInit:
            return "needs_init";
        case O::OriginAdded:
            return "origin_added";
        case O::Connected:
            return "connected";
        case O::OtherOrigin:
            return "other_origin";
        case O::Fetched:
            break;
    }
    return "fetched";
}

std::optional<std::string> link_repo_text(std::string_view typed, std::string_view web_host) {
    // The address is only parsed, never contacted, so the fixed scheme does not matter. With typed
    // "Octo/Repo.git/" the parser yields owner "Octo" and name "Repo", and the result is
    // "Octo/Repo".
    const std::string address = "https://" + std::string(web_host) + "/" + std::string(typed);
    auto repo = github::github_repo_from_url(address, web_host);
    if (!repo) return std::nullopt;
    return repo->owner + "/" + repo->name;
}

std::string repo_address(const github::GitHubConfig& config, std::string_view repo) {
    return config.web_origin + "/" + std::string(repo) + ".git";
}

bool remote_names_repo(std::string_view repo, std::string_view url, std::string_view web_host) {
    // An address the parser does not place on the web host gives no name and so compares as false,
    // even if its path ends in the same owner and name.
    auto named = github::github_repo_from_url(url, web_host);
    return named && core::equals_ignoring_ascii_case(named->owner + "/" + named->name, repo);
}

namespace {

// Whether the folder holds nothing but entries that do not count.
std::expected<bool, git::GitError> link_folder_is_empty(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return std::unexpected(git::GitError::failed(ec.message()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(git::GitError::failed(ec.message()));
        const std::string name = it->path().filename().string();
        if (std::find(kIgnorableFolderEntries.begin(), kIgnorableFolderEntries.end(), name) ==
            kIgnorableFolderEntries.end())
            return false;
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs. Without this check a folder read halfway would count as empty.
    if (ec) return std::unexpected(git::GitError::failed(ec.message()));
    return true;
}

std::expected<void, git::GitError> link_git(const std::filesystem::path& root,
                                            const std::vector<std::string>& args) {
    auto ran = git::run_git(root, args, std::nullopt, 30, {}, {});
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
}

}  // namespace

std::expected<LinkSetup, git::GitError> link_repo_setup(const std::filesystem::path& root,
                                                        std::string_view repo, bool init,
                                                        const github::GitHubConfig& config) {
    using O = LinkSetup::Outcome;
    const std::string address = repo_address(config, repo);
    auto empty = link_folder_is_empty(root);
    if (!empty) return std::unexpected(std::move(empty.error()));
    std::error_code ec;
    // A .git that is a link to a repository elsewhere counts as the folder's own.
    const bool has_git = std::filesystem::exists(root / ".git", ec);
    if (!has_git) {
        // An empty folder gets its own git without asking `init` or looking for a repository
        // around it; the rest of the setup is then shared with folders that had .git.
        if (*empty) {
            if (auto made = link_git(root, {"init", "--quiet"}); !made)
                return std::unexpected(std::move(made.error()));
        } else {
            // With no .git here, a successful open means a repository in a parent folder, and a
            // git init would nest a second one in it. Only NotARepository lets the setup go on;
            // other errors are returned before anything is created.
            auto opened = git::open_repository(root);
            if (opened) return LinkSetup{O::InsideRepository};
            if (opened.error().kind != git::GitError::Kind::NotARepository)
                return std::unexpected(std::move(opened.error()));
            if (!init) return LinkSetup{O::NeedsInit};
            if (auto made = link_git(root, {"init", "--quiet"}); !made)
                return std::unexpected(std::move(made.error()));
            if (auto again = git::open_repository(root); !again)
                return std::unexpected(std::move(again.error()));
            if (auto added = git::add_origin_remote(root, address); !added)
                return std::unexpected(std::move(added.error()));
            return LinkSetup{O::OriginAdded};
        }
    }
    // Confirms that .git, found or just made, really opens before a remote is read or added.
    if (auto opened = git::open_repository(root); !opened) return std::unexpected(std::move(opened.error()));
    const auto origin = git::remote_url(root, "origin");
    if (!origin) {
        if (auto added = link_git(root, {"remote", "add", "--", "origin", address}); !added)
            return std::unexpected(std::move(added.error()));
        // Origin is read back after the add, so the outcome reports the address git now gives, not
        // the one passed in.
        if (const auto now = git::remote_url(root, "origin");
            now && !remote_names_repo(repo, *now, config.web_host))
            return LinkSetup{O::OtherOrigin, std::nullopt, github::display_remote(*now, config.web_host)};
    } else if (!remote_names_repo(repo, *origin, config.web_host)) {
        return LinkSetup{O::OtherOrigin, std::nullopt, github::display_remote(*origin, config.web_host)};
    }
    // Since .git is ignorable, a folder holding only a fresh .git also gets here. Folders with
    // content skip the checkout, so none of their files can be overwritten.
    if (*empty) {
        auto head =
            git::run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD"}, std::nullopt, 30, {1}, {});
        if (!head) return std::unexpected(std::move(head.error()));
        // While HEAD names no commit, rev-parse prints nothing and exits with 1; empty output thus
        // marks a repository without commits. One that has a commit is left on it.
        if (core::trim_white_space(head->stdout_data).empty()) {
            auto checked_out = git::checkout_origin_default_branch(root);
            if (!checked_out) return std::unexpected(std::move(checked_out.error()));
            LinkSetup fetched{O::Fetched};
            if (*checked_out) {
                fetched.branch = (*checked_out)->first;
                fetched.lfs_elsewhere = (*checked_out)->second;
            }
            return fetched;
        }
    }
    // `origin` was read before the add, so it is empty exactly when this call added the remote.
    return LinkSetup{origin ? O::Connected : O::OriginAdded};
}

}  // namespace tavlen::app
