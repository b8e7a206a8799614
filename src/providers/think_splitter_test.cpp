/*
 * Feeds scripted replies to ThinkSplitter and compares the exact events and the start it learned.
 * Most behaviour is a row in cases(), run through a fresh Reply that collects events in order and
 * owns a clock moved by hand. The separate tests check what happens between inputs: the holding
 * time, empty pieces, and when text counts as seen. The last one checks take_prefix alone.
 */
#include "providers/think_splitter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "providers/stream_test_support.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tavlen::providers::testing::C;  // the test support's short event maker
// Only C is brought in from the support namespace, so this R does not clash with the one there.
StreamEvent R(std::string text) { return StreamEvent::reasoning(std::move(text)); }
StreamEvent D() { return StreamEvent::deciding(); }

// One thing that happens to the splitter during a reply.
struct Input {
    enum class Kind { Text, ReasoningField, ToolCalls, Finish, Advance };
    Kind kind;
    std::string text;
    // Read only for Finish, as `by` is only for Advance; the makers below fill the fields by
    // position.
    bool complete = true;
    Clock::duration by{};
};
Input T(std::string text) { return {Input::Kind::Text, std::move(text)}; }
Input Field(std::string text) { return {Input::Kind::ReasoningField, std::move(text)}; }
Input Tools() { return {Input::Kind::ToolCalls, {}}; }
Input Finish(bool complete = true) { return {Input::Kind::Finish, {}, complete}; }
Input Advance(Clock::duration by) { return {Input::Kind::Advance, {}, true, by}; }

// A splitter whose clock stands still until the test moves it.
struct Reply {
    // Declared before the splitter, whose clock reads it through `this`. A copied Reply would hold
    // a splitter still reading the first one's time, so each test builds its own in place.
    // Starting at one hour lets a test step back an hour without going below the clock's epoch.
    Clock::time_point now = Clock::time_point(1h);
    ThinkSplitter splitter;
    std::vector<StreamEvent> events;

    Reply(ThinkStart known, bool json_guard) : splitter(known, json_guard, [this] { return now; }) {}

    void feed(const Input& in) {
        // Takes the vector by value, so begin() and end() belong to the same object even when the
        // argument is a temporary.
        auto add = [&](std::vector<StreamEvent> more) { events.insert(events.end(), more.begin(), more.end()); };
        switch (in.kind) {
            case Input::Kind::Text: add(splitter.split_think(in.text)); break;
            case Input::Kind::ReasoningField:
                if (auto e = splitter.take_reasoning_field(in.text)) events.push_back(*e);
                break;
            case Input::Kind::ToolCalls: add(splitter.note_tool_calls()); break;
            case Input::Kind::Finish: add(splitter.finish_think_split(in.complete)); break;
            // Moves time without calling the splitter, so it can add no event by itself.
            case Input::Kind::Advance: now += in.by; break;
        }
    }
};

// `events` is the full expected list, so an extra, missing or differently cut event fails the row.
// An empty `learned` means the reply must teach nothing.
struct Case {
    const char* name;
    ThinkStart known;
    bool json_guard;
    std::vector<Input> inputs;
    std::vector<StreamEvent> events;
    std::optional<ThinkStart> learned;
};

std::vector<Input> pieces_of_x(int count) {
    std::vector<Input> inputs;
    for (int i = 0; i < count; ++i) inputs.push_back(T(std::string(100, 'x')));
    return inputs;
}

// 3000 bytes without tags from a model nothing is known of: held (one deciding per piece) until the
// piece that passes 2048 bytes, then everything is content; a late close cut between pieces still shows
// that the model opens inside a think block.
Case long_untagged_answer() {
    Case c{"long untagged answer gives up holding", ThinkStart::Unknown, false, pieces_of_x(30), {}, ThinkStart::Open};
    // Twenty pieces make 2000 bytes, still within 2048. The 21st makes 2100, which leaves as one
    // event, and the other 9 of the 30 pass straight through.
    for (int i = 0; i < 20; ++i) c.events.push_back(D());
    c.events.push_back(C(std::string(2100, 'x')));
    for (int i = 0; i < 9; ++i) c.events.push_back(C(std::string(100, 'x')));
    // The splitter keeps the last 8 sent bytes, here "xab\n</th". With "ink>z" added, the whole
    // "\n</think>" is there to be found, though both pieces have already gone out as content.
    c.inputs.insert(c.inputs.end(), {T("ab\n</th"), T("ink>z"), Finish()});
    c.events.insert(c.events.end(), {C("ab\n</th"), C("ink>z")});
    return c;
}

// A no-break space, two bytes in UTF-8. The rows using it expect it to be trimmed like ASCII white
// space.
const std::string kNbsp = "\u00a0";

// Each row gives a name, the known start, the JSON guard, the inputs, the expected events and the
// learned start. Adjacent pieces may come out joined, as held text leaves in one event.
std::vector<Case> cases() {
    const auto U = ThinkStart::Unknown;
    const auto O = ThinkStart::Open;
    const auto P = ThinkStart::Plain;
    // Two rows need tracing. 4096 spaces are exactly at the undecided limit and wait; one more
    // decides, and as 4097 bytes also exceed the holding limit, they leave in the same call with
    // no deciding event. In "  </think>" only white space precedes the close, so the reasoning
    // trims to nothing and gives no event, yet Open is learned.
    return {
        {"opening tag cut between pieces", U, false,
         {T("<th"), T("ink>plan"), T("</think>\n\nAnswer"), Finish()}, {R("plan"), C("Answer")}, P},
        {"dropped opening tag is found by the close after a line feed", U, false,
         {T("I should add."), T("\n</think>"), T("\n\n42"), Finish()},
         {D(), R("I should add.\n"), C("42")}, O},
        {"known open start, complete reply without a close turns into content", O, false,
         {T("abc"), T(" def"), Finish(true)}, {R("abc"), R(" def"), C("abc def")}, std::nullopt},
        {"known open start, reply cut off stays reasoning", O, false,
         {T("abc"), T(" def"), Finish(false)}, {R("abc"), R(" def")}, std::nullopt},
        {"known open start, reply with tool calls stays reasoning", O, false,
         {T("abc"), T(" def"), Tools(), Finish(true)}, {R("abc"), R(" def")}, std::nullopt},
        {"known open start, closing tag cut after four bytes is held then found", O, false,
         {T("ideas</th"), T("ink>Done"), Finish()}, {R("ideas"), C("Done")}, O},
        {"JSON guard sends an object at once even for an open start", O, true,
         {T("{\"a\":1}"), Finish()}, {C("{\"a\":1}")}, std::nullopt},
        {"known plain start learns a late close cut between pieces", P, false,
         {T("x\n</th"), T("ink>y"), Finish()}, {C("x\n</th"), C("ink>y")}, O},
        {"known plain start with an earlier opening tag learns nothing", P, false,
         {T("a <think>b"), T("c\n</think>d"), Finish()}, {C("a <think>b"), C("c\n</think>d")}, std::nullopt},
        {"late close is found across multi-byte text", P, false,
         {T("ééééé\n</"), T("think>z"), Finish()}, {C("ééééé\n</"), C("think>z")}, O},
        {"reasoning field ends holding; held text goes out with the next text", U, false,
         {T("Hello"), Field("why"), T(" world"), Finish()}, {D(), R("why"), C("Hello world")}, P},
        {"reasoning field ends holding; held text goes out at the end", U, false,
         {T("Hello"), Field("  why"), Finish()}, {D(), R("why"), C("Hello")}, P},
        {"white space after the close gives nothing until visible text", U, false,
         {T("<think>a</think>"), T("\n"), T("  " + kNbsp), T("\nB"), Finish()}, {R("a"), C("B")}, P},
        {"a reply of only white space goes out unchanged at the end", U, false,
         {T(" "), T(kNbsp + "\n"), Finish()}, {C(" " + kNbsp + "\n")}, std::nullopt},
        {"white space past the undecided limit decides", U, false,
         {T(std::string(4096, ' ')), T(" "), Finish()}, {C(std::string(4097, ' '))}, std::nullopt},
        {"a close after white space only ends held reasoning", U, false,
         {T("  </think>"), T("Answer"), Finish()}, {C("Answer")}, O},
        {"a close in mid-line does not end held text", U, false,
         {T("a</think>b"), Finish()}, {D(), C("a</think>b")}, std::nullopt},
        {"an opening tag while holding releases the text without watching", U, false,
         {T("Sure, <think>x"), T("\n</think>y"), Finish()}, {C("Sure, <think>x"), C("\n</think>y")}, std::nullopt},
        {"tool calls release held text and start watching", U, false,
         {T("Let me"), Tools(), T(" look\n</think>"), Finish()}, {D(), C("Let me"), C(" look\n</think>")}, O},
        {"a reply that ends inside a think block ends as reasoning", U, false,
         {T("<think>abc</th"), Finish(true)}, {R("abc"), R("</th")}, P},
        {"leading white space of reasoning is dropped until it starts", U, false,
         {T("<think>\n"), T(" \n"), T(" a"), T(" b</think>c"), Finish()}, {R("a"), R(" b"), C("c")}, P},
        long_untagged_answer(),
    };
}

TEST(ThinkSplitter, PieceSequences) {
    for (const Case& c : cases()) {
        // Puts the row's name into the failure message, since every row shares the same two
        // checks.
        SCOPED_TRACE(c.name);
        Reply reply(c.known, c.json_guard);
        for (const Input& in : c.inputs) reply.feed(in);
        EXPECT_EQ(reply.events, c.events);
        EXPECT_EQ(reply.splitter.learned(), c.learned);
    }
}

// Holding lasts while less than ten seconds have passed. At 9.9 seconds the second piece is still
// held; at exactly 10 the next piece releases everything.
TEST(ThinkSplitter, HeldTextIsReleasedOnceTenSecondsHavePassedWhenTextArrives) {
    Reply reply(ThinkStart::Unknown, false);
    for (const Input& in : {T("Hello"), Advance(9900ms), T(" there")}) reply.feed(in);
    EXPECT_EQ(reply.events, (std::vector{D(), D()}));

    reply.feed(Advance(100ms));
    // Time is up by now, but nothing leaves until a piece arrives.
    EXPECT_EQ(reply.events.size(), 2u) << "the splitter has no timer of its own";
    reply.feed(T("!"));
    // The three pieces come out as one content event, with no third deciding event.
    EXPECT_EQ(reply.events, (std::vector{D(), D(), C("Hello there!")}));
    // Holding gave up, so a late close is still watched for.
    reply.feed(T("\n</think>"));
    EXPECT_EQ(reply.splitter.learned(), ThinkStart::Open);
}

// The elapsed time is minus one hour, which is below the limit, so the text stays held.
TEST(ThinkSplitter, ClockReadingEarlierThanHoldStartKeepsHolding) {
    Reply reply(ThinkStart::Unknown, false);
    for (const Input& in : {T("Hello"), Advance(-1h), T(" there")}) reply.feed(in);
    EXPECT_EQ(reply.events, (std::vector{D(), D()}));
}

// A deciding event answers a piece that brought text; an empty piece leaves the held text and the
// events as they were.
TEST(ThinkSplitter, EmptyTextWhileHoldingGivesNoDecidingEvent) {
    Reply reply(ThinkStart::Unknown, false);
    for (const Input& in : {T("Hello"), T("")}) reply.feed(in);
    EXPECT_EQ(reply.events, std::vector{D()});
}

TEST(ThinkSplitter, SawTextNeedsAVisibleCharacter) {
    Reply reply(ThinkStart::Plain, false);
    // Even with a plain start, where text goes out at once, white space alone does not count as
    // seen text.
    reply.feed(T(" \n" + kNbsp));
    EXPECT_FALSE(reply.splitter.saw_text());
    reply.feed(T("a"));
    EXPECT_TRUE(reply.splitter.saw_text());
}

TEST(ThinkSplitter, TakePrefixMovesTheRestToTheFront) {
    std::string text = "abcdef";
    EXPECT_EQ(take_prefix(text, 2), "ab");
    EXPECT_EQ(text, "cdef");
    // Taking nothing and taking all that is left are both allowed; the latter leaves the string
    // empty.
    EXPECT_EQ(take_prefix(text, 0), "");
    EXPECT_EQ(take_prefix(text, 4), "cdef");
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tavlen::providers
