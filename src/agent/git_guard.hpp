#pragma once

// What git runs for the user is decided by a few files of each git folder: its hooks, its configuration
// (core.fsmonitor, core.hooksPath, aliases, filters) and its attributes. A confined command must be able
// to use git, which writes lock files, the index and new objects right beside those files, so the kernel
// cannot keep it from replacing them. Instead they are recorded before the command and put back after it
// and everything it started have ended: the user's next git command in a terminal runs nothing the
// command planted.
//
// Every file is reached from a folder opened before the command ran, one path component at a time
// without following links, so a link planted in place of a file or folder is removed, never followed.
// Blocking: run on the command's thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavlen::agent {

class GitGuard {
public:
    // Records the git folders of the repository that `workspace` lies in (its own git folder, the
    // common folder of a linked work tree, the folder above a workspace in a sub-folder of its
    // repository, the other work trees' and the submodules' folders) and the workspace's ".git" entry,
    // which a command could point elsewhere or create. Never fails: a folder that cannot be read is left
    // out.
    static GitGuard record(const std::filesystem::path& workspace);

    GitGuard();
    GitGuard(GitGuard&&) noexcept;
    GitGuard& operator=(GitGuard&&) noexcept;
    ~GitGuard();

    // Puts every recorded file back as it was: changed content and modes restored, added files removed,
    // removed files written again, links and folders planted in their place removed. Gives the paths it
    // put back, relative to the workspace (climbing with ".." where the git folder lies beside or above
    // it, at most twice) or else absolute, in the order found. Call once.
    std::vector<std::string> restore();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The line the card and the model read for one path put back.
std::string undone_change_text(const std::string& path);

}  // namespace tavlen::agent
