/*
 * Gives tests real git repositories under a folder of their own, cut off from the caller's git
 * setup. The constructor changes the environment of the whole process, and git() passes that
 * environment on to each command it runs. Fixture commands start the real git by its path, while
 * install_stand_in_git puts a logging script first on PATH for code that looks git up by name.
 * Construct the sandbox before other threads read the environment.
 */
#include "testing/git_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/process.hpp"

extern char** environ;

namespace tavlen::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> this_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

std::string find_git() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string p = std::string(dir) + "/git";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error("git is not installed");
}

}  // namespace

GitSandbox::GitSandbox() : real_git_(find_git()) {
    // Nothing of the caller's git setup may leak into a test.
    std::vector<std::string> drop;
    // Names are collected first because unsetenv changes the array being walked. "GIT_DIR=/x" is
    // stored as "GIT_DIR".
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("GIT_")) drop.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : drop) ::unsetenv(name.c_str());
    for (const char* name : {"XDG_CONFIG_HOME", "SSH_AUTH_SOCK", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
                             "https_proxy", "http_proxy", "all_proxy", "EMAIL"})
        ::unsetenv(name);
    fs::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Commits need a name and an email, and the fixed default branch keeps tests independent of
    // git's own default.
    write(home(), ".gitconfig",
          "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
}

fs::path GitSandbox::make_repo(const std::string& name) const {
    fs::path repo = root() / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    return repo;
}

// The environment is read afresh on each call, so later changes by the test reach git. A failed
// start and a nonzero exit both throw.
std::string GitSandbox::git(const fs::path& folder, const std::vector<std::string>& args) const {
    core::ProcessRequest request;
    request.program = real_git_;
    request.args = args;
    request.working_dir = folder;
    request.environment = this_environment();
    auto r = core::run_process(request);
    if (!r) throw std::runtime_error("git could not start: " + r.error().message);
    if (r->exit_code != 0) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        throw std::runtime_error("git" + joined + " failed: " + r->stderr_data);
    }
    return r->stdout_data;
}

bool GitSandbox::run_as_user(const fs::path& folder, const std::vector<std::string>& args) const {
    core::ProcessRequest request;
    request.program = "git";
    request.search_path = "/usr/bin:/bin";
    request.args = args;
    request.working_dir = folder;
    request.environment = {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "GIT_TERMINAL_PROMPT=0"};
    request.time_limit = std::chrono::seconds(60);
    return core::run_process(request).has_value();
}

void GitSandbox::write(const fs::path& folder, const std::string& relative, const std::string& content) {
    fs::path p = folder / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

void GitSandbox::commit_file(const fs::path& repo, const std::string& relative, const std::string& content,
                             const std::string& message) const {
    write(repo, relative, content);
    // The "--" keeps a path that begins with a dash from being read as an option.
    git(repo, {"add", "--", relative});
    git(repo, {"commit", "-q", "-m", message});
}

fs::path GitSandbox::make_bare_repo(const fs::path& folder, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& files) const {
    const fs::path work = root() / ("work-" + name);
    fs::create_directories(work);
    git(work, {"init", "-q"});
    for (const auto& [path, content] : files) write(work, path, content);
    git(work, {"add", "-A"});
    // With --allow-empty there is a commit, and so a branch to clone, even when files is empty.
    git(work, {"commit", "-q", "--allow-empty", "-m", "first"});
    fs::create_directories(folder);
    const fs::path bare = folder / name;
    git(folder, {"clone", "-q", "--bare", work.string(), bare.string()});
    return bare;
}

// Written to the .gitconfig in the sandbox's HOME, so it also applies to run_as_user. The
// replacement ends in a slash, so the prefix should end in one too.
void GitSandbox::serve_url_from(const std::string& prefix, const fs::path& folder) const {
    git(root(), {"config", "--global", "url.file://" + folder.string() + "/.insteadOf", prefix});
}

void GitSandbox::write_script(const fs::path& path, const std::string& body) {
    write(path.parent_path(), path.filename().string(), "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

void GitSandbox::install_stand_in_git(const std::string& body) const {
    fs::path bin = root() / "bin";
    fs::create_directories(bin);
    write(bin, "stand-in-body", body + "\n");
    // Each start is logged first. A call that opens with -c core.quotepath=false is expected to
    // carry three -c pairs; shift 6 drops them, so the body sees the subcommand, such as status,
    // as $1. Other calls go to the real git unchanged.
    write_script(bin / "git", "echo \"$*\" >> '" + invocations_log().string() +
                                  "'\n"
                                  "if [ \"$1\" = -c ] && [ \"$2\" = core.quotepath=false ]; then\n"
                                  "  shift 6\n"
                                  "  . '" + (bin / "stand-in-body").string() + "'\n"
                                  "  exit $?\n"
                                  "fi\n"
                                  "exec '" + real_git_ + "' \"$@\"");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

void GitSandbox::count_git_starts() const {
    // Puts back the three settings that the script shifted away, so the real git runs as it was
    // called.
    install_stand_in_git("exec '" + real_git_ + "' -c core.quotepath=false -c color.ui=false -c core.pager=cat \"$@\"");
}

// Counts log lines, and gives 0 when no log exists yet.
int GitSandbox::git_starts() const {
    std::ifstream in(invocations_log());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

}  // namespace tavlen::testing
