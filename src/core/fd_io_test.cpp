#include "core/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::core {
namespace {

// What a program does at its start, in a process whose standard descriptors are closed as the case says:
// fills them (or not), opens a file as the program opens its lock file and database, writes a line on
// standard error and runs a child that reads its input and writes on both of its outputs. Ends with 0
// when the line stayed out of the file and the child's pipes worked, 2 when the line went into the file, 3
// when the child's pipes failed (its output shows how).
[[noreturn]] void start_without(const std::vector<int>& closed, bool fill, bool open_file, const std::string& file) {
    for (int fd : closed) ::close(fd);
    if (fill) fill_closed_standard_descriptors();
    int opened = -1;
    if (open_file) opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::fputs("a line for standard error\n", stderr);
    std::fflush(stderr);

    ProcessRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", "cat; echo to-stderr >&2"};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.stdin_data = "through the pipe";
    auto r = run_process(request);

    if (opened >= 0) {
        std::ifstream in(file);
        const std::string kept{std::istreambuf_iterator<char>(in), {}};
        if (kept.find("a line for standard error") != std::string::npos) ::_exit(2);
    }
    if (!r || r->exit_code != 0 || r->stdout_data != "through the pipe" || r->stderr_data != "to-stderr\n") {
        std::fprintf(stderr, "child: %s / %s\n", r ? r->stdout_data.c_str() : "", r ? r->stderr_data.c_str() : "");
        ::_exit(3);
    }
    ::_exit(0);
}

TEST(StandardDescriptors, AProgramStartedWithoutThemKeepsItsLinesAndItsChildrensPipes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir dir;
    const std::string file = (dir.path() / "tavlen.sqlite").string();
    struct Case {
        const char* name;
        std::vector<int> closed;
        bool fill;
        bool open_file;
        int exit_code;
        const char* stderr_regex;  // what reaches the test's standard error, where it is still open
    };
    const Case cases[] = {
        {"stdin", {0}, true, true, 0, "a line for standard error"},
        {"stdout", {1}, true, true, 0, "a line for standard error"},
        {"stderr", {2}, true, true, 0, "^$"},
        {"all three", {0, 1, 2}, true, true, 0, "^$"},
        // The control: without filling them, the line goes into the file that took descriptor 2.
        {"stderr, unfilled", {2}, false, true, 2, "^$"},
        // A child's input pipe made on descriptor 0 is handed on where it already sits.
        {"stdin, unfilled, the pipe on 0", {0}, false, false, 0, "a line for standard error"},
        {"all three, unfilled, the pipes on 0-2", {0, 1, 2}, false, false, 0, "^$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(start_without(c.closed, c.fill, c.open_file, file), ::testing::ExitedWithCode(c.exit_code),
                    c.stderr_regex);
    }
}

}  // namespace
}  // namespace tavlen::core
