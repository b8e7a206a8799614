/*
 * Runs the chat storage functions against a database and checks both what they return and what the
 * tables then hold. A fixture supplies one workspace, one provider and a helper that makes chats.
 * A typical test stores records through the storage functions, sometimes alters rows with raw SQL
 * to reach a state those functions would not produce, then reads back through the same functions
 * or through a direct query. The JSON reader test works on parsed text alone and needs no
 * database.
 */
#include "storage/chats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/record_json.hpp"
#include "storage/test_db.hpp"
#include "testing/write_refusal.hpp"

namespace tavlen::storage {
namespace {

// The test framework builds a new fixture object for each test, so chats made in one test are not
// in another's db member. Queries without a WHERE clause, such as the one reading skills from
// chat_sessions, rely on the test having made a single chat.
class ChatsTest : public ::testing::Test {
  protected:
    // The workspace and the provider are added first because chat() names p1 in every chat it
    // makes and several tests put chats into w1.
    void SetUp() override {
        db.add_workspace("w1");
        db.add_provider("p1");
    }
    // Makes a chat, outside any workspace unless one is given. Access Ask and the two skills
    // differ from the record's defaults (None and an empty list), so a field lost on the way to
    // the table or back shows up in a comparison. The check is an EXPECT because the ASSERT macros
    // cannot be used in a function that returns a value.
    ChatSession chat(std::optional<std::string> workspace = std::nullopt) {
        auto s = insert_session(db.conn(), workspace, "p1", "m", "New chat", ChatMode::Chat, AccessMode::Ask,
                                {"a", "b"});
        EXPECT_TRUE(s) << s.error().text();
        return *s;
    }
    // Gives the ids in the order load_sessions returned them, so comparing with a vector checks
    // membership and order together. Passing no workspace asks for the chats without one, not for
    // the chats of every workspace.
    std::vector<std::string> ids(const std::optional<std::string>& workspace) {
        std::vector<std::string> out;
        auto list = load_sessions(db.conn(), workspace);
        EXPECT_TRUE(list) << list.error().text();
        for (const auto& s : *list) out.push_back(s.id);
        return out;
    }
    TestDb db;
};

TEST_F(ChatsTest, NewUserMessageJsonHasEveryKeyInOrderAndNoStage) {
    const auto s = chat();
    auto m = insert_message(db.conn(), s.id, MessageRole::User, "hi", false);
    ASSERT_TRUE(m) << m.error().text();
    const Json j = *m;
    std::vector<std::string> keys;
    // Collecting the keys into a vector makes their order part of the check, and the absent
    // "stage" key is proved by the list ending at "notice".
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "session_id", "role", "content", "reasoning", "status", "error",
                                        "prompt_tokens", "completion_tokens", "created_at", "notice"}));
    EXPECT_EQ(j["role"], "user");
    EXPECT_EQ(j["status"], "complete");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_TRUE(j["prompt_tokens"].is_null());
    EXPECT_TRUE(j["completion_tokens"].is_null());
    EXPECT_EQ(j["notice"], false);

    auto streaming = *insert_message(db.conn(), s.id, MessageRole::Assistant, "", true);
    EXPECT_EQ(streaming.status, MessageStatus::Streaming);
    // The stage is set by hand because storage never fills it in. The three counts differ, so a
    // swap between processed, total and cached would change the text.
    streaming.stage = ChatStage{ChatStage::Kind::Reading, 10, 20, 5};
    EXPECT_EQ(Json(streaming)["stage"].dump(), R"({"stage":"reading","processed":10,"total":20,"cached":5})");
    // A default stage is of kind Sent, and its zero counts are left out of the JSON rather than
    // written as 0.
    streaming.stage = ChatStage{};
    EXPECT_EQ(Json(streaming)["stage"].dump(), R"({"stage":"sent"})");
    // The stage is the Sent one here, so its JSON carries no counts; the reader must leave them at
    // zero for the records to be equal.
    EXPECT_EQ(chat_message_from_json(Json(streaming)), streaming);
}

TEST_F(ChatsTest, SessionJsonAndRoundTrip) {
    const auto s = chat();
    EXPECT_EQ(s.approval, ApprovalMode::Manual);
    EXPECT_EQ(s.thinking, ThinkingLevel::Default);
    const Json j = s;
    // Comparing the whole text fixes key order as well as values. created_at fills both time
    // fields because a new chat starts with updated_at equal to it.
    EXPECT_EQ(j.dump(),
              fmt::format(R"({{"id":"{}","workspace_id":null,"provider_id":"p1","model_id":"m",)"
                          R"("title":"New chat","mode":"chat","access":"ask","approval":"manual",)"
                          R"("thinking":"default","skills":["a","b"],"created_at":"{}","updated_at":"{}"}})",
                          s.id, s.created_at, s.created_at));
    EXPECT_EQ(chat_session_from_json(j), s);
    // The skills column holds the list as JSON text, in the order given.
    EXPECT_EQ(db.one("SELECT skills FROM chat_sessions"), R"(["a","b"])");
}

// The readers of the JSON forms give the JSON kind of StoreError for what they refuse; nothing throws.
TEST(ChatJson, ReadersRefuseWithAStoreErrorInsteadOfThrowing) {
    // The keys are deliberately not in field order: total comes first with 3, yet the result has
    // processed 1 and total 3, so fields are found by name and not by position.
    EXPECT_EQ(chat_stage_from_json(Json::parse(R"({"total":3,"stage":"reading","processed":1,"cached":0})")),
              (ChatStage{ChatStage::Kind::Reading, 1, 3, 0}));
    // The second case lacks both total and cached, and the error names total, the earlier field.
    // In the third, -1 is refused instead of wrapping round to a large unsigned number. The last
    // shows that the bare word is not accepted in place of an object.
    const struct {
        const char* stage;
        const char* error;
    } cases[] = {
        {R"({"stage":"paused"})", "unknown variant `paused`, expected `sent` or `reading`"},
        {R"({"stage":"reading","processed":1})", "missing field `total`"},
        {R"({"stage":"reading","processed":-1,"total":1,"cached":0})", "invalid value: integer `-1`, expected u32"},
        {R"("sent")", "invalid type: string \"sent\", expected a stored record"},
    };
    for (const auto& c : cases) {
        const auto r = chat_stage_from_json(Json::parse(c.stage));
        ASSERT_FALSE(r) << c.stage;
        EXPECT_EQ(r.error().kind, StoreError::Kind::Json) << c.stage;
        EXPECT_EQ(r.error().text(), std::string("stored JSON is invalid: ") + c.error) << c.stage;
    }

    Json session = Json::parse(R"({"id":"s","workspace_id":null,"provider_id":"p","model_id":"m","title":"t",)"
                               R"("mode":"chat","access":"ask","approval":"manual","thinking":"default",)"
                               R"("skills":[],"created_at":"c","updated_at":"u"})");
    // The unchanged record has to be readable first; otherwise the refusal below could come from
    // some other field than access.
    ASSERT_TRUE(chat_session_from_json(session));
    // The JSON reader is stricter than the row reader: an unknown access word in a stored row
    // reads as None, while here it is an error that lists the accepted words.
    session["access"] = "root";
    const auto refused = chat_session_from_json(session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "stored JSON is invalid: unknown variant `root`, expected one of `none`, `ask`, `edit`, `agent`");
}

TEST_F(ChatsTest, SessionsByWorkspaceAndNewestFirst) {
    const auto loose1 = chat();
    const auto in_ws1 = chat("w1");
    const auto in_ws2 = chat("w1");
    const auto loose2 = chat();
    // Chats made in quick succession could carry equal or nearly equal stamps, so the times are
    // set by hand. loose2 and in_ws2 stay at January 1 while loose1 and in_ws1 move to January 2.
    // The chats created earlier must therefore come first, which an ordering by creation would get
    // wrong.
    db.exec("UPDATE chat_sessions SET updated_at = '2020-01-01T00:00:00.000Z'");
    db.exec("UPDATE chat_sessions SET updated_at = '2020-01-02T00:00:00.000Z' WHERE id = '" + loose1.id +
            "'");
    db.exec("UPDATE chat_sessions SET updated_at = '2020-01-02T00:00:00.000Z' WHERE id = '" + in_ws1.id +
            "'");

    EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{loose1.id, loose2.id}));
    EXPECT_EQ(ids("w1"), (std::vector<std::string>{in_ws1.id, in_ws2.id}));

    // A new message moves its chat to the front; so does a settings change.
    ASSERT_TRUE(insert_message(db.conn(), loose2.id, MessageRole::User, "x", false));
    EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{loose2.id, loose1.id}));
    // The stamp written by the update need only be later than 2020-01-02 to put in_ws2 ahead of
    // in_ws1.
    auto renamed = update_session_access(db.conn(), in_ws2.id, AccessMode::Agent);
    ASSERT_TRUE(renamed && *renamed);
    EXPECT_EQ((*renamed)->access, AccessMode::Agent);
    EXPECT_EQ(ids("w1"), (std::vector<std::string>{in_ws2.id, in_ws1.id}));
}

TEST_F(ChatsTest, DeletingAChatTakesTheTasksItDelegatedAllOrNothing) {
    const auto gone = chat("w1");
    const auto kept = chat("w1");
    ASSERT_TRUE(insert_message(db.conn(), gone.id, MessageRole::User, "x", false));
    // The column argument decides how the task is tied to the chat: session_id for the chat it
    // runs in, parent_session_id for the chat that delegated it. The other link stays NULL.
    const auto task = [&](const std::string& id, const std::string& column, const std::string& session) {
        db.exec(
            fmt::format("INSERT INTO tasks (id, workspace_id, {}, title, prompt, model_id, access, position, "
                        "status, created_at, updated_at) VALUES ('{}', 'w1', '{}', 't', 'p', 'm', 'ask', 1, "
                        "'queued', 't', 't')",
                        column, id, session));
    };
    task("ran", "session_id", gone.id);
    task("delegated", "parent_session_id", gone.id);
    task("other", "parent_session_id", kept.id);
    // Sums up the tasks table in one string, such as "other:- ran:-". The ifnull is needed because
    // joining text with NULL gives NULL, which group_concat skips, so a task without a chat would
    // seem to be deleted. The inner ORDER BY keeps the entries in id order.
    const auto tasks = [&] {
        return db.one(
            "SELECT group_concat(id || ':' || ifnull(session_id, '-'), ' ') FROM "
            "(SELECT * FROM tasks ORDER BY id)");
    };

    // The trigger makes the deletion of the chat row fail, so delete_chat has to report the error
    // and leave the tasks as they were.
    db.exec(
        "CREATE TRIGGER keep_chats BEFORE DELETE ON chat_sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto refused = delete_chat(db.conn(), gone.id);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("kept"), std::string::npos) << refused.error().text();
    // The delegated task is still there and the task that ran in the chat still points to it, so a
    // failed deletion leaves no partial work behind.
    EXPECT_EQ(tasks(), "delegated:- other:- ran:" + gone.id);

    db.exec("DROP TRIGGER keep_chats");
    ASSERT_TRUE(delete_chat(db.conn(), gone.id));
    // The delegated task went with its chat, the one that ran in it lost its link but kept its
    // row, and the task delegated by the other chat was not touched.
    EXPECT_EQ(tasks(), "other:- ran:-");
    EXPECT_EQ(db.one("SELECT count(*) FROM chat_messages"), "0");
    EXPECT_EQ(ids("w1"), std::vector<std::string>{kept.id});
    // The chat is already gone, so this second call has an unknown id and must still succeed.
    EXPECT_TRUE(delete_chat(db.conn(), gone.id));
}

TEST_F(ChatsTest, UpdatesReadBackAndUnknownIdGivesNone) {
    const auto s = chat();
    auto t = update_session_title(db.conn(), s.id, "Renamed");
    // The result has two layers: the outer one tells whether the statements worked, the inner one
    // whether the chat exists. Both must hold before the record can be read.
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->title, "Renamed");
    auto m = update_session_model(db.conn(), s.id, "p1", "other");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->model_id, "other");
    auto a = update_session_approval(db.conn(), s.id, ApprovalMode::AcceptEdits);
    EXPECT_EQ((*a)->approval, ApprovalMode::AcceptEdits);
    auto mode = update_session_mode(db.conn(), s.id, ChatMode::Brainstorm);
    EXPECT_EQ((*mode)->mode, ChatMode::Brainstorm);
    auto thinking = update_session_thinking(db.conn(), s.id, ThinkingLevel::High);
    EXPECT_EQ((*thinking)->thinking, ThinkingLevel::High);
    // The repeated "a/x" guards against the list being sorted or treated as a set.
    auto skills = update_session_skills(db.conn(), s.id, {"a/x", "b/y", "a/x"});
    EXPECT_EQ((*skills)->skills, (std::vector<std::string>{"a/x", "b/y", "a/x"}));
    ASSERT_TRUE(update_session_skills(db.conn(), s.id, {}));
    // An emptied list is stored as an empty JSON array, not as NULL or empty text.
    EXPECT_EQ(db.one("SELECT skills FROM chat_sessions"), "[]");

    auto missing = update_session_title(db.conn(), "nope", "x");
    // An unknown id is not an error: the outer result succeeds and the inner optional is empty.
    // The count after it confirms that the update did not create a row.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(db.one("SELECT count(*) FROM chat_sessions WHERE title = 'x'"), "0");
}

TEST_F(ChatsTest, ChatRowsAreReadableWhateverWordsTheyHold) {
    const auto s = chat();
    // Switches off CHECK constraints on this connection, so that the table's own checks cannot
    // refuse the odd words before the reader sees them.
    db.exec("PRAGMA ignore_check_constraints = 1");
    db.exec(
        "UPDATE chat_sessions SET mode = 'odd', access = 'odd', approval = 'odd', thinking = 'odd', "
        "skills = '{\"a\":1}'");
    auto read = get_session(db.conn(), s.id);
    // The error text is asked for only when the read failed; if it worked but found no chat, there
    // is no error to print.
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
    EXPECT_EQ((*read)->mode, ChatMode::Chat);
    // The chat was made with Ask and two skills, so None here and the empty list below come from
    // the reader's fallback, not from values left in the row. The skills text is valid JSON, but
    // an object and not a list.
    EXPECT_EQ((*read)->access, AccessMode::None);
    EXPECT_EQ((*read)->approval, ApprovalMode::Manual);
    EXPECT_EQ((*read)->thinking, ThinkingLevel::Default);
    EXPECT_TRUE((*read)->skills.empty());
}

TEST_F(ChatsTest, UnreadableMessageRowsFailTheRead) {
    struct Case {
        const char* set;
        const char* error;  // empty: reads
    };
    // Role words are matched by exact case, and 'tool' is refused although MessageRole has that
    // name, since a message row does not accept it. 4294967296 is one more than a 32-bit unsigned
    // count can hold, and 4294967295 is the largest that fits. Indexes in the errors count from
    // zero through kMessageColumns, which puts prompt_tokens at 8 and completion_tokens at 9.
    const Case cases[] = {
        {"role = 'tool'", "stored value is invalid: unknown chat role tool"},
        {"role = 'User'", "stored value is invalid: unknown chat role User"},
        {"status = 'done'", "stored value is invalid: unknown message status done"},
        {"prompt_tokens = 4294967296", "Integer 4294967296 out of range at index 8"},
        {"prompt_tokens = 4294967295", ""},
        {"completion_tokens = 'many'", "Invalid column type Text at index: 9, name: completion_tokens"},
    };
    const auto s = chat();
    db.exec("PRAGMA ignore_check_constraints = 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        const auto m = *insert_message(db.conn(), s.id, MessageRole::User, "x", false);
        // The message is stored in good form first and then spoiled in a single column, so the
        // error can be traced to that column.
        db.exec(std::string("UPDATE chat_messages SET ") + c.set + " WHERE id = '" + m.id + "'");
        auto one = get_message(db.conn(), m.id);
        auto all = load_messages(db.conn(), s.id);
        if (*c.error == '\0') {
            ASSERT_TRUE(one && *one);
            EXPECT_EQ((*one)->prompt_tokens, 4294967295u);
            EXPECT_TRUE(all);
        } else {
            ASSERT_FALSE(one);
            EXPECT_EQ(one.error().text(), c.error);
            // One unreadable row fails the whole list; it is not skipped.
            ASSERT_FALSE(all);
            EXPECT_EQ(all.error().text(), c.error);
        }
        // The cases share one chat, so a spoiled row left behind would make load_messages fail in
        // the next case for the wrong reason.
        db.exec("DELETE FROM chat_messages");
    }
}

TEST_F(ChatsTest, RowidPagingHelpers) {
    const auto s = chat();
    const auto other = chat();
    const auto first = *insert_message(db.conn(), s.id, MessageRole::User, "1", false);
    const auto second = *insert_message(db.conn(), s.id, MessageRole::Assistant, "2", false);
    // Belongs to the second chat, so it must not count in any lookup made for the first.
    const auto foreign = *insert_message(db.conn(), other.id, MessageRole::User, "x", false);

    auto r1 = get_message_rowid(db.conn(), s.id, first.id);
    auto r2 = get_message_rowid(db.conn(), s.id, second.id);
    ASSERT_TRUE(r1 && *r1 && r2 && *r2);
    EXPECT_LT(**r1, **r2);
    // The message exists, but in another chat, so the lookup gives none instead of its rowid.
    EXPECT_FALSE(*get_message_rowid(db.conn(), s.id, foreign.id));
    // Older means strictly below the given rowid: the first message does not count itself, while
    // the second has the first before it.
    EXPECT_FALSE(*has_older_messages(db.conn(), s.id, **r1));
    EXPECT_TRUE(*has_older_messages(db.conn(), s.id, **r2));

    auto all = load_messages(db.conn(), s.id);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, first.id);
    EXPECT_EQ((*all)[1].role, MessageRole::Assistant);
}

TEST_F(ChatsTest, LatestCompactionIsTheNewestCompletedOne) {
    const auto s = chat();
    EXPECT_FALSE(*get_latest_compaction(db.conn(), s.id));
    // A cut compaction alone must not count as the latest one, which the second lookup checks
    // after this row is stored.
    auto cut_only = insert_compaction(db.conn(), s.id, "m0", "partial", true);
    ASSERT_TRUE(cut_only);
    EXPECT_EQ(cut_only->status, CompactionStatus::Cut);
    EXPECT_EQ(db.one("SELECT status FROM chat_compactions"), "cut");
    EXPECT_FALSE(*get_latest_compaction(db.conn(), s.id));

    const auto done = *insert_compaction(db.conn(), s.id, "m1", "summary", false);
    // Stored after the completed one and so newer by rowid, yet the lookup has to pass over it
    // because of its status.
    ASSERT_TRUE(insert_compaction(db.conn(), s.id, "m2", "later cut", true));
    auto latest = get_latest_compaction(db.conn(), s.id);
    ASSERT_TRUE(latest && *latest);
    // insert_compaction builds its record without reading the row back, so this equality shows
    // that the returned id and created_at are the stored ones.
    EXPECT_EQ(**latest, done);
    EXPECT_EQ(Json(done).dump(),
              fmt::format(R"({{"id":"{}","session_id":"{}","first_kept_message_id":"m1","summary":"summary",)"
                          R"("status":"completed","created_at":"{}"}})",
                          done.id, s.id, done.created_at));
}

TEST_F(ChatsTest, ANoticeIsStoredWithItsMarkOrNotAtAll) {
    const auto s = chat();
    auto stored = insert_notice(db.conn(), s.id, "Stopped after 7 steps.");
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->role, MessageRole::Assistant);
    EXPECT_EQ(stored->status, MessageStatus::Complete);
    EXPECT_TRUE(stored->notice);
    // The returned record must match a separate read in every field, the notice mark included.
    EXPECT_EQ(**get_message(db.conn(), stored->id), *stored);

    // A mark that cannot be written takes the message back with it.
    db.exec(::tavlen::testing::refusing_trigger("UPDATE OF notice ON chat_messages"));
    auto refused = insert_notice(db.conn(), s.id, "Stopped again.");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(::tavlen::testing::kRefusalText), std::string::npos) << refused.error().text();
    db.exec(::tavlen::testing::kDropRefusal);
    // Only the first notice is left, so the second message was removed when its mark was refused.
    EXPECT_EQ(*load_messages(db.conn(), s.id), std::vector<ChatMessage>{*stored});
    // SQLite refuses BEGIN inside an open transaction, so this pair succeeds only if the failed
    // insert_notice ended its own.
    EXPECT_TRUE(db.conn().execute_batch("BEGIN; COMMIT;"));  // left outside any transaction
}

TEST_F(ChatsTest, AFinishedMessageReadsBackAsItsStepLeftIt) {
    const auto s = chat();
    const auto step = *insert_message(db.conn(), s.id, MessageRole::Assistant, "", true);
    // The fields go by position: content, reasoning, status, error, prompt tokens, completion
    // tokens. The two counts are both optional numbers, so swapping them would still compile.
    auto finished =
        finish_message(db.conn(), step.id, {"partial", "thought", MessageStatus::Error, "it broke", 900u, 12u});
    ASSERT_TRUE(finished && *finished);
    const ChatMessage& row = **finished;
    EXPECT_EQ(row.content, "partial");
    EXPECT_EQ(row.reasoning, "thought");
    EXPECT_EQ(row.status, MessageStatus::Error);
    EXPECT_EQ(row.error, "it broke");
    EXPECT_EQ(row.prompt_tokens, 900u);
    EXPECT_EQ(row.completion_tokens, 12u);
    EXPECT_FALSE(row.notice);
    // Finishing a message must leave its creation time alone.
    EXPECT_EQ(row.created_at, step.created_at);

    // Counts the server did not report are cleared, not kept.
    auto again = finish_message(db.conn(), step.id, {"whole", "", MessageStatus::Complete, std::nullopt, {}, {}});
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->error, std::nullopt);
    EXPECT_EQ((*again)->prompt_tokens, std::nullopt);
    // An unknown id gives a successful result holding none, even with an end made of defaults.
    EXPECT_EQ(*finish_message(db.conn(), "nope", {}), std::nullopt);
}

TEST_F(ChatsTest, TheUnansweredUserMessageIsTheNewestOneOnlyFailedRepliesFollowed) {
    // Each step: a user message (u), a failed reply (e), an answered reply (a), a notice (n) or a step
    // still streaming (s); the message expected is the index of the step, or none.
    const struct {
        // A step's position in the string is the index expected. In "uaue" the question at 0 was
        // answered at 1, and the question at 2 met only the failure at 3, so 2 is expected. In
        // "un" a notice alone is not a failed reply, so nothing is reported.
        const char* name;
        std::string steps;
        std::optional<std::size_t> unanswered;
    } cases[] = {
        {"a failed reply", "ue", 0},
        {"two failed replies and a notice", "uene", 0},
        {"the newest of two questions", "uaue", 2},
        {"an answer after the failure", "uea", std::nullopt},
        {"no reply yet", "u", std::nullopt},
        {"a reply still streaming", "us", std::nullopt},
        {"only a notice after it", "un", std::nullopt},
        {"no user message", "e", std::nullopt},
        {"an empty chat", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new chat for each case keeps the earlier cases' messages, which stay in the same
        // database, out of the lookup.
        const auto s = chat();
        std::vector<std::string> ids;
        for (const char step : c.steps) {
            // Steps e, a and s all begin as a streaming assistant message; e and a are finished
            // below, while s is left streaming.
            StoreResult<ChatMessage> m =
                step == 'u'   ? insert_message(db.conn(), s.id, MessageRole::User, "Why?", false)
                : step == 'n' ? insert_notice(db.conn(), s.id, "Stopped.")
                              : insert_message(db.conn(), s.id, MessageRole::Assistant, "", true);
            ASSERT_TRUE(m) << m.error().text();
            if (step == 'e' || step == 'a') {
                // The token counts are not given and so stay none.
                const MessageEnd end{step == 'a' ? "Because." : "", "",
                                     step == 'a' ? MessageStatus::Complete : MessageStatus::Error,
                                     step == 'a' ? std::nullopt : std::optional<std::string>("refused")};
                ASSERT_TRUE(finish_message(db.conn(), m->id, end));
            }
            // Every step adds its id, replies and notices too, so that positions here match those
            // in the steps string.
            ids.push_back(m->id);
        }
        auto found = unanswered_user_message(db.conn(), s.id);
        ASSERT_TRUE(found) << c.name << ": " << found.error().text();
        if (c.unanswered) {
            ASSERT_TRUE(*found) << c.name;
            EXPECT_EQ((*found)->id, ids[*c.unanswered]) << c.name;
            EXPECT_EQ((*found)->content, "Why?") << c.name;
        } else {
            EXPECT_EQ(*found, std::nullopt) << c.name;
        }
    }
}

TEST_F(ChatsTest, ModelHistoryEmptiesWhatACompactionStandsFor) {
    const auto s = chat();
    const auto other = chat();
    const auto user = *insert_message(db.conn(), s.id, MessageRole::User, "question", false);
    const auto answer = *insert_message(db.conn(), s.id, MessageRole::Assistant, "answer", false);
    const auto kept = *insert_message(db.conn(), s.id, MessageRole::User, "next", false);
    // Inserting stores no reasoning, so it is set here for all three messages, the user's
    // included, to show which rows lose it. It runs before the other chat gets its message.
    db.exec("UPDATE chat_messages SET reasoning = 'thought'");
    // This text must not turn up in any result below, since the history is read for the first chat
    // alone.
    ASSERT_TRUE(insert_message(db.conn(), other.id, MessageRole::User, "elsewhere", false));

    struct Case {
        std::optional<std::string> first_kept;
        std::vector<std::pair<std::string, std::string>> want;  // content, reasoning
    };
    // With kept as the first kept message, question and answer are old: both lose their reasoning,
    // but only the answer loses its content, as the user wrote the question. With answer as the
    // first kept one, it counts as kept itself and stays whole. An id that matches no message
    // makes nothing old, the same as giving none.
    const std::vector<Case> cases = {
        {std::nullopt, {{"question", "thought"}, {"answer", "thought"}, {"next", "thought"}}},
        {kept.id, {{"question", ""}, {"", ""}, {"next", "thought"}}},
        {answer.id, {{"question", ""}, {"answer", "thought"}, {"next", "thought"}}},
        {std::string("gone"), {{"question", "thought"}, {"answer", "thought"}, {"next", "thought"}}},
    };
    for (const auto& c : cases) {
        auto rows = load_model_history(db.conn(), s.id, c.first_kept);
        ASSERT_TRUE(rows) << rows.error().text();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& m : *rows) got.emplace_back(m.content, m.reasoning);
        EXPECT_EQ(got, c.want) << c.first_kept.value_or("none");
        // A message emptied of content and reasoning still keeps its place in the list, and the
        // first row is still the chat's oldest message.
        EXPECT_EQ(rows->front().id, user.id);
    }
}

}  // namespace
}  // namespace tavlen::storage
