/*
 * Checks the parts of a model turn that need no scripted server: the texts and sums, the outcome
 * of a finished stream, the loading of history and the learning of a token rate. The first group
 * works on plain values. The rest runs on a real database in a temporary directory, where a
 * fixture stores one provider and one chat, tests add messages, and the results are read back from
 * the rows or the run registry. Each helper takes the database lock for its own work and lets go
 * of it, because the functions under test lock it themselves.
 */
#include "app/chat/model_turn.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_state.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/token_rate.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using providers::ChatReply;
using providers::ToolCall;
using storage::AccessMode;

TEST(ModelTurnTexts, MessageCutRecordNamesSizesAndShare) {
    struct Case {
        std::uint64_t size, kept;
        std::string want;
    };
    // The kept bytes are split evenly: 600,000 gives 300,000 a side, or 292.97 KB, shown as 293. A
    // kept 2,050 gives 1,025 a side, which rounds up to 2 KB. The share left out rounds down
    // instead: 1,021,949 of 1,023,999 bytes is 99.8%, shown as 99%.
    const std::vector<Case> cases = {
        {3'000'000, 600'000,
         "Your message is 2.9 MB, more than this model's context window holds. Tavlen sent the first 293 KB and the "
         "last 293 KB; the 80% between them was left out."},
        // Just under the switch to megabytes, and a kept part that rounds up to a whole kilobyte.
        {1'023'999, 2'050,
         "Your message is 1000 KB, more than this model's context window holds. Tavlen sent the first 2 KB and the "
         "last 2 KB; the 99% between them was left out."},
        {1'024'000, 1'024'000,
         "Your message is 1.0 MB, more than this model's context window holds. Tavlen sent the first 500 KB and the "
         "last 500 KB; the 0% between them was left out."},
    };
    for (const auto& c : cases) EXPECT_EQ(message_cut_text(c.size, c.kept), c.want) << c.size;
}

TEST(ModelTurnTexts, FixedPartNoticeStartsAtNineTenthsOfTheWindowInBytes) {
    // The limit is 1.8 bytes for each token of the window, and reaching it already counts as too
    // large.
    EXPECT_FALSE(fixed_part_too_large(1799, 1000));
    EXPECT_TRUE(fixed_part_too_large(1800, 1000));
    // 180 % of 4,000,000,000 tokens does not fit 32 bits.
    EXPECT_FALSE(fixed_part_too_large(7'199'999'999, 4'000'000'000u));
    EXPECT_TRUE(fixed_part_too_large(7'200'000'000, 4'000'000'000u));

    PromptFrame frame;
    frame.system = "abc";
    // The parsed text has spaces after its colons and commas that the compact form drops, so the
    // expected size counts the definition as it is sent, plus three bytes for the system text.
    frame.tools = {Json::parse(R"({"type": "function", "function": {"name": "x"}})")};
    EXPECT_EQ(fixed_part_bytes(frame), 3 + std::string(R"({"type":"function","function":{"name":"x"}})").size());
}

// Several replies fit more than one outcome, so the cases fix which check wins.
TEST(ModelTurnOutcome, CheckedInOrder) {
    const std::vector<ToolCall> calls = {{"c1", "workspace_list", "{}"}, {"c2", "workspace_read", R"({"path":"a"})"}};
    auto reply = [&](std::optional<std::string> finish, bool cancelled, bool with_calls) {
        ChatReply r;
        r.finish_reason = std::move(finish);
        r.cancelled = cancelled;
        if (with_calls) r.tool_calls = calls;
        return r;
    };
    using K = TurnResult::Kind;
    struct Case {
        ChatReply reply;
        AccessMode access;
        K want;
    };
    // A cancelled reply is stopped even with calls waiting, and "length" beats calls that the
    // access would allow. A missing finish reason counts as done.
    const std::vector<Case> cases = {
        {reply("tool_calls", false, true), AccessMode::Ask, K::ToolCalls},
        {reply("tool_calls", true, true), AccessMode::Agent, K::Stopped},
        {reply("length", false, true), AccessMode::Agent, K::CutOff},
        {reply("tool_calls", false, true), AccessMode::None, K::Done},
        {reply("stop", false, false), AccessMode::Agent, K::Done},
        {reply(std::nullopt, false, false), AccessMode::Agent, K::Done},
    };
    for (const auto& c : cases) {
        auto got = turn_outcome(c.reply, c.access);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, c.want);
        // Calls are handed over with the ToolCalls kind alone. For any other kind the list is
        // empty, even when the reply carried some, so the loop cannot run them by mistake.
        EXPECT_EQ(got->tool_calls, c.want == K::ToolCalls ? calls : std::vector<ToolCall>{});
    }

    // A broken stream gives an error although its calls look complete and the access allows them.
    auto broke = turn_outcome(reply("error", false, true), AccessMode::Agent);
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().code, ErrorCode::Provider);
    EXPECT_EQ(broke.error().message, "the server reported an error: the reply broke off partway");
}

// A chat with agent access on a fresh database, one for each test, so rates and runs do not carry
// over.
class TurnFixture : public ::testing::Test {
  protected:
    TurnFixture() {
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        EXPECT_TRUE(db) << db.error().text();
        state = std::make_unique<AppState>(core::UniqueFd{}, std::move(*db), dir.path(),
                                           providers::ProviderContext({}, core::loopback_only_guard()));
        auto db_lock = state->db.lock();
        auto& c = db_lock->connection;
        // The chat names provider p, so the provider's row goes in before the chat.
        auto added = c.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:1', 'loopback', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        EXPECT_TRUE(added) << added.error().text();
        chat = *storage::insert_session(c, std::nullopt, "p", "m", "t", storage::ChatMode::Chat, AccessMode::Agent, {});
    }
    // Holds the lock for one insert and releases it on return, so a test can call a function that
    // locks the database right after.
    storage::ChatMessage add(storage::MessageRole role, std::string text) {
        auto db = state->db.lock();
        return *storage::insert_message(db->connection, chat.id, role, text, false);
    }

    // Declared before the state so that it is destroyed after it: the directory has to outlive the
    // open database inside it.
    testing::TempDir dir;
    std::unique_ptr<AppState> state;
    storage::ChatSession chat;
};

TEST_F(TurnFixture, MessageTypedDuringTheReplyMarksTheRunQueued) {
    add(storage::MessageRole::User, "first");
    const auto step = add(storage::MessageRole::Assistant, "");
    // The queued mark lives on the registered run, so the run has to exist before the history is
    // loaded. The lambda below relies on it too, as it reads the run without a null check.
    ASSERT_TRUE(register_run(*state, chat.id, RunClaim{std::nullopt, "p"}));
    auto queued = [&] { return with_run(*state, chat.id, [](ActiveRun* run) { return run->message_queued; }); };

    auto before = load_turn_history(*state, chat.id, step.id);
    ASSERT_TRUE(before) << before.error().message;
    // The count includes the step's own empty message, which is the second one.
    EXPECT_EQ(before->messages.size(), 2u);
    EXPECT_FALSE(queued());

    add(storage::MessageRole::User, "typed while it ran");
    ASSERT_TRUE(load_turn_history(*state, chat.id, step.id));
    EXPECT_TRUE(queued());
    // An unknown step message has nothing after it.
    ASSERT_TRUE(load_turn_history(*state, chat.id, "gone"));
    // Each load sets the mark anew from what follows the step, so it can go back to false.
    EXPECT_FALSE(queued());
}

// Reads the rate from the database row, apart from load_token_rate, so a test can compare the two.
std::optional<double> stored_rate(AppState& state, const std::string& session_id) {
    auto db = state.db.lock();
    auto read = storage::read_token_rate(db->connection, session_id);
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
}

TEST_F(TurnFixture, RateLearnedFromAnAnswerStaysWithinOneToThree) {
    // Zero bytes since the last count stands for a chat that has no earlier count to compare with.
    auto sent = [](std::uint64_t request_bytes, std::uint64_t since_measure) {
        ShapedHistory s;
        s.request_bytes = request_bytes;
        s.measured = since_measure > 0;
        s.bytes_since_measure = since_measure;
        return s;
    };
    struct Case {
        const char* name;
        std::optional<float> before;
        ShapedHistory request;
        std::optional<std::uint32_t> prompt_tokens;
        std::optional<double> after;
    };
    // The rate is request bytes over prompt tokens: 30,000 over 10,000 is 3.0 and accepted, while
    // 30,000 over 9,999 is just above and is not rounded down to fit. 900 over 1,000 is below one,
    // so the old rate stays.
    const std::vector<Case> cases = {
        {"exactly three", std::nullopt, sent(30'000, 0), 10'000, 3.0},
        {"just above three", std::nullopt, sent(30'000, 0), 9'999, std::nullopt},
        {"too few tokens to judge", 2.0f, sent(3'000, 0), 999, 2.0},
        {"nothing reported", 2.0f, sent(30'000, 0), std::nullopt, 2.0},
        {"below one", 2.0f, sent(900, 0), 1'000, 2.0},
        // 30,000 bytes counted as 9,000 tokens: far fewer than the stored rate of 1.2 would give for the
        // 1,000 bytes since the last count, so that rate is dropped.
        {"a misleading rate is cleared", 1.2f, sent(30'000, 1'000), 9'000, std::nullopt},
        // The same count after 12,000 new bytes is what 1.2 bytes per token predicts: kept.
        {"a rate the count agrees with stays", 1.2f, sent(30'000, 12'000), 9'000, 1.2000000476837158},
    };
    for (const auto& c : cases) {
        // The cases share one chat, so each sets its own starting rate first.
        set_token_rate(*state, chat.id, c.before);
        learn_rate_after_answer(*state, chat.id, c.request, c.prompt_tokens);
        // The rate is a float stored as a double, so 1.2 comes back as 1.2000000476837158 and can
        // be compared exactly.
        EXPECT_EQ(stored_rate(*state, chat.id), c.after) << c.name;
        EXPECT_EQ(load_token_rate(*state, chat.id), c.after ? std::optional<float>(static_cast<float>(*c.after))
                                                            : std::nullopt)
            << c.name;
    }
}

TEST_F(TurnFixture, PreviousAnswerTeachesTheRateOncePerProgramRun) {
    add(storage::MessageRole::User, std::string(3'000, 'q'));
    const auto answer = add(storage::MessageRole::Assistant, std::string(3'000, 'a'));
    {
        auto db = state->db.lock();
        // The token count is written straight into the row, since add() stores none. It belongs to
        // the request that led to this answer.
        ASSERT_TRUE(db->connection.execute("UPDATE chat_messages SET prompt_tokens = 1500 WHERE id = ?1", answer.id));
    }
    const auto step = add(storage::MessageRole::Assistant, "");
    auto history = load_turn_history(*state, chat.id, step.id);
    ASSERT_TRUE(history);
    // The 3,000 bytes the answer was asked with were counted as 1,500 tokens.
    learn_token_rate(chat, *state, history->messages, history->replays, step.id, PromptFrame{}, std::nullopt);
    const auto learned = stored_rate(*state, chat.id);
    ASSERT_TRUE(learned);
    // 3,000 bytes over 1,500 tokens is 2.0. The tolerance leaves room for about 75 bytes beyond
    // the message text.
    EXPECT_NEAR(*learned, 2.0, 0.05);

    // A second attempt in the same run changes nothing, even after the rate is gone.
    set_token_rate(*state, chat.id, std::nullopt);
    // The attempt is remembered apart from the rate itself, so clearing the rate does not bring
    // about a second one.
    learn_token_rate(chat, *state, history->messages, history->replays, step.id, PromptFrame{}, std::nullopt);
    EXPECT_EQ(stored_rate(*state, chat.id), std::nullopt);
}

}  // namespace
}  // namespace tavlen::app
