/*
 * Checks the context arithmetic with tables of edge values, then drives whole steps of the check
 * against a real database. In the fixture, step() shapes a request of a given size, runs
 * check_context_before_request to its end and leaves events, summary windows and reshape counts to
 * compare. The turn state, the database and the summariser's script live as long as one test, so
 * successive steps act like the steps of one reply. Sizes are chosen just below and at each
 * threshold to pin down which side the boundary falls on.
 */
#include "app/chat/context_check.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "app/chat/chat_test_fixture.hpp"
#include "app/chat/kept_messages.hpp"
#include "app/chat/stream_events.hpp"

namespace tavlen::app {
namespace {

// The budget is the smaller of two amounts: half of window × 2.4 less the fixed part, and nine
// tenths of the window. For 100,000 tokens and no fixed part the half is 120,000, so the ceiling
// of 90,000 applies; for 1,000 and 2,000 it is (2,400 − 2,000) / 2 = 200. A fixed part larger than
// the window's share gives 0 and must not wrap below zero.
TEST(CutBudget, KeepsHalfOfWhatTheFixedPartLeavesAtMostNineTenthsOfTheWindow) {
    struct Case {
        std::uint64_t window, fixed, budget;
    };
    const Case cases[] = {
        {8192, 20000, 0},       // 8,192 × 2.4 = 19,660 is below the fixed part
        {32768, 20000, 29321},  // (78,643 − 20,000) / 2, below 29,491
        {100000, 0, 90000},     // nine tenths of the window is the ceiling
        {1000, 2000, 200},
        {0, 0, 0},
        {4294967295u, 0, 3865470565u},  // no overflow for the largest window
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut_budget(c.window, c.fixed), c.budget) << c.window << " " << c.fixed;
}

// The use of 1 and the pending mark differ from what the test expects back, so a result that
// merely copied the request's state would fail. The remaining fields must come through unchanged.
ShapedHistory request_of(std::uint64_t request_bytes) {
    ShapedHistory s;
    s.context = ContextState{"c", 1, 8192u, true, false, true, true, std::string("e")};
    s.request_bytes = request_bytes;
    return s;
}

TEST(ContextAfterAnswer, TrustsTheReportedPromptOnlyWhenItIsPlausible) {
    struct Case {
        std::optional<std::uint32_t> prompt;
        std::optional<float> rate;
        std::uint32_t used;
        bool estimated;
    };
    // Without a learned rate three bytes count as one token, so 27,000 bytes are 9,000 tokens. At
    // 2.0 bytes per token the request's estimate rises to 13,500: 4,000 doubled stays below it and
    // gives 27,600 / 2 = 13,800, while 9,000 is accepted and gains 600 / 2 = 300.
    const Case cases[] = {
        {9000, std::nullopt, 9200, false},  // 9,000 + 600 / 3
        {4000, std::nullopt, 9200, true},   // below half of 9,000: (27,000 + 600) / 3
        {4500, std::nullopt, 4700, false},  // exactly half counts
        {std::nullopt, std::nullopt, 9200, true},
        {9000, 2.0f, 9300, false},  // the learned rate estimates the answer
        {4000, 2.0f, 13800, true},
        {4294967295u, std::nullopt, 4294967295u, false},  // stops at the top
    };
    for (const auto& c : cases) {
        const ContextState s = context_after_answer(request_of(27000), 600, c.prompt, c.rate, false);
        EXPECT_EQ(s.used, c.used) << c.prompt.value_or(0);
        EXPECT_EQ(s.estimated, c.estimated) << c.prompt.value_or(0);
        // The rest comes from the request's state, pending from the caller.
        EXPECT_EQ(s, (ContextState{"c", c.used, 8192u, c.estimated, false, false, true, std::string("e")}));
    }
    // Bytes are counted, not characters: the accented letter takes two in UTF-8, which makes the
    // text 6. The arguments add 7 and 2; the calls' ids and names add nothing.
    const std::vector<providers::ToolCall> calls = {{"1", "a", "{\"x\":1}"}, {"2", "b", "{}"}};
    EXPECT_EQ(answer_bytes("héllo", calls), 6u + 7u + 2u);
}

// Sets just what should_compact reads from a shaped request; the window is passed to it
// separately.
ShapedHistory using_(std::uint32_t used, bool left_out = false, bool can_compact = false) {
    ShapedHistory s;
    s.context.session_id = "c";
    s.context.used = used;
    s.context.can_compact = can_compact;
    s.left_out = left_out;
    return s;
}

TEST(ShouldCompact, EightyPercentOfTheWindowThenATenthMore) {
    const std::optional<LastContextUse> none;
    // The use left by a compaction, 8,500 of 10,000, which puts the next automatic one at 8,500 +
    // 1,000 = 9,500.
    const LastContextUse after{8500, true, 10000};
    struct Case {
        ShapedHistory shaped;
        std::optional<std::uint32_t> window;
        std::optional<LastContextUse> last;
        bool compact;
    };
    // Where the last window differs from the current one, the growth rule is skipped: 8,000 of
    // 20,000 fails on 80 % alone and 16,000 passes. In the last case the left-out messages count
    // as full, but a use of 10 has not grown past 9,500, so nothing starts.
    const Case cases[] = {
        {using_(7999), 10000u, none, false},
        {using_(8000), 10000u, none, true},
        {using_(9000), std::nullopt, none, false},     // no automatic compaction without a window
        {using_(10, true, true), 10000u, none, true},  // something left out that a compaction brings back
        {using_(10, true, false), 10000u, none, false},
        {using_(9499), 10000u, after, false},  // a compaction left 8,500
        {using_(9500), 10000u, after, true},
        {using_(8000), 20000u, LastContextUse{8500, true, 10000}, false},  // 80 % of the new window decides
        {using_(16000), 20000u, LastContextUse{8500, true, 10000}, true},
        {using_(10, true, true), 10000u, after, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(should_compact(cases[i].shaped, cases[i].window, cases[i].last), cases[i].compact)
            << "case " << i;
}

// A chat with a short history on a real database, the check's events on a fake window, and a summariser
// that answers from a script: each call stores and announces a completed compaction on Stored, as the
// real one does.
class ContextCheckSteps : public ChatFixture {
  protected:
    // Three messages of 100 bytes, user, assistant, user, then the empty assistant message that is
    // the step's own. Tests refer to them by index: history_[2] is the newest user message. The
    // database lock ends with the constructor, before a check needs it.
    ContextCheckSteps() {
        auto conn = state_->db.lock();
        auto& c = conn->connection;
        for (auto role :
             {storage::MessageRole::User, storage::MessageRole::Assistant, storage::MessageRole::User})
            history_.push_back(*storage::insert_message(c, chat_, role, std::string(100, 'x'), false));
        history_.push_back(*storage::insert_message(c, chat_, storage::MessageRole::Assistant, "", true));
        run_.app = &app_;
        run_.session_id = chat_;
    }

    // The check holds references into the fixture and the summariser captures it, so the result
    // must not outlive the test. The fixed size handed to the summariser is ignored.
    ContextCheck check() {
        return ContextCheck{run_,
                            *state_,
                            history_,
                            {},
                            history_.back().id,
                            [this](std::uint32_t window, std::uint64_t) { return summarise(window); }};
    }
    // The window is noted first, so failing calls are counted as well. With failure_ set the call
    // returns that error whatever the script says, and a Failed outcome stores nothing, leaving
    // the cut to record_cut.
    core::Task<std::expected<SummaryOutcome, CommandError>> summarise(std::uint32_t window) {
        windows_.push_back(window);
        // The chat shows compacting while the summary is made.
        EXPECT_TRUE(stored_state() && stored_state()->compacting);
        auto outcome = outcomes_.empty() ? SummaryOutcome::Stored : outcomes_.front();
        if (!outcomes_.empty()) outcomes_.pop_front();
        if (failure_) co_return std::unexpected(*failure_);
        if (outcome == SummaryOutcome::Stored) {
            // Takes the database lock for the insert alone, so the announcement is made without
            // it.
            auto stored = [&] {
                auto db = state_->db.lock();
                return storage::insert_compaction(db->connection, chat_, history_[2].id, "summary", false);
            }();
            announce_compaction(app_, *stored);
        }
        co_return outcome;
    }

    // A step's shaped request: the chat's use and the sizes the cut budget is made of.
    ShapedHistory shaped(std::uint32_t used) {
        ShapedHistory s;
        s.context = ContextState{chat_, used, 10000u, true, false, false, true, std::nullopt};
        s.budget_window = 1000;
        s.fixed_bytes = 2000;  // K = 200 bytes: the newest user message and the answer before it fit
        return s;
    }

    // One step's check with the window of 10,000 tokens; shaping again gives `after` tokens.
    std::expected<ShapedHistory, CommandError> step(std::uint32_t used, std::uint32_t after = 0) {
        // Drops events of earlier steps, so events() shows just what this one sent.
        shell_.clear_events();
        Reshape reshape = [this, after] {
            ++reshapes_;
            return std::expected<ShapedHistory, CommandError>(shaped(after));
        };
        // The coroutine takes the check, the turn state and the reshape function by reference.
        // These locals stay valid because block_on returns only once the task has finished.
        ContextCheck ctx = check();
        ShapedHistory s = shaped(used);
        return core::block_on<std::expected<ShapedHistory, CommandError>>(
            [&] { return check_context_before_request(ctx, s, turn_, 10000u, reshape); });
    }

    // "type" of each event, with compacting for context_changed.
    std::vector<std::string> events() const {
        // A context_changed that shows compacting is listed without its use; otherwise the use is
        // listed, so the order of states can be compared as plain text.
        std::vector<std::string> out;
        for (const Json& e : ChatFixture::events()) {
            std::string line = e.at("type");
            if (line == "context_changed")
                line +=
                    e["state"]["compacting"].get<bool>() ? " compacting" : " " + e["state"]["used"].dump();
            out.push_back(line);
        }
        return out;
    }
    // Returns a copy, so the lock is not held while a test compares it.
    std::optional<ContextState> stored_state() {
        auto states = state_->context_states.lock();
        auto it = states->find(chat_);
        return it == states->end() ? std::nullopt : std::optional(it->second);
    }
    // Filters by status, so completed compactions stored by the scripted summariser do not appear,
    // and orders by rowid to give the order of insertion.
    std::vector<storage::Compaction> cuts() {
        std::vector<storage::Compaction> out;
        auto db = state_->db.lock();
        auto st = storage::Statement::prepare(
            db->connection,
            "SELECT id, session_id, first_kept_message_id, summary, status, created_at FROM "
            "chat_compactions WHERE status = 'cut' ORDER BY rowid");
        while (st && *st->step()) out.push_back(*storage::compaction_from_row(st->row()));
        return out;
    }

    RunContext run_;
    std::vector<storage::ChatMessage> history_;
    ReplyTurnState turn_;
    // Taken from the front, one per summary; when empty, a summary succeeds as Stored.
    std::deque<SummaryOutcome> outcomes_;
    // Stays set, so it applies to each later summary of the test too.
    std::optional<CommandError> failure_;
    // One entry per summary asked for, so its size also tells how many were started.
    std::vector<std::uint32_t> windows_;
    int reshapes_ = 0;
};

TEST_F(ContextCheckSteps, EightyPercentCompactsFirstAndATenthMoreCompactsAgain) {
    auto sent = step(7999);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->context.used, 7999u);
    EXPECT_EQ(events(), std::vector<std::string>{"context_changed 7999"});
    EXPECT_TRUE(windows_.empty());
    EXPECT_EQ(reshapes_, 0);

    // The event with 8,000 follows the summary because compact_if_needed shows the old use again
    // when it clears compacting; 8,500 comes after the new shaping.
    sent = step(8000, 8500);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->context.used, 8500u);  // the request is shaped again after the summary
    EXPECT_EQ(events(), (std::vector<std::string>{"context_changed compacting", "compaction_added",
                                                  "context_changed 8000", "context_changed 8500"}));
    EXPECT_EQ(windows_, std::vector<std::uint32_t>{1000});  // the budget window of the shaped request
    EXPECT_EQ(reshapes_, 1);
    EXPECT_EQ(state_->context_use.lock()->at(chat_).last_use, (LastContextUse{8500, true, 10000}));

    // The base is the 8,500 recorded above, so 9,499 is over 80 % and still sends without a
    // summary, while 9,500 is a full tenth more.
    ASSERT_TRUE(step(9499));
    EXPECT_EQ(windows_.size(), 1u);
    ASSERT_TRUE(step(9500, 3000));
    EXPECT_EQ(windows_.size(), 2u);
    EXPECT_EQ(stored_state()->used, 3000u);
    EXPECT_FALSE(stored_state()->compacting);
    EXPECT_TRUE(cuts().empty());
}

TEST_F(ContextCheckSteps, ACompactionAskedForDuringTheReplyHappensAtTheNextStep) {
    state_->pending_compactions.lock()->insert(chat_);
    // A use of 10 is far below 8,000, so nothing but the mark can start this compaction.
    ASSERT_TRUE(step(10, 5));
    EXPECT_EQ(windows_.size(), 1u);
    EXPECT_FALSE(state_->pending_compactions.lock()->contains(chat_));
    EXPECT_EQ(events(), (std::vector<std::string>{"context_changed compacting", "compaction_added",
                                                  "context_changed 10", "context_changed 5"}));
    // Only once.
    ASSERT_TRUE(step(10));
    EXPECT_EQ(windows_.size(), 1u);
}

TEST_F(ContextCheckSteps, AFailedSummaryCutsOncePerReplyAndStopsCompactingOnItsOwn) {
    outcomes_ = {SummaryOutcome::Failed};
    ASSERT_TRUE(step(9000, 9000));
    EXPECT_TRUE(turn_.summary_failed);
    EXPECT_TRUE(turn_.cut_recorded);
    // The chat stops showing compacting before the cut is announced, and the last event comes from
    // shaping again, which a failed summary does not prevent.
    EXPECT_EQ(events(), (std::vector<std::string>{"context_changed compacting", "context_changed 9000",
                                                  "compaction_added", "context_changed 9000"}));
    auto stored = cuts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].summary, "Couldn't compact, oldest messages were dropped");
    // The budget is 200 bytes. The answer before the newest user message would still fit, but a
    // kept history has to start at a user message, so it begins at history_[2].
    EXPECT_EQ(stored[0].first_kept_message_id, history_[2].id);
    EXPECT_EQ(stored[0].session_id, chat_);

    // Later steps start no summary on their own, and a compaction asked for stores no second cut.
    ASSERT_TRUE(step(9999));
    state_->pending_compactions.lock()->insert(chat_);
    shell_.clear_events();
    auto asked = step(9999);
    ASSERT_TRUE(asked);
    EXPECT_FALSE(asked->context.pending);
    EXPECT_EQ(windows_.size(), 1u);
    EXPECT_EQ(cuts().size(), 1u);
    // One event: record_cut returns at once because the reply already has its cut, and this path
    // does not shape again.
    EXPECT_EQ(events(), std::vector<std::string>{"context_changed 9999"});
    EXPECT_FALSE(stored_state()->compacting);
}

TEST_F(ContextCheckSteps, ACompactionAskedForAfterAFailedSummaryCutsWithoutAsking) {
    // The failure is set by hand while cut_recorded is still false, so the request must store a
    // cut without calling the summariser.
    turn_.summary_failed = true;
    state_->pending_compactions.lock()->insert(chat_);
    ASSERT_TRUE(step(10));
    EXPECT_TRUE(windows_.empty());
    ASSERT_EQ(cuts().size(), 1u);
    EXPECT_EQ(cuts()[0].summary, "Couldn't compact, oldest messages were dropped");
}

TEST_F(ContextCheckSteps, AFailingSummaryRequestEndsTheTurnWithoutLeavingTheChatCompacting) {
    // An error from the summariser differs from a Failed outcome: the step ends with it, without
    // marking the reply, cutting or shaping again.
    failure_ = command_error(ErrorCode::Cancelled, "cancelled");
    auto sent = step(9000);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), *failure_);
    EXPECT_EQ(reshapes_, 0);
    EXPECT_FALSE(stored_state()->compacting);
    EXPECT_FALSE(turn_.summary_failed);
    EXPECT_TRUE(cuts().empty());
}

TEST_F(ContextCheckSteps, ACutThatCannotBeStoredIsReportedAndMayBeTriedAgain) {
    // The record names a chat that no longer exists.
    RunContext gone;
    // The handle is set, so the missing event shows that a failed insert is not announced, rather
    // than that there was nowhere to send it.
    gone.app = &app_;
    gone.session_id = "gone";
    ::testing::internal::CaptureStderr();
    // The empty summariser is never called, since record_cut does not summarise. The foreign key
    // on the chat makes the insert fail.
    record_cut(ContextCheck{gone, *state_, history_, {}, history_.back().id, {}}, 200, turn_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "could not record a cut in chat gone: FOREIGN KEY constraint failed\n");
    EXPECT_FALSE(turn_.cut_recorded);
    EXPECT_TRUE(events().empty());

    // Uses the same turn state as the failed attempt: a cut is stored now because that attempt
    // left cut_recorded false.
    record_cut(check(), 200, turn_);
    EXPECT_TRUE(turn_.cut_recorded);
    ASSERT_EQ(cuts().size(), 1u);
    EXPECT_EQ(cuts()[0].summary, "");  // no summary failed: a plain cut
    EXPECT_EQ(events(), std::vector<std::string>{"compaction_added"});
}

}  // namespace
}  // namespace tavlen::app
