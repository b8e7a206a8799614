/*
 * Builds prompts from a real database and a real folder on disk and checks their text and tool
 * names. A test changes rows or files, makes a run record with reply() and hands it to build(),
 * which waits for the finished frame. Passing the same record again stands for a later turn of one
 * reply, a new record for another reply, and open_state() for a restart that loses whatever was
 * held only in memory. The team tests replace the team leadership or let a real roster probe
 * scripted servers.
 */
#include "app/chat/system_prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/prepare_call.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/prompt_pieces.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/tool_step_context.hpp"
#include "app/team/team_leadership.hpp"
#include "app/team/team_roster.hpp"
#include "app/team/team_state.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/workspaces.hpp"
#include "testing/job_entries.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using A = storage::AccessMode;
using M = storage::ApprovalMode;

// Has to match the first line of the root note word for word, because the tests find the piece by
// it.
constexpr std::string_view kRootLead = "The workspace root as this chat began (it may have changed since):";

// The piece of `system` that starts with `lead`, up to the next separator.
std::string piece_starting(const std::string& system, std::string_view lead) {
    const std::size_t at = system.find(lead);
    if (at == std::string::npos) return {};
    // For the last piece there is no further separator: find returns npos, the length becomes far
    // too large, and substr stops at the end of the text. An absent piece gives an empty string,
    // which tests compare with "".
    return system.substr(at, system.find(kPromptPieceSeparator, at) - at);
}

// Keeps the order in which the tools are offered, so comparing with a fixed list checks the order
// too.
std::vector<std::string> tool_names(const PromptFrame& frame) {
    std::vector<std::string> names;
    for (const auto& tool : frame.tools) names.push_back(tool["function"]["name"].get<std::string>());
    return names;
}

// Joined pieces have one separator fewer than there are pieces, so nine pieces give 8.
std::size_t separators_in(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(kPromptPieceSeparator); at != std::string::npos;
         at = text.find(kPromptPieceSeparator, at + 1))
        ++count;
    return count;
}

// A team whose leader has one worker, counting how often the reply's roster is asked for.
class FakeTeam final : public TeamLeadership {
public:
    // Answers the same for any record, so a chat leads with this team although the team tables
    // hold no rows.
    std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext&, AppState&) override {
        return std::vector<LeaderWorker>{{.worker = {"q", "worker"}}};
    }
    core::Task<std::vector<LeaderWorker>> reply_roster(const RunContext&, AppState&,
                                                      std::vector<LeaderWorker> workers) override {
        // The count rises only when the prompt builder finds no roster in the run's record. The
        // workers are handed back unchanged, without asking a server.
        ++roster_probes;
        co_return workers;
    }
    std::string leader_section(const RunContext&, AppState&, const LeaderSectionInputs& inputs) override {
        // The number in the text shows that the roster came through to the section.
        return "You lead " + std::to_string(inputs.roster.size()) + " worker.";
    }
    int roster_probes = 0;
};

// A real database and workspace folder "demo" with one chat on it.
class SystemPrompt : public ::testing::Test {
protected:
    SystemPrompt() {
        fs::create_directories(root_ / "src");
        testing::write_text_file(root_ / "README.md", "# demo\n");
        // Present so that it can be left out: the root listings expected below do not name it.
        testing::write_text_file(root_ / ".env", "KEY=1\n");
        open_state();
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        // A constructor cannot use the ASSERT macros, since they return from the function on
        // failure; EXPECT records the failure and goes on.
        EXPECT_TRUE(c.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
            "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) VALUES "
            "('w', 'demo', '" + fs::canonical(root_).string() + "', 0, 't', 't')"));
        // The chat starts with Agent access in Chat mode, on the same provider, model and
        // workspace ids that reply() puts into its record.
        chat_ = storage::insert_session(c, std::string("w"), "p", "m", "t", storage::ChatMode::Chat, A::Agent, {})->id;
    }

    // Opens the database afresh, as a new start of the program does.
    void open_state() {
        // The old state goes first, so its connection is closed before the same file is opened
        // again. The rows survive in the file, while remembered root notes, running replies and
        // the job board start empty.
        state_.reset();
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path() / "data", ProviderContext{});
    }

    // Changes the stored chat, not a run record. The prompt builder reads both modes at each turn,
    // so even a record made earlier sees the change.
    void set_modes(A access, M approval) {
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::update_session_access(lock->connection, chat_, access));
        ASSERT_TRUE(storage::update_session_approval(lock->connection, chat_, approval));
    }
    // Loads, changes and saves under one lock, so settings that the change does not touch keep
    // their values.
    template <typename Change>
    void change_settings(Change change) {
        auto lock = state_->db.lock();
        auto settings = storage::load_settings(lock->connection);
        ASSERT_TRUE(settings);
        change(*settings);
        ASSERT_TRUE(storage::save_settings(lock->connection, *settings));
    }
    void sql(const std::string& statement) {
        auto lock = state_->db.lock();
        ASSERT_TRUE(lock->connection.execute_batch(statement));
    }
    void add_answer() {
        auto lock = state_->db.lock();
        // The last argument tells whether the message is still streaming; false makes it a
        // finished answer, which is what stops a new root listing.
        ASSERT_TRUE(storage::insert_message(lock->connection, chat_, storage::MessageRole::Assistant, "hi", false));
    }

    // The record a reply of the chat starts with.
    RunContext reply(A ceiling = A::Agent, std::vector<std::string> skills = {}) {
        RunContext run;
        run.session_id = chat_;
        run.workspace_id = "w";
        run.workspace_name = "demo";
        run.provider_id = "p";
        run.model_id = "m";
        // The ceiling limits the access stored for the chat. With the default, Agent, the stored
        // access applies as it is.
        run.access_ceiling = ceiling;
        run.skills = std::move(skills);
        return run;
    }

    // Leaving out the team passes null, which selects the process-wide leadership and with it the
    // team stored in the database.
    PromptFrame build(RunContext& run, std::optional<std::uint32_t> num_ctx = std::nullopt,
                      std::optional<std::string> unreviewed = std::nullopt, TeamLeadership* team = nullptr) {
        auto frame = core::block_on<std::expected<PromptFrame, CommandError>>([&] {
            return build_system_prompt(
                {.run = run, .state = *state_, .num_ctx = num_ctx, .unreviewed = unreviewed, .team = team});
        });
        // The message is evaluated only when the expectation fails, so error() is not called on a
        // frame that was built.
        EXPECT_TRUE(frame) << frame.error().message;
        // After a failure the caller gets an empty frame, so its own checks fail instead of
        // reading a value that is not there.
        return frame ? std::move(*frame) : PromptFrame{};
    }

    // The order of the members matters: root_ is computed from dir_, and members are destroyed in
    // reverse, so the state closes its database before the temporary folder object goes away.
    testing::TempDir dir_;
    fs::path root_ = dir_.path() / "demo";
    std::unique_ptr<AppState> state_;
    std::string chat_;
};

TEST_F(SystemPrompt, AccessAndApprovalDecideTheTextsAndTools) {
    // The tools for reading alone. Plan approval over Agent access must give the same list as Ask
    // access.
    const std::vector<std::string> ask_tools = {"workspace_list", "workspace_read", "workspace_search", "skill_load"};
    struct Case {
        std::string name;
        A access;
        M approval;
        bool confine;
        std::string access_text_end;  // how the access text ends, up to the rules
        std::string approval_line;
        std::optional<std::string> mode_note_start;
        std::vector<std::string> tools;
    };
    const std::string git_off =
        " The user turned Git off for this workspace: there are no Git tools, so don't run git, commit or talk about "
        "branches unless they ask.";
    // Expected only in the confined agent case. The three cases before it set confine too, but
    // they have no run_command, so their access texts must end without this passage.
    const std::string confine =
        " Commands are kept inside the project folder: shells such as sh and inline code such as python3 -c are "
        "refused. A command that reaches outside the project asks the user first. Run the project's own programs "
        "and script files instead of shells.";
    // The cases also show that a mode note depends on the access: Auto adds none over Ask access
    // and Bypass none over Edit access, while Auto over Agent access does.
    const Case cases[] = {
        {"plan over agent", A::Agent, M::Plan, true, "suggest they leave Plan mode." + git_off,
         "Reads happen right away.", "Plan mode is on: you can only read.", ask_tools},
        {"ask with auto", A::Ask, M::Auto, true, "suggest they set the chat's Mode to Manual or Auto." + git_off,
         "Reads happen right away.", std::nullopt, ask_tools},
        {"edit with bypass", A::Edit, M::Bypass, true, "You cannot run commands or commit." + git_off,
         "Everything you call runs right away, with nothing shown to the user first.", std::nullopt,
         {"workspace_list", "workspace_read", "workspace_search", "skill_load", "edit_file", "write_file"}},
        {"agent, Git off, confined", A::Agent, M::Manual, true,
         "run programs with run_command (one program and its arguments; there is no shell)." + git_off + confine,
         "Reads happen right away. Every change, command and commit is shown to the user, who approves or declines "
         "it. If something is declined, don't retry it unless the user asks.",
         std::nullopt,
         {"workspace_list", "workspace_read", "workspace_search", "skill_load", "edit_file", "write_file",
          "run_command"}},
        {"agent with auto, free commands", A::Agent, M::Auto, false, "there is no shell)." + git_off,
         "Reads, file changes and the project's own tests, builds and checks happen right away. Anything else is "
         "shown to the user, who approves or declines it. If something is declined, don't retry it unless the user "
         "asks.",
         "Auto mode runs the project's tests",
         {"workspace_list", "workspace_read", "workspace_search", "skill_load", "edit_file", "write_file",
          "run_command"}},
    };
    // Turned off for all cases at once, which is why each expected access text contains the Git
    // passage and no list contains a Git tool.
    sql("UPDATE workspaces SET git_enabled = 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_modes(c.access, c.approval);
        change_settings([&](storage::AppSettings& s) { s.agent_confine_commands = c.confine; });
        // A new record for each case, so nothing kept for one reply can reach the next case.
        RunContext run = reply();
        const PromptFrame frame = build(run);
        const std::string& system = frame.system;
        const std::size_t rules = system.find("\n\nRules:");
        ASSERT_NE(rules, std::string::npos) << system;
        // Only the end of the access text is compared, up to the blank line before the rules. This
        // is where the Git and confinement passages are added, so one too many or too few shows
        // here.
        EXPECT_TRUE(system.substr(0, rules).ends_with(c.access_text_end)) << system.substr(0, rules);
        // The approval line has to fill the whole space between the sentence before it and the "-
        // Paths" line, so extra words on either side fail.
        EXPECT_NE(system.find("- Tavlen runs every tool for you. " + c.approval_line + "\n- Paths"), std::string::npos);
        // With Git off the texts must not mention a tool that is not offered.
        EXPECT_EQ(system.find("git_commit"), std::string::npos);
        // All three notes are looked for in each case, so an unwanted note fails just as a missing
        // one does. Searching with the separator in front finds a note only where a piece begins,
        // not the same words inside another piece.
        for (std::string_view note : {"Plan mode is on", "Auto mode runs", "The user turned off approvals"}) {
            const bool wanted = c.mode_note_start && c.mode_note_start->starts_with(note);
            EXPECT_EQ(system.find(std::string(kPromptPieceSeparator) + std::string(note)) != std::string::npos, wanted)
                << note;
        }
        EXPECT_EQ(tool_names(frame), c.tools);
    }

    // Access none, chat mode, no skills, no note: nothing at all.
    set_modes(A::None, M::Manual);
    RunContext none = reply();
    const PromptFrame empty = build(none);
    EXPECT_EQ(empty.system, "");
    EXPECT_TRUE(empty.tools.empty());
    // With an unreviewed note it is the only piece.
    EXPECT_EQ(build(none, std::nullopt, "Changes wait for review.").system, "Changes wait for review.");
}

TEST_F(SystemPrompt, AllNinePiecesInTheirOrder) {
    testing::write_text_file(root_ / "AGENTS.md", "Use tabs.\n");
    // The skill's id is its folder path below "skills", so the record chooses this one as
    // "pack/tdd".
    testing::write_text_file(dir_.path() / "data" / "skills" / "pack" / "tdd" / "SKILL.md",
                             "---\nname: tdd\ndescription: tests first\n---\nWrite the test.");
    {
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::update_workspace_github_repo(lock->connection, "w", "octo/demo"));
    }
    // Auto over Agent access is needed for the mode note; with Manual approval that slot would
    // stay empty.
    set_modes(A::Agent, M::Auto);
    FakeTeam team;
    RunContext run = reply(A::Agent, {"pack/tdd"});
    const PromptFrame frame = build(run, 32768, "UNREVIEWED", &team);

    // The start of each piece, in slot order.
    const std::vector<std::string_view> starts = {
        "You are Tavlen's coding assistant, working in the workspace \"demo\".",
        kRootLead,
        "The project's notes for contributors, from AGENTS.md.",
        "The user linked this workspace to the GitHub repository octo/demo.",
        "You lead 1 worker.",
        "Auto mode runs the project's tests",
        "UNREVIEWED",
        "# Skills\n\n",
        "You are running inside Tavlen, a desktop coding assistant. The only tools",
    };
    std::size_t previous = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t at = frame.system.find(starts[i]);
        ASSERT_NE(at, std::string::npos) << starts[i];
        if (i > 0) EXPECT_GT(at, previous) << starts[i];
        // The separator must stand directly before the text, which proves that it opens a piece of
        // its own. The first piece has nothing before it and is left out of this check.
        if (i > 0) EXPECT_EQ(frame.system.substr(at - kPromptPieceSeparator.size(), kPromptPieceSeparator.size()),
                             kPromptPieceSeparator);
        previous = at;
    }
    // Eight separators for nine pieces: an additional piece at any place would raise the number
    // even if the order above still held.
    EXPECT_EQ(separators_in(frame.system), 8u);
    // A chosen skill stays in the catalog but is marked as loaded, because its full text follows
    // in the last piece.
    EXPECT_NE(frame.system.find("\n- tdd (already loaded below): tests first"), std::string::npos);
    const auto tools = tool_names(frame);
    // Counting, rather than merely finding the name, also fails when a tool is offered twice.
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "team_delegate"), 1) << "a leader gets the team tools";
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "git_commit"), 1);
    EXPECT_EQ(frame.num_ctx, 32768u);

    // A later turn of the same reply keeps its roster; the stored team (there is none) leads nobody.
    build(run, 32768, std::nullopt, &team);
    // Two builds with one record, one probe: the second took the roster from the record.
    EXPECT_EQ(team.roster_probes, 1);
    RunContext alone = reply();
    const PromptFrame solo = build(alone);
    EXPECT_EQ(solo.system.find("You lead"), std::string::npos);
    const auto solo_tools = tool_names(solo);
    EXPECT_EQ(std::count(solo_tools.begin(), solo_tools.end(), "team_delegate"), 0);
}

TEST_F(SystemPrompt, TheTeamSectionShowsTheRosterAsTheReplyBegan) {
    tavlen::testing::ScriptedServer lab;
    lab.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"w1"}));
    tavlen::testing::ScriptedServer far;
    // A failing model list is what makes the worker on this server count as offline.
    far.set_default({"GET", "/v1/models"}, tavlen::testing::ScriptedAnswer::text(500, "down"));
    sql("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
        "('lab', 'lab', 'open_ai_compatible', '" + lab.base_url() + "v1', 'loopback', 't', 't'), "
        "('far', 'far', 'open_ai_compatible', '" + far.base_url() + "v1', 'loopback', 't', 't');"
        "INSERT INTO model_profiles (provider_id, model_id, nickname) VALUES ('p', 'm', 'Chief')");
    set_modes(A::Ask, M::Manual);
    // The list of workers comes from this lambda, so no team rows are needed, while the roster's
    // probing of the two servers is real.
    TeamRoster team([](const RunContext&, AppState&) {
        return std::vector<LeaderWorker>{{.worker = {"lab", "w1"}}, {.worker = {"far", "w2"}}};
    });
    const std::string offline = "- w2 (offline): its server isn't answering, so it takes no jobs for now.";

    RunContext run = reply();
    const std::string first = build(run, std::nullopt, std::nullopt, &team).system;
    EXPECT_NE(first.find("without being asked. Use team_delegate for every part"), std::string::npos);
    EXPECT_NE(first.find("just do it. The user calls you Chief.\n"), std::string::npos);
    // Its barriers name only job types nobody can take here, so they are not listed.
    EXPECT_NE(first.find("\n- w1 (idle), takes any job. Trust: summarize_file probation, draft_commit_message "
                         "probation\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find(offline), std::string::npos);

    // The server answers again and the cached failure is gone: this reply keeps its roster, the next sees w2.
    far.set_default({"GET", "/v1/models"},
                    tavlen::testing::ScriptedAnswer::json(
                        200, {{"object", "list"}, {"data", {{{"id", "w2"}, {"object", "model"}, {"owned_by", "x"}}}}}));
    team_state(*state_).probes.forget("far");
    change_settings([](auto& s) { s.team_delegation = storage::TeamDelegation::Light; });
    // The same record as before, so the offline line stays although the server answers by now.
    // Only the roster is kept; the rest of the section follows the settings of the moment.
    const std::string later = build(run, std::nullopt, std::nullopt, &team).system;
    EXPECT_NE(later.find(offline), std::string::npos);
    EXPECT_NE(later.find("The user wants you to delegate sparingly"), std::string::npos) << "the settings are read anew";
    RunContext next = reply();
    // A new record probes again. Only the offline line is checked to be gone, not what is shown
    // for w2 instead.
    EXPECT_EQ(build(next, std::nullopt, std::nullopt, &team).system.find(offline), std::string::npos);
}

TEST_F(SystemPrompt, AChatLeadsWhenItsModelIsTheLeaderOfAnotherWorker) {
    // Git is switched on so that its tools are offered too. The leader is also entered as a
    // worker, which alone must not make a team.
    sql("UPDATE workspaces SET git_enabled = 1 WHERE id = 'w';"
        "INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'm');"
        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', 'm', 't1')");
    set_modes(A::Agent, M::Manual);
    // Every tool in the registry's order; a chat that does not lead gets all but the team's three.
    std::vector<std::string> solo_tools, team_tools;
    // Both lists come from the registry, so their order follows it by itself.
    for (const agent::Tool tool : agent::all_tools()) {
        team_tools.emplace_back(agent::tool_name(tool));
        if (!agent::is_team_tool(tool)) solo_tools.emplace_back(agent::tool_name(tool));
    }
    // Pins the number: with lists taken from the registry, an added or lost tool would otherwise
    // change both sides of the comparisons and go unnoticed.
    ASSERT_EQ(solo_tools.size(), 10u);

    // Its only worker is its own model: no team.
    RunContext run = reply();
    EXPECT_EQ(tool_names(build(run)), solo_tools);
    EXPECT_EQ(leader_workers(run, *state_), std::nullopt);
    auto context = build_tool_context(*state_, run);
    ASSERT_TRUE(context) << context.error();
    // A model can name a tool it was not offered, so leaving team_wait out of the list is not
    // enough: preparing the call must refuse it too, with a reason the model can read.
    auto wait = agent::prepare_tool_call(*context, "team_wait", "{}", A::Agent, M::Manual);
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error().display(), "team_wait needs this chat's model to be the team's leader, with at least one worker");

    sql("INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', 'helper', 't2');"
        "INSERT INTO model_profiles (provider_id, model_id, nickname, assigned_jobs, direct_edits) "
        "VALUES ('p', 'helper', 'Ada', NULL, 1)");
    // The record is new, so nothing kept for the earlier reply plays a part; the added worker row
    // alone turns the chat into a leader.
    RunContext leading = reply();
    EXPECT_EQ(tool_names(build(leading)), team_tools);
    ASSERT_TRUE(build_tool_context(*state_, leading)->leads_team);

    // The worker is busy while the board holds a waiting or running job of it, not a finished one.
    const auto workers = [&] {
        // Looked up anew at each use, so every check sees the job board as it is then.
        auto found = leader_workers(leading, *state_);
        EXPECT_TRUE(found);
        return found.value_or(std::vector<LeaderWorker>{});
    };
    const LeaderWorker idle{.worker = {"p", "helper"}, .nickname = "Ada", .direct_edits = true};
    // One worker, although the table holds two: the leader's own model is left out of its team.
    EXPECT_EQ(workers(), std::vector<LeaderWorker>{idle});
    // A finished job of the worker, which must not make it busy.
    auto job = tavlen::testing::job_entry("J", chat_, "w", agent::JobDone{});
    job.model_id = "helper";
    agent::register_job(*state_->job_registry.lock(), job, {});
    EXPECT_FALSE(workers().at(0).busy);
    // The same job object under another id, so the board now holds a finished and a waiting job.
    // One waiting job is enough to make the worker busy.
    job.job_id = "K";
    job.state = agent::JobWaiting{"p"};
    agent::register_job(*state_->job_registry.lock(), job, {});
    EXPECT_TRUE(workers().at(0).busy);

    // Without a workspace a chat never leads, and another model never does.
    RunContext homeless = reply();
    homeless.workspace_id.reset();
    EXPECT_EQ(leader_workers(homeless, *state_), std::nullopt);
    RunContext other = reply();
    other.model_id = "helper";
    EXPECT_EQ(leader_workers(other, *state_), std::nullopt);
}

TEST_F(SystemPrompt, RootNoteIsKeptForTheReplyAndTheChat) {
    for (int i = 0; i < 2; ++i) fs::create_directories(root_ / ("dir" + std::to_string(i)));
    // Folders come first and end in a slash, then the files. The .env file on disk is missing from
    // the list.
    const std::string listed = std::string(kRootLead) + "\ndir0/\ndir1/\nsrc/\nREADME.md";

    // Measured from outside a reply: shown, but not kept for the chat.
    RunContext measured = reply();
    EXPECT_EQ(piece_starting(build(measured).system, kRootLead), listed);
    EXPECT_EQ(remembered_root_note(*state_, chat_), std::nullopt);

    // Registering the run marks the chat as replying, and only then is the note kept for the chat
    // and not just for the record.
    ASSERT_TRUE(register_run(*state_, chat_, RunClaim{.workspace_id = "w", .provider_id = "p"}));
    RunContext first = reply();
    EXPECT_EQ(piece_starting(build(first).system, kRootLead), listed);
    testing::write_text_file(root_ / "later.txt", "x");
    // The record answers before the folder is looked at, so later.txt does not appear.
    EXPECT_EQ(piece_starting(build(first).system, kRootLead), listed) << "a later turn of the reply";
    release_run(*state_, chat_);

    // The run is released and the record is new, so the old listing can only come from the chat's
    // memory; later.txt has been on disk since before this build.
    RunContext second = reply();
    EXPECT_EQ(piece_starting(build(second).system, kRootLead), listed) << "a later reply of the chat";

    // After a restart the chat's note is gone; notices and a streaming message are no answer yet.
    open_state();
    {
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        // The final true stores a message that is still streaming, which must not count as an
        // answer.
        ASSERT_TRUE(storage::insert_message(c, chat_, storage::MessageRole::Assistant, "", true));
        auto notice = storage::insert_message(c, chat_, storage::MessageRole::Assistant, "Step limit", false);
        ASSERT_TRUE(notice);
        ASSERT_TRUE(c.execute("UPDATE chat_messages SET notice = 1 WHERE id = ?1", notice->id));
    }
    RunContext unanswered = reply();
    // The new file shows that the folder was listed again. It stands before README.md because the
    // order ignores case; by bytes the capital R would come first.
    EXPECT_EQ(piece_starting(build(unanswered).system, kRootLead),
              std::string(kRootLead) + "\ndir0/\ndir1/\nsrc/\nlater.txt\nREADME.md");

    add_answer();
    // Restarting again drops the note that might have been remembered, so the stored answer alone
    // decides the outcome.
    open_state();
    RunContext after_restart = reply();
    EXPECT_EQ(piece_starting(build(after_restart).system, kRootLead), "") << "a chat with an answer, after a restart";
    // The star takes the outer optional, which must be set; the inner one is empty. "No note" was
    // recorded, so a later turn will not look again.
    EXPECT_EQ(*after_restart.root_note.get(), std::nullopt) << "the reply remembers that there is none";
}

TEST_F(SystemPrompt, ProjectNotesFollowTheRoundedRateAndStayForTheReply) {
    // 1.4 bytes per token counts as 1.5: a window of 20,000 tokens is scaled to 10,000 and the notes get
    // 5,000 bytes (the raw rate would give 4,666).
    sql("UPDATE chat_sessions SET token_rate = 1.4");
    testing::write_text_file(root_ / "AGENTS.md", std::string(6000, 'x'));
    RunContext run = reply();
    const std::string notes = piece_starting(build(run, 20000).system, "The project's notes");
    // The blank lines on both sides fix the length: 4,999 or 5,001 letters would not match.
    EXPECT_NE(notes.find("\n\n" + std::string(5000, 'x') + "\n\n(AGENTS.md goes on from line 1;"), std::string::npos)
        << notes.size();

    testing::write_text_file(root_ / "AGENTS.md", "Changed.");
    EXPECT_EQ(piece_starting(build(run, 20000).system, "The project's notes"), notes) << "a later turn of the reply";
    RunContext next = reply();
    // The shortened file fits its budget, so the piece ends with the text itself and no remark
    // follows.
    EXPECT_TRUE(piece_starting(build(next, 20000).system, "The project's notes").ends_with("\n\nChanged."));

    // A workspace row gone after the reply began: the opening keeps the name, the rest reads as absent.
    RunContext orphan = reply();
    // Only the id in the record points nowhere; the name was copied into the record when the reply
    // began and needs no lookup.
    orphan.workspace_id = "vanished";
    const PromptFrame frame = build(orphan);
    EXPECT_TRUE(frame.system.starts_with("You are Tavlen's coding assistant, working in the workspace \"demo\"."));
    EXPECT_EQ(frame.system.find("The project's notes"), std::string::npos);
    EXPECT_EQ(frame.system.find(kRootLead), std::string::npos);
    // Unlike a workspace without notes, a workspace that cannot be found leaves the record unset.
    EXPECT_FALSE(orphan.project_notes.is_set()) << "a later turn tries again";
    // Git counts as off when the workspace cannot be looked up, so no Git tools are offered for
    // it.
    EXPECT_NE(frame.system.find("The user turned Git off"), std::string::npos);
}

}  // namespace
}  // namespace tavlen::app
