#pragma once

// Which GitHub repository a workspace belongs to: the link stored with it, else its git remote origin.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/command_error.hpp"
#include "git/git_error.hpp"
#include "github/config.hpp"
#include "github/records.hpp"

namespace tavlen::app {

struct AppState;

struct LinkState {
    enum class From { Linked, Origin, None };
    std::optional<github::RepoRef> repo;
    From from = From::None;
    bool operator==(const LinkState&) const = default;
};

// "linked", "origin" or "none".
std::string_view link_from_text(LinkState::From from);

// A stored link holding "/" wins; otherwise origin of the workspace's repository when it names a
// repository on the GitHub web host. A folder in no repository, no origin or an origin elsewhere give
// none. Fails only when the database read or the workspace lookup fails. Blocks on git; the caller must
// not hold the database lock.
std::expected<LinkState, CommandError> link_state(AppState& state, std::string_view workspace_id);

// What linking did to the workspace's folder. Only Fetched carries a branch (none when origin names no
// default branch) and the LFS note; only OtherOrigin carries origin's shown address.
struct LinkSetup {
    enum class Outcome {
        Unlinked,
        GitOff,
        InsideRepository,
        NeedsInit,
        OriginAdded,
        Connected,
        OtherOrigin,
        Fetched
    };
    Outcome setup = Outcome::Unlinked;
    std::optional<std::string> branch;
    std::optional<std::string> origin;
    std::optional<std::string> lfs_elsewhere;
    bool operator==(const LinkSetup&) const = default;
};

// "unlinked", "git_off", "inside_repository", "needs_init", "origin_added", "connected", "other_origin",
// "fetched".
std::string_view link_setup_text(LinkSetup::Outcome outcome);

// Folder entries that do not make a folder worth keeping out of git.
inline constexpr std::array<std::string_view, 4> kIgnorableFolderEntries = {".DS_Store", "Thumbs.db",
                                                                            "desktop.ini", ".git"};

// The owner/name a typed repository text stands for, letter case as typed, without a trailing ".git" or
// "/": none unless it forms a repository address on the GitHub web host. What is stored and used.
std::optional<std::string> link_repo_text(std::string_view typed, std::string_view web_host);

// The repository's HTTPS address under the GitHub web origin: "{origin}/{repo}.git".
std::string repo_address(const github::GitHubConfig& config, std::string_view repo);

// Whether the remote address is the repository on the GitHub web host, ignoring ASCII letter case.
bool remote_names_repo(std::string_view repo, std::string_view url, std::string_view web_host);

// Brings the folder's git in line with the linked repository: an empty folder (only ignorable entries)
// gets git, origin and, while it has no commit, origin's default branch; a folder with content gets git
// and origin only when `init`; an origin already there is never changed. Git steps already done stay
// after a later failure. Blocks on git; meant for the blocking pool.
std::expected<LinkSetup, git::GitError> link_repo_setup(const std::filesystem::path& root,
                                                        std::string_view repo, bool init,
                                                        const github::GitHubConfig& config);

}  // namespace tavlen::app
