/*
 * Builds one PATH string out of several sources and remembers it. login_shell_path runs
 * compute_login_shell_path once, with ask_login_shell as the probe that starts the user's shell
 * and reads what it prints. The candidates are gathered in order of preference and filtered at the
 * end, so the parsing steps can pass on empty or relative pieces. A shell that fails or hangs only
 * removes its own share of the result.
 */
#include "agent/login_path.hpp"

#include "agent/pipe_capture.hpp"
#include "core/process.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace tavlen::agent {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kShellPoll = std::chrono::milliseconds(20);
constexpr auto kShellOutputGrace = std::chrono::seconds(2);

// A value that is not valid UTF-8 counts as unset, so SHELL, PATH and HOME each fall back as if
// missing.
std::optional<std::string> utf8_env(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// Empty pieces are kept: "/a::/b" gives "/a", "" and "/b", and an empty list gives one empty
// piece. The filter in compute_login_shell_path drops them.
void add_folders(std::vector<std::string>& out, std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> ask_login_shell(const std::string& shell, std::chrono::milliseconds limit) {
    core::ProcessRequest request;
    request.program = shell;
    // The quotes keep a PATH with spaces in one argument, and %s prints it untouched even if it
    // holds a percent sign.
    request.args = {"-l", "-c", "printf %s \"$PATH\""};
    for (char** entry = environ; *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
    request.capture_stderr = false;

    // Taken before the spawn, so the time needed to start the shell counts against the limit.
    const auto start = Clock::now();
    auto child = core::spawn_process(request);
    if (!child) return std::nullopt;
    // Reading is set up before the wait, because a child that fills a pipe nobody drains would
    // block and never exit.
    auto reader = spawn_pipe_reader(child->stdout_read.release());
    if (!reader) {
        core::kill_and_reap(child->pid);
        return std::nullopt;
    }

    for (;;) {
        if (core::try_reap(child->pid)) break;
        if (Clock::now() - start > limit) {
            // A start-up script waiting for input, or one that is merely slow: go on without it.
            core::kill_and_reap(child->pid);
            collect_pipe_output(std::move(*reader), Clock::now());
            return std::nullopt;
        }
        std::this_thread::sleep_for(kShellPoll);
    }
    // A process left behind by a start-up script can hold the pipe open after the shell is gone,
    // so this wait has its own bound.
    std::string printed = collect_pipe_output(std::move(*reader), Clock::now() + kShellOutputGrace);
    std::string_view trimmed = core::trim_white_space(printed);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string compute_login_shell_path(const EnvLookup& env, const LoginShellProbe& probe) {
    std::vector<std::string> candidates;
    if (auto shell = utf8_env(env, "SHELL"); shell && shell->starts_with("/")) {
        if (auto login_path = probe(*shell)) add_folders(candidates, *login_path);
    }
    if (auto own = utf8_env(env, "PATH")) add_folders(candidates, *own);
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) candidates.emplace_back(folder);
    const std::string home = utf8_env(env, "HOME").value_or("");
    for (const char* below : {".cargo/bin", ".local/bin", ".bun/bin"}) candidates.push_back(home + "/" + below);

    std::string joined;
    // The views point into candidates, which must not change while this set is in use.
    std::set<std::string_view> seen;
    for (const std::string& folder : candidates) {
        // The first occurrence decides a folder's place, so the shell's order wins over this
        // program's PATH. An empty entry would mean the current folder, and it fails the "/" test.
        if (!folder.starts_with("/") || !seen.insert(folder).second) continue;
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

const std::string& login_shell_path() {
    static const std::string path = compute_login_shell_path(
        process_env, [](const std::string& shell) { return ask_login_shell(shell); });
    return path;
}

}  // namespace tavlen::agent
