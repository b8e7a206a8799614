/*
 * Feeds hand-made and recorded provider events to the stream callback and compares what comes out
 * in three places: the events sent to the shell, the step's own content and reasoning buffers, and
 * the entry in the shared live_replies map. Offsets and unit counts are in UTF-16 units although
 * the buffers hold UTF-8 text. The remaining tests use the state map by itself, write notices
 * through the database, and call the probe's event handler with nothing but a flag and a cancel
 * token.
 */
#include "app/chat/stream_events.hpp"

#include <gtest/gtest.h>

#include "app/chat/chat_test_fixture.hpp"
#include "app/chat/run_context.hpp"
#include "core/http_client.hpp"
#include "core/json_text.hpp"
#include "core/url.hpp"
#include "providers/stream_chat.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::app {
namespace {

using providers::PromptProgress;
using providers::StreamEvent;

class StreamEvents : public ChatFixture {
  protected:
    // Copies the entry while the map is locked, so a test can check several fields afterwards
    // without holding the lock. None means that no entry was ever made for the message, which
    // differs from an entry with empty text.
    std::optional<StreamState> entry(const std::string& message_id) {
        auto map = state_->live_replies.lock();
        auto it = map->find(message_id);
        if (it == map->end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(StreamEvents, DeltasCarryUtf16OffsetsAndTheStateKeepsEverything) {
    std::string content, reasoning;
    StreamCallback stream(app_, chat_, "m1", content, reasoning);
    auto deliver = stream.callback();
    deliver(StreamEvent::content("aé😀"));
    deliver(StreamEvent::reasoning("hmm é"));
    deliver(StreamEvent::content("!"));
    deliver(StreamEvent::tool_call());
    deliver(StreamEvent::deciding());

    const auto e = events();
    // Five events went in and three come out: the tool call and the deciding event announce
    // nothing, and they leave the text and the stage as they were.
    ASSERT_EQ(e.size(), 3u);
    // Nothing came before the first piece, so both offsets are 0. The whole object is compared, so
    // an additional key would fail as well.
    const Json first = {{"type", "chat_delta"}, {"session_id", chat_}, {"message_id", "m1"},
                        {"content", "aé😀"},     {"reasoning", ""},     {"content_at", 0},
                        {"reasoning_at", 0}};
    EXPECT_EQ(e[0], first);
    // A reasoning piece carries no answer text and leaves the answer's offset where it was.
    EXPECT_EQ(e[1]["content"], "");
    EXPECT_EQ(e[1]["reasoning"], "hmm é");
    EXPECT_EQ(e[1]["content_at"], 4);
    EXPECT_EQ(e[1]["reasoning_at"], 0);
    // "a", "é" and the emoji count 1 + 1 + 2 units.
    EXPECT_EQ(e[2]["content_at"], 4);
    // "hmm é" counts five units, one for each character, though é takes two bytes in UTF-8.
    EXPECT_EQ(e[2]["reasoning_at"], 5);

    EXPECT_EQ(content, "aé😀!");
    EXPECT_EQ(reasoning, "hmm é");
    const auto state = entry("m1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->session_id, chat_);
    EXPECT_EQ(state->content, "aé😀!");
    EXPECT_EQ(state->reasoning, "hmm é");
    // The four units before "!" plus one make 5, while the same text is 8 bytes long; the
    // reasoning is 5 units in 6 bytes. A count of bytes would fail both checks.
    EXPECT_EQ(state->content_units, 5u);
    EXPECT_EQ(state->reasoning_units, 5u);
    EXPECT_EQ(state->stage, std::nullopt);
}

TEST_F(StreamEvents, ProgressIsAnnouncedOnlyWhenItsWholePercentageChanges) {
    std::string content, reasoning;
    StreamCallback stream(app_, chat_, "m1", content, reasoning);
    struct Step {
        StreamEvent event;
        std::optional<Json> stage;  // the chat_stage it gives, if any
    };
    // The cached count stays at 3 in each report, so the steps differ in processed and total
    // alone.
    const auto progress = [](std::uint32_t processed, std::uint32_t total) {
        return StreamEvent::prompt_progress(PromptProgress{processed, total, 3});
    };
    const auto reading = [](std::uint32_t processed, std::uint32_t total) {
        return Json{{"stage", "reading"}, {"processed", processed}, {"total", total}, {"cached", 3}};
    };
    // Whole percentages decide: 10, 14 and 19 of 1000 all count as 1, so only the first is news,
    // and 20 of 1000 makes 2. 40 of 2000 is again 2 and stays silent although both numbers
    // changed. A total of 0 has no percentage and announces nothing.
    const std::vector<Step> steps = {
        {progress(0, 0), std::nullopt},
        {StreamEvent::accepted(), Json{{"stage", "sent"}}},
        {progress(10, 1000), reading(10, 1000)},
        {progress(14, 1000), std::nullopt},
        // "sent" does not make the same percentage news again.
        {StreamEvent::accepted(), Json{{"stage", "sent"}}},
        {progress(19, 1000), std::nullopt},
        {progress(20, 1000), reading(20, 1000)},
        {progress(5, 0), std::nullopt},
        {progress(40, 2000), std::nullopt},
        {progress(1000, 1000), reading(1000, 1000)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The list is emptied before each step, so what it holds afterwards was announced by this
        // step alone.
        shell_.clear_events();
        stream.on_stream_event(steps[i].event);
        const auto e = events();
        if (!steps[i].stage) {
            EXPECT_TRUE(e.empty()) << "step " << i;
            continue;
        }
        ASSERT_EQ(e.size(), 1u) << "step " << i;
        EXPECT_EQ(e[0], (Json{{"type", "chat_stage"},
                              {"session_id", chat_},
                              {"message_id", "m1"},
                              {"stage", *steps[i].stage}}))
            << "step " << i;
    }
    // The entry keeps the last announced stage, here 1000 of 1000 with 3 cached, and progress
    // alone adds no text to it.
    const auto state = entry("m1");
    ASSERT_TRUE(state && state->stage);
    EXPECT_EQ(*state->stage, (storage::ChatStage{storage::ChatStage::Kind::Reading, 1000, 1000, 3}));
    EXPECT_EQ(state->content, "");
}

// Building the callback makes no entry by itself, and neither does a progress report with a total
// of 0 or a tool call. The map therefore holds no steps that have nothing to show.
TEST_F(StreamEvents, AStepThatStreamsNothingHasNoEntry) {
    std::string content, reasoning;
    StreamCallback stream(app_, chat_, "m1", content, reasoning);
    stream.on_stream_event(StreamEvent::prompt_progress(PromptProgress{0, 0, 0}));
    stream.on_stream_event(StreamEvent::tool_call());
    EXPECT_TRUE(state_->live_replies.lock()->empty());
    EXPECT_TRUE(events().empty());
}

// Recorded replies of both protocols streamed by the real request into the callback: the deltas rebuild
// the step's buffers and the stream state exactly, each carrying the UTF-16 length of what came before.
TEST_F(StreamEvents, RecordedStreamsArriveWholeThroughTheRealRequest) {
    struct Case {
        const char* fixture;
        providers::ProviderKind kind;
        const char* path;
        const char* content_type;
    };
    const Case cases[] = {
        {"openai-stream-length-usage.sse", providers::ProviderKind::OpenAiCompatible, "/v1/chat/completions",
         "text/event-stream"},
        {"ollama-chat-stream-thinking-length.ndjson", providers::ProviderKind::Ollama, "/api/chat",
         "application/x-ndjson"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        tavlen::testing::ScriptedServer server;
        server.enqueue({"POST", c.path, std::nullopt},
                       tavlen::testing::ScriptedAnswer::text(200, tavlen::testing::fixture_text(c.fixture),
                                                             c.content_type));
        // The server's base URL ends in a slash, so "v1" is joined without one. Ollama's path
        // starts at the root and gets nothing added.
        const std::string base = server.base_url() + (c.kind == providers::ProviderKind::Ollama ? "" : "v1");
        const providers::Endpoint endpoint{*core::parse_url(base), std::nullopt, c.kind};
        const providers::ProviderContext context(providers::ProviderLimits{}, core::loopback_only_guard());
        providers::ChatRequest request;
        request.model = "m";
        request.messages = {providers::RequestMessage{"hi", {}, std::nullopt, storage::MessageRole::User}};

        shell_.clear_events();
        // Both cases share the fixture's state, so each needs its own message id; otherwise the
        // second stream would be appended to the first one's entry.
        const std::string message = std::string("m-") + c.fixture;
        std::string content, reasoning;
        StreamCallback stream(app_, chat_, message, content, reasoning);
        // The request writes through the callback into the local buffers, so these must outlive
        // it. block_on returns when the reply is complete, and the checks below see the final
        // state.
        auto reply = core::block_on<std::expected<providers::ChatReply, providers::ProviderError>>(
            [&] { return providers::stream_chat(context, endpoint, request, {}, stream.callback()); });
        ASSERT_TRUE(reply);

        const auto e = events();
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e[0], (Json{{"type", "chat_stage"},
                              {"session_id", chat_},
                              {"message_id", message},
                              {"stage", {{"stage", "sent"}}}}));
        std::string sent_content, sent_reasoning;
        // The loop starts after the stage event and accepts nothing but deltas. The offsets are
        // checked before the piece is appended, because a piece's offset does not count its own
        // text.
        for (std::size_t i = 1; i < e.size(); ++i) {
            ASSERT_EQ(e[i]["type"], "chat_delta");
            EXPECT_EQ(e[i]["content_at"], core::utf16_length(sent_content));
            EXPECT_EQ(e[i]["reasoning_at"], core::utf16_length(sent_reasoning));
            sent_content += e[i]["content"].get<std::string>();
            sent_reasoning += e[i]["reasoning"].get<std::string>();
        }
        // Guards the equalities below: a recording that gave no text at all would satisfy them
        // with empty strings.
        EXPECT_FALSE(sent_content.empty() && sent_reasoning.empty());
        EXPECT_EQ(sent_content, content);
        EXPECT_EQ(sent_reasoning, reasoning);
        const auto state = entry(message);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->content, content);
        EXPECT_EQ(state->reasoning, reasoning);
        EXPECT_EQ(state->content_units, core::utf16_length(content));
        // A default ChatStage is the "sent" stage. It was set when the request was accepted, and
        // the text that followed did not clear it.
        EXPECT_EQ(state->stage, storage::ChatStage{});
    }
}

// The emoji needs two units, and 4294967294 + 2 would be one more than a 32-bit counter can hold.
// The counter stops at 4294967295, and further pieces report that same offset.
TEST(StreamState, OffsetsStopAtTheTopInsteadOfWrapping) {
    StreamState state{.content_units = 4294967294u};
    state.append_content("m", "😀");
    EXPECT_EQ(state.content_units, 4294967295u);
    EXPECT_EQ(state.append_content("m", "x").content_at, 4294967295u);
    EXPECT_EQ(state.content_units, 4294967295u);
}

TEST(StreamState, ListsShowStreamedTextOnlyOverStreamingRows) {
    StreamStateMap map;
    stream_state_entry(map, "c", "live").append_content("live", "so far");
    stream_state_entry(map, "c", "live").stage = storage::ChatStage{};
    stream_state_entry(map, "c", "done").append_content("done", "stale");
    // The entry is made once; a later lookup finds it whatever chat it names.
    EXPECT_EQ(stream_state_entry(map, "other", "live").session_id, "c");

    // Three rows for three situations: "live" is streaming and has an entry, "done" has an entry
    // but is no longer streaming, and "bare" is streaming without an entry. Only the first may
    // change; the stale text must not replace what was stored for "done".
    std::vector<storage::ChatMessage> rows(3);
    rows[0].id = "live";
    rows[0].status = storage::MessageStatus::Streaming;
    rows[1].id = "done";
    rows[1].content = "stored";
    rows[2].id = "bare";
    rows[2].status = storage::MessageStatus::Streaming;
    overlay_stream_states(map, rows);
    EXPECT_EQ(rows[0].content, "so far");
    EXPECT_EQ(rows[0].stage, storage::ChatStage{});
    EXPECT_EQ(rows[1].content, "stored");
    EXPECT_EQ(rows[2].content, "");
    EXPECT_EQ(rows[2].stage, std::nullopt);

    // Entries are dropped by the chat they were made for. "live" goes too, although it was once
    // looked up under "other".
    drop_chat_stream_states(map, "c");
    EXPECT_TRUE(map.empty());
}

TEST_F(StreamEvents, ANoticeIsStoredCompleteAndMarkedBeforeItIsAnnounced) {
    RunContext run;
    run.app = &app_;
    run.session_id = chat_;
    EXPECT_TRUE(add_notice(run, *state_, "The step limit was reached."));
    const auto rows = *storage::load_messages(state_->db.lock()->connection, chat_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].role, storage::MessageRole::Assistant);
    EXPECT_EQ(rows[0].status, storage::MessageStatus::Complete);
    EXPECT_EQ(rows[0].content, "The step limit was reached.");
    EXPECT_TRUE(rows[0].notice);

    const auto e = events();
    ASSERT_EQ(e.size(), 1u);
    // A notice reaches the shell as a finished message rather than as deltas. The event carries
    // the id of the stored row, so the row has to exist before the event can be built.
    EXPECT_EQ(e[0]["type"], "chat_finished");
    EXPECT_EQ(e[0]["message"]["id"], rows[0].id);
    EXPECT_EQ(e[0]["message"]["notice"], true);
}

TEST_F(StreamEvents, ANoticeThatCannotBeStoredLeavesNothingAndSaysSo) {
    // With the chat's row gone there is nothing the notice could belong to, so the insert fails.
    // The function must then return false and announce nothing, or the shell would show a message
    // that no later load returns.
    ASSERT_TRUE(state_->db.lock()->connection.execute_batch("DELETE FROM chat_sessions"));
    RunContext run;
    run.app = &app_;
    run.session_id = chat_;
    EXPECT_FALSE(add_notice(run, *state_, "The step limit was reached."));
    auto db = state_->db.lock();
    EXPECT_EQ(*storage::load_messages(db->connection, chat_), std::vector<storage::ChatMessage>{});
    EXPECT_TRUE(events().empty());
}

TEST(ProbeStream, TheFirstSignOfHowTheModelBeginsEndsTheProbe) {
    struct Case {
        StreamEvent event;
        bool thinks;
        bool cancelled;
    };
    // Reasoning shows that the model thinks, and visible answer text shows that it does not;
    // either one cancels the rest of the probe. Blank text and events without text decide nothing,
    // so the probe goes on.
    const std::vector<Case> cases = {
        {StreamEvent::reasoning("Let me"), true, true},
        {StreamEvent::content("Sure"), false, true},
        {StreamEvent::content(" \n\t"), false, false},
        {StreamEvent::content("\u00a0\u2003"), false, false},  // Unicode spaces are blank too
        {StreamEvent::content(""), false, false},
        {StreamEvent::accepted(), false, false},
        {StreamEvent::prompt_progress(PromptProgress{1, 2, 0}), false, false},
        {StreamEvent::tool_call(), false, false},
        {StreamEvent::deciding(), false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The flag and the token are new for each case, since a token cancelled by an earlier case
        // would make the later ones look cancelled too.
        bool thinks = false;
        core::CancelToken token;
        on_probe_stream_event(cases[i].event, thinks, token);
        EXPECT_EQ(thinks, cases[i].thinks) << "case " << i;
        EXPECT_EQ(token.is_cancelled(), cases[i].cancelled) << "case " << i;
    }
}

}  // namespace
}  // namespace tavlen::app
