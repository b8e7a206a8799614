/*
 * Tests the transcript and budget functions on built messages, then whole compactions against a
 * scripted server. The fixture wires a database file, a runtime and a recording shell into an App,
 * so a test queues answers, calls compact() and looks at the requests sent, the rows stored and
 * the events emitted. Both sides live in one process, so tests can also plant entries in the
 * state's registries to play another reply or compaction.
 */
#include "app/chat/compaction.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/compaction_commands.hpp"
#include "app/chat/context_probe.hpp"
#include "app/base/run_registry.hpp"
#include "core/runtime.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/providers.hpp"
#include "testing/fake_shell.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using storage::ChatMessage;
using storage::MessageRole;
using storage::ToolReplay;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// Only what the tests read is set; notice and status keep their defaults until a test changes
// them.
ChatMessage chat_message(std::string id, MessageRole role, std::string content) {
    ChatMessage m;
    m.id = std::move(id);
    m.session_id = "s";
    m.role = role;
    m.content = std::move(content);
    return m;
}

TEST(Transcript, BlocksNameTheSpeakerAndCutToolTextsAtACharacterStart) {
    // "é" takes bytes 2047 and 2048 of the arguments: the cut moves back before it.
    const std::string arguments = std::string(2047, 'a') + "é" + "tail";
    const std::string result = std::string(3000, 'r');
    std::vector<ChatMessage> messages{
        chat_message("u1", MessageRole::User, "fix the build"),
        chat_message("a1", MessageRole::Assistant, "reading"),
        chat_message("a2", MessageRole::Assistant, ""),  // only a replayed call: still a block
        chat_message("a3", MessageRole::Assistant, ""),  // nothing at all: no block
        chat_message("n1", MessageRole::Assistant, "a notice"),
        chat_message("e1", MessageRole::Assistant, "failed"),
    };
    messages[4].notice = true;
    messages[5].status = storage::MessageStatus::Error;
    const std::vector<ToolReplay> replays{
        {"a1", "c1", "read_file", arguments, result},
        {"a2", "c2", "run_command", "{}", "ok"},
    };
    const ReplayMap map = group_actions_by_message(replays);
    const auto blocks = build_transcript(messages, map);
    // Of six messages the empty one, the notice and the failed one drop out.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], "USER: fix the build");
    EXPECT_EQ(blocks[1], "ASSISTANT: reading\n[read_file " + std::string(2047, 'a') + "]\n" + std::string(2048, 'r'));
    EXPECT_EQ(blocks[2], "ASSISTANT: \n[run_command {}]\nok");
}

TEST(Transcript, KeepsTheOpeningRequestAndTheNewestBlocksWithinTheBudget) {
    std::vector<ChatMessage> messages{chat_message("u1", MessageRole::User, "OPENING " + std::string(100, 'o'))};
    for (int i = 0; i < 20; ++i)
        messages.push_back(chat_message(fmt::format("m{}", i), i % 2 ? MessageRole::User : MessageRole::Assistant,
                                   fmt::format("block {} ", i) + std::string(200, 'x')));
    const ReplayMap map;
    const std::string note = "[Older messages were left out here.]";
    // In the first case 116 bytes are reserved for the opening with its separator and 40 for the
    // note, leaving 1344. Blocks 19 to 14 cost 217 or 222 each, 1317 together, so block 13 is cut
    // to 25 bytes and the older ones are left out.
    const struct {
        std::uint64_t budget;
        std::optional<std::string> earlier;
    } cases[] = {{1500, std::nullopt}, {1500, "what happened before"}, {3000, std::string(300, 's')}};
    for (const auto& c : cases) {
        const std::string t = compose_summary_transcript(messages, map, c.earlier, c.budget);
        SCOPED_TRACE(fmt::format("budget {} earlier {}", c.budget, c.earlier.has_value()));
        EXPECT_LE(t.size(), c.budget);
        // Searching for opening and note as one string proves the order too: nothing stands
        // between them.
        const std::size_t opening = t.find("USER: OPENING " + std::string(100, 'o') + "\n\n" + note + "\n\n");
        ASSERT_NE(opening, std::string::npos) << t;
        EXPECT_EQ(t.find(note), t.rfind(note));
        // The newest block is whole and last; the oldest ones are gone.
        EXPECT_TRUE(t.ends_with("USER: block 19 " + std::string(200, 'x'))) << t;
        EXPECT_EQ(t.find("block 0 "), std::string::npos);
        if (c.earlier) EXPECT_TRUE(t.starts_with("EARLIER SUMMARY:\n" + c.earlier->substr(0, 10))) << t;
        else EXPECT_EQ(opening, 0u);
    }
    // Everything fits: no note, every block in order.
    const std::string whole = compose_summary_transcript(std::span(messages).first(3), map, std::nullopt, 100000);
    EXPECT_EQ(whole.find(note), std::string::npos);
    EXPECT_TRUE(whole.starts_with("USER: OPENING")) << whole;
    EXPECT_NE(whole.find("\n\nASSISTANT: block 0 "), std::string::npos);
}

TEST(Budgets, KeptPartIsComputedWithoutOverflow) {
    // 8192 * 240 / 100 is 19660, less than the fixed 20000, so the budget stops at 0. With 10000
    // and no fixed part, half of 24000 is 12000 and the 90 percent cap of 9000 wins.
    EXPECT_EQ(kept_part_budget(8192, 20000), 0u);
    EXPECT_EQ(kept_part_budget(32768, 20000), 29321u);
    EXPECT_EQ(kept_part_budget(10000, 0), 9000u);
    // h × 240 does not fit 32 bits.
    EXPECT_EQ(kept_part_budget(4294967295u, 0), 3865470565u);
}

// A chat with four long messages on a scripted OpenAI-compatible server whose model has a window of
// 8192 tokens; the compaction runs in this process, with the events recorded by a stand-in window.
class Compacting : public ::testing::Test {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    Compacting() {
        server_.load_script(testing::openai_preset(std::vector<nlohmann::json>{
            {{"id", "m"}, {"object", "model"}, {"owned_by", "x"}, {"max_model_len", 8192}}}));
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        EXPECT_TRUE(db);
        state_ = &app_.register_state(std::make_unique<AppState>(
            core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext({}, core::loopback_only_guard())));
        auto c = state_->db.lock();
        EXPECT_TRUE(storage::insert_provider(c->connection, "p", "p", storage::ProviderKind::OpenAiCompatible,
                                             server_.base_url() + "v1", storage::ProviderScope::Loopback));
        chat_ = storage::insert_session(c->connection, std::nullopt, "p", "m", "t", storage::ChatMode::Chat,
                                        storage::AccessMode::None, {})
                    ->id;
        // Four messages of about 3010 bytes exceed the 7372 bytes that kept_part_budget allows at
        // most for a window of 8192, so there is something to summarise.
        for (int i = 0; i < 4; ++i)
            storage::insert_message(c->connection, chat_, i % 2 ? MessageRole::Assistant : MessageRole::User,
                                    fmt::format("message {} ", i) + std::string(3000, 'x'), false);
    }
    // Stops the workers while the app and the state still exist; members are destroyed only after
    // this body.
    ~Compacting() override { runtime_.stop(); }

    std::expected<void, CommandError> compact() { return compact_chat_of(chat_); }
    // Blocks the calling thread until the coroutine ends, so a test that must act meanwhile calls
    // it from a thread of its own.
    std::expected<void, CommandError> compact_chat_of(const std::string& id) {
        return core::block_on<std::expected<void, CommandError>>([&] { return compact_chat(app_, id); });
    }
    std::vector<storage::Compaction> rows() {
        auto c = state_->db.lock();
        return *storage::list_compactions(c->connection, chat_);
    }
    // Leaves out the model listing, so a count here is the number of summary requests.
    std::vector<testing::RecordedRequest> chat_requests() const {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : server_.requests())
            if (r.path == "/v1/chat/completions") out.push_back(r);
        return out;
    }
    void answer_chat(ScriptedAnswer answer) { server_.enqueue({"POST", "/v1/chat/completions"}, std::move(answer)); }

    // The order matters: app_ is built from shell_ and runtime_, so it is declared after them and
    // destroyed before them.
    ScriptedServer server_;
    tavlen::testing::TempDir dir_;
    core::Runtime runtime_{1, 1};
    tavlen::testing::FakeShell shell_;
    App app_{shell_, runtime_};
    AppState* state_ = nullptr;
    std::string chat_;
};

TEST_F(Compacting, ARefusalForSizeEveryTimeFailsAfterFourRequests) {
    auto refusal = ScriptedAnswer::text(400, testing::fixture_text("openai-error-context-length.json"), "application/json");
    // The repeated answer serves each pass, so the loop ends by its own limit of four and not for
    // want of a reply.
    refusal.repeat = true;
    answer_chat(refusal);
    const auto r = compact();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), command_error(ErrorCode::Provider, std::string(kSummaryFailedText)));
    EXPECT_EQ(chat_requests().size(), 4u);
    EXPECT_TRUE(rows().empty());
    const auto events = shell_.events();
    // The opening and the closing announcement; the closing one carries the error text.
    ASSERT_EQ(events.size(), 2u);
    const auto last = nlohmann::json::parse(events.back())["event"]["state"];
    EXPECT_EQ(last["error"], kSummaryFailedText);
    EXPECT_EQ(last["compacting"], false);
    EXPECT_TRUE(state_->running_compactions.lock()->empty());
}

TEST_F(Compacting, AnUnusableSummaryStoresNothing) {
    // Each case fails at a different check: the finish reason, the trimmed text, and a provider
    // error that is not about size. The last is not retried, hence one request per case.
    const struct {
        const char* name;
        ScriptedAnswer answer;
    } cases[] = {
        {"length", testing::openai_stream_answer({{{"choices", {{{"index", 0}, {"delta", {{"content", "Half a sum"}}}}}}},
                                                  {{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "length"}}}}}})},
        {"blank", testing::openai_stream_answer({{{"choices", {{{"index", 0}, {"delta", {{"content", " \n "}}}, {"finish_reason", "stop"}}}}}})},
        {"server error", ScriptedAnswer::text(500, "boom")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear_events();
        // The server keeps its requests across cases, so the count is compared with the one
        // before.
        const std::size_t before = chat_requests().size();
        answer_chat(c.answer);
        const auto r = compact();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kSummaryFailedText);
        EXPECT_EQ(chat_requests().size(), before + 1);
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(shell_.events().size(), 2u);
    }
}

TEST_F(Compacting, RefusesABusyChatAndOneWithoutItsProvider) {
    state_->running_compactions.lock()->insert_or_assign(chat_, RunningCompaction{core::CancelToken(), 99, "p"});
    EXPECT_EQ(compact().error(), command_error(ErrorCode::Busy, "this chat is already being compacted"));
    // The refused call leaves the other compaction's entry alone.
    EXPECT_EQ(state_->running_compactions.lock()->at(chat_).generation, 99u);
    // Cleared so that the next refusal can come only from the running reply.
    state_->running_compactions.lock()->clear();

    ASSERT_TRUE(register_run(*state_, chat_, RunClaim{std::nullopt, "p"}));
    EXPECT_EQ(compact().error(), command_error(ErrorCode::Busy, "a reply started in this chat"));
    release_run(*state_, chat_);

    EXPECT_EQ(compact_chat_of("nope").error(), command_error(ErrorCode::NotFound, "chat not found"));
    // Deleting the provider's row is expected to leave the chat in place without a provider, which
    // the next call must report.
    ASSERT_TRUE(state_->db.lock()->connection.execute("DELETE FROM providers WHERE id = 'p'"));
    EXPECT_EQ(compact().error(),
              command_error(ErrorCode::InvalidInput, "this chat's provider was deleted; pick another model"));
    // The refusals come before the first measurement, so there was no request and no event.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Compacting, AReplyStartingMidRequestSupersedesTheCompactionQuietly) {
    answer_chat(ScriptedAnswer::never_answer());
    // Starts as an error, so the success below can only come from the finished call.
    std::expected<void, CommandError> result = std::unexpected(CommandError{});
    // compact() blocks, so it runs beside the test. The server never answers: join returns only
    // because registering the reply ends the pending request. `result` is read after the join, so
    // the two threads do not touch it at once.
    std::thread compaction([&] { result = compact(); });
    ASSERT_TRUE(server_.wait_for_requests(2));  // the model listing, then the summary request
    ASSERT_TRUE(register_run(*state_, chat_, RunClaim{std::nullopt, "p"}));
    compaction.join();
    EXPECT_TRUE(result) << result.error().message;
    EXPECT_TRUE(rows().empty());
    // Only the opening announcement: the reply reports the chat from now on.
    EXPECT_EQ(shell_.events().size(), 1u);
    EXPECT_TRUE(state_->running_compactions.lock()->empty());
}

}  // namespace
}  // namespace tavlen::app
