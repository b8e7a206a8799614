#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "core/unique_fd.hpp"

namespace tavlen::testing {

// One run of the headless driver tavlen-invoke: its exit code, its standard output split into lines
// (replies and "event ..." lines in the order they happened) and its standard error.
struct InvokeRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs `program` (the tavlen-invoke binary) on the data folder `dir`, feeding `input` (lines
// "name<TAB>json") on standard input; fails the calling test when it cannot be run. `args` go after the
// data folder (--github-api ORIGIN, say); `environment` ("NAME=value") adds to or replaces what the
// driver inherits (HOME, PATH and the sanitizer options).
InvokeRun run_invoke(const std::string& program, const std::filesystem::path& dir, const std::string& input,
                     const std::vector<std::string>& args = {},
                     const std::vector<std::string>& environment = {});

// tavlen-invoke with its input kept open, for work that begins on its own (the task queue): lines are
// written one at a time, the output is read as it comes, and the input closes only when the test says so.
class InvokeSession {
  public:
    // `args` follow the data folder; `environment` ("NAME=value") adds to or replaces HOME, PATH and
    // the sanitizer options, as for run_invoke.
    InvokeSession(const std::string& program, const std::filesystem::path& dir,
                  const std::vector<std::string>& args = {},
                  const std::vector<std::string>& environment = {});
    ~InvokeSession();
    InvokeSession(const InvokeSession&) = delete;
    InvokeSession& operator=(const InvokeSession&) = delete;

    // Writes one line: the name, a tab and the arguments' JSON text.
    void send(const std::string& name, const std::string& args);
    // Sends one call and reads past the events to its reply line, which it gives (empty when the output
    // ended first, with a failed test). Only for calls that reply in order (no "&").
    std::string call(const std::string& name, const std::string& args);
    // Reads output until a line satisfies `until` and answers true; false (and a failed test) when the
    // output ends or `limit` passes first.
    bool wait_for(const std::function<bool(const std::string&)>& until,
                  std::chrono::seconds limit = std::chrono::seconds(60));
    // Sends the signal to the driver (SIGTERM: quit as a logout does).
    void signal(int number);
    // Closes the input, reads the rest of the output and waits for the exit (at most `limit`, then the
    // driver is killed and the exit code is -1).
    InvokeRun finish(std::chrono::seconds limit = std::chrono::minutes(2));
    // Every output line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    bool read_some(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    core::UniqueFd input_;
    core::UniqueFd output_;
    std::thread errors_;
    std::string err_;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t checked_ = 0;
    bool ended_ = false;
};

}  // namespace tavlen::testing
