/*
 * Checks the wording of the system prompt's pieces and the database lookups behind them. The text
 * tests call the functions directly: one compares a whole opening with a golden file, and others
 * use parts_of to cut out just the access text and the approval line. The ChatLookups fixture
 * creates a real database with one provider, one workspace and one chat, so its tests can change a
 * stored setting and see the next lookup pick it up.
 */
#include "app/chat/prompt_pieces.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/base/app_state.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/workspaces.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using A = AccessMode;
using M = ApprovalMode;

// The final full stop belongs to the surrounding access text, which puts it right after the
// inserted suggestion.
constexpr std::string_view kSuggestLeavePlan = "suggest they leave Plan mode.";
constexpr std::string_view kSuggestMode = "suggest they set the chat's Mode to Manual or Auto.";
constexpr std::string_view kGitOff =
    " The user turned Git off for this workspace: there are no Git tools, so don't run git, commit or talk about "
    "branches unless they ask.";
constexpr std::string_view kConfine =
    " Commands are kept inside the project folder: shells such as sh and inline code such as python3 -c are "
    "refused. A command that reaches outside the project asks the user first. Run the project's own programs and "
    "script files instead of shells.";

// The access text and the approval line as the opening carries them.
struct Opening {
    std::string access;
    std::string approval;
};
// Cuts the two variable texts out of an opening by searching for the fixed words around them. The
// opening must have been built for a workspace named "w", and a change to those fixed words in the
// template has to be repeated here.
Opening parts_of(const std::string& opening) {
    const std::string lead = "working in the workspace \"w\". ";
    const std::size_t start = opening.find(lead) + lead.size();
    const std::string runs = "- Tavlen runs every tool for you. ";
    const std::size_t line = opening.find(runs) + runs.size();
    return {opening.substr(start, opening.find("\n\nRules:") - start),
            opening.substr(line, opening.find("\n- Paths") - line)};
}

TEST(PromptOpening, MatchesTheTemplateByteForByte) {
    // Opened in binary mode so that no platform translates line endings before the byte-for-byte
    // comparison.
    std::ifstream in(std::string(TAVLEN_APP_SOURCE_DIR) + "/chat/prompt_opening.golden.txt", std::ios::binary);
    const std::string golden{std::istreambuf_iterator<char>(in), {}};
    // A file that can't be opened also reads as an empty string, so this stops the test with a
    // clear cause before the comparison.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(prompt_opening("demo", A::Agent, M::Manual, true, false), golden);
}

TEST(PromptOpening, AccessAndApprovalTexts) {
    // Plan lowers agent to ask: the read-only text with the Plan suggestion, reads only, the Plan note.
    const A planned = effective_access(A::Agent, M::Plan);
    EXPECT_EQ(planned, A::Ask);
    Opening plan = parts_of(prompt_opening("w", planned, M::Plan, true, true));
    EXPECT_TRUE(plan.access.ends_with(kSuggestLeavePlan)) << plan.access;
    EXPECT_TRUE(plan.access.starts_with("In this chat you can only read: list, read and search files, and look at Git"));
    EXPECT_EQ(plan.approval, "Reads happen right away.");
    EXPECT_TRUE(mode_note(M::Plan, A::Agent)->starts_with("Plan mode is on: you can only read."));

    // Ask access wins over Auto: the line speaks of reads only, and there is no Auto note because
    // that one needs Agent.
    Opening ask = parts_of(prompt_opening("w", A::Ask, M::Auto, true, true));
    EXPECT_TRUE(ask.access.ends_with(kSuggestMode)) << ask.access;
    EXPECT_EQ(ask.approval, "Reads happen right away.");
    EXPECT_EQ(mode_note(M::Auto, A::Ask), std::nullopt);

    Opening ask_no_git = parts_of(prompt_opening("w", A::Ask, M::Manual, false, true));
    EXPECT_EQ(ask_no_git.access, "In this chat you can only read: list, read and search files. You cannot change "
                                 "anything. If the user asks for changes, explain what you would change and " +
                                     std::string(kSuggestMode) + std::string(kGitOff));

    // Confinement is switched on here, yet the exact comparison shows that Edit gets no sentence
    // about commands, since it can't run them.
    Opening edit = parts_of(prompt_opening("w", A::Edit, M::Bypass, true, true));
    EXPECT_EQ(edit.access, "You can read the workspace and propose file changes with edit_file or write_file. You "
                           "cannot run commands or commit.");
    EXPECT_EQ(edit.approval, "Everything you call runs right away, with nothing shown to the user first.");
    EXPECT_EQ(mode_note(M::Bypass, A::Edit), std::nullopt);
    EXPECT_TRUE(mode_note(M::Bypass, A::Agent)->starts_with("The user turned off approvals for this chat"));
    EXPECT_TRUE(mode_note(M::Auto, A::Agent)->starts_with("Auto mode runs the project's tests"));

    // With Git off and confinement on, both extra sentences follow the base text, the Git one
    // first.
    Opening agent = parts_of(prompt_opening("w", A::Agent, M::AcceptEdits, false, true));
    EXPECT_EQ(agent.access, "You can read the workspace, propose file changes with edit_file or write_file and run "
                            "programs with run_command (one program and its arguments; there is no shell)." +
                                std::string(kGitOff) + std::string(kConfine));
    EXPECT_TRUE(agent.approval.starts_with("Reads and file changes happen right away."));
    EXPECT_EQ(parts_of(prompt_opening("w", A::Agent, M::Auto, true, false)).access.find("Commands are kept"),
              std::string::npos);
}

TEST(RootListingNote, UnprotectedEntriesUpToSixty) {
    // This makes 62 entries, 61 of them unprotected. The folder and f0 to f58 fill the 60 places,
    // which leaves f59 as the one counted in "(and 1 more)".
    std::vector<workspace::FolderEntry> entries{{.name = "src", .is_dir = true}, {.name = ".env", .is_protected = true}};
    for (int i = 0; i < 60; ++i) entries.push_back({.name = "f" + std::to_string(i) + ".md"});
    const std::string note = *root_listing_note(entries);
    EXPECT_TRUE(note.starts_with("The workspace root as this chat began (it may have changed since):\nsrc/\nf0.md\n"));
    EXPECT_TRUE(note.ends_with("\nf58.md\n(and 1 more)")) << note;
    EXPECT_EQ(note.find(".env"), std::string::npos);

    const workspace::FolderEntry only_secret{.name = ".env", .is_protected = true};
    EXPECT_EQ(root_listing_note(std::span(&only_secret, 1)), std::nullopt);
    // The first three entries are src, .env and f0.md; the protected one disappears without a gap
    // or a "more" line.
    EXPECT_EQ(*root_listing_note(std::span(entries).subspan(0, 3)),
              "The workspace root as this chat began (it may have changed since):\nsrc/\nf0.md");
}

TEST(JoinPromptPieces, SeparatorsOnlyBetweenPresentPieces) {
    // All nine pieces start as nullopt, so the first check covers a prompt with nothing present.
    // The next one has gaps before, between and after two pieces, and none of them may leave a
    // separator behind.
    std::vector<std::optional<std::string>> pieces(9);
    EXPECT_EQ(join_prompt_pieces(pieces), "");
    pieces[1] = "b";
    pieces[6] = "g";
    EXPECT_EQ(join_prompt_pieces(pieces), "b\n\n---\n\ng");
    for (auto& piece : pieces) piece = "x";
    const std::string all = join_prompt_pieces(pieces);
    std::size_t separators = 0;
    // Each search starts one character past the last match. The "x" between separators keeps
    // matches from overlapping, so nine pieces give exactly eight.
    for (std::size_t at = all.find(kPromptPieceSeparator); at != std::string::npos;
         at = all.find(kPromptPieceSeparator, at + 1)) {
        ++separators;
    }
    EXPECT_EQ(separators, 8u);
}

TEST(GithubNote, NamesTheRepository) {
    EXPECT_EQ(github_note("octo/demo"),
              "The user linked this workspace to the GitHub repository octo/demo. That is the repository they mean "
              "when they talk about the repo, pulling or pushing, whatever the folder is called.");
}

class ChatLookups : public ::testing::Test {
protected:
    ChatLookups() {
        auto db = storage::open_database(dir_.path() / "tavlen.sqlite");
        // An EXPECT is used because the ASSERT macros return from the function, which a
        // constructor doesn't allow.
        EXPECT_TRUE(db);
        state_ = std::make_unique<AppState>(core::UniqueFd(), std::move(*db), dir_.path(), ProviderContext{});
        auto lock = state_->db.lock();
        auto& c = lock->connection;
        // The chat inserted below refers to provider "p" and workspace "w", so these rows come
        // first. The workspace is marked as a Git repository so that a later test can show the
        // user's switch overriding that.
        EXPECT_TRUE(c.execute_batch(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p', 'p', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
            "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) VALUES "
            "('w', 'w', '" + dir_.path().string() + "', 1, 't', 't')"));
        chat_ = storage::insert_session(c, std::string("w"), "p", "m", "t", storage::ChatMode::Chat, A::Edit, {})->id;
    }
    // Declared before state_, so it is destroyed after it: the folder outlives the state that has
    // the database inside it open.
    testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
    std::string chat_;
};

TEST_F(ChatLookups, ModesAreReadAfreshAndAccessStaysUnderTheCeiling) {
    EXPECT_EQ(current_approval_mode(*state_, chat_), M::Manual);
    EXPECT_EQ(current_access_mode(*state_, chat_, A::Agent), A::Edit);
    // The same stored Edit is lowered by a smaller ceiling but was not raised by the larger one
    // above.
    EXPECT_EQ(current_access_mode(*state_, chat_, A::Ask), A::Ask);
    {
        // The inner scope releases the lock before the lookups that follow, which take it
        // themselves.
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::update_session_approval(lock->connection, chat_, M::Bypass));
    }
    EXPECT_EQ(current_approval_mode(*state_, chat_), M::Bypass);
    EXPECT_EQ(current_approval_mode(*state_, "gone"), M::Manual);
    EXPECT_EQ(current_access_mode(*state_, "gone", A::Agent), A::None);
}

TEST_F(ChatLookups, GitSwitchOfTheWorkspace) {
    EXPECT_TRUE(workspace_git_enabled(*state_, "w"));
    {
        auto lock = state_->db.lock();
        ASSERT_TRUE(storage::update_workspace_git(lock->connection, "w", false));
    }
    EXPECT_FALSE(workspace_git_enabled(*state_, "w")) << "off even though the folder counts as a repository";
    // An unknown workspace and a chat without one both count as Git off.
    EXPECT_FALSE(workspace_git_enabled(*state_, "gone"));
    EXPECT_FALSE(workspace_git_enabled(*state_, std::nullopt));
}

}  // namespace
}  // namespace tavlen::app
