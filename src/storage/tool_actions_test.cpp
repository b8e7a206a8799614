/*
 * Checks how tool actions are written to the database, read back and selected for a page or a
 * replay to the model. Each test starts from one provider, one session and one assistant message,
 * adds actions through the fixture's helpers, then calls the storage function it is about. Results
 * are compared twice where it matters: as the returned record and as the raw column text, which
 * pins the stored format itself. Raw SQL also plants values that the normal insert and update path
 * does not produce, to show which of them the readers accept, drop or refuse.
 */
#include "storage/tool_actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/chats.hpp"
#include "storage/record_json.hpp"
#include "storage/test_db.hpp"

namespace tavlen::storage {
namespace {

// Passed to load_tool_replay as the tools whose old calls stay whole. The replay test uses
// team_delegate from this list, against edit_file and workspace_read, which are not in it.
constexpr std::array<std::string_view, 4> kKeep{"skill_load", "team_wait", "team_delegate", "team_review"};

class ToolActionsTest : public ::testing::Test {
  protected:
    // The order matters: the session names provider p1, and new_message() reads `session`, so the
    // id must be set before the first message is made.
    void SetUp() override {
        db.add_provider("p1");
        session =
            insert_session(db.conn(), std::nullopt, "p1", "m", "t", ChatMode::Chat, AccessMode::Agent, {})
                ->id;
        message = new_message();
    }
    // Adds a further message to the same session. Tests use a later one as the edge of a page or
    // as the replay boundary.
    std::string new_message() {
        return insert_message(db.conn(), session, MessageRole::Assistant, "", true)->id;
    }

    // An empty message_id means the fixture's first message. The call id is built from the tool
    // name alone, so two calls of add("workspace_read") both get "call-workspace_read"; tell such
    // rows apart by the action id, the message or the arguments.
    ToolAction add(const std::string& tool, ActionStatus status = ActionStatus::Running,
                   std::optional<ActionPreview> preview = std::nullopt, std::string message_id = "",
                   std::string arguments = R"({"path":"a"})") {
        NewToolAction n{session,
                        message_id.empty() ? message : message_id,
                        "call-" + tool,
                        tool,
                        "sum",
                        arguments,
                        "p1",
                        "m",
                        ToolCategory::Read,
                        status,
                        std::move(preview),
                        std::nullopt};
        auto a = insert_tool_action(db.conn(), n);
        EXPECT_TRUE(a) << a.error().text();
        return *a;
    }
    // Finishes an action as Done. The text given here goes to model_result, which is separate from
    // the result "ok" and is what the replay hands back. A failing ASSERT leaves only this helper,
    // so the calling test would run on.
    void answer(const ToolAction& a, const std::string& model_result) {
        auto r = update_action_outcome(db.conn(), a.id,
                                       {ActionStatus::Done, "auto", "ok", model_result, std::nullopt});
        ASSERT_TRUE(r) << r.error().text();
    }
    // Writes the column directly, going round the ActionPreview writer, so a test can store text
    // that no ActionPreview value would produce.
    void set_preview(const std::string& id, const std::string& text) {
        auto r = db.conn().execute("UPDATE tool_actions SET preview = ?2 WHERE id = ?1", id, text);
        ASSERT_TRUE(r) << r.error().text();
    }

    TestDb db;
    std::string session;
    std::string message;
};

TEST_F(ToolActionsTest, FreshActionJsonWritesEveryKeyWithNulls) {
    const auto a = add("workspace_read");
    const Json j = a;
    // Comparing the dumped text pins the key order and the explicit nulls, which a comparison of
    // parsed values could miss. The arguments stay a JSON string inside the JSON, hence the
    // escaped quotes; doubled braces are fmt's escape for single ones.
    EXPECT_EQ(
        j.dump(),
        fmt::format(R"({{"id":"{}","session_id":"{}","message_id":"{}","call_id":"call-workspace_read",)"
                    R"("tool":"workspace_read","category":"read","summary":"sum",)"
                    R"("arguments":"{{\"path\":\"a\"}}","preview":null,"status":"running",)"
                    R"("decision":null,"result":null,"error":null,"created_at":"{}",)"
                    R"("finished_at":null,"provider_id":"p1","model_id":"m","provenance":null}})",
                    a.id, session, message, a.created_at));
    EXPECT_EQ(tool_action_from_json(j), a);
}

TEST_F(ToolActionsTest, PreviewsAreStoredCompactAndReadBackEqual) {
    struct Case {
        ActionPreview preview;
        const char* stored;
    };
    const Case cases[] = {
        {{ActionPreview::Command{"ls", {"-l"}, "/w", std::nullopt}},
         R"({"kind":"command","program":"ls","args":["-l"],"cwd":"/w"})"},
        {{ActionPreview::Command{"cat", {}, "/w", "/etc/hosts"}},
         R"({"kind":"command","program":"cat","args":[],"cwd":"/w","outside":"/etc/hosts"})"},
        {{ActionPreview::Patch{{FileDiff{"a.txt", true, "+x\n", 1, 0, false}}}},
         R"({"kind":"patch","files":[{"path":"a.txt","is_new":true,"diff":"+x\n","additions":1,"deletions":0,"read_only":false}]})"},
        {{ActionPreview::Outside{"/etc/hosts", "read"}},
         R"({"kind":"outside","path":"/etc/hosts","reason":"read"})"},
        {{ActionPreview::Commit{"msg ü", {"a", "b"}}},
         R"({"kind":"commit","message":"msg ü","paths":["a","b"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Every case inserts another row for the same tool, so the raw query below has to select
        // by id.
        const auto a = add("x", ActionStatus::AwaitingApproval, c.preview);
        EXPECT_EQ(db.one("SELECT preview FROM tool_actions WHERE id = '" + a.id + "'"), c.stored);
        EXPECT_EQ(a.preview, c.preview);
        EXPECT_EQ(Json(a)["preview"].dump(), c.stored);
    }
}

// Reading is looser than writing in these ways: keys may come in another order, an unknown key is
// ignored, `outside` may be null, missing `paths` reads as empty, missing `read_only` reads as
// false, and blanks around the object are allowed. The count 4294967295 is the largest that fits
// in 32 unsigned bits and must survive unchanged.
TEST_F(ToolActionsTest, StoredPreviewShapesTheWritersNeverMakeStillRead) {
    struct Case {
        const char* stored;
        ActionPreview expected;
    };
    const Case cases[] = {
        {R"({"program":"ls","args":[],"cwd":"/w","extra":1,"kind":"command","outside":null})",
         {ActionPreview::Command{"ls", {}, "/w", std::nullopt}}},
        {R"({"kind":"commit","message":"m"})", {ActionPreview::Commit{"m", {}}}},
        {R"( {"kind":"patch","files":[{"path":"p","diff":"d","is_new":false,"additions":4294967295,"deletions":0}]} )",
         {ActionPreview::Patch{{FileDiff{"p", false, "d", 4294967295u, 0, false}}}}},
    };
    const auto a = add("x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        set_preview(a.id, c.stored);
        auto read = get_tool_action(db.conn(), a.id);
        // Two separate checks: the outer value is empty of a result when the query failed, the
        // inner one when no row has this id.
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->preview, c.expected);
    }
}

TEST_F(ToolActionsTest, UnreadablePreviewsAreDroppedAndTheActionStillReads) {
    // The refused shapes are a kind that is unknown, missing or in other letter case, a key given
    // twice even with equal values, a required field that is missing or of the wrong type, and
    // text after the object. Counts must be whole numbers from 0 to 4294967295, so -1, 1.5 and
    // 4294967296 all fail. Note that `paths` may be missing but not null.
    const char* cases[] = {
        R"({"kind":"Patch","files":[]})",
        R"({"kind":"delete","path":"a"})",
        R"({"files":[]})",
        R"({"kind":"patch","kind":"patch","files":[]})",
        R"({"kind":"command","program":"ls","program":"rm","args":[],"cwd":"/w"})",
        R"({"kind":"patch","files":[{"path":"p","diff":"d","additions":1,"deletions":0}]})",
        R"({"kind":"patch","files":[{"path":"p","diff":"d","is_new":1,"additions":1,"deletions":0}]})",
        R"({"kind":"patch","files":[{"path":"p","diff":"d","is_new":true,"additions":-1,"deletions":0}]})",
        R"({"kind":"patch","files":[{"path":"p","diff":"d","is_new":true,"additions":4294967296,"deletions":0}]})",
        R"({"kind":"patch","files":[{"path":"p","diff":"d","is_new":true,"additions":1.5,"deletions":0}]})",
        R"({"kind":"patch","files":[{"path":"p","diff":"d","is_new":true,"additions":1,"deletions":0,"path":"q"}]})",
        R"({"kind":"outside","path":"a","reason":"b"} x)",
        R"({"kind":"outside","path":"a"})",
        R"({"kind":"command","program":"ls","args":[1],"cwd":"/w"})",
        R"({"kind":"commit","message":"m","paths":null})",
        R"(["kind","patch"])",
        "not json",
    };
    const auto a = add("x");
    for (const char* stored : cases) {
        SCOPED_TRACE(stored);
        set_preview(a.id, stored);
        auto read = get_tool_action(db.conn(), a.id);
        // A bad preview costs only the preview. The read itself must succeed, unlike with an
        // unknown category or status, which fails the whole row.
        ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
        EXPECT_FALSE((*read)->preview);
        EXPECT_EQ((*read)->id, a.id);
        EXPECT_TRUE(Json(**read)["preview"].is_null());
        EXPECT_FALSE(read_action_preview(stored));
    }
}

TEST_F(ToolActionsTest, ProvenanceIsStoredCompactAndReadStrictly) {
    const auto a = add("team_delegate");
    const Provenance p{a.id, JobType::CodeTask, "p2", "worker"};
    auto updated = update_action_provenance(db.conn(), a.id, p);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->provenance, p);
    // No WHERE is needed because this test stores a single action.
    EXPECT_EQ(
        db.one("SELECT provenance FROM tool_actions"),
        fmt::format(R"({{"job_id":"{}","job_type":"code_task","provider_id":"p2","model_id":"worker"}})",
                    a.id));

    // Key order is free and the unknown key "x" is ignored, even with an array as its value.
    EXPECT_EQ(
        read_provenance(R"({"model_id":"m","job_type":"review_diff","provider_id":"p","job_id":"j","x":[]})"),
        (Provenance{"j", JobType::ReviewDiff, "p", "m"}));
    // In turn: a job type in the wrong letter case, a missing model_id, a repeated job_id, and a
    // stray bracket after the object.
    for (const char* bad :
         {R"({"job_id":"j","job_type":"Review_diff","provider_id":"p","model_id":"m"})",
          R"({"job_id":"j","job_type":"review_diff","provider_id":"p"})",
          R"({"job_id":"j","job_id":"k","job_type":"review_diff","provider_id":"p","model_id":"m"})",
          R"({"job_id":"j","job_type":"review_diff","provider_id":"p","model_id":"m"}])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_provenance(bad));
    }
}

TEST_F(ToolActionsTest, UnknownCategoryOrStatusFailsTheRowAndItsList) {
    const auto a = add("x");
    // Switches off SQLite's enforcement of CHECK constraints, so that the updates below can store
    // names outside the known sets.
    db.exec("PRAGMA ignore_check_constraints = 1");
    struct Case {
        const char* set;
        const char* error;
    };
    // The cases run in order on one row, and each builds on what the last one left. With both
    // columns bad in the second case the category is the one reported, so it is checked before the
    // status; the third case has to restore 'read' before the status error can show.
    const Case cases[] = {
        {"category = 'Read'", "stored value is invalid: unknown tool category Read"},
        {"category = 'Read', status = 'odd'", "stored value is invalid: unknown tool category Read"},
        {"category = 'read', status = 'odd'", "stored value is invalid: unknown action status odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        db.exec(std::string("UPDATE tool_actions SET ") + c.set);
        auto one = get_tool_action(db.conn(), a.id);
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().text(), c.error);
        // One unreadable row fails the whole list with that row's error; it is not skipped.
        auto all = list_tool_actions(db.conn(), session);
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().text(), c.error);
    }
}

TEST_F(ToolActionsTest, UpdatesKeepOrReplaceFieldsAsTold) {
    const auto a = add("edit_file", ActionStatus::AwaitingApproval);
    // Moving to Running records the decision but must leave finished_at empty, since the action
    // has not ended yet.
    auto approved = update_action_status(db.conn(), a.id, ActionStatus::Running, "approved");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->decision, "approved");
    EXPECT_FALSE(approved->finished_at);

    // Plants an error first. Without it, the check for a null error below would pass even if the
    // update never touched that column.
    db.exec("UPDATE tool_actions SET error = 'old'");
    auto done = update_action_outcome(db.conn(), a.id,
                                      {ActionStatus::Done, std::nullopt, "r", "to model", std::nullopt});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->decision, "approved");  // kept
    EXPECT_FALSE(done->error);              // replaced by null
    EXPECT_EQ(done->result, "r");
    EXPECT_TRUE(done->finished_at);
    EXPECT_EQ(db.one("SELECT model_result FROM tool_actions"), "to model");

    // This call takes no text for the model, so the model_result stored by the previous outcome
    // must still be there afterwards.
    auto direct = update_action_result(db.conn(), a.id, ActionStatus::Failed, std::nullopt, "boom");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->decision, "approved");
    EXPECT_EQ(direct->error, "boom");
    EXPECT_EQ(db.one("SELECT model_result FROM tool_actions"), "to model");

    // An unknown id is an error here, not an empty result.
    auto missing = update_action_status(db.conn(), "nope", ActionStatus::Done, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "stored value is invalid: tool action nope vanished");
}

TEST_F(ToolActionsTest, InterruptSettlesOnlyUnfinishedActionsAndKeepsTheirFields) {
    const auto running = add("run_command", ActionStatus::Running);
    const auto waiting = add("edit_file", ActionStatus::AwaitingApproval);
    const auto finished = add("workspace_read", ActionStatus::Running);
    answer(finished, "contents");
    // Fills the fields of the running action, so the checks below can tell whether interrupting
    // keeps them or overwrites them. Only the status, finished_at and model_result are expected to
    // change.
    db.exec("UPDATE tool_actions SET decision = 'manual', result = 'partial', error = 'e' WHERE id = '" +
            running.id + "'");
    ASSERT_TRUE(interrupt_running_actions(db.conn()));

    auto r = *get_tool_action(db.conn(), running.id);
    EXPECT_EQ(r->status, ActionStatus::Interrupted);
    EXPECT_EQ(r->decision, "manual");
    EXPECT_EQ(r->result, "partial");
    EXPECT_EQ(r->error, "e");
    EXPECT_TRUE(r->finished_at);
    EXPECT_EQ(db.one("SELECT model_result FROM tool_actions WHERE id = '" + running.id + "'"),
              "Interrupted: Tavlen stopped before this finished. Check the workspace before trying again.");
    EXPECT_EQ((*get_tool_action(db.conn(), waiting.id))->status, ActionStatus::Interrupted);
    EXPECT_EQ((*get_tool_action(db.conn(), finished.id))->status, ActionStatus::Done);
    EXPECT_EQ(db.one("SELECT model_result FROM tool_actions WHERE id = '" + finished.id + "'"), "contents");
}

TEST_F(ToolActionsTest, PageCarriesItsMessagesActionsAndEveryUnfinishedOne) {
    const auto early_waiting = add("edit_file", ActionStatus::AwaitingApproval);
    const auto early_done = add("workspace_read");
    answer(early_done, "x");
    const auto m2 = new_message();
    const auto in_page = add("workspace_read", ActionStatus::Running, std::nullopt, m2);
    answer(in_page, "y");
    const auto in_page_running = add("run_command", ActionStatus::Running, std::nullopt, m2);
    // The page is given as a range of message rowids, so the id of the second message is
    // translated first.
    const auto r2 = **get_message_rowid(db.conn(), session, m2);

    // Both ends of the range count, so r2 to r2 is exactly one message. early_done is outside it
    // and finished, so it is left out; early_waiting is outside too but still unfinished, so it
    // comes along. in_page_running qualifies on both grounds and must appear once.
    auto page = load_page_actions(db.conn(), session, r2, r2);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> ids;
    for (const auto& a : *page) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{early_waiting.id, in_page.id, in_page_running.id}));

    // A range without messages still yields the session's two unfinished actions.
    auto empty_range = load_page_actions(db.conn(), session, r2 + 100, r2 + 200);
    ASSERT_TRUE(empty_range);
    ASSERT_EQ(empty_range->size(), 2u);
    EXPECT_EQ((*empty_range)[0].id, early_waiting.id);
    EXPECT_EQ((*empty_range)[1].id, in_page_running.id);
}

TEST_F(ToolActionsTest, ReplayBlanksOldCallsButKeepsTheListedToolsWhole) {
    const auto delegate =
        add("team_delegate", ActionStatus::Running, std::nullopt, message, R"({"job":"x"})");
    answer(delegate, "delegated");
    const auto edit = add("edit_file", ActionStatus::Running, std::nullopt, message, R"({"From_Job":"j1"})");
    answer(edit, "edited");
    const auto read = add("workspace_read", ActionStatus::Running, std::nullopt, message, R"({"path":"a"})");
    answer(read, "contents");
    const auto unanswered = add("workspace_read");  // no model result: never replayed
    const auto boundary = new_message();
    const auto current =
        add("workspace_read", ActionStatus::Running, std::nullopt, boundary, R"({"path":"b"})");
    answer(current, "now");

    // Without a boundary nothing is blanked, so the replay equals the full history. Five actions
    // exist, but the unanswered one is left out, which gives four.
    auto whole = load_tool_replay(db.conn(), session, std::nullopt, kKeep);
    ASSERT_TRUE(whole) << whole.error().text();
    auto history = load_tool_history(db.conn(), session);
    ASSERT_TRUE(history);
    EXPECT_EQ(*whole, *history);
    ASSERT_EQ(whole->size(), 4u);
    EXPECT_EQ((*whole)[2],
              (ToolReplay{message, "call-workspace_read", "workspace_read", R"({"path":"a"})", "contents"}));

    auto replay = load_tool_replay(db.conn(), session, boundary, kKeep);
    ASSERT_TRUE(replay) << replay.error().text();
    // Calls before the boundary message are trimmed, while the boundary's own call stays whole.
    // team_delegate is in kKeep and loses nothing. edit_file loses its result but keeps its
    // arguments with From_Job, whereas the old workspace_read is reduced to "{}" and an empty
    // result. No row is dropped, so each call still has its answer.
    const std::vector<ToolReplay> expected{
        {message, "call-team_delegate", "team_delegate", R"({"job":"x"})", "delegated"},
        {message, "call-edit_file", "edit_file", R"({"From_Job":"j1"})", ""},
        {message, "call-workspace_read", "workspace_read", "{}", ""},
        {boundary, "call-workspace_read", "workspace_read", R"({"path":"b"})", "now"},
    };
    EXPECT_EQ(*replay, expected);

    // Limited to one message: the four answered actions of the session shrink to the single one
    // under the boundary.
    auto of_message = load_message_tool_history(db.conn(), boundary);
    ASSERT_TRUE(of_message);
    ASSERT_EQ(of_message->size(), 1u);
    EXPECT_EQ((*of_message)[0].model_result, "now");
    (void)unanswered;
}

}  // namespace
}  // namespace tavlen::storage
