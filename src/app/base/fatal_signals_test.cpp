// A crash by a fatal signal leaves one panic report and still ends the process by that signal; the
// next start of the program lists the report through the crash commands. Each crash happens in a
// small program of its own that sets up crash reporting as the program does.
#include "app/base/fatal_signals.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app/base/crash_reports.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

// Runs the probe on the data folder and gives its wait status.
int run_probe(const fs::path& data, const std::string& how) {
    std::string program = TAVLEN_CRASH_PROBE;
    std::string dir = data.string();
    std::vector<char*> argv{program.data(), dir.data(), const_cast<char*>(how.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

using tavlen::testing::read_text;

struct Crash {
    const char* how;
    int signal;
    const char* message;  // the report's "Message: " line
    const char* thread;
    const char* frame;  // a function the backtrace must name
};

class FatalSignal : public ::testing::TestWithParam<Crash> {};

TEST_P(FatalSignal, LeavesOnePanicReportWithABacktraceAndEndsByTheSignal) {
    const Crash& crash = GetParam();
    tavlen::testing::TempDir data;
    const int status = run_probe(data.path(), crash.how);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), crash.signal);

    const fs::path folder = data.path() / "crash-logs";
    const auto names = sorted_report_names(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(RE2::FullMatch(names[0], R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z-panic\.log)")) << names[0];
    const std::string text = read_text(folder / names[0]);
    const RE2 header(R"(Tavlen panicked\n\nTime: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)"
                            R"(Tavlen: 0\.3\.9\nSystem: linux x86_64\n\nMessage: ([^\n]*)\nLocation: [^\n]+\n)"
                            R"(Thread: ([^\n]*)\n\nBacktrace:\n((?s:.*[^\n].*)))");
    std::string message, thread, backtrace;
    ASSERT_TRUE(RE2::FullMatch(text, header, &message, &thread, &backtrace)) << text;
    EXPECT_TRUE(message.starts_with(crash.message)) << message;
    EXPECT_EQ(thread, crash.thread);
    EXPECT_NE(backtrace.find(crash.frame), std::string::npos) << backtrace;

    // The next start lists it, unseen, as the program's crash commands show reports.
    const auto run = tavlen::testing::run_invoke(TAVLEN_INVOKE, data.path(), "list_crash_reports\t{}\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 1u) << run.err;
    const auto listed = nlohmann::json::parse(run.lines[0]).at("ok");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["name"], names[0]);
    EXPECT_EQ(listed[0]["kind"], "panic");
    EXPECT_EQ(listed[0]["seen"], false);
    EXPECT_EQ(listed[0]["text"], text);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, FatalSignal,
    ::testing::Values(
        Crash{"segv", SIGSEGV, "fatal signal SIGSEGV (segmentation fault)", "main", "main"},
        Crash{"fault", SIGSEGV, "fatal signal SIGSEGV (segmentation fault) at address 0x10", "main", "main"},
        Crash{"abort", SIGABRT, "fatal signal SIGABRT (aborted)", "main", "abort"},
        // A stack overflow on a thread of the program: the handler runs on the thread's spare stack.
        Crash{"overflow", SIGSEGV, "fatal signal SIGSEGV (segmentation fault) at address ", "tavlen-deep", "probe_recurse"},
        // A broken invariant: the panic hook's report is the one, not a second for its abort.
        Crash{"fatal", SIGABRT, "the probe broke an invariant", "main", "fatal"}),
    [](const ::testing::TestParamInfo<Crash>& info) { return std::string(info.param.how); });

}  // namespace
}  // namespace tavlen::app
