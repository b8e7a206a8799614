/*
 * Publishes a branch to origin, sending Git LFS objects ahead of the branch that refers to them.
 * push_pull_branch opens the repository and checks the name, then uses lfs_media_dir and
 * folder_has_entries to decide whether push_lfs_objects must run. A refusal or failure there ends
 * the call before the branch is pushed.
 */
#include "git/push.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "git/branches.hpp"
#include "git/commits.hpp"
#include "git/remotes.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"

namespace tavlen::git {

namespace fs = std::filesystem;

std::optional<fs::path> lfs_media_dir(const fs::path& toplevel) {
    auto env = run_git(toplevel, {"lfs", "env"}, std::nullopt, 30, {}, GitRunOptions{});
    if (!env) return std::nullopt;
    constexpr std::string_view key = "LocalMediaDir=";
    for (const auto& line : split_lines(core::utf8_lossy(env->stdout_data))) {
        // The first line with the key decides. "LocalMediaDir=lfs/objects" becomes that folder
        // under toplevel, while an empty value counts as no folder.
        if (!line.starts_with(key)) continue;
        const std::string value = line.substr(key.size());
        if (value.empty()) return std::nullopt;
        const fs::path dir(value);
        return dir.is_absolute() ? dir : toplevel / dir;
    }
    return std::nullopt;
}

bool folder_has_entries(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool has = false;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it has to be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            has = errno != 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            has = true;
            break;
        }
    }
    ::closedir(dir);
    return has;
}

namespace {

// Refuses what would send the LFS objects anywhere but to origin by Git LFS's own transfer, then
// pushes them.
std::expected<void, GitError> push_lfs_objects(const fs::path& toplevel, std::string_view branch) {
    // Only repository-local settings are asked for, so a transfer program set up in the user's own
    // configuration does not stop the push.
    if (!repo_local_config(toplevel, "^lfs\\.(customtransfer\\.|extension\\.|standalonetransferagent)")
             .empty())
        return std::unexpected(
            GitError::invalid("this repository's Git config names a program for Git LFS; push from a terminal if you trust it"));
    auto endpoints = lfs_endpoint_config(toplevel, std::nullopt, {});
    if (!endpoints) return std::unexpected(endpoints.error());
    // The comparison uses origin's push URLs, which may differ from its fetch URL. If they cannot
    // be read the list is empty, nothing matches, and any address found is refused.
    if (auto elsewhere = insteadof_rewrites(toplevel, *endpoints, remote_push_urls(toplevel, "origin")))
        return std::unexpected(GitError::invalid(fmt::format(
            "this repository sends Git LFS uploads to {}, not to the origin you confirmed; nothing was pushed. Push from a terminal if you trust it",
            *elsewhere)));
    GitRunOptions network;
    network.network = true;
    auto pushed = run_git(toplevel, {"lfs", "push", "origin", fmt::format("refs/heads/{}", branch)},
                          std::nullopt, 120, {}, network);
    if (!pushed) return std::unexpected(pushed.error());
    return {};
}

}  // namespace

std::expected<void, GitError> push_pull_branch(const fs::path& root, std::string_view branch) {
    auto repo = open_repository(root);
    if (!repo) return std::unexpected(repo.error());
    const fs::path toplevel(repo->toplevel);
    if (auto ok = check_branch_name(toplevel, branch); !ok) return std::unexpected(ok.error());
    // Without stored objects the LFS checks are skipped too, so LFS settings alone do not hold up
    // an ordinary push.
    if (auto media = lfs_media_dir(toplevel); media && folder_has_entries(*media))
        if (auto ok = push_lfs_objects(toplevel, branch); !ok) return ok;
    GitRunOptions network;
    network.network = true;
    // The full name on both sides of the colon fixes source and target: topic is pushed as
    // refs/heads/topic:refs/heads/topic, whatever push.default says, and cannot be mistaken for a
    // tag.
    const std::string ref = fmt::format("refs/heads/{}", branch);
    // git's own receive-pack, so a repository setting for origin cannot name another program.
    auto pushed = run_git(toplevel,
                          {"push", "--quiet", "--recurse-submodules=no", "--no-follow-tags",
                           "--receive-pack=git-receive-pack", "--set-upstream", "origin", ref + ":" + ref},
                          std::nullopt, 120, {}, network);
    if (!pushed) return std::unexpected(pushed.error());
    return {};
}

}  // namespace tavlen::git
