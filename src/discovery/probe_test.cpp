/*
 * Runs the prober against scripted HTTP servers on loopback addresses and checks what it reports.
 * Each test builds a script of routes as JSON, loads it into a server on a port read back from
 * that server, and probes the port. Some tests take the whole discovery path, which adds the
 * second pass over ::1 and the source summaries. Others call the prober directly, because open
 * ports appear in its result and not in the merged report. Where the order or number of requests
 * matters, the server's own request log is checked as well as the result.
 */
#include "discovery/probe.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/guard_record.hpp"
#include "discovery/scan.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using providers::ProviderKind;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// The script with the answers of one route replaced (the route is added when missing).
json with_route(json script, const std::string& path, json answer) {
    // The mark goes on the one answer that remains, so a path that is asked more than once does
    // not need a list of answers.
    answer["repeat"] = true;
    for (auto& route : script["routes"]) {
        // Routes are matched by path alone, whatever their method, and only the first match is
        // replaced. Its whole list of answers gives way to the new one, so nothing of the preset's
        // behaviour on that path remains.
        if (route["path"] == path) {
            route["answers"] = json::array({answer});
            return script;
        }
    }
    // An added route answers GET only, which is enough for the listing, version and health
    // requests these tests script.
    script["routes"].push_back({{"method", "GET"}, {"path", path}, {"answers", json::array({answer})}});
    return script;
}

// The body is stored as serialized text, not as a nested object, because the script describes the
// bytes to send. That also lets other cases put HTML in the same field.
json json_answer(int status, const json& body) {
    return {{"status", status}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

json ollama_0_6_2() { return with_route(testing::ollama_preset(), "/api/version", json_answer(200, {{"version", "0.6.2"}})); }

std::string endpoint_json(const DiscoveredEndpoint& e) {
    core::JsonText out;
    write_discovered_endpoint(e, out);
    return std::move(out).take();
}

// A port nothing listens on: one a server just gave back.
std::uint16_t closed_port() {
    // The port is read while the server still holds it, and is given back when `gone` is destroyed
    // on return.
    ScriptedServer gone;
    return gone.port();
}

using test_support::GuardRecord;
using test_support::recording_context;

// Offers two ways in: discover() for the report a user would get, and probe() for the raw
// endpoints and open ports of chosen targets.
class ProbeTest : public ::testing::Test {
protected:
    // Copied into each prober when it is made, so a test has to change a limit before it calls
    // discover() or probe().
    ProbeLimits limits;

    // The guard admits loopback addresses only, so a target elsewhere would be refused before a
    // connection is made.
    Prober prober() const { return Prober(providers::ProviderContext({}, core::loopback_only_guard()), limits); }

    // Only the ports are set; the other settings and the search seams keep their defaults. The
    // tests that expect exactly one source in the report depend on those defaults adding no
    // summary for the other two searches.
    DiscoveryReport discover(std::vector<std::uint16_t> ports) const {
        storage::DiscoverySettings settings;
        settings.ports = std::move(ports);
        const Prober p = prober();
        return core::block_on<DiscoveryReport>([&] { return run_discovery(p, settings); });
    }

    ProbeResult probe(std::vector<ProbeTarget> targets) const {
        // Kept in a local because the coroutine works on the prober by reference; it has to live
        // until block_on returns.
        const Prober p = prober();
        return core::block_on<ProbeResult>([&] { return p.probe_targets(targets); });
    }
};

TEST_F(ProbeTest, OllamaAnsweringBothProtocolsIsFoundAsOllama) {
    ScriptedServer server;
    server.load_script(ollama_0_6_2());
    const auto p = server.port();
    const auto report = discover({p});

    ASSERT_EQ(report.endpoints.size(), 1u);
    const auto& e = report.endpoints[0];
    const std::string base = "http://127.0.0.1:" + std::to_string(p) + "/";
    const auto written = json::parse(endpoint_json(e));
    EXPECT_EQ(written["source"], "localhost");
    EXPECT_EQ(written["host_label"], "This computer");
    EXPECT_EQ(written["base_url"], base);
    EXPECT_EQ(written["kind"], "ollama");
    EXPECT_EQ(written["server"], "Ollama");
    EXPECT_EQ(written["scope"], "loopback");
    EXPECT_EQ(written["requires_key"], false);
    // The latency differs from run to run, so only its type is checked.
    EXPECT_TRUE(written["latency_ms"].is_number_unsigned());
    // The key order of the record.
    const auto text = endpoint_json(e);
    // Each search starts where the previous key was found, so a key written too early is missed
    // and the assertion names it. Looking from the start each time would prove presence but not
    // order.
    std::size_t at = 0;
    for (const char* key : {"source", "host_label", "base_url", "kind", "server", "scope", "latency_ms", "requires_key", "models"}) {
        const auto found = text.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // The models come with what api/show told of them.
    ASSERT_FALSE(e.models.empty());
    EXPECT_TRUE(e.models[0].context_length.has_value());
    // Found on 127.0.0.1, so ::1 was not tried at that port.
    ASSERT_EQ(report.sources.size(), 1u);
    EXPECT_EQ(report.sources[0].checked, 1u);
    EXPECT_EQ(report.sources[0].found, 1u);
}

TEST_F(ProbeTest, OllamaWhoseOwnListingIsTooSlowIsReportedByItsOpenAiListing) {
    // The unanswered listing has to run into its limit before the result is known; 2 s keeps the
    // test shorter than the default of 6 s would.
    limits.listing = 2s;
    ScriptedServer server;
    server.load_script(with_route(ollama_0_6_2(), "/api/tags", {{"mode", "never_answer"}}));
    const auto p = server.port();
    const auto report = discover({p});

    ASSERT_EQ(report.endpoints.size(), 1u);
    const auto& e = report.endpoints[0];
    EXPECT_EQ(e.base_url, "http://127.0.0.1:" + std::to_string(p) + "/v1");
    EXPECT_EQ(e.kind, ProviderKind::OpenAiCompatible);
    EXPECT_EQ(e.server, "OpenAI-compatible");
    std::vector<std::string> ids;
    for (const auto& m : e.models) ids.push_back(m.id);
    const auto tags = json::parse(testing::fixture_text("ollama-tags.json"));
    std::vector<std::string> listed;
    for (const auto& m : tags["models"]) listed.push_back(m["name"]);
    // Compares order as well as content: the ids must come in the order of the fixture that the
    // native listing would have served.
    EXPECT_EQ(ids, listed);
}

TEST_F(ProbeTest, ThisComputerIsAlsoAskedOnIpv6LoopbackWhereIpv4FoundNothing) {
    std::unique_ptr<ScriptedServer> v6;
    try {
        // Binding to ::1 throws on a machine without IPv6 loopback, and the test is then skipped,
        // not failed.
        v6 = std::make_unique<ScriptedServer>("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    v6->load_script(testing::vllm_preset());
    ScriptedServer v4;
    v4.load_script(testing::lm_studio_preset());
    if (v4.port() == v6->port()) GTEST_SKIP() << "both families gave the same port";
    const auto report = discover({v4.port(), v6->port()});

    ASSERT_EQ(report.endpoints.size(), 2u);
    EXPECT_EQ(report.endpoints[0].base_url, "http://127.0.0.1:" + std::to_string(v4.port()) + "/v1");
    EXPECT_EQ(report.endpoints[1].base_url, "http://[::1]:" + std::to_string(v6->port()) + "/v1");
    EXPECT_EQ(report.endpoints[1].server, "vLLM");
    EXPECT_EQ(report.endpoints[1].scope, providers::ProviderScope::Loopback);
    // Two ports on 127.0.0.1, then ::1 only where 127.0.0.1 found no server.
    ASSERT_EQ(report.sources.size(), 1u);
    EXPECT_EQ(report.sources[0].checked, 3u);
    EXPECT_EQ(report.sources[0].found, 2u);
    EXPECT_EQ(report.sources[0].scanned, "127.0.0.1 and ::1, ports " + std::to_string(v4.port()) + ", " + std::to_string(v6->port()));
}

TEST_F(ProbeTest, NamedServerIsFoundWithoutTheVersionQuestion) {
    ScriptedServer server;
    server.load_script(testing::lm_studio_preset());
    const auto report = discover({server.port()});
    ASSERT_EQ(report.endpoints.size(), 1u);
    EXPECT_EQ(report.endpoints[0].server, "LM Studio");
    EXPECT_EQ(report.endpoints[0].kind, ProviderKind::OpenAiCompatible);
    // The listing alone has to be enough to name this server, so the log must show no request for
    // the version.
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/api/version");
}

TEST_F(ProbeTest, ServersThatWantAKey) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, json>> routes;  // path, answer
        bool endpoint;
        std::string base_path;
        std::string server;
        bool open_port;
    };
    const json auth_object = {{"error", {{"message", "forbidden"}, {"type", "auth"}}}};
    const json plain_error = {{"error", "unauthorized"}};
    // A 401 or 403 whose error is an object counts as a server that wants a key without further
    // proof. An error that is a plain string needs a health answer too: 204 confirms it, while
    // another 401 does not and leaves an open port. In the fourth case the first listing gives
    // 404, so the decision falls to the Ollama listing and the base path is "/". An HTML page with
    // status 401 proves nothing.
    const std::vector<Case> cases = {
        {"openai error object 403", {{"/v1/models", json_answer(403, auth_object)}}, true, "/v1", "OpenAI-compatible", false},
        {"ollama-style 401, healthy", {{"/v1/models", json_answer(401, plain_error)}, {"/health", {{"status", 204}}}},
         true, "/v1", "OpenAI-compatible", false},
        {"ollama-style 401, health wants a key too",
         {{"/v1/models", json_answer(401, plain_error)}, {"/health", json_answer(401, plain_error)},
          {"/api/tags", json_answer(404, {{"error", "not found"}})}},
         false, "", "", true},
        {"openai error object on the Ollama listing",
         {{"/v1/models", json_answer(404, {{"error", "not found"}})}, {"/api/tags", json_answer(401, auth_object)}},
         true, "/", "Ollama", false},
        {"401 with an HTML page", {{"/v1/models", {{"status", 401}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<h1>401</h1>"}}}},
         false, "", "", true},
    };
    for (const auto& c : cases) {
        // A failed ASSERT ends the whole test, including the cases still to come, so the trace is
        // what tells which case stopped it.
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        json script = {{"routes", json::array()}};
        for (const auto& [path, answer] : c.routes) script = with_route(script, path, answer);
        server.load_script(script);
        const auto p = server.port();
        const auto result = probe(localhost_targets("127.0.0.1", {p}));
        ASSERT_EQ(result.endpoints.size(), c.endpoint ? 1u : 0u);
        if (c.endpoint) {
            const auto& e = result.endpoints[0];
            EXPECT_TRUE(e.requires_key);
            EXPECT_TRUE(e.models.empty());
            EXPECT_EQ(e.server, c.server);
            EXPECT_EQ(e.base_url, "http://127.0.0.1:" + std::to_string(p) + c.base_path);
        }
        if (c.open_port) {
            EXPECT_EQ(result.open_ports, (std::vector<OpenPort>{{"This computer", p}}));
        } else {
            EXPECT_TRUE(result.open_ports.empty());
        }
    }
}

// The listing's 401 leaves a kept-alive connection behind; a health request that gets no answer on it is
// still sent once, and the root once after it.
TEST_F(ProbeTest, HealthThatGetsNoAnswerIsAskedOnceBeforeTheRoot) {
    const json plain_error = {{"error", "unauthorized"}};
    // The connection closes after the request is read, so the client gets no status at all. That
    // differs from an error status, which would count as an answer and keep the root from being
    // asked.
    const json no_answer = {{"mode", "close_after_request"}};
    const struct {
        const char* name;
        json root;
        bool endpoint;
    } cases[] = {
        {"the root answers", {{"status", 200}}, true},
        {"the root gives no answer either", no_answer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        json script = {{"routes", json::array()}};
        script = with_route(script, "/v1/models", json_answer(401, plain_error));
        script = with_route(script, "/health", no_answer);
        script = with_route(script, "/", c.root);
        // Makes the second protocol fail at once with a clear answer, so the outcome depends on
        // the health check alone.
        script = with_route(script, "/api/tags", json_answer(404, {{"error", "not found"}}));
        server.load_script(script);
        const auto result = probe(localhost_targets("127.0.0.1", {server.port()}));
        EXPECT_EQ(result.endpoints.size(), c.endpoint ? 1u : 0u);
        std::map<std::string, int> asked;
        for (const auto& r : server.requests()) ++asked[r.path];
        // Exactly one: a client that silently repeats a request after losing a reused connection
        // would show 2 here. A path that was never asked reads as 0 and fails too.
        EXPECT_EQ(asked["/health"], 1);
        EXPECT_EQ(asked["/"], 1);
    }
}

TEST_F(ProbeTest, PortWhereNothingListensYieldsNothing) {
    const auto result = probe(localhost_targets("127.0.0.1", {closed_port()}));
    // A refused connection must leave no trace, unlike a port that accepts and then serves no
    // listing.
    EXPECT_TRUE(result.endpoints.empty());
    EXPECT_TRUE(result.open_ports.empty());
}

TEST_F(ProbeTest, NamedHostWithListedAddressesIsAskedAtTheAddressThatAccepted) {
    ScriptedServer server("127.0.0.3");
    server.load_script(testing::openai_preset(std::vector<std::string>{"m1"}));
    const auto p = server.port();
    auto record = std::make_shared<GuardRecord>();
    const Prober prober(recording_context(record), limits);
    // The name lies under the reserved "test" domain, so a lookup would not lead to the server;
    // only the listed addresses can. ::1 is listed first on purpose, to show that list order does
    // not decide.
    const ProbeTarget target{"gpu-box", "gpu-box.test",
                             {boost::asio::ip::make_address("::1"), boost::asio::ip::make_address("127.0.0.3")}, p,
                             DiscoverySource::Lan};
    const auto outcome = core::block_on<ProbeOutcome>([&] { return prober.probe_endpoint(target); });

    const auto* e = std::get_if<DiscoveredEndpoint>(&outcome);
    ASSERT_NE(e, nullptr);
    // The URL and the Host header below keep the name, although the connection goes to a numeric
    // address.
    EXPECT_EQ(e->base_url, "http://gpu-box.test:" + std::to_string(p) + "/v1");
    EXPECT_EQ(e->host_label, "gpu-box");
    EXPECT_EQ(e->source, DiscoverySource::Lan);
    {
        std::lock_guard g(record->mutex);
        // Without this check the loop below would pass on an empty record.
        ASSERT_FALSE(record->addresses.empty());
        // IPv4 first; and every request went to the address that accepted, never to a lookup's answer.
        for (const auto& a : record->addresses) EXPECT_EQ(a, "127.0.0.3");
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.header("Host"), "gpu-box.test:" + std::to_string(p));
}

TEST_F(ProbeTest, GuardRefusesAddressesItDoesNotAllow) {
    ScriptedServer server;
    server.load_script(testing::openai_preset(std::vector<std::string>{"m1"}));
    const Prober refusing(providers::ProviderContext({}, [](const core::IpAddress&) { return false; }), limits);
    const auto result = core::block_on<ProbeResult>(
        [&] { return refusing.probe_targets(localhost_targets("127.0.0.1", {server.port()})); });
    // A refused address is not reported as an open port either, since no connection was tried; the
    // server's count of 0 confirms that.
    EXPECT_TRUE(result.endpoints.empty());
    EXPECT_TRUE(result.open_ports.empty());
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ProbeTest, ResultsAreSortedByLabelThenUrlOrPort) {
    ScriptedServer a;
    a.load_script(testing::openai_preset(std::vector<std::string>{"m"}));
    ScriptedServer open;  // answers nothing a listing accepts
    // The same server stands under two labels and must be reported twice, because the prober does
    // not merge equal URLs. The list order is deliberately not the sorted one.
    const std::vector<ProbeTarget> targets = {
        {"b", "127.0.0.1", {}, a.port(), DiscoverySource::Localhost},
        {"a", "127.0.0.1", {}, open.port(), DiscoverySource::Localhost},
        {"a", "127.0.0.1", {}, a.port(), DiscoverySource::Localhost},
        {"B", "127.0.0.1", {}, open.port(), DiscoverySource::Localhost},
    };
    const auto result = probe(targets);
    ASSERT_EQ(result.endpoints.size(), 2u);
    EXPECT_EQ(result.endpoints[0].host_label, "a");
    EXPECT_EQ(result.endpoints[1].host_label, "b");
    // Comparison is by byte, so "B" (66) comes before "a" (97); an order that ignores case would
    // reverse the two.
    EXPECT_EQ(result.open_ports, (std::vector<OpenPort>{{"B", open.port()}, {"a", open.port()}}));
}

TEST(StripBrackets, RemovesBracketsAtBothEndsOnly) {
    // Brackets need not be paired or point the right way to be removed, as "]x[" shows, while
    // those inside the text stay. Text made only of brackets becomes empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[::1]", "::1"}, {"[[fe80::1]]", "fe80::1"}, {"]x[", "x"}, {"a[b]c", "a[b]c"}, {"", ""}, {"[]", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_brackets(in), out) << in;
}

}  // namespace
}  // namespace tavlen::discovery
