/*
 * Checks how stored chat rows become a model request, mostly by comparing exact texts, byte counts
 * and message order at the edges of each budget. Small factories build messages, tool results and
 * compactions in memory, and a wrapper passes them to the pure shaping function, so those tests
 * need no database. Further groups call the helpers for carried results, token estimates and
 * kept-message choice directly. The last test goes through a real database file and application
 * state instead, to show that the stored settings reach the same shaping code. No test depends on
 * another's data.
 */
#include "app/chat/history_shaping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/app_state.hpp"
#include "app/chat/kept_messages.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using storage::ChatMessage;
using storage::Compaction;
using storage::MessageRole;
using storage::MessageStatus;
using storage::ToolReplay;

// Session id and creation time are the same for each message built here, so a test's order comes
// from the position in its vector and not from the dates. Fields left unset keep their defaults;
// tests that need a notice or a prompt count set it afterwards.
ChatMessage message(std::string id, MessageRole role, std::string content,
                    MessageStatus status = MessageStatus::Complete) {
    ChatMessage m;
    m.id = std::move(id);
    m.session_id = "s";
    m.role = role;
    m.content = std::move(content);
    m.status = status;
    m.created_at = "2026-01-01T00:00:00Z";
    return m;
}
ChatMessage user(std::string id, std::string content) { return message(std::move(id), MessageRole::User, std::move(content)); }
ChatMessage assistant(std::string id, std::string content) {
    return message(std::move(id), MessageRole::Assistant, std::move(content));
}
// The braces fill ToolReplay by position, so this order must follow the order of its fields:
// message, call, tool, arguments, result. Four of the five are ids or free text, and a swap would
// still compile.
ToolReplay replay(std::string message_id, std::string call_id, std::string tool, std::string arguments,
                  std::string result) {
    return {std::move(message_id), std::move(call_id), std::move(tool), std::move(arguments), std::move(result)};
}

// The least that shaping needs: no compaction, no learned rate, default thinking and nothing
// pending. Without a rate, token estimates fall back to 3 bytes per token, which the expected
// figures below rely on.
ShapeInputs inputs() {
    ShapeInputs in;
    in.session_id = "s";
    in.model_id = "m";
    return in;
}

// An empty current id names no message, so the range sent runs to the end of the list. The
// defaults give no system text and no window. The temporaries behind the default references live
// until the call returns, long enough for the spans made from them.
ShapedHistory shape(const std::vector<ChatMessage>& messages, const std::vector<ToolReplay>& replays = {},
                    const PromptFrame& frame = {}, std::optional<std::uint32_t> window = std::nullopt,
                    const ShapeInputs& in = inputs(), std::string_view current = "") {
    return shape_history_rows(in, messages, replays, current, frame, window);
}

// Roles are dropped, and the system message is listed too when there is one. With a compaction in
// use the first entry is therefore the summary text, not a chat message.
std::vector<std::string> contents(const ShapedHistory& shaped) {
    std::vector<std::string> out;
    for (const auto& m : shaped.request.messages) out.push_back(m.content);
    return out;
}

// In the third case the limit of 2 falls inside the two-byte character at offsets 1 and 2, so the
// cut moves back to 1 and a single byte is kept. A limit of 0 leaves just the note, but an empty
// text already fits in 0 bytes and gets no note.
TEST(CutWithNote, KeepsWhatFitsAndCutsOnACharacterStart) {
    EXPECT_EQ(cut_with_note("abc", 3, "!"), "abc");
    EXPECT_EQ(cut_with_note("abcd", 3, "!"), "abc!");
    EXPECT_EQ(cut_with_note("a\xC3\xA9z", 2, "!"), "a!");
    EXPECT_EQ(cut_with_note("abc", 0, "!"), "!");
    EXPECT_EQ(cut_with_note("", 0, "!"), "");
}

TEST(HistoryBudgets, WindowSetsHistoryUserFloorAndCarryBudgets) {
    // Without a window: the history budget is 262,144 bytes, so a newest user message of 262,145 bytes
    // is cut while one of 262,144 is not.
    EXPECT_FALSE(shape({user("u", std::string(262144, 'x'))}).user_cut);
    // One byte over the budget is enough for a cut. The message is the last of its range, so it
    // may take the whole history budget instead of sharing it with answers.
    EXPECT_TRUE(shape({user("u", std::string(262145, 'x'))}).user_cut);

    // A window of 10,000 tokens and a 1,000-byte system text: 26,000 bytes of history.
    PromptFrame frame;
    // The system text counts against the same room as the history: 27,000 bytes for this window
    // less 1,000 leaves 26,000, and the next two lines sit on either side of that edge.
    frame.system = std::string(1000, 's');
    EXPECT_FALSE(shape({user("u", std::string(26000, 'x'))}, {}, frame, 10000).user_cut);
    EXPECT_TRUE(shape({user("u", std::string(26001, 'x'))}, {}, frame, 10000).user_cut);

    // The user floor (3,000 bytes of that window) holds when the range ends with an assistant message
    // and the history budget is mostly taken by the fixed part.
    frame.system = std::string(26000, 's');
    // Only 27,000 - 26,000 = 1,000 bytes are left, and half of that, 500, would be the user share
    // because an answer ends the range. The floor of 3,000 is larger and wins, so the 5,000-byte
    // message keeps 3,000 bytes.
    const auto shaped = shape({user("u", std::string(5000, 'x')), assistant("a", "ok")}, {}, frame, 10000);
    ASSERT_TRUE(shaped.user_cut);
    EXPECT_EQ(shaped.user_cut->second, 3000u);
}

TEST(HistoryUserMessages, NewestIsCutInTheMiddleOnCharacterBoundaries) {
    // A window of 80,000 tokens with a 16,000-byte system text leaves 200,000 bytes of history; the
    // range ends with an answer, so user messages get half: 100,000 bytes, 50,000 for each end.
    PromptFrame frame;
    frame.system = std::string(16000, 's');
    // 300,000 bytes whose two-byte characters straddle both cut points.
    std::string big = "a";
    while (big.size() < 299999) big += "\xC3\xA9";
    // The single leading byte puts the start of each two-byte character on an odd offset, so the
    // even cut points 50,000 and 250,000 both fall inside one. This last byte brings the length to
    // exactly 300,000.
    big += "b";
    const auto shaped = shape({user("u", big), assistant("a", "ok")}, {}, frame, 80000);
    ASSERT_TRUE(shaped.user_cut);
    const std::string note =
        "\n\n[Tavlen left out the middle of this 293 KB message here: it was too long to send in full.]\n\n";
    // The head ends at 49,999 because the character starting there would cross 50,000. The tail
    // starts at 250,001 because offset 250,000 is the second byte of a character. Each end thus
    // gives up one byte of its 50,000, and the cut moves inwards from the limit, so the budget is
    // not exceeded.
    const std::string expected = big.substr(0, 49999) + note + big.substr(250001);
    // Index 1, since the frame's system text takes index 0. In the last check of this test there
    // is no system text and the user message is at 0.
    EXPECT_EQ(shaped.request.messages.at(1).content, expected);
    EXPECT_EQ(*shaped.user_cut, (std::pair<std::uint64_t, std::uint64_t>{300000, 49999 + 49999}));
    EXPECT_TRUE(shaped.left_out);

    // The size in the note changes unit with the length: 2,000,000 / 1,048,576 is about 1.9 MB,
    // while 300,000 / 1,024 above rounds to 293 KB.
    const auto huge = shape({user("u", std::string(2000000, 'x'))});
    EXPECT_NE(huge.request.messages.at(0).content.find("this 1.9 MB message"), std::string::npos);
}

// After the newest message 62,144 bytes remain, too few for 100,000 but enough for the five bytes
// of the oldest. A message that does not fit is passed over and the walk goes on to older ones, so
// the history sent can have gaps.
TEST(HistoryUserMessages, OlderOnesTooLargeForWhatIsLeftAreSkipped) {
    // Without a window the user budget is 262,144: the newest takes 200,000, an older 100,000 is
    // skipped by the user walk and by the history walk, a smaller, older one is still sent.
    const auto shaped = shape({user("u1", "early"), assistant("a1", "ok"), user("u2", std::string(100000, 'b')),
                               assistant("a2", "ok"), user("u3", std::string(200000, 'c'))});
    const auto sent = contents(shaped);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "early");
    EXPECT_EQ(sent[1], "ok\n\nok");  // the two answers meet once u2 is left out
    EXPECT_EQ(sent[2].size(), 200000u);
    EXPECT_TRUE(shaped.left_out);
}

// An even share is 12,000 / 3 = 4,000. The first result needs just 1,000, which leaves 11,000 for
// two, or 5,500 each. The second fits with 5,000, and the remaining 6,000 go to the third. What a
// short result does not use is passed on to the longer ones.
TEST(HistoryResults, NewestStepSharesWhatIsLeftEvenly) {
    // 27,000 bytes for a window of 10,000 tokens, less 14,992 of system text, "go" and three "{}"
    // arguments: 12,000 bytes for the results of the newest step.
    PromptFrame frame;
    frame.system = std::string(14992, 's');
    const std::vector<ToolReplay> replays{replay("a", "c1", "workspace_read", "{}", std::string(1000, '1')),
                                          replay("a", "c2", "workspace_read", "{}", std::string(5000, '2')),
                                          replay("a", "c3", "workspace_read", "{}", std::string(50000, '3'))};
    const auto shaped = shape({user("u", "go"), assistant("a", "")}, replays, frame, 10000);
    // System text, user message, one assistant message holding the three calls, then one tool
    // message for each result in call order.
    ASSERT_EQ(shaped.request.messages.size(), 6u);
    EXPECT_EQ(shaped.request.messages[3].content, std::string(1000, '1'));
    EXPECT_EQ(shaped.request.messages[4].content, std::string(5000, '2'));
    // The kept part alone uses up the 6,000 bytes; the note comes on top, as cut_with_note does
    // not count it against the limit.
    EXPECT_EQ(shaped.request.messages[5].content,
              std::string(6000, '3') +
                  "\n\n[Tavlen left out the rest of this result: it did not fit the context window. Ask for less "
                  "at a time, such as a line range of a file, a narrower search or shorter output.]");
    EXPECT_EQ(shaped.request.messages[5].tool_call_id, "c3");
    EXPECT_TRUE(shaped.left_out);
}

// The failed answer goes out neither as text nor through its stored tool result, and the notice is
// left out as well. A cancelled empty reply becomes a short marker, which keeps the first question
// apart from the next two. Those two and the closing text are neighbours of the same role and
// become one message, joined by blank lines.
TEST(HistoryAssembly, MergesNeighboursAndDropsWhatIsNeverSent) {
    PromptFrame frame;
    frame.closing_user_text = "closing";
    ChatMessage failed = assistant("f", "broken");
    failed.status = MessageStatus::Error;
    ChatMessage notice = assistant("n", "Stopped after 7 steps");
    notice.notice = true;
    ChatMessage stopped = message("x", MessageRole::Assistant, "", MessageStatus::Cancelled);
    const std::vector<ChatMessage> messages{user("u1", "one"), stopped,  failed, notice, user("u2", "two"),
                                            user("u3", "three")};
    const std::vector<ToolReplay> replays{replay("f", "cf", "git_status", "{}", "secret")};
    const auto shaped = shape(messages, replays, frame);
    EXPECT_EQ(contents(shaped), (std::vector<std::string>{"one", "[Stopped by the user before answering.]",
                                                          "two\n\nthree\n\nclosing"}));
    EXPECT_EQ(shaped.request.model, "m");

    // A cancelled empty reply as the newest message is passed over.
    const auto newest = shape({user("u", "hi"), stopped});
    EXPECT_EQ(contents(newest), (std::vector<std::string>{"hi"}));
}

// A space, an empty name or a length of 65 makes a name unusable, while 64 characters with a
// hyphen still pass. Only the name is replaced: the call id and arguments go out as stored, so the
// result can still be matched to its call.
TEST(HistoryAssembly, ToolNamesThatAreNotFunctionNamesGoOutAsUnknownTool) {
    struct Case {
        std::string stored;
        std::string sent;
    };
    const std::vector<Case> cases{{"a b", "unknown_tool"},
                                  {"", "unknown_tool"},
                                  {std::string(65, 'n'), "unknown_tool"},
                                  {std::string(63, 'n') + "-", std::string(63, 'n') + "-"},
                                  {"workspace_read", "workspace_read"}};
    for (const Case& c : cases) {
        const auto shaped =
            shape({user("u", "go"), assistant("a", "")}, {replay("a", "id-1", c.stored, R"({"x":1})", "r")});
        ASSERT_EQ(shaped.request.messages.size(), 3u) << c.stored;
        const auto& call = shaped.request.messages[1].tool_calls.at(0);
        EXPECT_EQ(call.name, c.sent) << c.stored;
        EXPECT_EQ(call.id, "id-1");
        EXPECT_EQ(call.arguments, R"({"x":1})");
        EXPECT_EQ(shaped.request.messages[2].role, MessageRole::Tool);
    }
}

// The creation time is a day after that of the messages built above, so by date this compaction is
// newer than they are. The measurement test moves it further ahead to make that order plain.
Compaction compaction(std::string first_kept, std::string summary = "S") {
    Compaction c;
    c.id = "c";
    c.session_id = "s";
    c.first_kept_message_id = std::move(first_kept);
    c.summary = std::move(summary);
    c.created_at = "2026-01-02T00:00:00Z";
    return c;
}

// With no system text in the frame and no compaction there is no system message at all, so the
// list opens with the user. With a compaction the summary alone makes up the system text.
TEST(HistoryAssembly, SystemTextAndTheUserMessageBeforeACompaction) {
    const auto plain = shape({user("u", "hi")});
    EXPECT_EQ(plain.request.messages.front().role, MessageRole::User);

    ShapeInputs in = inputs();
    in.compaction = compaction("a2");
    const std::vector<ChatMessage> messages{user("u1", "old"), assistant("a1", "old answer"), user("u2", "ask"),
                                            assistant("a2", "kept answer")};
    const auto shaped = shape(messages, {}, {}, std::nullopt, in);
    // The kept range holds no user message: the newest user message before it goes first.
    EXPECT_EQ(contents(shaped),
              (std::vector<std::string>{
                  "The conversation so far was compacted. This is a summary of the earlier messages:\n\nS", "ask",
                  "kept answer"}));
}

// The compaction keeps messages from index 3 on, so results of a1 and a2 are candidates to repeat,
// while those of a3 are sent with the kept history. Results of a3 still count as evidence: a newer
// load of the same skill replaces an old one, and an applied or reviewed job is settled.
TEST(CarryIn, RepeatsSkillsAndOpenTeamResultsOnly) {
    const std::vector<ChatMessage> messages{user("u1", "a"), assistant("a1", ""), assistant("a2", ""),
                                            user("u2", "b"), assistant("a3", "")};
    const auto carried = [&](const std::vector<ToolReplay>& replays) {
        const CarryIn carry = select_carry_in(compaction("u2"), messages, replays, messages.size(), std::nullopt);
        EXPECT_TRUE(carry.in_use);
        std::vector<std::string> ids;
        for (const auto& r : carry.carried) ids.push_back(r.call_id);
        return ids;
    };
    // One result starts two jobs. It is carried whole as long as either is open, so settling j1
    // alone is not enough to drop it.
    const std::string delegate_result = "Job j1 (summarize_file) started\nJob j2 (code_task) started";
    struct Case {
        const char* name;
        std::vector<ToolReplay> replays;
        std::vector<std::string> carried;
    };
    const std::vector<Case> cases{
        {"newest load of a skill",
         {replay("a1", "s1", "skill_load", R"({"name":"tdd"})", "v1"),
          replay("a2", "s2", "skill_load", R"({"name":"tdd"})", "v2")},
         {"s2"}},
        {"a load after the first kept message",
         {replay("a1", "s1", "skill_load", R"({"name":"tdd"})", "v1"),
          replay("a3", "s3", "skill_load", R"({"name":"tdd"})", "v3")},
         {}},
        {"one job applied, one open",
         {replay("a1", "d1", "team_delegate", "{}", delegate_result),
          replay("a3", "e1", "edit_file", R"({"path":"x","from_job":"j1"})", "ok")},
         {"d1"}},
        {"both settled",
         {replay("a1", "d1", "team_delegate", "{}", delegate_result),
          replay("a3", "e1", "edit_file", R"({"path":"x","from_job":"j1"})", "ok"),
          replay("a3", "r1", "team_review", R"({"job_id":"j2","decision":"accept"})", "Accepted")},
         {}},
        {"a failed review settles nothing",
         {replay("a1", "d1", "team_delegate", "{}", delegate_result),
          replay("a3", "e1", "edit_file", R"({"path":"x","from_job":"j1"})", "ok"),
          replay("a3", "r1", "team_review", R"({"job_id":"j2"})", "Error (invalid_arguments): no")},
         {"d1"}},
        {"a wait naming no job", {replay("a1", "w1", "team_wait", "{}", "Nothing is running.")}, {}},
        {"other tools never",
         {replay("a1", "c1", "run_command", "{}", "exit code 0"), replay("a1", "c2", "workspace_read", "{}", "x")},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(carried(c.replays), c.carried) << c.name;
}

// Arguments count too, 12 bytes each. The newest takes 12 + 20 = 32 of the 60 bytes, the large one
// needs 52 and is passed over, and the oldest needs 22, for a total of 54. Selection runs from new
// to old, but the list is handed back oldest first.
TEST(CarryIn, BudgetPrefersNewerAndListsOldestFirst) {
    const std::vector<ChatMessage> messages{user("u1", "a"), assistant("a1", ""), user("u2", "b")};
    // Window 100 tokens: a carry budget of 60 bytes.
    const std::vector<ToolReplay> replays{
        replay("a1", "small-old", "skill_load", R"({"name":"a"})", std::string(10, 'x')),
        replay("a1", "large", "skill_load", R"({"name":"b"})", std::string(40, 'x')),
        replay("a1", "newest", "skill_load", R"({"name":"c"})", std::string(20, 'x'))};
    const CarryIn carry = select_carry_in(compaction("u2"), messages, replays, messages.size(), 100u);
    ASSERT_EQ(carry.carried.size(), 2u);
    EXPECT_EQ(carry.carried[0].call_id, "small-old");
    EXPECT_EQ(carry.carried[1].call_id, "newest");

    EXPECT_EQ(compose_system_text("", carry),
              "The conversation so far was compacted. This is a summary of the earlier messages:\n\nS"
              "\n\nThese earlier tool results are still in force and are repeated in full:"
              "\n\n[skill_load {\"name\":\"a\"}]\nxxxxxxxxxx"
              "\n\n[skill_load {\"name\":\"c\"}]\nxxxxxxxxxxxxxxxxxxxx");
    // A rule separates the frame's own text from the summary, and it is there only when the frame
    // has text: the previous check starts directly with the summary.
    EXPECT_EQ(compose_system_text("SYS", carry).substr(0, 12), "SYS\n\n---\n\nTh");
    // The leading 1 is the one-byte summary. The headings and brackets that compose_system_text
    // adds are not part of this sum.
    EXPECT_EQ(carry_in_bytes(carry), 1u + (12 + 10) + (12 + 20));

    // Not in use: the kept message at or after the current one, or the current message first.
    EXPECT_FALSE(select_carry_in(compaction("u2"), messages, replays, 2, 100u).in_use);
    // The first kept message must lie before the current one. Index 2 against a current index of
    // 2, and index 0 against 0, both leave an empty kept range, so the compaction is not applied.
    EXPECT_FALSE(select_carry_in(compaction("u1"), messages, replays, 0, 100u).in_use);
}

// The only user message before the kept answer is empty and cannot be put in front, so a user note
// is placed between the summary and the answer to keep the list from opening with the model.
TEST(CarryIn, AListNotOpeningWithAUserMessageGetsTheSummaryNote) {
    ShapeInputs in = inputs();
    in.compaction = compaction("a1");
    const auto shaped =
        shape({user("u0", ""), assistant("a1", "answer")}, {}, {}, std::nullopt, in);
    ASSERT_GE(shaped.request.messages.size(), 3u);
    EXPECT_EQ(shaped.request.messages[1].content, "(The conversation so far is summarised in the system prompt.)");
    EXPECT_EQ(shaped.request.messages[1].role, MessageRole::User);
}

// The count reported on an answer covers the prompt sent before it, so the answer's own 2,000
// bytes are added as an estimate. The request size is passed by hand and need not match the two
// messages.
TEST(ContextEstimate, ReportedCountsAreTrustedOnlyWhenPlausible) {
    const std::vector<ChatMessage> base{user("u1", std::string(4000, 'x')), assistant("a1", std::string(2000, 'y'))};
    auto with_prompt = [&](std::uint32_t tokens) {
        auto messages = base;
        messages[1].prompt_tokens = tokens;
        return messages;
    };
    const auto messages = with_prompt(20000);
    const ReplayMap none;
    // 66,000 bytes of request, 2,000 of them from the measured message: 20,000 + ceil(2000 / 3).
    auto e = estimate_context_use(messages, none, messages.size(), nullptr, 66000, std::nullopt);
    EXPECT_TRUE(e.measured);
    EXPECT_FALSE(e.estimated);
    EXPECT_EQ(e.used, 20000u + 667u);
    EXPECT_EQ(e.bytes_since_measure, 2000u);

    // 1,000 reported against a prefix of 9,000 bytes (3,000 tokens) is not trusted.
    const auto low = with_prompt(1000);
    // The untrusted count is still reported as measured, but the figure in use is the estimate of
    // the whole request: 11,000 / 3 rounded up is 3,667. Callers must look at the estimated flag,
    // not at measured, to know which one they got.
    e = estimate_context_use(low, none, low.size(), nullptr, 11000, std::nullopt);
    EXPECT_TRUE(e.measured);
    EXPECT_TRUE(e.estimated);
    EXPECT_EQ(e.used, 3667u);

    // A message older than the compaction is never the measurement.
    Compaction later = compaction("a1");
    later.created_at = "2027-01-01T00:00:00Z";
    e = estimate_context_use(messages, none, messages.size(), &later, 66000, std::nullopt);
    EXPECT_FALSE(e.measured);
    EXPECT_EQ(e.used, 22000u);

    // Partial tokens round up: 4,001 / 2 gives 2,001, and 4,001 / 3 gives 1,334.
    EXPECT_EQ(estimate_tokens(4001, 2.0f), 2001u);
    EXPECT_EQ(estimate_tokens(4001, std::nullopt), 1334u);
}

// Measured and estimated figures happen to agree here: 20,000 + 6,000 / 3 and 66,000 / 3 both give
// 22,000. The check on the estimated flag is what shows that the reported count was used.
TEST(ContextEstimate, TheIssueFiguresThroughShaping) {
    // 20,000 prompt tokens reported on the answer; 6,000 bytes from it on; 66,000 bytes in all.
    std::vector<ChatMessage> messages{user("u1", std::string(60000, 'x')), assistant("a1", std::string(6000, 'y'))};
    messages[1].prompt_tokens = 20000;
    const auto shaped = shape(messages);
    EXPECT_EQ(shaped.request_bytes, 66000u);
    EXPECT_EQ(shaped.context.used, 22000u);
    EXPECT_FALSE(shaped.context.estimated);
    EXPECT_TRUE(shaped.measured);
    EXPECT_EQ(shaped.bytes_since_measure, 6000u);

    // With no window given, the budget window is derived from the request itself: 300,000 bytes at
    // 3 bytes per token is 100,000 tokens.
    const auto room = check_compaction_room({}, {}, "", nullptr, 300000, 0, std::nullopt);
    EXPECT_EQ(room.budget_window, 100000u);
}

TEST(KeptMessages, ChoosesTheEarliestUserMessageWhoseTailFits) {
    // An id starting with U makes a user message, any other an assistant one. Content length is
    // the size given, so a tail's cost can be added up from the table.
    const auto sized = [](std::vector<std::pair<std::string, std::size_t>> sizes) {
        std::vector<ChatMessage> messages;
        for (auto& [id, size] : sizes)
            messages.push_back(id[0] == 'U' ? user(id, std::string(size, 'x')) : assistant(id, std::string(size, 'x')));
        return messages;
    };
    struct Case {
        std::vector<std::pair<std::string, std::size_t>> messages;
        std::uint64_t budget;
        std::optional<std::string> kept;
    };
    // In the first row the tail from U2 is 200 bytes and fits 250, while the one from U1 is 400.
    // In the second U1 fits but opens the chat, so nothing would be left to summarise and the
    // answer is none. In the third A0 stands before U1, so U1 can be chosen. In the last no user
    // tail fits 300, and the choice falls back to the answer A3 with 100.
    const std::vector<Case> cases{
        {{{"U1", 100}, {"A1", 100}, {"U2", 100}, {"A2", 100}}, 250, "U2"},
        {{{"U1", 100}, {"A1", 100}, {"U2", 100}, {"A2", 100}}, 400, std::nullopt},
        {{{"A0", 10}, {"U1", 100}, {"A1", 100}}, 1000, "U1"},
        {{{"U1", 10}, {"U2", 50}, {"A2", 500}, {"A3", 100}}, 300, "A3"},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_kept_messages(sized(c.messages), {}, "", c.budget), c.kept);

    // Never at or before the previous compaction's first kept message.
    const auto messages = sized({{"U1", 100}, {"A1", 100}, {"U2", 100}, {"A2", 100}});
    // U2 is the choice for this budget, so a previous compaction that already starts there leaves
    // nothing new to compact. One starting at U1 allows U2, and one whose first kept message no
    // longer exists sets no bound.
    Compaction at = compaction("U2");
    EXPECT_EQ(choose_compaction_start(messages, {}, "", 250, &at), std::nullopt);
    Compaction before = compaction("U1");
    EXPECT_EQ(choose_compaction_start(messages, {}, "", 250, &before), "U2");
    Compaction gone = compaction("deleted");
    EXPECT_EQ(choose_compaction_start(messages, {}, "", 250, &gone), "U2");
}

}  // namespace
}  // namespace tavlen::app

namespace tavlen::app {
namespace {

// The database-backed reads around shaping: the latest compaction, the chat's stored rate and thinking
// level, and a compaction the user asked for.
TEST(ShapeHistoryFromState, ReadsCompactionRateThinkingAndPendingMark) {
    // Declared first so that it is destroyed last: the state holding the open database goes away
    // before the directory its file is in.
    testing::TempDir dir;
    auto opened = storage::open_database(dir.path() / "tavlen.sqlite");
    ASSERT_TRUE(opened);
    AppState state(core::UniqueFd(), std::move(*opened), dir.path(), ProviderContext{});
    std::vector<ChatMessage> messages;
    storage::ChatSession chat;
    {
        // The lock is held only for this block and released before shape_history, which reads the
        // same database through the state.
        auto db = state.db.lock();
        auto& c = db->connection;
        // The session made next refers to provider p, so its row goes in first.
        ASSERT_TRUE(c.execute_batch("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
                                    "VALUES ('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')"));
        auto made = storage::insert_session(c, std::nullopt, "p", "m", "New chat", storage::ChatMode::Chat,
                                            storage::AccessMode::None, {});
        ASSERT_TRUE(made);
        chat = *made;
        for (const char* text : {"old question", "old answer", "new question"}) {
            // The role follows from how many messages exist so far: even counts give a user
            // message, odd ones an answer, so the three texts alternate and end on a question.
            const auto role = messages.size() % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
            auto m = storage::insert_message(c, chat.id, role, text, false);
            ASSERT_TRUE(m);
            messages.push_back(*m);
        }
        // Keeping from the third message on leaves the old question and answer to the summary,
        // which is why the request below holds two messages.
        ASSERT_TRUE(storage::insert_compaction(c, chat.id, messages[2].id, "earlier talk", false));
        // The chat value was copied out before this and the rate update, so the level and rate
        // checked below must come from the database and not from the session passed in.
        ASSERT_TRUE(storage::update_session_thinking(c, chat.id, storage::ThinkingLevel::High));
        ASSERT_TRUE(c.execute_batch("UPDATE chat_sessions SET token_rate = 2.0"));
    }
    state.pending_compactions.lock()->insert(chat.id);

    const auto shaped = shape_history(chat, state, messages, {}, "", PromptFrame{}, std::nullopt);
    ASSERT_TRUE(shaped) << shaped.error().message;
    EXPECT_EQ(shaped->request.thinking, storage::ThinkingLevel::High);
    EXPECT_TRUE(shaped->context.pending);
    ASSERT_EQ(shaped->request.messages.size(), 2u);
    EXPECT_EQ(shaped->request.messages[0].content,
              "The conversation so far was compacted. This is a summary of the earlier messages:\n\nearlier talk");
    EXPECT_EQ(shaped->request.messages[1].content, "new question");
    // At the stored rate of 2 bytes per token.
    EXPECT_EQ(shaped->context.used, (shaped->request_bytes + 1) / 2);
}

}  // namespace
}  // namespace tavlen::app
