#include "agent/git_prep.hpp"

#include <gtest/gtest.h>

#include "git/attributes.hpp"
#include "git/runner.hpp"
#include "testing/git_fixture.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using tavlen::testing::GitSandbox;

class GitPrep : public ::testing::Test {
protected:
    GitPrep() { git::set_git_scratch_dir(sandbox.root() / "scratch"); }

    git::Repo open(const fs::path& folder) const {
        auto repo = git::open_repository(folder);
        EXPECT_TRUE(repo.has_value());
        return repo.value_or(git::Repo{});
    }

    GitSandbox sandbox;
};

TEST_F(GitPrep, CommitPathsAreSingleFilesThatMayBeCommitted) {
    const fs::path repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, "src/a.rs", "a\n");
    sandbox.commit_file(repo, "gone.txt", "g\n");
    sandbox.commit_file(repo, "old/x.txt", "x\n");
    fs::remove(repo / "gone.txt");
    fs::remove_all(repo / "old");
    GitSandbox::write(repo, "new.txt", "n\n");
    ToolContext context;
    context.root = repo;

    const std::vector<std::pair<std::string_view, PrepareError>> refusals{
        {"src/", PrepareError::invalid_arguments("src/ is a folder; list each file in it to commit instead")},
        {"old", PrepareError::invalid_arguments("old is a folder; list each file in it to commit instead")},
        {"../x", PrepareError::invalid_arguments("\"../x\" is not a file in the workspace; list each file to commit")},
        {"/etc/passwd",
         PrepareError::invalid_arguments("\"/etc/passwd\" is not a file in the workspace; list each file to commit")},
        {" ./ ", PrepareError::invalid_arguments("\" ./ \" is not a file in the workspace; list each file to commit")},
        {".env", PrepareError::not_allowed(".env: may contain secrets, so Tavlen does not commit it")},
        {"keys\\id_rsa", PrepareError::not_allowed("keys\\id_rsa: may contain secrets, so Tavlen does not commit it")},
    };
    for (const auto& [path, want] : refusals) {
        auto r = check_commit_path(context, path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), want);
    }
    for (std::string_view path : {"src/a.rs", "gone.txt", "new.txt", "./src//a.rs", "never/existed.txt"})
        EXPECT_TRUE(check_commit_path(context, path).has_value()) << path;
}

TEST_F(GitPrep, DeletedFolderIsLookedUpLiterallyUnderTheWorkspacesPlace) {
    const fs::path repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, "app/lib/x.txt", "x\n");
    sandbox.commit_file(repo, "app/a/z.txt", "z\n");
    sandbox.commit_file(repo, "app/[ab]/w.txt", "w\n");
    sandbox.commit_file(repo, "y/y.txt", "y\n");
    fs::remove_all(repo / "app/lib");
    fs::remove_all(repo / "app/a");
    fs::remove_all(repo / "app/[ab]");
    ToolContext context;
    context.root = repo / "app";

    auto lib = check_commit_path(context, "lib");
    ASSERT_FALSE(lib.has_value());
    EXPECT_EQ(lib.error().text, "lib is a folder; list each file in it to commit instead");
    EXPECT_FALSE(check_commit_path(context, "a").has_value());
    EXPECT_FALSE(check_commit_path(context, "[ab]").has_value());
    EXPECT_TRUE(check_commit_path(context, "[ab]x").has_value());
    // y/ is a folder of the repository, but not of the workspace.
    EXPECT_TRUE(check_commit_path(context, "y").has_value());
}

TEST(IsGitReadCommand, Table) {
    using Args = std::vector<std::string>;
    const std::vector<std::tuple<std::string_view, Args, bool>> cases{
        {"git", {"status"}, false},      {"git", {"status", "-v"}, true},   {"git", {"log", "-p"}, true},
        {"GIT.exe", {"show", "HEAD"}, true}, {"/usr/bin/git", {"diff"}, true}, {"git", {}, false},
        {"git", {"Log"}, false},         {"git", {"-C", "x", "log"}, false}, {"gitk", {"log"}, false},
        {".git", {"log"}, false},        {"git", {"blame", "f"}, false},    {"ls", {"log"}, false},
    };
    for (const auto& [program, args, want] : cases)
        EXPECT_EQ(is_git_read_command(program, args), want) << program << " " << (args.empty() ? "" : args[0]);
}

TEST_F(GitPrep, SecretsRiskFollowsTheRepositorysOwnAttributes) {
    const fs::path plain = sandbox.make_repo("plain");
    sandbox.commit_file(plain, "x.env", "A=1\n");
    sandbox.commit_file(plain, "src/a.rs", "a\n");
    EXPECT_FALSE(git_output_may_show_secrets(plain));
    EXPECT_FALSE(git_output_may_show_secrets(plain / "src"));

    const fs::path reopened = sandbox.make_repo("reopened");
    sandbox.commit_file(reopened, ".gitattributes", "*.env diff\n");
    sandbox.commit_file(reopened, "x.env", "A=1\n");
    EXPECT_TRUE(git_output_may_show_secrets(reopened));

    // No tracked secret file at all: the sample names still show what the attributes would do.
    const fs::path nested = sandbox.make_repo("nested");
    sandbox.commit_file(nested, "cfg/.gitattributes", ".env* diff\n");
    EXPECT_TRUE(git_output_may_show_secrets(nested));
    // Attributes that give back only template files keep the answer false.
    const fs::path templates = sandbox.make_repo("templates");
    sandbox.commit_file(templates, ".gitattributes", "*.example diff\n*.rs diff\n");
    EXPECT_FALSE(git_output_may_show_secrets(templates));

    const fs::path outside = sandbox.root() / "no-repo";
    fs::create_directories(outside);
    EXPECT_FALSE(git_output_may_show_secrets(outside));
    // A folder git cannot even be asked about: ask the user.
    EXPECT_TRUE(git_output_may_show_secrets(sandbox.root() / "missing"));
}

// A commit that only its hash reaches (its branch deleted, the reflog expired) holds config/.env, whose
// diff today's attributes give back. A read naming that commit in any form must count; one naming nothing
// or only other commits must not.
TEST_F(GitPrep, SecretsRiskJudgesEveryCommitTheCommandNames) {
    const fs::path repo = sandbox.make_repo("hidden");
    sandbox.commit_file(repo, ".gitattributes", "config/.env diff\n");
    sandbox.commit_file(repo, "src/a.rs", "a\n");
    sandbox.git(repo, {"checkout", "--quiet", "-b", "gone"});
    sandbox.commit_file(repo, "config/.env", "TOKEN=hunter2-secret\n");
    const std::string hash = sandbox.git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
    const std::string blob = sandbox.git(repo, {"rev-parse", "HEAD:config/.env"}).substr(0, 40);
    sandbox.git(repo, {"checkout", "--quiet", "main"});
    sandbox.git(repo, {"branch", "--quiet", "-D", "gone"});
    sandbox.git(repo, {"reflog", "expire", "--expire=now", "--all"});

    // The attack itself: the command would print the secret.
    auto shown = git::run_git(repo, {"log", "-p", "--no-ext-diff", "--no-textconv", hash}, {}, 30, {}, {});
    ASSERT_TRUE(shown);
    ASSERT_NE(shown->stdout_data.find("hunter2-secret"), std::string::npos) << "the case shows no secret";

    using Args = std::vector<std::string>;
    const std::string short_hash = hash.substr(0, 8);
    const std::vector<std::pair<Args, bool>> cases{
        {{"log", "-p"}, false},
        {{"log", "-p", "main"}, false},
        {{"log", "-n", "5", "--author", "nobody", "-p"}, false},
        {{"log", "-p", "--", hash}, false},  // after "--" a path, not a revision
        {{"status", "-v", hash}, false},
        {{"log", "-p", hash}, true},
        {{"log", "-p", short_hash}, true},
        {{"log", "-p", "main.." + hash}, true},
        {{"log", "-p", "main..." + short_hash}, true},
        {{"log", "-p", "^main", hash + "^!"}, true},
        {{"show", hash + "~0"}, true},
        {{"diff", "main", hash}, true},
        {{"show", blob}, true},  // a blob shows its content under no name
        {{"show", hash + ":config"}, true},
    };
    for (const auto& [args, want] : cases) {
        std::string line;
        for (const auto& arg : args) line += arg + " ";
        EXPECT_EQ(git_output_may_show_secrets(repo, args), want) << line;
    }
}

TEST(GitRevisionWords, SplitsRangesAndDropsMarks) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(git_revision_words({"log", "-p", "a..b", "c...d", "^e", "f^!", "g^@", "h^-", "i^-2", "j^2", "--", "k"}),
              (Words{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j^2"}));
    EXPECT_EQ(git_revision_words({"diff", "a..", "..b", "--stat"}), (Words{"a", "b"}));
    EXPECT_EQ(git_revision_words({"show"}), Words{});
}

TEST_F(GitPrep, DiffLeavesOutFilesThatMayHoldSecrets) {
    const fs::path repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, ".env", "A=1\n");
    sandbox.commit_file(repo, "src/a.rs", "old\n");
    GitSandbox::write(repo, ".env", "A=2\n");
    GitSandbox::write(repo, "src/a.rs", "new\n");

    auto all = git_diff_text(open(repo), "", false);
    ASSERT_TRUE(all.has_value()) << all.error().text;
    EXPECT_NE(all->diff.find("+new"), std::string::npos);
    EXPECT_EQ(all->diff.find(".env"), std::string::npos);
    EXPECT_EQ(all->hidden, std::vector<std::string>{".env"});

    auto staged = git_diff_text(open(repo), "", true);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->diff, "");
    EXPECT_TRUE(staged->hidden.empty());

    sandbox.git(repo, {"add", "src/a.rs"});
    auto index = git_diff_text(open(repo), "src", true);
    ASSERT_TRUE(index.has_value());
    EXPECT_NE(index->diff.find("+new"), std::string::npos);
    EXPECT_TRUE(index->hidden.empty());
}

TEST_F(GitPrep, DiffPathsAreLiteralAndRelativeToTheWorkspace) {
    const fs::path repo = sandbox.make_repo("r");
    sandbox.commit_file(repo, "app/notes/a.md", "a\n");
    sandbox.commit_file(repo, "app/notes/*.md", "star\n");
    sandbox.commit_file(repo, "app/.env.local", "K=1\n");
    sandbox.commit_file(repo, "other.txt", "o\n");
    for (const char* f : {"app/notes/a.md", "app/notes/*.md", "app/.env.local", "other.txt"})
        GitSandbox::write(repo, f, "changed\n");
    const git::Repo workspace = open(repo / "app");
    ASSERT_EQ(workspace.prefix, "app/");

    auto star = git_diff_text(workspace, "notes/*.md", false);
    ASSERT_TRUE(star.has_value()) << star.error().text;
    EXPECT_NE(star->diff.find("notes/*.md"), std::string::npos);
    EXPECT_EQ(star->diff.find("notes/a.md"), std::string::npos);

    auto whole = git_diff_text(workspace, "", false);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->hidden, std::vector<std::string>{".env.local"});
    EXPECT_NE(whole->diff.find("app/notes/a.md"), std::string::npos);
    EXPECT_EQ(whole->diff.find("other.txt"), std::string::npos);
    EXPECT_EQ(whole->diff.find(".env.local"), std::string::npos);
}

TEST_F(GitPrep, BadDiffPathIsRefusedBeforeGitStarts) {
    const fs::path repo = sandbox.make_repo("r");
    const git::Repo opened = open(repo);
    sandbox.count_git_starts();
    for (std::string_view path : {"a/../b", "/etc", "..\\x"}) {
        auto r = git_diff_text(opened, path, false);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), PrepareError::failed("invalid path " + std::string(path)));
    }
    EXPECT_EQ(sandbox.git_starts(), 0);

    auto missing = git_diff_text(git::Repo{(sandbox.root() / "missing").string(), ""}, "", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, PrepareError::Kind::Failed);
}

}  // namespace
}  // namespace tavlen::agent
