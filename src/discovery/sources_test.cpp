#include "discovery/sources.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "discovery/guard_record.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::discovery {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

ip::address addr(const char* text) {
    return ip::make_address(text);
}

// A resolver that answers from a table, remembers what it was asked, and can be held until released.
struct TableResolver {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = true;
    std::vector<std::string> asked;
    std::map<std::string, std::vector<ip::address>> answers;

    std::optional<std::vector<ip::address>> resolve(const std::string& host) {
        std::unique_lock lock(mutex);
        asked.push_back(host);
        released_cv.wait(lock, [&] { return released; });
        const auto it = answers.find(host);
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
    void release() {
        std::lock_guard g(mutex);
        released = true;
        released_cv.notify_all();
    }
};

// Probes nothing: remembers each target as "label host port" and answers with what the test set.
struct RecordingProbe {
    std::mutex mutex;
    std::vector<std::string> targets;
    ProbeResult answer;
};

TargetProbe recording(std::shared_ptr<RecordingProbe> probe) {
    return [probe](std::vector<ProbeTarget> targets, core::CancelToken) -> core::Task<ProbeResult> {
        std::lock_guard g(probe->mutex);
        for (const auto& t : targets)
            probe->targets.push_back(fmt::format("{} {} {}", t.host_label, t.host, t.port));
        co_return probe->answer;
    };
}

std::shared_ptr<const SearchSeams> seams_with(std::shared_ptr<TableResolver> resolver,
                                              std::shared_ptr<RecordingProbe> probe = nullptr,
                                              std::vector<InterfaceEntry> interfaces = {}) {
    SearchSeams seams;
    seams.resolve = [resolver](const std::string& host) { return resolver->resolve(host); };
    seams.lookup_limit = 300ms;
    seams.interfaces = [interfaces] { return std::optional(interfaces); };
    if (probe) seams.probe = recording(probe);
    return std::make_shared<const SearchSeams>(std::move(seams));
}

Prober loopback_prober() {
    return Prober(providers::ProviderContext({}, core::loopback_only_guard()));
}

std::string summary_text(const SourceSummary& s) {
    return fmt::format("{} | {} | {} | {}", s.scanned, s.checked, s.found, s.note.value_or("null"));
}

TEST(CheckLanEntry, EntriesBecomeHostsOrSayWhyNot) {
    auto resolver = std::make_shared<TableResolver>();
    resolver->answers["nas.home"] = {addr("192.168.1.5")};
    resolver->answers["mixed.home"] = {addr("203.0.113.4"), addr("127.0.0.9")};
    resolver->answers["far.example"] = {addr("203.0.113.4")};
    const auto seams = seams_with(resolver);
    struct Case {
        const char* entry;
        std::string expected;  // "host [addresses]" or the refusal
    };
    const Case cases[] = {
        {"https://https://nas.home/", "nas.home [192.168.1.5]"},
        {"http://https://nas.home//", "nas.home [192.168.1.5]"},
        {"nas.home:11434", "enter just a host name or IP address"},
        {"nas/api", "enter just a host name or IP address"},
        {"::1", "[::1] [::1]"},
        {"[::1]", "[::1] [::1]"},
        {"10.0.0.7", "10.0.0.7 [10.0.0.7]"},
        {"198.51.100.7", "it is a public address; add it as a provider instead"},
        {"mixed.home", "mixed.home [127.0.0.9]"},
        {"far.example", "it is a public address; add it as a provider instead"},
        {"unknown.home", "could not resolve the name"},
    };
    for (const Case& c : cases) {
        const auto host = core::block_on<std::expected<LanHost, std::string>>(
            [&] { return check_lan_entry(c.entry, seams); });
        std::string got;
        if (host) {
            EXPECT_EQ(host->host_label, c.entry);
            std::vector<std::string> texts;
            for (const auto& a : host->addresses) texts.push_back(a.to_string());
            got = fmt::format("{} [{}]", host->host, fmt::join(texts, ", "));
        } else {
            got = host.error();
        }
        EXPECT_EQ(got, c.expected) << c.entry;
    }
    // Only names are looked up, by their bare host text.
    EXPECT_EQ(resolver->asked, (std::vector<std::string>{"nas.home", "nas.home", "mixed.home", "far.example",
                                                         "unknown.home"}));

    // A lookup that hangs is given up at the limit; its thread finishes on its own once released.
    resolver->released = false;
    const auto started = std::chrono::steady_clock::now();
    const auto slow = core::block_on<std::expected<LanHost, std::string>>(
        [&] { return check_lan_entry("nas.home", seams); });
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(slow, std::unexpected(std::string("looking up the name took too long")));
    resolver->release();
    EXPECT_EQ(SearchSeams{}.lookup_limit, 3000ms);
}

storage::DiscoverySettings lan_settings(std::vector<std::string> hosts, bool subnet) {
    storage::DiscoverySettings s;
    s.lan_enabled = true;
    s.lan_hosts = std::move(hosts);
    s.scan_subnet = subnet;
    return s;
}

SourceResult run_lan(const storage::DiscoverySettings& settings, std::vector<std::uint16_t> ports,
                     std::shared_ptr<const SearchSeams> seams) {
    const Prober prober = loopback_prober();
    auto result =
        core::block_on<std::optional<SourceResult>>([&] { return scan_lan(prober, settings, ports, seams); });
    EXPECT_TRUE(result.has_value());
    return result.value_or(SourceResult{});
}

TEST(ScanLan, SubnetHostsFollowTheListedOnesAndNotesKeepTheirOrder) {
    auto resolver = std::make_shared<TableResolver>();
    auto probe = std::make_shared<RecordingProbe>();
    const std::vector<InterfaceEntry> interfaces = {
        {"lo", addr("127.0.0.1"), ip::make_address_v4("255.0.0.0")},
        {"eth0", addr("192.168.77.10"), ip::make_address_v4("255.255.255.0")},
    };
    const auto seams = seams_with(resolver, probe, interfaces);
    const auto result = run_lan(lan_settings({"192.168.77.20"}, true), {8080}, seams);
    ASSERT_EQ(probe->targets.size(), 253u);
    EXPECT_EQ(probe->targets[0], "192.168.77.20 192.168.77.20 8080");
    EXPECT_EQ(probe->targets[1], "192.168.77.1 192.168.77.1 8080");
    EXPECT_EQ(probe->targets[9], "192.168.77.9 192.168.77.9 8080");
    EXPECT_EQ(probe->targets[10], "192.168.77.11 192.168.77.11 8080");
    EXPECT_EQ(probe->targets[19], "192.168.77.21 192.168.77.21 8080");
    EXPECT_EQ(probe->targets.back(), "192.168.77.254 192.168.77.254 8080");
    EXPECT_EQ(summary_text(result.summary),
              "192.168.77.20, 192.168.77.0/24, ports 8080 | 253 | 0 | 192.168.77.20: nothing answered on "
              "these ports");

    // Refusals, the missing network and the listed hosts' notes stand in that order; the second spelling
    // of one host, and entries past 32, are dropped without a note; white space entries do not count.
    probe->targets.clear();
    probe->answer.open_ports = {{"10.1.1.1", 8080}, {"10.1.1.1", 9000}, {"10.1.1.2", 9000}};
    std::vector<std::string> hosts = {"  ", "10.1.1.1", "box:1", "10.1.1.2", "10.1.1.3"};
    for (int i = 0; i < 40; ++i) hosts.push_back(fmt::format("10.2.0.{}", i + 1));
    const auto noted = run_lan(lan_settings(hosts, true), {8080, 9000}, seams_with(resolver, probe));
    EXPECT_EQ(probe->targets.size(), 2u * 31u);
    EXPECT_EQ(noted.summary.checked, 62u);
    const std::string note = noted.summary.note.value_or("");
    EXPECT_TRUE(note.starts_with(
        "skipped box:1: enter just a host name or IP address; no private IPv4 network found to "
        "scan; 10.1.1.1: ports 8080, 9000 are open, but no model server answered; 10.1.1.2: port "
        "9000 is open, but no model server answered; 10.1.1.3: nothing answered on these ports"))
        << note;
    EXPECT_TRUE(note.ends_with("10.2.0.28: nothing answered on these ports")) << note;

    auto dup_probe = std::make_shared<RecordingProbe>();
    resolver->answers["NAS.home"] = {addr("192.168.1.5")};
    resolver->answers["nas.HOME"] = {addr("192.168.1.5")};
    const auto dup =
        run_lan(lan_settings({"NAS.home", "nas.HOME"}, false), {1}, seams_with(resolver, dup_probe));
    EXPECT_EQ(dup_probe->targets, std::vector<std::string>{"NAS.home NAS.home 1"});
    EXPECT_EQ(dup.summary.scanned, "NAS.home, ports 1");

    const auto hint = run_lan(lan_settings({}, false), {1}, seams_with(resolver, probe));
    EXPECT_EQ(summary_text(hint.summary), "nothing | 0 | 0 | add hosts to check, or turn on subnet scanning");
    const auto no_network = run_lan(lan_settings({}, true), {1}, seams_with(resolver, probe));
    EXPECT_EQ(summary_text(no_network.summary), "nothing | 0 | 0 | no private IPv4 network found to scan");

    storage::DiscoverySettings off = lan_settings({"10.1.1.1"}, true);
    off.lan_enabled = false;
    const Prober prober = loopback_prober();
    EXPECT_FALSE(
        core::block_on<std::optional<SourceResult>>([&] { return scan_lan(prober, off, {1}, seams); }));
}

// The stand-in tailscale program behind a script on a private search path.
class ScanTailscaleTest : public ::testing::Test {
  protected:
    ScanTailscaleTest() {
        fs::create_directories(steer);
        fs::create_directories(bin);
        tavlen::testing::write_text_file(bin / "tailscale", "#!/bin/sh\nTAVLEN_STANDIN_DIR='" +
                                                                steer.string() + "' exec '" +
                                                                TAVLEN_TAILSCALE_STANDIN + "' \"$@\"\n");
        fs::permissions(bin / "tailscale", fs::perms::owner_all);
    }

    void status(const std::string& stdout_text, const std::string& stderr_text = "",
                int exit_code = 0) const {
        tavlen::testing::write_text_file(steer / "status.stdout", stdout_text);
        tavlen::testing::write_text_file(steer / "status.stderr", stderr_text);
        tavlen::testing::write_text_file(steer / "status.exit", std::to_string(exit_code));
    }

    std::shared_ptr<const SearchSeams> seams(std::shared_ptr<RecordingProbe> probe,
                                             std::string path = "") const {
        SearchSeams s;
        s.tailscale = TailscaleRunner({{"tailscale"}, path.empty() ? bin.string() : path, 5000ms});
        if (probe) s.probe = recording(probe);
        return std::make_shared<const SearchSeams>(std::move(s));
    }

    SourceResult scan(const Prober& prober, std::vector<std::uint16_t> ports,
                      std::shared_ptr<const SearchSeams> s) const {
        storage::DiscoverySettings settings;
        settings.tailscale_enabled = true;
        auto result = core::block_on<std::optional<SourceResult>>(
            [&] { return scan_tailscale(prober, settings, ports, s); });
        EXPECT_TRUE(result.has_value());
        return result.value_or(SourceResult{});
    }

    tavlen::testing::TempDir dir;
    fs::path steer = dir.path() / "steer";
    fs::path bin = dir.path() / "bin";
};

nlohmann::json peer(const char* host, std::vector<std::string> ips, bool online = true) {
    return {{"HostName", host}, {"TailscaleIPs", ips}, {"Online", online}};
}

TEST_F(ScanTailscaleTest, OnlineOwnPeersAreProbedInNameOrderAtTheirIpv4Address) {
    tavlen::testing::ScriptedServer beta("127.0.0.22");
    beta.load_script(tavlen::testing::ollama_preset());
    const auto port = beta.port();
    nlohmann::json exit_node = peer("own-exit", {"127.0.0.24"});
    exit_node["ExitNodeOption"] = true;
    nlohmann::json rented = peer("exit-se", {"127.0.0.31"});
    rented["ExitNodeOption"] = true;
    rented["Location"] = {{"Country", "Sweden"}};
    nlohmann::json friend_node = peer("friend", {"127.0.0.32"}, false);
    friend_node["ShareeNode"] = true;
    const nlohmann::json peers = {{"key-g", peer("gamma", {"127.0.0.23"})},
                                  {"key-a", peer("Alpha", {"fd7a:115c:a1e0::21", "127.0.0.21"})},
                                  {"key-b", peer("beta", {"127.0.0.22"})},
                                  {"key-e", exit_node},
                                  {"key-l", peer("laptop", {"127.0.0.33"}, false)},
                                  {"key-f", friend_node},
                                  {"key-s", rented},
                                  {"key-z", peer("empty", {})}};
    status(nlohmann::json{{"BackendState", "Running"}, {"Peer", peers}}.dump());

    auto record = std::make_shared<test_support::GuardRecord>();
    const Prober prober(test_support::recording_context(record));
    const auto result = scan(prober, {port}, seams(nullptr));
    EXPECT_EQ(
        summary_text(result.summary),
        fmt::format(
            "4 online peers (Alpha, beta, gamma, own-exit), ports {} | 4 | 1 | 1 offline peer skipped; 2 "
            "shared or rented nodes skipped",
            port));
    ASSERT_EQ(result.endpoints.size(), 1u);
    EXPECT_EQ(result.endpoints[0].host_label, "beta");
    EXPECT_EQ(result.endpoints[0].source, DiscoverySource::Tailscale);
    std::set<std::string> tried(record->addresses.begin(), record->addresses.end());
    EXPECT_EQ(tried, (std::set<std::string>{"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"}));
}

TEST_F(ScanTailscaleTest, WhatStopsTheSourceIsItsNote) {
    const Prober prober = loopback_prober();
    auto probe = std::make_shared<RecordingProbe>();
    tavlen::testing::TempDir empty;
    EXPECT_EQ(summary_text(scan(prober, {1}, seams(probe, empty.path().string())).summary),
              "nothing | 0 | 0 | Tailscale is not installed");

    status("not json", "backend error\n", 1);
    EXPECT_EQ(summary_text(scan(prober, {1}, seams(probe)).summary),
              "nothing | 0 | 0 | could not read Tailscale status: backend error");
    status(R"({"BackendState":"Starting"})");
    EXPECT_EQ(summary_text(scan(prober, {1}, seams(probe)).summary),
              "nothing | 0 | 0 | Tailscale is not connected (Starting)");
    status(R"({"Peer":{}})");
    EXPECT_EQ(summary_text(scan(prober, {1}, seams(probe)).summary),
              "nothing | 0 | 0 | Tailscale is not connected (Unknown)");
    status(R"({"BackendState":"Running","Peer":{"a":{"HostName":"x","Online":false}}})");
    EXPECT_EQ(summary_text(scan(prober, {1}, seams(probe)).summary),
              "no online peers | 0 | 0 | 1 offline peer skipped");
    EXPECT_TRUE(probe->targets.empty());

    // 65 online peers: the first 64 by name are probed; a peer without a host name goes by its address.
    nlohmann::json many = nlohmann::json::object();
    for (int i = 0; i < 65; ++i)
        many[fmt::format("k{:02}", i)] =
            peer(i == 0 ? "" : fmt::format("p{:02}", i).c_str(), {fmt::format("127.0.1.{}", i + 1)});
    status(nlohmann::json{{"BackendState", "Running"}, {"Peer", many}}.dump());
    const auto cut = scan(prober, {1, 2}, seams(probe));
    EXPECT_EQ(cut.summary.checked, 128u);
    EXPECT_EQ(cut.summary.note, "1 online peer not checked, past the limit of 64");
    EXPECT_EQ(probe->targets.front(), "127.0.1.1 127.0.1.1 1");
    EXPECT_EQ(probe->targets.back(), "p63 127.0.1.64 2");
}

}  // namespace
}  // namespace tavlen::discovery
