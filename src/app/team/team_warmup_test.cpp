// Warming up the leader's workers against a scripted server on loopback: which models are asked, how
// often, and what a reasoning answer leaves behind.

#include "app/team/team_warmup.hpp"

#include <gtest/gtest.h>

#include "app/chat/run_context.hpp"
#include "app/team/team_fixture.hpp"
#include "app/team/team_state.hpp"
#include "providers/tool_test.hpp"

namespace tavlen::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;
using team_fixture::listed;
using team_fixture::listing;

json delta_event(json delta) {
    return {
        {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}})}};
}

class TeamWarmUp : public team_fixture::TeamFixture {
  protected:
    TeamWarmUp() {
        run_.provider_id = "lab";
        run_.model_id = "lead";
        state_->monotonic_now = [this] { return now_; };
    }
    void team(const std::string& answer_start) {
        json script = listing({listed("lead"), listed("w1"), listed("w2")});
        lab_.load_script(script);
        lab_.set_default({"POST", "/v1/chat/completions"},
                         tavlen::testing::openai_stream_answer({delta_event({{answer_start, "391"}})}));
        add_provider("lab", lab_);
        set_leader("lab", "lead");
        add_worker("lab", "lead");
        add_worker("lab", "w1");
        add_worker("lab", "w2");
        set_profile("lab", "w2", "", R"(["summarize_file"])");
    }
    void warm_up() {
        core::block_on<void>([&] { return warm_up_team(run_, *state_); });
    }
    // The models asked the think question so far, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& r : lab_.requests())
            if (r.path == "/v1/chat/completions" &&
                r.body.find(providers::kThinkProbeQuestion) != std::string::npos)
                out.push_back(r.json->at("model").get<std::string>());
        return out;
    }

    ScriptedServer lab_;
    RunContext run_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 100000s;
};

TEST_F(TeamWarmUp, AsksAnUnknownUnassignedWorkerOnceAnHour) {
    team("content");
    using List = std::vector<std::string>;
    warm_up();
    EXPECT_EQ(asked(), List{"w1"});
    now_ += 3599s;
    warm_up();
    EXPECT_EQ(asked(), List{"w1"});
    now_ += 1s;
    warm_up();
    EXPECT_EQ(asked(), (List{"w1", "w1"}));
    // Answering plainly teaches nothing about reasoning: the cached listing stays.
    EXPECT_EQ(listings(lab_), 1u);
}

TEST_F(TeamWarmUp, AReasoningAnswerIsRecordedAndTheServerListedAfresh) {
    team("reasoning_content");
    warm_up();
    EXPECT_EQ(asked(), std::vector<std::string>{"w1"});
    {
        auto db = state_->db.lock();
        const auto facts = storage::load_model_facts(db->connection, "lab");
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->reasoning_seen, std::set<std::string>{"w1"});
    }
    const auto answers = core::block_on<ProbeAnswers>([&] {
        return team_state(*state_).probes.probe_worker_servers(*state_, {{"lab", "w1"}});
    });
    EXPECT_EQ(listings(lab_), 2u);
    ASSERT_TRUE(answers.at("lab"));
    // Known to reason now, it is not asked again even once the hour has passed.
    now_ += 7200s;
    warm_up();
    EXPECT_EQ(asked(), std::vector<std::string>{"w1"});
}

}  // namespace
}  // namespace tavlen::app
