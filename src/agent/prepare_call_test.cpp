/*
 * Feeds tool calls as JSON text through preparation and compares the resulting title, action,
 * flags or refusal with exact expected values. Each test gets its own fixture holding a temporary
 * workspace and a context; a test adjusts the context first, and the next call sees the change.
 * Two helpers split the outcomes, one expecting a prepared call and the other a refusal. The
 * commit and command tests add a Git sandbox, because their answers depend on real repositories,
 * their attributes and their history. Approval mode matters mainly there, so those tests pass it
 * explicitly where it counts.
 */
#include "agent/prepare_call.hpp"

#include "agent/approval.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/attributes.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using storage::ApprovalMode;

// The starting state is a workspace with Git on and one two-line file, f.txt. Tests for leaders,
// outside reads or a busy job switch those on themselves.
class PrepareCall : public ::testing::Test {
protected:
    PrepareCall() {
        // The canonical form resolves symlinks in the temporary path, so paths that tests build
        // from context.root can be compared with prepared ones as they are.
        context.root = fs::canonical(dir.path());
        context.git_enabled = true;
        tavlen::testing::write_text_file(context.root / "f.txt", "one\ntwo\n");
    }

    // Returns the raw result, for tests that need an approval mode other than Manual or want to
    // stop with ASSERT when the call is refused.
    std::expected<PreparedCall, PrepareError> prepare(std::string_view name, std::string_view args,
                                                      AccessMode access = AccessMode::Agent,
                                                      ApprovalMode approval = ApprovalMode::Manual) {
        return prepare_tool_call(context, name, args, access, approval);
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. After an
    // unexpected refusal the caller gets a default PreparedCall, which holds a ListAction, so a
    // later std::get for another action throws instead of reading wrong data.
    PreparedCall prepared(std::string_view name, std::string_view args, AccessMode access = AccessMode::Agent) {
        auto r = prepare(name, args, access);
        EXPECT_TRUE(r.has_value()) << name << " " << args << ": " << (r ? "" : r.error().text);
        return r.value_or(PreparedCall{});
    }

    // The mirror of prepared(): if the call unexpectedly succeeds, the failure is recorded here
    // and the caller compares against a default error, of kind Failed with empty text.
    PrepareError refusal(std::string_view name, std::string_view args, AccessMode access = AccessMode::Agent) {
        auto r = prepare(name, args, access);
        EXPECT_FALSE(r.has_value()) << name << " " << args;
        return r ? PrepareError{} : r.error();
    }

    // Kept as a member so that the directory lasts as long as the context whose root points to it.
    tavlen::testing::TempDir dir;
    ToolContext context;
};

// Most rows break more than one rule, so the refusal that comes back shows which check ran first.
// For example, git_commit with the unfinished JSON "{" is refused for Git being off, which proves
// that the arguments were not parsed before that check.
TEST_F(PrepareCall, ChecksRunInOrderAndTheFirstRefusalWins) {
    // With Git off, the git_status row violates both the access mode and the Git rule, and must
    // report the access mode.
    context.git_enabled = false;
    struct Case {
        std::string_view name, args;
        AccessMode access;
        PrepareError want;
    };
    // The first three rows pin the exact match of names: a different case or one trailing space
    // makes a tool unknown. The last row passes all earlier checks and so reaches the arguments.
    const std::vector<Case> cases{
        {"read_file", "{}", AccessMode::Agent, PrepareError::unknown_tool("read_file")},
        {"Workspace_read", "{}", AccessMode::Agent, PrepareError::unknown_tool("Workspace_read")},
        {"workspace_read ", "{}", AccessMode::Agent, PrepareError::unknown_tool("workspace_read ")},
        {"git_status", "{", AccessMode::None,
         PrepareError::not_allowed("git_status is not available in this chat's access mode (none)")},
        {"run_command", "{", AccessMode::Edit,
         PrepareError::not_allowed("run_command is not available in this chat's access mode (edit)")},
        {"edit_file", "{", AccessMode::Ask,
         PrepareError::not_allowed("edit_file is not available in this chat's access mode (ask)")},
        {"git_commit", "{", AccessMode::Agent,
         PrepareError::not_allowed("Git is turned off for this workspace, so git_commit isn't available")},
        {"team_wait", "{", AccessMode::Agent,
         PrepareError::not_allowed("team_wait needs this chat's model to be the team's leader, with at least one worker")},
        {"team_delegate", "{}", AccessMode::Ask,
         PrepareError::not_allowed(
             "team_delegate needs this chat's model to be the team's leader, with at least one worker")},
        {"workspace_read", "{}", AccessMode::Ask,
         PrepareError::invalid_arguments("missing field `path` at line 1 column 2")},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.name, c.args, c.access), c.want) << c.name;
    // The error's text holds just the tool name; display() adds the words around it.
    EXPECT_EQ(refusal("read_file", "{}").display(), "unknown tool read_file");
}

TEST_F(PrepareCall, ReadToolsAreTitledAndCarryTheirArguments) {
    const std::vector<std::pair<std::pair<std::string_view, std::string_view>, std::string_view>> titles{
        {{"workspace_list", ""}, "List the workspace root"},
        {{"workspace_list", R"({"path":"src"})"}, "List src"},
        {{"workspace_read", R"({"path":"f.txt","start_line":5,"end_line":5})"}, "Read f.txt (lines 5\u20135)"},
        {{"workspace_read", R"({"path":"f.txt","start_line":7})"}, "Read f.txt (from line 7)"},
        {{"workspace_read", R"({"path":"f.txt","end_line":7})"}, "Read f.txt"},
        {{"workspace_search", R"({"query":"foo"})"}, "Search for \"foo\""},
        {{"git_status", ""}, "Git status"},
        {{"git_diff", R"({"staged":true})"}, "Git staged diff of all files"},
        {{"git_diff", R"({"path":"src/a.rs"})"}, "Git diff of src/a.rs"},
        {{"skill_load", R"({"name":"review"})"}, "Load skill review"},
    };
    for (const auto& [call, title] : titles) {
        auto p = prepared(call.first, call.second, AccessMode::Ask);
        EXPECT_EQ(p.title, title);
        EXPECT_EQ(p.category, ToolCategory::Read);
        EXPECT_EQ(tool_name(p.tool), call.first);
        // A read inside the project has nothing for approval to show or ask about, so every one of
        // these fields must be empty or false.
        EXPECT_FALSE(p.preview || p.outside || p.git_secrets_risk || p.cwd_protected) << title;
    }

    auto read = prepared("workspace_read", R"({"path":"f.txt","start_line":5,"end_line":9})", AccessMode::Ask);
    // The reference points into the named local `read`; bound to a temporary's action it would
    // dangle after this statement.
    const auto& action = std::get<ReadAction>(read.action);
    EXPECT_EQ(action.path, "f.txt");
    EXPECT_EQ(action.start_line, 5u);
    EXPECT_EQ(action.end_line, 9u);
    // Arguments may also come as a JSON array, matched by position: "x" is the query, true the
    // regex flag, "*.rs" the glob, 2 the context and 5 the result limit.
    EXPECT_EQ(std::get<SearchAction>(prepared("workspace_search", R"(["x",true,"*.rs",2,5])").action),
              (SearchAction{"x", true, "*.rs", 2, 5}));
    EXPECT_EQ(std::get<GitDiffAction>(prepared("git_diff", R"({"path":"a b"})").action), (GitDiffAction{"a b", false}));

    // This refusal upholds the rule that end_line is never below start_line. Equal values pass, as
    // the 5 to 5 title above shows.
    EXPECT_EQ(refusal("workspace_read", R"({"path":"f.txt","start_line":9,"end_line":3})"),
              PrepareError::invalid_arguments("end_line 3 is before start_line 9"));
    EXPECT_EQ(refusal("git_diff", R"({"path":".env","staged":true})"),
              PrepareError::not_allowed(".env: may contain secrets, so Tavlen does not show its diff"));
    // The leading space, the "./" and the backslash must not hide the .git folder from the check,
    // yet the refusal quotes the path exactly as the model wrote it.
    EXPECT_EQ(refusal("git_diff", R"({"path":" ./.git\\config"})"),
              PrepareError::not_allowed(" ./.git\\config: Tavlen never writes inside .git, so Tavlen does not show its diff"));
}

TEST_F(PrepareCall, OutsideReadsNameTheTargetAndAskForApproval) {
    tavlen::testing::TempDir elsewhere;
    const fs::path notes = fs::canonical(elsewhere.path()) / "notes.txt";
    tavlen::testing::write_text_file(notes, "n");
    // Reading beyond the root is a setting of the context; the test turns it on so that the call
    // is prepared with a reason and a preview.
    context.outside_reads = true;

    auto read = prepared("workspace_read", fmt::format(R"({{"path":"{}","start_line":2}})", notes.string()));
    EXPECT_EQ(read.title, "Read " + notes.string() + " (from line 2)");
    EXPECT_EQ(read.outside, notes.string() + " is outside the project");
    ASSERT_TRUE(read.preview.has_value());
    // Approval has to show the real target, so the preview carries the full path and not just the
    // file name.
    EXPECT_EQ(std::get<storage::ActionPreview::Outside>(read.preview->value).path, notes.string());
    ASSERT_TRUE(std::get<ReadAction>(read.action).outside.has_value());
    EXPECT_EQ(std::get<ReadAction>(read.action).outside->name, "notes.txt");

    auto list = prepared("workspace_list", fmt::format(R"({{"path":"{}"}})", notes.parent_path().string()));
    EXPECT_EQ(list.title, "List " + notes.parent_path().string());
    EXPECT_EQ(std::get<ListAction>(list.action).path, notes.parent_path().string());
    EXPECT_TRUE(list.outside.has_value());
}

TEST_F(PrepareCall, FileChangesCarryTheirPatchPreview) {
    // n.txt is not in the workspace yet, hence the title "Create"; the new content travels in the
    // action until execution.
    auto write = prepared("write_file", R"({"path":"n.txt","content":"x\n"})", AccessMode::Edit);
    EXPECT_EQ(write.title, "Create n.txt");
    EXPECT_EQ(write.category, ToolCategory::Write);
    EXPECT_EQ(write.tool, Tool::WriteFile);
    ASSERT_EQ(std::get<FileChangeAction>(write.action).changes.size(), 1u);
    EXPECT_EQ(std::get<FileChangeAction>(write.action).changes[0].new_content, "x\n");
    ASSERT_TRUE(write.preview.has_value());
    EXPECT_TRUE(std::holds_alternative<storage::ActionPreview::Patch>(write.preview->value));

    EXPECT_EQ(prepared("edit_file", R"({"path":"f.txt","old_text":"two","new_text":"2"})", AccessMode::Edit).title,
              "Edit f.txt");
    // The old text is looked up during preparation, so a failed match is reported to the model
    // before anyone is asked to approve the edit.
    EXPECT_EQ(refusal("edit_file", R"({"path":"f.txt","old_text":"zz","new_text":"2"})").text,
              "old_text was not found in f.txt; read the file and copy the text exactly");
}

class PrepareCommit : public PrepareCall {
protected:
    // The sandbox member is fully built before this body runs, so its root can be used here. The
    // scratch folder is set through a free function, not through the context, and therefore has to
    // be in place before a test prepares a call that asks Git.
    PrepareCommit() { git::set_git_scratch_dir(sandbox.root() / "scratch"); }
    tavlen::testing::GitSandbox sandbox;
};

TEST_F(PrepareCommit, CommitIsTitledByItsFirstLineAndEachPathChecked) {
    // The title takes the message up to its first line break, with "\r\n" counted as one, so
    // "Fix\r\nmore" gives "Fix". The action and the preview keep the whole message.
    auto two = prepared("git_commit", R"({"message":"Fix\r\nmore","paths":["a","b"]})");
    EXPECT_EQ(two.title, "Commit 2 files: Fix");
    EXPECT_EQ(two.category, ToolCategory::Vcs);
    EXPECT_EQ(std::get<CommitAction>(two.action), (CommitAction{"Fix\r\nmore", {"a", "b"}}));
    ASSERT_TRUE(two.preview.has_value());
    EXPECT_EQ(std::get<storage::ActionPreview::Commit>(two.preview->value),
              (storage::ActionPreview::Commit{"Fix\r\nmore", {"a", "b"}}));
    EXPECT_EQ(prepared("git_commit", R"({"message":"Fix","paths":["a"]})").title, "Commit 1 file: Fix");
    // A carriage return alone does not end the line: "a\rb\nc" is cut at the "\n" and keeps
    // "a\rb".
    EXPECT_EQ(prepared("git_commit", R"({"message":"a\rb\nc","paths":["a"]})").title, "Commit 1 file: a\rb");

    fs::create_directories(context.root / "src");
    // The rows also fix the order of checks. With both parts missing, the message is reported
    // before the paths; in the third row f.txt passes and the folder src/ is refused before .env
    // is reached, so paths are judged in list order.
    const std::vector<std::pair<std::string_view, PrepareError>> refusals{
        {R"({"message":" \t","paths":[]})", PrepareError::invalid_arguments("the commit message is empty")},
        {R"({"message":"m","paths":[]})", PrepareError::invalid_arguments("list the files to commit in paths")},
        {R"({"message":"m","paths":["f.txt","src/",".env"]})",
         PrepareError::invalid_arguments("src/ is a folder; list each file in it to commit instead")},
        {R"({"message":"m","paths":["../x"]})",
         PrepareError::invalid_arguments("\"../x\" is not a file in the workspace; list each file to commit")},
        {R"({"message":"m","paths":[".env"]})",
         PrepareError::not_allowed(".env: may contain secrets, so Tavlen does not commit it")},
    };
    for (const auto& [args, want] : refusals) EXPECT_EQ(refusal("git_commit", args), want) << args;

    // The message and paths below are empty too, so getting the busy refusal shows that a running
    // job is checked before the contents of the commit.
    context.busy_job = "j7";
    EXPECT_EQ(refusal("git_commit", R"({"message":"","paths":[]})"),
              PrepareError::not_allowed(
                  "a worker is changing files in this workspace (job j7); collect it with team_wait before committing"));
}

TEST_F(PrepareCommit, CommandFlagsAskGitOnlyInAutoMode) {
    const fs::path repo = sandbox.make_repo("r");
    // This attribute turns the diff of .env files back on in the repository, which is what makes a
    // plain git diff able to show x.env.
    sandbox.commit_file(repo, ".gitattributes", "*.env diff\n");
    sandbox.commit_file(repo, "x.env", "A=1\n");
    context.root = repo;
    // Counting starts after the setup commits, so that they don't add to the number checked below.
    sandbox.count_git_starts();
    using Args = std::vector<std::string>;

    for (auto mode : {ApprovalMode::Manual, ApprovalMode::AcceptEdits, ApprovalMode::Plan, ApprovalMode::Bypass})
        EXPECT_FALSE(command_flags(context, "git", Args{"diff"}, repo, mode).git_secrets_risk);
    // A plain status prints no file content, so even auto mode settles it without starting Git.
    // The zero count must be checked before the next calls, which do start it.
    EXPECT_FALSE(command_flags(context, "git", Args{"status"}, repo, ApprovalMode::Auto).git_secrets_risk);
    EXPECT_EQ(sandbox.git_starts(), 0);
    EXPECT_TRUE(command_flags(context, "git", Args{"diff"}, repo, ApprovalMode::Auto).git_secrets_risk);
    // With -v, status also prints a diff, so it is judged like git diff.
    EXPECT_TRUE(command_flags(context, "git", Args{"status", "-v"}, repo, ApprovalMode::Auto).git_secrets_risk);
    EXPECT_GT(sandbox.git_starts(), 0);

    fs::create_directories(repo / ".git/hooks");
    // Manual mode is used on purpose: the folder flag does not depend on the approval mode, unlike
    // the secrets flag.
    EXPECT_TRUE(command_flags(context, "ls", {}, repo / ".git/hooks", ApprovalMode::Manual).cwd_protected);
    EXPECT_TRUE(command_flags(context, "ls", {}, repo / ".git", ApprovalMode::Manual).cwd_protected);
    EXPECT_TRUE(command_flags(context, "ls", {}, sandbox.home() / ".ssh", ApprovalMode::Manual).cwd_protected);
    EXPECT_FALSE(command_flags(context, "ls", {}, repo, ApprovalMode::Manual).cwd_protected);
    fs::create_directories(repo / "src");
    EXPECT_FALSE(command_flags(context, "ls", {}, repo / "src", ApprovalMode::Manual).cwd_protected);
}

TEST_F(PrepareCommit, AHistoryReadAsksWhenTodaysAttributesWouldShowASecretOnlyHistoryHolds) {
    const fs::path repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, "config/.env", "TOKEN=hunter2\n");
    sandbox.git(repo, {"rm", "--quiet", "config/.env"});
    sandbox.git(repo, {"commit", "--quiet", "-m", "drop the secret"});
    context.root = repo;
    // Runs the full path from JSON to the approval decision, since the flag matters only if it
    // makes auto mode ask. A refused call is recorded as a failure and counts as not asking.
    auto asks = [&](std::string_view args) {
        auto call = prepare("run_command", args, AccessMode::Agent, ApprovalMode::Auto);
        EXPECT_TRUE(call) << args << ": " << call.error().text;
        return call && needs_approval(*call, ApprovalMode::Auto);
    };
    const std::string_view log = R"({"program":"git","args":["log","--no-ext-diff","--no-textconv","-p"]})";
    const std::string_view show = R"({"program":"git","args":["show","--no-ext-diff","--no-textconv","HEAD~1"]})";
    const std::string_view status = R"({"program":"git","args":["status","--short"]})";
    // Under the generated attributes alone the removed file's diff stays hidden: nothing to ask.
    EXPECT_FALSE(asks(log));

    // The pattern matches no secret in today's tree, only the removed config/.env. After this
    // commit HEAD~1 is the commit that dropped the file, so show would print its content as
    // deleted lines.
    sandbox.commit_file(repo, ".gitattributes", "config/** diff\n");
    EXPECT_TRUE(asks(log));
    EXPECT_TRUE(asks(show));
    // The status of today's tree shows no removed file's content.
    EXPECT_FALSE(asks(status));

    // A secret that only a reflog entry still reaches counts as well.
    sandbox.commit_file(repo, "config/id_rsa", "KEY\n");
    // The hard reset takes the id_rsa commit off the branch, leaving the reflog as the way to
    // reach it.
    sandbox.git(repo, {"reset", "--quiet", "--hard", "HEAD~1"});
    sandbox.git(repo, {"rm", "--quiet", ".gitattributes"});
    sandbox.git(repo, {"commit", "--quiet", "-m", "no attributes"});
    // The new attributes name id_rsa alone, so config/.env, still in the branch's history, no
    // longer matches and can't be the cause of the question.
    sandbox.commit_file(repo, ".gitattributes", "config/id_rsa diff\n");
    EXPECT_TRUE(asks(log));
}

TEST_F(PrepareCommit, RunCommandIsPreparedWithItsPreviewAndFlags) {
    const fs::path repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, ".gitattributes", "*.env diff\n");
    sandbox.commit_file(repo, "x.env", "A=1\n");
    context.root = repo;

    // A whole command line in `program` is split into program and arguments. Preparation then
    // appends the two options that keep Git from running external diff or text conversion
    // programs.
    auto diff = prepare("run_command", R"({"program":"git diff"})", AccessMode::Agent, ApprovalMode::Auto);
    ASSERT_TRUE(diff) << diff.error().text;
    EXPECT_EQ(diff->tool, Tool::RunCommand);
    EXPECT_EQ(diff->category, ToolCategory::Execute);
    EXPECT_TRUE(diff->git_secrets_risk);
    const auto& action = std::get<CommandAction>(diff->action);
    EXPECT_EQ(action.program, "git");
    EXPECT_EQ(action.args, (std::vector<std::string>{"diff", "--no-ext-diff", "--no-textconv"}));
    // The call names no cwd, so the command runs in the workspace root.
    EXPECT_EQ(action.cwd, repo);
    ASSERT_TRUE(diff->preview);
    EXPECT_TRUE(std::holds_alternative<storage::ActionPreview::Command>(diff->preview->value));

    auto manual = prepare("run_command", R"({"program":"git","args":["diff"]})");
    ASSERT_TRUE(manual);
    EXPECT_FALSE(manual->git_secrets_risk);

    // A protected working folder is refused while commands are kept inside the project, else asked.
    fs::create_directories(repo / ".git/hooks");
    EXPECT_EQ(refusal("run_command", R"({"program":"ls","cwd":".git/hooks"})").kind, PrepareError::Kind::NotAllowed);
    // The setting stays off for the rest of the test, so the refusal of shutdown at the end can't
    // come from keeping commands inside the project.
    context.confine_commands = false;
    auto hooks = prepare("run_command", R"({"program":"ls","cwd":".git/hooks"})");
    ASSERT_TRUE(hooks) << hooks.error().text;
    EXPECT_TRUE(hooks->cwd_protected);

    EXPECT_EQ(refusal("run_command", R"({"program":"shutdown"})").kind, PrepareError::Kind::NotAllowed);
}

TEST_F(PrepareCall, TeamWaitAndReviewForALeader) {
    context.leads_team = true;
    struct WaitCase {
        std::string_view args;
        std::string_view title;
        std::uint64_t limit;
    };
    const std::string long_id(90, 'j');
    // Timeouts are clamped, not refused: a missing value becomes 120, 0 rises to 1, 100000 drops
    // to 600 and 599 stays as it is.
    const std::vector<WaitCase> waits{
        {R"({"job_ids":["a","b"]})", "Wait for a, b", 120},
        {R"({"timeout_s":0})", "Wait for the team's jobs", 1},
        {R"({"timeout_s":100000})", "Wait for the team's jobs", 600},
        {R"({"timeout_s":599})", "Wait for the team's jobs", 599},
    };
    for (const auto& w : waits) {
        auto p = prepared("team_wait", w.args, AccessMode::Ask);
        EXPECT_EQ(p.title, w.title);
        EXPECT_EQ(std::get<WaitAction>(p.action).timeout_seconds, w.limit) << w.args;
    }
    // The job list in the title is cut after 80 characters and marked with an ellipsis, so the
    // 90-character id loses its last ten.
    auto cut = prepared("team_wait", R"({"job_ids":[")" + long_id + R"("]})", AccessMode::Ask);
    EXPECT_EQ(cut.title, "Wait for " + std::string(80, 'j') + "\u2026");

    // One byte over the limit of 8192; the accepted case at the end of the test has exactly 8192.
    const std::string too_long(8193, 'x');
    // Decisions are matched by exact case, and a quote inside an unknown one is escaped in the
    // refusal. Feedback made of blanks counts as missing, which matters for rework.
    const std::vector<std::pair<std::string, PrepareError>> refusals{
        {R"({"job_id":"j1","decision":"approve"})",
         PrepareError::invalid_arguments("unknown decision \"approve\"; use accept, rework, reject or tests_failed")},
        {R"({"job_id":"j1","decision":"Accept"})",
         PrepareError::invalid_arguments("unknown decision \"Accept\"; use accept, rework, reject or tests_failed")},
        {R"({"job_id":"j1","decision":"a\"b"})",
         PrepareError::invalid_arguments("unknown decision \"a\\\"b\"; use accept, rework, reject or tests_failed")},
        {R"({"job_id":"j1","decision":"rework"})",
         PrepareError::invalid_arguments("rework needs feedback: say what the worker must change")},
        {R"({"job_id":"j1","decision":"rework","feedback":"  \n"})",
         PrepareError::invalid_arguments("rework needs feedback: say what the worker must change")},
        {R"({"job_id":"j1","decision":"accept","feedback":")" + too_long + R"("})",
         PrepareError::invalid_arguments("feedback is longer than 8192 bytes; say it shorter")},
    };
    for (const auto& [args, want] : refusals) EXPECT_EQ(refusal("team_review", args, AccessMode::Ask), want);

    // Accept needs no feedback, so a blank one is dropped instead of being passed on as a space.
    auto accept = prepared("team_review", R"({"job_id":"j1","decision":"accept","feedback":" "})", AccessMode::Ask);
    EXPECT_EQ(accept.title, "Review j1: accept");
    EXPECT_EQ(std::get<ReviewAction>(accept.action), (ReviewAction{"j1", "accept", std::nullopt}));
    // One space and 8191 letters make 8192 bytes. The leading space survives, so trimming serves
    // only the blank check and never changes what the worker is told.
    auto full = prepared("team_review",
                         R"({"job_id":"j1","decision":"rework","feedback":" )" + std::string(8191, 'x') + R"("})");
    EXPECT_EQ(std::get<ReviewAction>(full.action).feedback, " " + std::string(8191, 'x'));
}

TEST_F(PrepareCall, TeamDelegateCarriesTheCheckedJobWithFilesReadAfresh) {
    context.leads_team = true;
    const std::string_view args =
        R"({"job_type":"summarize_file","instructions":"Summarize it","inputs":{"files":["f.txt"]}})";
    auto first = prepared("team_delegate", args, AccessMode::Ask);
    EXPECT_EQ(first.title, "Delegate summarize_file: f.txt");
    EXPECT_EQ(first.category, ToolCategory::Read);
    // Refers into `first`, which must stay alive because the hash is compared again after the
    // second call.
    const auto& request = std::get<DelegateAction>(first.action).request;
    EXPECT_EQ(request.title, first.title);
    EXPECT_EQ(request.job_type, storage::JobType::SummarizeFile);
    ASSERT_EQ(request.inputs.size(), 1u);
    EXPECT_EQ(request.inputs[0].text, "one\ntwo\n");

    // The same arguments are prepared again after the file changed; new text and a new hash show
    // that no earlier read is reused.
    tavlen::testing::write_text_file(context.root / "f.txt", "one\nthree\n");
    auto second = prepared("team_delegate", args, AccessMode::Ask);
    const auto& again = std::get<DelegateAction>(second.action).request;
    ASSERT_EQ(again.inputs.size(), 1u);
    EXPECT_EQ(again.inputs[0].text, "one\nthree\n");
    EXPECT_NE(again.inputs[0].content_hash, request.inputs[0].content_hash);

    // The check's refusals reach the model as they are.
    EXPECT_EQ(
        refusal("team_delegate", R"({"job_type":"code_task","instructions":"x"})", AccessMode::Ask),
        PrepareError::invalid_arguments(
            "code_task changes files, so it needs Edit access or more; below that the leader only reads"));
}

}  // namespace
}  // namespace tavlen::agent
