// The discovery command through the headless driver, as the page calls it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

TEST(DiscoverEndpoints, FindsTheServerOnTheConfiguredPortsAndSummarisesThisComputer) {
    tavlen::testing::ScriptedServer ollama;
    ollama.load_script(tavlen::testing::ollama_preset());
    const auto p = ollama.port();
    std::uint16_t q = 0;
    {
        tavlen::testing::ScriptedServer gone;
        q = gone.port();
    }
    tavlen::testing::TempDir dir;
    const auto r = tavlen::testing::run_invoke(
        TAVLEN_INVOKE, dir.path(),
        fmt::format("update_settings\t{{\"patch\":{{\"discovery\":{{\"ports\":[0,{0},{0},{1}]}}}}}}\n"
                    "discover_endpoints\t{{}}\n",
                    p, q));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    const auto report = Json::parse(r.lines.back()).at("ok");
    ASSERT_EQ(report.at("endpoints").size(), 1u) << report.dump();
    const auto& e = report["endpoints"][0];
    EXPECT_EQ(e["base_url"], fmt::format("http://127.0.0.1:{}/", p));
    EXPECT_EQ(e["kind"], "ollama");
    EXPECT_EQ(e["server"], "Ollama");
    EXPECT_EQ(report["sources"].dump(),
              fmt::format(R"([{{"source":"localhost","scanned":"127.0.0.1 and ::1, ports {}, {}","checked":3,"found":1,"note":null}}])",
                          p, q));
    EXPECT_TRUE(report["duration_ms"].is_number_unsigned());
    // The settings change's event and reply, then the report; the search itself announces nothing.
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[0].starts_with("event ")) << r.lines[0];
    EXPECT_TRUE(r.lines[1].starts_with(R"({"ok":)")) << r.lines[1];
}

}  // namespace
}  // namespace tavlen::app
