/*
 * Builds small folder trees under a temporary directory, walks them with the real walker and
 * compares the entries that come out. The fixture's helpers create the files, build a walker for
 * the tree and flatten a walk into a sorted list of names that a test can compare whole. Tests
 * that look at order, entry types or error items drive the walk by hand instead. A tree counts as
 * a repository only once a test puts ".git" into it, which decides whether the walk's own rule
 * chain or the entry filter carries the root's rules down to a deeper start folder.
 */
#include "workspace/walker.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class WalkerTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_); }

    void write(const std::string& relative, const std::string& text = "x") {
        fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void folder(const std::string& relative) { fs::create_directories(root_ / relative); }

    // Each call builds a fresh walker with an empty ".gitignore" cache, so files written between
    // two walks of one test are seen by the second.
    WorkspaceWalker walker(const std::string& start = "") const {
        return workspace_walker(root_, start.empty() ? root_ : root_ / start, config_);
    }

    // Every entry below the start, relative to the root, folders with a trailing "/", sorted.
    Names walk(const std::string& start = "", std::optional<std::size_t> depth = std::nullopt) const {
        WorkspaceWalker w = walker(start);
        if (depth) w.set_max_depth(*depth);
        Walk run = w.run();
        Names out;
        while (auto item = run.next()) {
            // The message is evaluated only when the check fails, so error() is not called on an
            // item that holds an entry.
            EXPECT_TRUE(item->has_value()) << item->error().path << ": " << item->error().error.message();
            if (!item->has_value() || (*item)->depth == 0) continue;
            std::string rel = (*item)->path.lexically_relative(root_).generic_string();
            out.push_back((*item)->is_dir() ? rel + "/" : rel);
        }
        // Entries arrive in the file system's listing order, which is not fixed, so the expected
        // lists are in byte order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because the two members below are initialised from its path. The root sits
    // one level down, leaving room for files outside the workspace.
    testing::TempDir tmp_;
    fs::path root_ = tmp_.path() / "ws";
    GitUserConfig config_{tmp_.path() / "home", {}, false};
};

TEST_F(WalkerTest, OutsideRepositoryRootGitignoreAppliesAtAnyDepthAndFromASubfolder) {
    write(".gitignore", "build/\n");
    write("src/build/out.o");
    write("src/main.c");
    write("build/x");
    EXPECT_FALSE(walker().inside_repository());
    EXPECT_EQ(walk(), (Names{".gitignore", "src/", "src/main.c"}));
    // This walk does not load the root's rules into its chain. The entry filter climbs from "src"
    // to the root and matches "src/build" there.
    EXPECT_EQ(walk("src"), (Names{"src/main.c"}));
}

TEST_F(WalkerTest, OutsideRepositoryNestedRulesAndNegation) {
    write(".gitignore", "*.txt\n!keep.txt\n");
    write("a.txt"), write("keep.txt"), write("b.md");
    write("src/.gitignore", "*.log\n");
    write("src/a.log"), write("src/x/b.log"), write("a.log");
    EXPECT_EQ(walk(), (Names{".gitignore", "a.log", "b.md", "keep.txt", "src/", "src/.gitignore", "src/x/"}));
    // The root's rules reach a walk that starts below them, down to nested folders.
    write("src/x/c.txt"), write("src/x/keep.txt");
    // For "c.txt" the filter finds no match in "src/x" or "src" and reaches "*.txt" at the root;
    // "keep.txt" is kept there by the later "!keep.txt" line.
    EXPECT_EQ(walk("src/x"), (Names{"src/x/keep.txt"}));
}

TEST_F(WalkerTest, InsideRepositoryIgnoreFileOutranksGitignoreAndGitIsNeverShown) {
    folder(".git/objects");
    write(".gitignore", "dist/\n");
    write(".ignore", "!dist/\n");
    write("dist/app.js");
    write("other/.git", "gitdir: elsewhere\n");  // a linked worktree's ".git" file
    write("other/f");
    EXPECT_TRUE(walker().inside_repository());
    EXPECT_EQ(walk(), (Names{".gitignore", ".ignore", "dist/", "dist/app.js", "other/", "other/f"}));
}

TEST_F(WalkerTest, RepositoryAboveTheRootLendsItsRulesButNotRulesAboveIt) {
    // tmp/.gitignore sits above the repository's top folder and must not apply.
    std::ofstream(tmp_.path() / ".gitignore") << "*.c\n";
    // The repository test only asks whether ".git" exists, so a file naming a missing folder is
    // enough.
    write(".git", "gitdir: /nowhere\n");
    write(".gitignore", "*.log\n");
    // The leading slash ties the pattern to "sub" itself: "inner/gen", as seen from "sub", does
    // not match, so "gen" stays in the result.
    write("sub/.gitignore", "/gen/\n");
    write("sub/inner/gen/x"), write("sub/inner/a.log"), write("sub/inner/a.c"), write("sub/gen/y");
    fs::path workspace = root_ / "sub" / "inner";
    auto w = workspace_walker(workspace, workspace, config_);
    EXPECT_TRUE(w.inside_repository());
    Walk run = w.run();
    Names seen;
    while (auto item = run.next())
        if (item->has_value() && (*item)->depth > 0) seen.push_back((*item)->path.lexically_relative(workspace));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (Names{"a.c", "gen", "gen/x"}));
}

TEST_F(WalkerTest, RepositoryExcludeAndGlobalExcludesHonouredAfterGitignore) {
    write(".git/info/exclude", "*.tmp\nlocal.cfg\n");
    fs::create_directories(tmp_.path() / "home/.config/git");
    std::ofstream(tmp_.path() / "home/.config/git/ignore") << "*.swp\n";
    // A ".gitignore" match is returned before the exclude file's, so "local.cfg" survives, while
    // "a.tmp" falls through to the exclude file and "b.swp" to the global one.
    write(".gitignore", "!local.cfg\n");
    write("a.tmp"), write("local.cfg"), write("b.swp"), write("c.txt");
    EXPECT_EQ(walk(), (Names{".gitignore", "c.txt", "local.cfg"}));
}

TEST_F(WalkerTest, HiddenEntriesShownButGitAndDsStoreDropped) {
    // The second ".DS_Store" is a folder: it is dropped by name before being entered, so "inner"
    // does not appear either.
    write(".env"), write(".github/workflows/ci.yml"), write(".DS_Store"), write("sub/.DS_Store/inner");
    write(".DS_Store.bak"), write(".ds_store"), write(".git/config");
    EXPECT_EQ(walk(), (Names{".DS_Store.bak", ".ds_store", ".env", ".github/", ".github/workflows/",
                             ".github/workflows/ci.yml", "sub/"}));
}

TEST_F(WalkerTest, LinksAreYieldedButNeverEntered) {
    write("real/file");
    fs::create_directory_symlink("real", root_ / "dirlink");
    fs::create_symlink("real/file", root_ / "filelink");
    WorkspaceWalker w = walker();
    Walk run = w.run();
    std::vector<std::pair<std::string, EntryType>> links;
    while (auto item = run.next()) {
        ASSERT_TRUE(item->has_value());
        if ((*item)->type == EntryType::Symlink) links.emplace_back((*item)->path.filename(), (*item)->type);
    }
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links.size(), 2u);
    // "dirlink" has no trailing slash because its type is a link, not a folder, and no
    // "dirlink/file" follows.
    EXPECT_EQ(walk(), (Names{"dirlink", "filelink", "real/", "real/file"}));
}

TEST_F(WalkerTest, OrderIsDepthFirstWithFoldersBeforeTheirContents) {
    write("a/b/c"), write("a/d"), write("e");
    WorkspaceWalker w = walker();
    auto order = [&] {
        Walk run = w.run();
        std::vector<fs::path> out;
        while (auto item = run.next()) out.push_back((*item)->path);
        return out;
    };
    auto first = order();
    // The start folder plus "a", "a/b", "a/b/c", "a/d" and "e".
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0], root_);
    auto pos = [&](const char* rel) { return std::find(first.begin(), first.end(), root_ / rel) - first.begin(); };
    EXPECT_LT(pos("a"), pos("a/b"));
    EXPECT_LT(pos("a/b"), pos("a/b/c"));
    // A folder's whole subtree comes before its next sibling.
    EXPECT_EQ(pos("a/b/c"), pos("a/b") + 1);
    EXPECT_EQ(order(), first);
}

TEST_F(WalkerTest, DepthLimitAndMissingStart) {
    write("a/b/c"), write("top");
    // "a" is yielded at depth 1, but a folder is entered only when its depth is below the limit,
    // so "a/b" is not reached.
    EXPECT_EQ(walk("", 1), (Names{"a/", "top"}));
    Walk run = workspace_walker(root_, root_ / "nope", config_).run();
    auto first = run.next();
    ASSERT_TRUE(first && !first->has_value());
    EXPECT_EQ(first->error().error, std::errc::no_such_file_or_directory);
    // A start that cannot be read gives one error item and queues no folder, so the next call ends
    // the walk.
    EXPECT_FALSE(run.next());
}

}  // namespace
}  // namespace tavlen::workspace
