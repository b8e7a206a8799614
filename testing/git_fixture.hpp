#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace tavlen::testing {

// A sandbox for tests that run real git: its own HOME with a global configuration (user name and email,
// default branch "main"), no system configuration, and none of the parent's GIT_* variables. It changes
// this process's environment, so each test that uses it runs in a process of its own (ctest does that).
class GitSandbox {
public:
    GitSandbox();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }

    // A new folder `name` under the root with a fresh repository in it.
    std::filesystem::path make_repo(const std::string& name) const;

    // Runs the real git in `folder` with this process's environment; a failure fails the test. Gives
    // standard output.
    std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) const;

    // git as the user runs it in a terminal: the real git with only PATH, this sandbox's HOME and no
    // prompt in its environment, whatever its exit code. False when it could not start.
    bool run_as_user(const std::filesystem::path& folder, const std::vector<std::string>& args) const;

    // Writes `content` to folder/relative, creating folders.
    static void write(const std::filesystem::path& folder, const std::string& relative, const std::string& content);

    // Writes, stages and commits one file.
    void commit_file(const std::filesystem::path& repo, const std::string& relative, const std::string& content,
                     const std::string& message = "commit") const;

    // A bare repository folder/name whose one commit holds `files` (path and content each).
    std::filesystem::path make_bare_repo(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<std::pair<std::string, std::string>>& files) const;

    // Makes git read every URL that begins with `prefix` as the same rest under file://folder/, through
    // url.<base>.insteadOf in the global configuration: https remotes without any network.
    void serve_url_from(const std::string& prefix, const std::filesystem::path& folder) const;

    // Puts a stand-in "git" first on PATH. Calls that carry the runner's fixed prefix run `body` (shell
    // script text); every other call goes to the real git, so configuration readers keep working. Each
    // call's arguments are appended as one line to invocations_log().
    void install_stand_in_git(const std::string& body) const;
    std::filesystem::path invocations_log() const { return dir_.path() / "git-invocations.log"; }

    // A stand-in that only counts: every call goes on to the real git unchanged.
    void count_git_starts() const;
    // How many times git started since the stand-in was put on PATH.
    int git_starts() const;

    // The real git program.
    const std::string& real_git() const { return real_git_; }

    // Writes an executable shell script.
    static void write_script(const std::filesystem::path& path, const std::string& body);

private:
    TempDir dir_;
    std::string real_git_;
};

}  // namespace tavlen::testing
