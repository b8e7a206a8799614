#pragma once

// Whole programs timed from start to exit, so that the program's side and a peer such as ripgrep or git
// pay the same start-up and the same output costs. Output goes to a temporary file, never to the null
// device: some peers notice /dev/null and stop at their first hit.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "bench_scratch.hpp"

extern char** environ;

namespace tavlen::bench {

struct Timed {
    double ms = 0;
    double cpu_ms = 0;  // user and system time of the program and the children it waited for
    int exit_code = 0;
    std::string out;
};

// Runs argv (looked up on PATH) in `cwd` with `input` as its standard input; exits the bench when
// the program cannot start.
inline Timed run_timed(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       const std::string& input = {}) {
    static const std::filesystem::path scratch = scratch_folder("tavlen-bench");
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
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    Timed timed;
    timed.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    timed.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    posix_spawn_file_actions_destroy(&actions);
    timed.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(out_path, std::ios::binary);
    timed.out.assign(std::istreambuf_iterator<char>(out), {});
    return timed;
}

// A line program (tavlen-invoke) with pipes on both ends, read line by line; any failure ends the bench.
// `env` is the child's whole environment.
class LinePipe {
  public:
    LinePipe(const std::vector<std::string>& argv, char** env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env) != 0)
            fail(argv[0] + " could not start");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    LinePipe(const LinePipe&) = delete;
    LinePipe& operator=(const LinePipe&) = delete;
    // The end of input lets the program finish; what it still prints is read so it never blocks on it.
    ~LinePipe() {
        ::close(input_);
        std::string line;
        while (next_line(line)) {
        }
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    void write(const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            const auto n = ::write(input_, text.data() + at, text.size() - at);
            if (n <= 0) fail("the program stopped reading");
            at += static_cast<std::size_t>(n);
        }
    }
    // False once the program's output has ended.
    bool next_line(std::string& line) {
        for (;;) {
            if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
                line.assign(buffer_, 0, end);
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                return true;
            }
            scanned_ = buffer_.size();
            char chunk[1 << 16];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next line that is a reply: event lines are skipped.
    std::string reply() {
        std::string line;
        while (next_line(line))
            if (!line.starts_with("event ")) return line;
        fail("the program ended early");
    }

  private:
    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(2);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

}  // namespace tavlen::bench
