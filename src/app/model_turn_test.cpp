/*
 * Checks the notices, the size bound, the reply outcomes and the queued mark. The first three are
 * plain calls with tables of values, while the history tests run against a real database in a
 * temporary directory, with a registered run whose flag is read back after each load.
 */
#include "app/model_turn.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/run_registry.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using providers::ChatReply;
using providers::ToolCall;
using storage::AccessMode;

// Sizes, halves and percentage are rounded separately, so whole sentences are compared to catch a
// change in one of them.
TEST(ModelTurnTexts, MessageCutRecordNamesSizesAndShare) {
    struct Case {
        std::uint64_t size, kept;
        std::string want;
    };
    // In the first case 3,000,000 / 1,048,576 is 2.86, shown as 2.9, and half of the kept part,
    // 300,000 bytes, is 292.97 KB, rounded up to 293. The last case keeps everything, so the share
    // left out is 0.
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

// For a window of 1000 the bound is 1000 * 180 / 100 = 1800, and a size equal to the bound already
// counts as too large.
TEST(ModelTurnTexts, FixedPartNoticeStartsAtNineTenthsOfTheWindowInBytes) {
    EXPECT_FALSE(fixed_part_too_large(1799, 1000));
    EXPECT_TRUE(fixed_part_too_large(1800, 1000));
    // 180 % of 4,000,000,000 tokens does not fit 32 bits.
    EXPECT_FALSE(fixed_part_too_large(7'199'999'999, 4'000'000'000u));
    EXPECT_TRUE(fixed_part_too_large(7'200'000'000, 4'000'000'000u));

    PromptFrame frame;
    frame.system = "abc";
    // The tool is parsed from text with spaces but counted as it is dumped, without them: 43
    // bytes, plus 3 for "abc".
    frame.tools = {Json::parse(R"({"type": "function", "function": {"name": "x"}})")};
    EXPECT_EQ(fixed_part_bytes(frame), 3 + std::string(R"({"type":"function","function":{"name":"x"}})").size());
}

// Several rows meet more than one condition at once, so the expected kind shows which check wins:
// a cancelled reply with calls is Stopped, and one cut at its length is CutOff although it carries
// calls.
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
        // Calls are handed on only with the ToolCalls kind; for the other kinds the list must be
        // empty even when the reply had some.
        EXPECT_EQ(got->tool_calls, c.want == K::ToolCalls ? calls : std::vector<ToolCall>{});
    }

    // Stands apart from the table because this outcome is an error, not a kind. The reply carries
    // calls to show that they do not rescue it.
    auto broke = turn_outcome(reply("error", false, true), AccessMode::Agent);
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().code, ErrorCode::Provider);
    EXPECT_EQ(broke.error().message, "the server reported an error: the reply broke off partway");
}

// Gives each test its own database with one provider and one chat without a workspace.
class TurnHistoryTest : public ::testing::Test {
  protected:
    TurnHistoryTest() {
        auto db = storage::open_database(dir.path() / "tavlen.sqlite");
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(db) << db.error().text();
        state = std::make_unique<AppState>(core::UniqueFd{}, std::move(*db), dir.path(),
                                           providers::ProviderContext({}, core::loopback_only_guard()));
        // The provider row goes in before the session that names it.
        auto db_lock = state->db.lock();
        auto& c = db_lock->connection;
        auto added = c.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:1', 'loopback', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        EXPECT_TRUE(added) << added.error().text();
        chat = *storage::insert_session(c, std::nullopt, "p", "m", "t", storage::ChatMode::Chat, AccessMode::Agent, {});
    }
    // Holds the lock for one insert only, so the load that follows can take it.
    storage::ChatMessage add(storage::MessageRole role, std::string text) {
        auto db = state->db.lock();
        return *storage::insert_message(db->connection, chat.id, role, text, false);
    }

    // Declared before the state, so it is built first and destroyed last: the directory is still
    // there while the database closes.
    testing::TempDir dir;
    std::unique_ptr<AppState> state;
    storage::ChatSession chat;
};

TEST_F(TurnHistoryTest, MessageTypedDuringTheReplyMarksTheRunQueued) {
    add(storage::MessageRole::User, "first");
    // An empty assistant message stands for the reply in progress; the loads below look for user
    // messages after it.
    const auto step = add(storage::MessageRole::Assistant, "");
    // The run must be registered before queued() is called, since that lambda uses the run pointer
    // without a null check.
    ASSERT_TRUE(register_run(*state, chat.id, RunClaim{std::nullopt, "p"}));
    auto queued = [&] { return with_run(*state, chat.id, [](ActiveRun* run) { return run->message_queued; }); };

    auto before = load_turn_history(*state, chat.id, step.id);
    ASSERT_TRUE(before) << before.error().message;
    // "first" comes before the step, so both messages load but nothing counts as queued.
    EXPECT_EQ(before->messages.size(), 2u);
    EXPECT_FALSE(queued());

    add(storage::MessageRole::User, "typed while it ran");
    ASSERT_TRUE(load_turn_history(*state, chat.id, step.id));
    EXPECT_TRUE(queued());
    // An unknown step message has nothing after it.
    ASSERT_TRUE(load_turn_history(*state, chat.id, "gone"));
    // The flag was true just before, so this also shows that a load clears it.
    EXPECT_FALSE(queued());
}

}  // namespace
}  // namespace tavlen::app
