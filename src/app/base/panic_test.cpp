/*
 * Tests the panic hook with death tests: a forked child sets the crash folder, installs the hook
 * and dies on a second thread. The parent matches the child's stderr, then reads the report left
 * in the temporary folder they share. One case goes through fatal(), the other through an uncaught
 * exception.
 */
#include "app/base/panic.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/crash_reports.hpp"
#include "core/thread_name.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

std::string only_report(const std::filesystem::path& dir) {
    const auto names = sorted_report_names(dir);
    // With no report or several, the count is returned as text, so the searches in the tests fail
    // and print it.
    if (names.size() != 1) return "reports: " + std::to_string(names.size());
    std::ifstream in(dir / names[0]);
    std::stringstream ss;
    ss << in.rdbuf();
    // The file name comes first, so one search can cover its ending and the report's title.
    return names[0] + "\n" + ss.str();
}

TEST(PanicHookDeathTest, FatalOnANamedThreadWritesAReportThenEndsThroughThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    testing::TempDir dir;
    EXPECT_DEATH(
        {
            set_crash_dir(dir.path());
            std::set_terminate([] {
                // This line comes last in the expected stderr, which shows that the hook prints
                // its message before it calls the previous handler.
                std::fputs("previous handler ran\n", stderr);
                std::abort();
            });
            install_panic_hook();
            std::thread([] {
                core::set_thread_name("tavlen-x");
                // The default source_location argument is taken at this call, so the location
                // names this test file.
                fatal("the queue lost a task");
            }).join();
        },
        "panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nthe queue lost a task\nprevious handler ran");
    const auto report = only_report(dir.path());
    EXPECT_NE(report.find("-panic.log\nTavlen panicked\n\nTime: "), std::string::npos) << report;
    EXPECT_NE(report.find("Message: the queue lost a task\nLocation: "), std::string::npos) << report;
    EXPECT_NE(report.find("panic_test.cpp:"), std::string::npos) << report;
    EXPECT_NE(report.find("\nThread: tavlen-x\n\nBacktrace:\n"), std::string::npos) << report;
}

TEST(PanicHookDeathTest, AnUncaughtExceptionOnAnUnnamedThreadIsReported) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    testing::TempDir dir;
    EXPECT_DEATH(
        {
            set_crash_dir(dir.path());
            install_panic_hook();
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        "boom");
    const auto report = only_report(dir.path());
    EXPECT_NE(report.find("Message: boom\n"), std::string::npos) << report;
    // The thread never set a name, so the report shows "unnamed".
    EXPECT_NE(report.find("Thread: unnamed\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace tavlen::app
