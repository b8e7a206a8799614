/*
 * Fills a database with finished and unfinished messages, tool actions, tasks and team jobs,
 * settles them in one call, and checks both what changed and what stayed. The rows depend on each
 * other, so the set-up goes from provider and workspace to session, messages, actions and jobs. A
 * second call then has to change nothing.
 */
#include "storage/settlement.hpp"

#include <gtest/gtest.h>

#include "storage/chats.hpp"
#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/test_db.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::storage {
namespace {

TEST(Settlement, SettlesEveryUnfinishedRowOnceAndLeavesTheRest) {
    TestDb db;
    db.add_provider("p1");
    db.add_workspace("w1");
    const auto session =
        insert_session(db.conn(), "w1", "p1", "m", "t", ChatMode::Chat, AccessMode::Agent, {})->id;
    // The last argument makes the difference: true leaves the message streaming, false stores it
    // as complete.
    const auto streaming = insert_message(db.conn(), session, MessageRole::Assistant, "", true)->id;
    const auto complete = insert_message(db.conn(), session, MessageRole::User, "hi", false)->id;
    // Adds an action to the streaming message and returns its id; only the status and the tool
    // vary between calls.
    auto action = [&](ActionStatus status, const std::string& tool) {
        NewToolAction n{session, streaming,           "c",    tool,         "s",         "{}", "p1",
                        "m",     ToolCategory::Write, status, std::nullopt, std::nullopt};
        return insert_tool_action(db.conn(), n)->id;
    };
    const auto awaiting = action(ActionStatus::AwaitingApproval, "edit_file");
    const auto done = action(ActionStatus::Done, "workspace_read");
    // The groups of running commands are what the set-up step ends before settling their actions.
    const auto command = action(ActionStatus::Running, "run_command");
    const auto finished_command = action(ActionStatus::Done, "run_command");
    ASSERT_TRUE(set_action_process_group(db.conn(), command, "boot 41 7"));
    ASSERT_TRUE(set_action_process_group(db.conn(), finished_command, "boot 42 7"));
    // Both commands have a process group, but only the one whose action is still running is
    // listed, so "boot 42 7" is absent.
    EXPECT_EQ(running_action_process_groups(db.conn()), (std::vector<std::string>{"boot 41 7"}));
    const auto task =
        insert_task(
            db.conn(),
            {"w1", "t", "p", "p1", "m", AccessMode::Edit, ApprovalMode::Manual, 50, {}, false, std::nullopt})
            ->id;
    // Puts the task into a waiting state, which settling must end just as it ends a running one.
    ASSERT_TRUE(update_task_status_checked(db.conn(), task, TaskStatus::WaitingForApproval, {}));
    // Inserts the job with plain SQL to set its state directly. The columns text supplies status,
    // created_at and direct in that order, so "'running', 't', 1" is a running direct job. The job
    // shares its id with a team_delegate action created first.
    auto job = [&](const std::string& columns) {
        const auto id = action(ActionStatus::Done, "team_delegate");
        db.exec(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at, "
            "direct) "
            "VALUES ('" +
            id + "', '" + session + "', 'code_task', 'p1', 'w', " + columns + ")");
        return id;
    };
    const auto delegated_running = job("'running', 't', 0");
    const auto direct_running = job("'running', 't', 1");
    const auto delegated_done = job("'done', 't', 0");

    ASSERT_TRUE(settle_unfinished_rows(db.conn()));

    EXPECT_EQ(get_message(db.conn(), streaming)->value().status, MessageStatus::Interrupted);
    EXPECT_EQ(get_message(db.conn(), complete)->value().status, MessageStatus::Complete);
    EXPECT_EQ(get_tool_action(db.conn(), awaiting)->value().status, ActionStatus::Interrupted);
    EXPECT_EQ(get_tool_action(db.conn(), done)->value().status, ActionStatus::Done);
    EXPECT_EQ(get_tool_action(db.conn(), command)->value().status, ActionStatus::Interrupted);
    // The interrupted command no longer counts as running, so its group has left the list.
    EXPECT_EQ(running_action_process_groups(db.conn()), std::vector<std::string>{});
    const auto t = *require_task(db.conn(), task);
    EXPECT_EQ(t.status, TaskStatus::Interrupted);
    const auto events = *load_task_events(db.conn(), task);
    // Two events were there before settling, which adds exactly one: the step from waiting to
    // interrupted at index 2.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].from_status, TaskStatus::WaitingForApproval);
    EXPECT_EQ(events[2].to_status, TaskStatus::Interrupted);
    const auto dr = *require_team_job(db.conn(), delegated_running);
    EXPECT_EQ(dr.status, "interrupted");
    // The decision depends on how the job was started: an interrupted delegated job is discarded,
    // an interrupted direct one stays unreviewed.
    EXPECT_EQ(dr.decision, "discarded");
    const auto dir = *require_team_job(db.conn(), direct_running);
    EXPECT_EQ(dir.status, "interrupted");
    EXPECT_EQ(dir.decision, "unreviewed");
    const auto dd = *require_team_job(db.conn(), delegated_done);
    EXPECT_EQ(dd.status, "done");
    // A delegated job that had already finished keeps its status, yet its open decision is settled
    // as discarded too.
    EXPECT_EQ(dd.decision, "discarded");

    // Every step is idempotent: a second run changes no row.
    const auto before = db.one("SELECT total_changes()");
    // total_changes() counts updated rows even when the new value equals the old, so a step that
    // rewrote settled rows would show up here.
    ASSERT_TRUE(settle_unfinished_rows(db.conn()));
    EXPECT_EQ(db.one("SELECT total_changes()"), before);
}

}  // namespace
}  // namespace tavlen::storage
