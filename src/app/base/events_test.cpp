/*
 * Checks the JSON text of events and where emit_app_event delivers it. The fixture's tests run an
 * App on a fake shell that records page events, with a receiver on the remote channel where one is
 * needed, and compare what each side got. The other tests need no App: they serialize directly and
 * compare whole strings, so key order and nulls count as much as values.
 */
#include "app/base/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "testing/fake_shell.hpp"

namespace tavlen::app {
namespace {

// value() throws when serializing fails, so an event with bad text fails the test instead of
// comparing as empty.
std::string text_of(AppEvent e) { return serialize_app_event({1, std::move(e)}).value(); }

// Members are destroyed in reverse order, so the App goes before the shell and the runtime it was
// built on. Each test gets a new fixture and so starts with no recorded events.
struct EmitFixture : ::testing::Test {
    core::Runtime runtime{1, 1};
    tavlen::testing::FakeShell shell;
    App app{shell, runtime};
};

TEST_F(EmitFixture, RemoteSubscriberAndWindowGetTheSameEnvelope) {
    Remote& remote = app.register_remote(std::make_unique<Remote>());
    // The subscription must come before the emit, as an event sent with no receiver skips the
    // remote channel.
    auto receiver = remote.event_sender.subscribe();
    emit_app_event(app, event::ProvidersChanged{});
    const std::string expected = R"({"version":1,"event":{"type":"providers_changed"}})";
    auto got = receiver.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, expected);
    // An empty second read shows that the event was sent once, not twice.
    EXPECT_FALSE(receiver.try_receive());
    ASSERT_EQ(shell.page_events().size(), 1u);
    EXPECT_EQ(shell.page_events()[0].name, "tavlen://event");
    EXPECT_EQ(shell.page_events()[0].payload, expected);
}

TEST_F(EmitFixture, WithoutSubscribersOnlyTheWindowGetsIt) {
    // Before Remote is registered, and after, while nobody listens remotely.
    emit_app_event(app, event::TeamChanged{});
    // The first event met a null Remote, the next one meets a Remote with no receivers. Both must
    // still reach the window, in the order of the calls.
    Remote& remote = app.register_remote(std::make_unique<Remote>());
    EXPECT_EQ(remote.event_sender.receiver_count(), 0u);
    emit_app_event(app, event::ProvidersChanged{});
    EXPECT_EQ(shell.events(), (std::vector<std::string>{R"({"version":1,"event":{"type":"team_changed"}})",
                                                        R"({"version":1,"event":{"type":"providers_changed"}})"}));
    // A subscriber that joins later sees only what is sent after it joined.
    auto late = remote.event_sender.subscribe();
    EXPECT_FALSE(late.try_receive());
}

TEST_F(EmitFixture, TextThatIsNotUtf8IsDroppedOnBothSides) {
    Remote& remote = app.register_remote(std::make_unique<Remote>());
    auto receiver = remote.event_sender.subscribe();
    // The byte 0xFF never occurs in UTF-8. With a receiver present the text is tried for the
    // remote side and again for the window, and both attempts must fail.
    emit_app_event(app, event::GitChanged{"\xff"});
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_TRUE(shell.events().empty());
}

TEST(EventJson, FieldsFollowTheTypeInOrder) {
    // The rows cover the different field shapes: a plain id, a list with and without entries, a
    // check name, numbers and embedded records. In the ChatDelta row the empty content is still
    // written, next to the offsets 3 and 7.
    const std::pair<AppEvent, std::string> table[] = {
        {event::WorkspaceClosed{"w1"}, R"({"type":"workspace_closed","id":"w1"})"},
        {event::FilesChanged{"w1", {"a.txt", "d/b"}}, R"({"type":"files_changed","workspace_id":"w1","paths":["a.txt","d/b"]})"},
        {event::FilesChanged{"w1", {}}, R"({"type":"files_changed","workspace_id":"w1","paths":[]})"},
        {event::CompatProgress{"p", "m", CheckId::StreamedToolCalls},
         R"({"type":"compat_progress","provider_id":"p","model_id":"m","check":"streamed_tool_calls"})"},
        {event::ChatDelta{"s", "m", "", "think", 3, 7},
         R"({"type":"chat_delta","session_id":"s","message_id":"m","content":"","reasoning":"think","content_at":3,"reasoning_at":7})"},
        {event::SettingsChanged{RecordJson::of(nlohmann::ordered_json{{"theme", "dark"}, {"agent_max_steps", 0}})},
         R"({"type":"settings_changed","settings":{"theme":"dark","agent_max_steps":0}})"},
        {event::ChatStage{"s", "m", RecordJson::of(nlohmann::ordered_json{{"stage", "sent"}})},
         R"({"type":"chat_stage","session_id":"s","message_id":"m","stage":{"stage":"sent"}})"},
        {event::TaskDeleted{"t"}, R"({"type":"task_deleted","id":"t"})"},
    };
    // Each row holds only the event object; the envelope around it is the same for all and added
    // here.
    for (const auto& [e, body] : table) EXPECT_EQ(text_of(e), R"({"version":1,"event":)" + body + "}");
    // Every type name in the order of the enumeration.
    EXPECT_EQ(kAppEventTypes.front(), "workspace_opened");
    // Counted from zero, so the thirteenth name. Together with the size check below, this catches
    // a name added to or dropped from only one of the two lists.
    EXPECT_EQ(kAppEventTypes[12], "chat_delta");
    EXPECT_EQ(std::variant_size_v<AppEvent>, kAppEventTypes.size());
}

TEST(EventJson, ContextStateWritesAbsentValuesAsNull) {
    core::JsonText out;
    // Limit and error are both absent here and must appear as null rather than be left out.
    serialize_context_state(out, ContextState{"s1", 1200, std::nullopt, true, false, false, true, std::nullopt});
    EXPECT_EQ(out.text(),
              R"({"session_id":"s1","used":1200,"limit":null,"estimated":true,"compacting":false,"pending":false,"can_compact":true,"error":null})");
    // The same two fields with values, 8192 and "too long", this time nested under "state" in a
    // full envelope.
    EXPECT_EQ(text_of(event::ContextChanged{{"s1", 5, 8192, false, true, true, false, "too long"}}),
              R"({"version":1,"event":{"type":"context_changed","state":{"session_id":"s1","used":5,"limit":8192,"estimated":false,"compacting":true,"pending":true,"can_compact":false,"error":"too long"}}})");
}

TEST(CheckIds, TextsRoundTripInReportOrder) {
    EXPECT_EQ(kCheckIdTexts.front(), "model_listed");
    EXPECT_EQ(kCheckIdTexts.back(), "speed");
    // The cast works because the checks are numbered from zero in the order of their texts, so
    // position i is also the value of the check.
    for (std::size_t i = 0; i < kCheckIdTexts.size(); ++i)
        EXPECT_EQ(parse_check_id(kCheckIdTexts[i]), static_cast<CheckId>(i));
    // Matching is exact, case included: "speed" is a check, "Speed" is none.
    EXPECT_EQ(parse_check_id("Speed"), std::nullopt);
}

}  // namespace
}  // namespace tavlen::app
