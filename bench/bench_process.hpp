#pragma once

// Whole programs timed from start to exit, so that the program's side and a peer such as ripgrep or git
// pay the same start-up and the same output costs. Output goes to a temporary file, never to the null
// device: some peers notice /dev/null and stop at their first hit.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tavlen::bench {

struct Timed {
    double ms = 0;
    int exit_code = 0;
    std::string out;
};

// Runs argv (looked up on PATH) in `cwd` with `input` as its standard input; exits the bench when
// the program cannot start.
inline Timed run_timed(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       const std::string& input = {}) {
    static const std::filesystem::path scratch = [] {
        char name[] = "/tmp/tavlen-bench-XXXXXX";
        if (!::mkdtemp(name)) std::exit(2);
        return std::filesystem::path(name);
    }();
    const auto in_path = scratch / "in", out_path = scratch / "out";
    std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "%s could not start\n", args[0]);
        std::exit(2);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    Timed timed;
    timed.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&actions);
    timed.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(out_path, std::ios::binary);
    timed.out.assign(std::istreambuf_iterator<char>(out), {});
    return timed;
}

}  // namespace tavlen::bench
