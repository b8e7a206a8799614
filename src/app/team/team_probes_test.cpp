// The worker server probes with their limit and cache age shrunk or their clock driven by the test,
// against scripted servers on loopback.

#include "app/team/team_probes.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "app/team/team_fixture.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

class TeamProbesTest : public team_fixture::TeamFixture {};

// Takes a direct probe through four endings: timeout, server error, unknown provider and a list.
// One TeamProbes serves them all, since probe_worker_server does not touch the cache.
TEST_F(TeamProbesTest, OneServerFailsWithItsReason) {
    ScriptedServer slow;
    slow.set_default({"GET", "/v1/models"}, ScriptedAnswer::never_answer());
    ScriptedServer broken;
    broken.set_default({"GET", "/v1/models"}, ScriptedAnswer::text(500, "boom"));
    ScriptedServer lab;
    lab.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"m1"}));
    add_provider("slow", slow);
    add_provider("broken", broken);
    add_provider("lab", lab);
    // Sets the limit alone; the servers that do answer have to manage it within 300 ms as well.
    TeamProbes probes(ProbeTimings{300ms});

    const auto probe = [&](const std::string& id) {
        return core::block_on<std::expected<ProbedModels, std::string>>(
            [&] { return probes.probe_worker_server(*state_, id); });
    };
    EXPECT_EQ(probe("slow"), std::unexpected(std::string("its server did not answer in time")));
    // Only the opening of the text is compared, because the rest comes from
    // describe_provider_error.
    const auto failed = probe("broken");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("its server is unavailable (")) << failed.error();
    // Fails in the lookup, before a timer or request starts, and the lookup's text comes through
    // without a prefix.
    EXPECT_EQ(probe("nobody"), std::unexpected(std::string("provider not found")));
    const auto listed = probe("lab");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "m1");
}

// Counts the requests that reach the server, since a cached failure and a fresh one both read as
// nullopt.
TEST_F(TeamProbesTest, CacheServesAFailureUntilItIsAMinuteOld) {
    ScriptedServer broken;
    broken.set_default({"GET", "/v1/models"}, ScriptedAnswer::text(500, "boom"));
    add_provider("broken", broken);
    // Shared with the clock function, so storing a new time here moves the clock the probes read.
    auto clock = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
        std::chrono::steady_clock::time_point{});
    TeamProbes probes(ProbeTimings{20s, 60s, [clock] { return clock->load(); }});
    const auto cached = [&] {
        return core::block_on<std::optional<ProbedModels>>(
            [&] { return probes.cached_server_probe(*state_, "broken"); });
    };

    EXPECT_EQ(cached(), std::nullopt);
    ASSERT_EQ(listings(broken), 1u);
    // The first answer is stamped 0 s. At 59 s it is still served; at 60 s the server is asked
    // again and the entry restamped, so 119 s finds it 59 s old and 120 s brings the third
    // request.
    const struct {
        std::chrono::seconds at;
        std::size_t asked;
    } steps[] = {{59s, 1}, {60s, 2}, {119s, 2}, {120s, 3}};
    for (const auto& s : steps) {
        clock->store(std::chrono::steady_clock::time_point{} + s.at);
        EXPECT_EQ(cached(), std::nullopt);
        EXPECT_EQ(listings(broken), s.asked) << s.at.count();
    }
}

TEST_F(TeamProbesTest, WorkersOnOneServerShareOneListing) {
    ScriptedServer lab;
    lab.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"a", "b"}));
    ScriptedServer broken;
    broken.set_default({"GET", "/v1/models"}, ScriptedAnswer::text(500, "boom"));
    add_provider("lab", lab);
    add_provider("broken", broken);
    TeamProbes probes;

    // The two lab workers are kept apart by the broken one, so they share a listing only if the
    // ids are sorted before duplicates are dropped.
    const std::vector<storage::ModelRef> workers{{"lab", "b"}, {"broken", "x"}, {"lab", "a"}};
    const auto outcomes = core::block_on<std::map<std::string, std::optional<ProbedModels>>>(
        [&] { return probes.probe_worker_servers(*state_, workers); });
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(outcomes.at("lab"));
    EXPECT_EQ(outcomes.at("lab")->size(), 2u);
    // The failed server must be present with none, as at() would throw if its key were absent.
    EXPECT_EQ(outcomes.at("broken"), std::nullopt);
    EXPECT_EQ(listings(lab), 1u);
}

}  // namespace
}  // namespace tavlen::app
