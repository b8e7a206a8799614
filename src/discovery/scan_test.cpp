/*
 * Checks the parts of a search that need no network: port choice, duplicate keys, the merge, the
 * report's JSON, duration rounding and localhost targets. The tests share no state and build their
 * input in place. The merge test goes furthest, feeding hand-made source results through the merge
 * and then its report through the JSON writer.
 */
#include "discovery/scan.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlen::discovery {
namespace {

using Ports = std::vector<std::uint16_t>;

// An unusable list and an empty one both fall back to the defaults in scan_ports, while
// unique_ports leaves them empty, so the fallback belongs to scan_ports alone.
TEST(ScanPorts, UniqueNonZeroFirstTwelveOrTheDefaults) {
    Ports fourteen;
    // Fourteen distinct non-zero ports, so nothing but the limit can shorten the list; 9012 is the
    // last one kept.
    for (std::uint16_t p = 9001; p <= 9014; ++p) fourteen.push_back(p);
    const std::vector<std::pair<Ports, Ports>> cases = {
        {{0, 8080, 8080, 11434}, {8080, 11434}},
        {fourteen, Ports(fourteen.begin(), fourteen.begin() + 12)},
        {{0, 0}, {11434, 1234, 8000, 8080, 1337}},
        {{}, {11434, 1234, 8000, 8080, 1337}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(scan_ports(in), out);
    EXPECT_EQ(unique_ports({0, 8080, 8080, 11434}), (Ports{8080, 11434}));
    EXPECT_EQ(unique_ports({0, 0}), Ports{});
    EXPECT_EQ(ports_text({8080, 11434}), "8080, 11434");
    EXPECT_EQ(ports_text({}), "");
}

TEST(EndpointKey, LoopbackNamesShareOneKey) {
    // Letter case and trailing dots do not matter, port and path stay in the key, and localhost
    // has to be a whole name or a last label: "notlocalhost" keeps its own key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://LOCALHOST.:9/v1", "http://127.0.0.1:9/v1"},
        {"http://127.0.0.5:9/v1", "http://127.0.0.1:9/v1"},
        {"http://[::1]:9/v1", "http://127.0.0.1:9/v1"},
        {"http://api.localhost:9/v1", "http://127.0.0.1:9/v1"},
        {"http://localhost..:11434/", "http://127.0.0.1:11434/"},
        {"http://10.0.0.2:9/", "http://10.0.0.2:9/"},
        {"http://notlocalhost:9/", "http://notlocalhost:9/"},
        {"http://[::2]:9/", "http://[::2]:9/"},
        {"not a url", "not a url"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(endpoint_key(in), out) << in;
}

DiscoveredEndpoint endpoint(DiscoverySource source, std::string base_url) {
    DiscoveredEndpoint e;
    e.source = source;
    e.host_label = "h";
    e.base_url = std::move(base_url);
    return e;
}

TEST(MergeSources, LaterDuplicatesAreDroppedWhileSummariesKeepTheirCounts) {
    SourceResults results;
    results[0] = SourceResult{{DiscoverySource::Localhost, "127.0.0.1 and ::1, ports 11434", 2, 1, std::nullopt},
                              {endpoint(DiscoverySource::Localhost, "http://127.0.0.1:11434/")}};
    // Slot 1 stays empty, as for a source that did not run, so this summary comes second in the
    // report. Its first endpoint has the key of the localhost one and is dropped: 1 + 3 - 1 leaves
    // 3 endpoints, while found stays 3.
    results[2] = SourceResult{{DiscoverySource::Tailscale, "t", 3, 3, "one; two"},
                              {endpoint(DiscoverySource::Tailscale, "http://localhost:11434/"),
                               endpoint(DiscoverySource::Tailscale, "http://100.64.0.2:11434/"),
                               endpoint(DiscoverySource::Tailscale, "not a url")}};
    const auto report = merge_sources(std::move(results), 42);
    ASSERT_EQ(report.endpoints.size(), 3u);
    EXPECT_EQ(report.endpoints[0].source, DiscoverySource::Localhost);
    EXPECT_EQ(report.endpoints[1].base_url, "http://100.64.0.2:11434/");
    EXPECT_EQ(report.endpoints[2].base_url, "not a url");
    ASSERT_EQ(report.sources.size(), 2u);
    EXPECT_EQ(report.sources[1].found, 3u);

    EXPECT_EQ(discovery_report_json(merge_sources({}, 7)), R"({"endpoints":[],"sources":[],"duration_ms":7})");
    const auto text = discovery_report_json(report);
    EXPECT_NE(text.find(R"({"source":"localhost","scanned":"127.0.0.1 and ::1, ports 11434","checked":2,"found":1,"note":null})"),
              std::string::npos);
    EXPECT_NE(text.find(R"({"source":"tailscale","scanned":"t","checked":3,"found":3,"note":"one; two"})"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(,"duration_ms":42})"));
}

TEST(DurationMs, WholeMillisecondsCappedAtTheLargest32BitNumber) {
    using namespace std::chrono;
    EXPECT_EQ(duration_ms(microseconds(1999)), 1u);
    // Fifty days are 4,320,000,000 ms, past the 32-bit limit, so the result stops there instead of
    // wrapping.
    EXPECT_EQ(duration_ms(hours(24 * 50)), 4294967295u);
    EXPECT_EQ(duration_ms(milliseconds(4294967295)), 4294967295u);
}

TEST(LocalhostTargets, OnePerPortInOrder) {
    const auto targets = localhost_targets("[::1]", {8080, 1234});
    ASSERT_EQ(targets.size(), 2u);
    for (const auto& t : targets) {
        EXPECT_EQ(t.host_label, "This computer");
        // The brackets of an IPv6 host pass through unchanged.
        EXPECT_EQ(t.host, "[::1]");
        EXPECT_TRUE(t.addresses.empty());
        EXPECT_EQ(t.source, DiscoverySource::Localhost);
    }
    EXPECT_EQ(targets[0].port, 8080);
    EXPECT_EQ(targets[1].port, 1234);
}

}  // namespace
}  // namespace tavlen::discovery
