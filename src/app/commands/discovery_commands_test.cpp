// The discovery command through the headless driver, as the page calls it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/json.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

// Two ports are configured, p with a live server and q with none, so the reply must show one find
// and still name both ports.
TEST(DiscoverEndpoints, FindsTheServerOnTheConfiguredPortsAndSummarisesThisComputer) {
    tavlen::testing::ScriptedServer ollama;
    ollama.load_script(tavlen::testing::ollama_preset());
    const auto p = ollama.port();
    std::uint16_t q = 0;
    {
        // The server lives only to be given a port number. It is destroyed at the end of this
        // block, which leaves q as a port where nothing should answer.
        tavlen::testing::ScriptedServer gone;
        q = gone.port();
    }
    tavlen::testing::TempDir dir;
    // Both commands go to one run of the driver, the settings first so that the search reads them.
    // The ports are sent as 0, p, p, q; the report below names just p and q, so the zero is
    // dropped and the repeat is folded.
    const auto r = tavlen::testing::run_invoke(
        TAVLEN_INVOKE, dir.path(),
        fmt::format("update_settings\t{{\"patch\":{{\"discovery\":{{\"ports\":[0,{0},{0},{1}]}}}}}}\n"
                    "discover_endpoints\t{{}}\n",
                    p, q));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    const auto report = Json::parse(r.lines.back()).at("ok");
    // An ASSERT, because the lines below index the first endpoint.
    ASSERT_EQ(report.at("endpoints").size(), 1u) << report.dump();
    const auto& e = report["endpoints"][0];
    EXPECT_EQ(e["base_url"], fmt::format("http://127.0.0.1:{}/", p));
    EXPECT_EQ(e["kind"], "ollama");
    EXPECT_EQ(e["server"], "Ollama");
    // The whole text is compared, so the order of the keys counts too. Two addresses and two ports
    // make four pairs, of which the report counts 3 as checked.
    EXPECT_EQ(
        report["sources"].dump(),
        fmt::format(
            R"([{{"source":"localhost","scanned":"127.0.0.1 and ::1, ports {}, {}","checked":3,"found":1,"note":null}}])",
            p, q));
    EXPECT_TRUE(report["duration_ms"].is_number_unsigned());
    // The settings change's event and reply, then the report; the search itself announces nothing.
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[0].starts_with("event ")) << r.lines[0];
    EXPECT_TRUE(r.lines[1].starts_with(R"({"ok":)")) << r.lines[1];
}

// The sources the user switches on, as the page reaches them: hosts they listed, and their tailnet
// through the Tailscale program found first on PATH.
TEST(DiscoverEndpoints, ListedHostsAndTailnetPeersAreSearchedAndExplained) {
    tavlen::testing::ScriptedServer lan_server("127.0.0.2");
    lan_server.load_script(tavlen::testing::ollama_preset());
    const auto p = lan_server.port();
    // The peer listens on the same port at its own address, as a tailnet machine would.
    tavlen::testing::ScriptedServer peer_server("127.0.0.22", p);
    peer_server.load_script(tavlen::testing::ollama_preset());
    std::uint16_t q = 0;
    {
        tavlen::testing::ScriptedServer gone;
        q = gone.port();
    }
    // The stand-in is built beside the driver.
    const std::filesystem::path stand_in =
        std::filesystem::path(TAVLEN_INVOKE).parent_path() / "tailscale-standin";
    tavlen::testing::TempDir dir;
    const auto steer = dir.path() / "steer";
    const auto bin = dir.path() / "bin";
    tavlen::testing::write_text_file(bin / "tailscale", "#!/bin/sh\nTAVLEN_STANDIN_DIR='" + steer.string() +
                                                            "' exec '" + stand_in.string() + "' \"$@\"\n");
    // Without the execute bit the script could not be run from PATH.
    std::filesystem::permissions(bin / "tailscale", std::filesystem::perms::owner_all);
    const auto peer = [](const char* name, const char* ip) {
        return Json{{"HostName", name}, {"TailscaleIPs", Json::array({ip})}, {"Online", true}};
    };
    // Three peers cover the three outcomes: beta has a server, gamma is online with nothing
    // listening, and laptop is offline and must not be probed.
    Json peers = {{"k1", peer("beta", "127.0.0.22")}, {"k2", peer("gamma", "127.0.0.23")}};
    peers["k3"] = peer("laptop", "127.0.0.24");
    peers["k3"]["Online"] = false;
    tavlen::testing::write_text_file(steer / "status.stdout",
                                     Json{{"BackendState", "Running"}, {"Peer", peers}}.dump());
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    // One search per source: a server found by both would be listed once, as the merge's loopback rule says.
    const auto search = [&](const Json& discovery) {
        // All searches share one data folder, so settings carry over from one to the next. Each
        // patch therefore has to switch off what an earlier one switched on.
        const auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, dir.path(),
                                                   "update_settings\t" +
                                                       Json{{"patch", {{"discovery", discovery}}}}.dump() +
                                                       "\ndiscover_endpoints\t{}\n");
        // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a lambda that
        // returns Json cannot do.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return Json::parse(r.lines.back()).at("ok");
    };
    // Flattens each endpoint to "source host_label base_url", so a single comparison checks the
    // count, the order and the three fields.
    const auto endpoints = [](const Json& report) {
        std::vector<std::string> found;
        for (const auto& e : report.at("endpoints"))
            found.push_back(fmt::format("{} {} {}", e.at("source").get<std::string>(),
                                        e.at("host_label").get<std::string>(),
                                        e.at("base_url").get<std::string>()));
        return found;
    };

    const Json lan =
        search({{"ports", {p, q}},
                {"lan_enabled", true},
                {"lan_hosts", {"127.0.0.2", "gpu:8080", " 127.0.0.4 ", "LocalHost", "localhost"}}});
    EXPECT_EQ(endpoints(lan), std::vector<std::string>{fmt::format("lan 127.0.0.2 http://127.0.0.2:{}/", p)});
    // The localhost source is reported first, so the one under test is at index 1.
    ASSERT_EQ(lan.at("sources").size(), 2u) << lan.dump();
    EXPECT_EQ(
        lan["sources"][1].dump(),
        fmt::format(
            R"({{"source":"lan","scanned":"127.0.0.2, 127.0.0.4, LocalHost, ports {0}, {1}","checked":6,"found":1,"note":"skipped gpu:8080: enter just a host name or IP address; 127.0.0.4: nothing answered on these ports; LocalHost: nothing answered on these ports"}})",
            p, q));

    // With one port and two online peers there are 2 checks; the offline laptop shows up only in
    // the note.
    const Json tailnet = search({{"ports", {p}}, {"lan_enabled", false}, {"tailscale_enabled", true}});
    EXPECT_EQ(endpoints(tailnet),
              std::vector<std::string>{fmt::format("tailscale beta http://127.0.0.22:{}/", p)});
    ASSERT_EQ(tailnet.at("sources").size(), 2u) << tailnet.dump();
    EXPECT_EQ(
        tailnet["sources"][1].dump(),
        fmt::format(
            R"({{"source":"tailscale","scanned":"2 online peers (beta, gamma), ports {0}","checked":2,"found":1,"note":"1 offline peer skipped"}})",
            p));

    // With the list empty and no subnet scan, the source says what to do.
    const Json empty =
        search({{"lan_enabled", true}, {"lan_hosts", Json::array()}, {"tailscale_enabled", false}});
    // The lan source is still listed when it had nothing to scan, since its note is how the user
    // learns what to add.
    ASSERT_EQ(empty.at("sources").size(), 2u);
    EXPECT_EQ(
        empty["sources"][1].dump(),
        R"({"source":"lan","scanned":"nothing","checked":0,"found":0,"note":"add hosts to check, or turn on subnet scanning"})");
}

}  // namespace
}  // namespace tavlen::app
