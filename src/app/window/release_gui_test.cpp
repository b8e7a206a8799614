// The README's first command, proven on every test run: the release program, as `make run` builds
// it, opens its window under Xvfb with a home and data folder of its own, its page gets the answer to
// its first call through the bridge, and closing the window ends it with 0.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "testing/gui.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gui = testing::gui;

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ReleaseProgram, OpensAnswersItsPageAndEndsWithZeroWhenClosed) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run this test under xvfb-run";
    ASSERT_TRUE(fs::exists(TAVLEN_RELEASE_BINARY)) << "build the release program first (make test does)";
    tavlen::testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path data = dir.path() / "data";
    const fs::path replies = dir.path() / "replies.log";
    fs::create_directories(home);
    fs::create_directories(data);

    // The display, session bus and WebKit switches of this test's environment; everything of the
    // user's own session is replaced.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") && !entry.starts_with("LD_PRELOAD=") &&
            !entry.starts_with("ASAN_") && !entry.starts_with("UBSAN_"))
            env.emplace_back(entry);
    }
    for (const auto& [key, value] :
         {std::pair{"HOME", home}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", home / ".config"},
          {"XDG_CACHE_HOME", home / ".cache"}, {"XDG_STATE_HOME", home / ".local/state"},
          {"LD_PRELOAD", fs::path(TAVLEN_REPLY_LOG_SHIM)}, {"TAVLEN_REPLY_LOG", replies}})
        env.push_back(std::string(key) + "=" + value.string());

    gui::Child program({TAVLEN_RELEASE_BINARY}, &env);
    ASSERT_EQ(program.start_error, "");

    // The page starts by asking app_info; its answer names the private data folder.
    nlohmann::json info;
    ASSERT_TRUE(gui::wait_until([&] {
        for (const auto& line : read_lines(replies)) {
            const auto reply = nlohmann::json::parse(line, nullptr, false);
            if (reply.is_object() && reply.contains("ok") && reply["ok"].is_object() && reply["ok"].contains("data_dir"))
                info = reply["ok"];
        }
        return !info.is_null() || program.ended;
    }, 120s));
    ASSERT_FALSE(info.is_null()) << "the program ended before its page was answered, exit code " << program.exit_code();
    EXPECT_EQ(info["data_dir"], (data / "com.tavlen.desktop").string());
    EXPECT_TRUE(fs::exists(data / "com.tavlen.desktop" / "tavlen.sqlite"));

    gui::XWindow window;
    ASSERT_TRUE(gui::wait_until([&] {
        for (const auto& w : gui::mapped_windows())
            if (w.pid == program.pid && w.title == "Tavlen" && !w.dialog) window = w;
        return window.id != 0;
    }, 30s));
    gui::close_window(window.id);
    ASSERT_TRUE(gui::wait_until([&] { return program.ended; }, 60s));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_TRUE(fs::is_empty(data / "com.tavlen.desktop" / "crash-logs")) << "no crash report";
}

}  // namespace
}  // namespace tavlen::app
