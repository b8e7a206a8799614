/*
 * Pins down how path text is normalised, resolved, refused and turned into folders, with error
 * messages compared word for word in most cases. The first two tests work on plain strings with
 * made-up roots. The others run on a fixture that lays out a workspace folder with a sibling
 * folder beside it, so that links can lead both inside and out. Each of them first builds its
 * files and links, then calls the functions, and where folders might be made it also looks at the
 * disk afterwards.
 */
#include "workspace/paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

// Either the normalised text or the error's message.
std::string checked(const fs::path& root, std::string_view text) {
    // Success and refusal come back as one string, so a table row can expect either and a wrong
    // outcome shows up as a readable mismatch.
    auto r = check_relative_path(root, text);
    return r ? r->text() : r.error().message();
}

template <typename T>
std::string error_of(const std::expected<T, WorkspaceError>& r) {
    // Calling error() on a result that holds a value is undefined, so an unexpected success
    // becomes a marker text that fails the comparison instead.
    return r ? std::string("(no error)") : r.error().message();
}

TEST(CheckRelativePath, NormalisesOrRefusesWithTheCallersText) {
    struct Case {
        std::string root;
        std::string text;
        std::string result;
    };
    const std::string root = "/home/u/myproj";
    // The rows for absolute paths show how the suggestion is formed. Under the root, the root is
    // cut off; after "/workspace/", the root's last name is dropped too, whatever its case
    // ("/srv/APP" matches "/Workspace/app/x.rs" and leaves "x.rs"); otherwise the leading "/"
    // goes. The root itself, "/" and a path with ".." leave nothing to suggest and get the general
    // message. The NUL row gives explicit lengths, 3 and 62, because a plain literal would end at
    // the NUL.
    const Case cases[] = {
        {root, "./src//main.rs/", "src/main.rs"},
        {root, "src/./main.rs", "src/main.rs"},
        {root, ".", ""},
        {root, "", ""},
        {root, ".//./", ""},
        {root, "dir\\x.txt", "dir\\x.txt"},
        {root, "../x", "../x is outside the workspace"},
        {root, "a/../b", "a/../b is outside the workspace"},
        {root, "a/b./c", "invalid path: a/b./c: file names must not end with a dot or a space"},
        {root, "notes.", "invalid path: notes.: file names must not end with a dot or a space"},
        {root, "plan ", "invalid path: plan : file names must not end with a dot or a space"},
        {root, "...", "invalid path: ...: file names must not end with a dot or a space"},
        {root, std::string("a\0b", 3), std::string("invalid path: a\0b: file names must not contain a NUL character", 62)},
        {root, "/src/main.rs", "invalid path: /src/main.rs: use a path relative to the workspace root: src/main.rs"},
        {root, "/home/u/myproj/src/a.rs",
         "invalid path: /home/u/myproj/src/a.rs: use a path relative to the workspace root: src/a.rs"},
        {root, "/workspace/myproj/src/a.rs",
         "invalid path: /workspace/myproj/src/a.rs: use a path relative to the workspace root: src/a.rs"},
        {"/srv/APP", "/Workspace/app/x.rs",
         "invalid path: /Workspace/app/x.rs: use a path relative to the workspace root: x.rs"},
        {root, "/home/u/myproj",
         "invalid path: /home/u/myproj: use a path relative to the workspace root, like src/main.rs, or \"\" for the root"},
        {root, "/", "invalid path: /: use a path relative to the workspace root, like src/main.rs, or \"\" for the root"},
        {root, "/a/../b",
         "invalid path: /a/../b: use a path relative to the workspace root, like src/main.rs, or \"\" for the root"},
    };
    for (const auto& c : cases) EXPECT_EQ(checked(c.root, c.text), c.result) << c.text;
}

TEST(RelativeToRoot, ComparesWholeComponents) {
    EXPECT_EQ(relative_to_root("/w/proj", "/w/proj"), "");
    EXPECT_EQ(relative_to_root("/w/proj", "/w/proj/src/a.rs"), "src/a.rs");
    // "/w/proj" is a textual prefix of "/w/project/a.rs", so a plain string comparison would
    // wrongly leave "ect/a.rs".
    EXPECT_EQ(relative_to_root("/w/proj", "/w/project/a.rs"), std::nullopt);
    EXPECT_EQ(relative_to_root("/w/proj", "/w"), std::nullopt);
    EXPECT_EQ(relative_to_root("/", "/etc/x"), "etc/x");
    EXPECT_EQ(relative_to_root("/w", "/w/a\xFF"), "a\xEF\xBF\xBD");
}

// GoogleTest builds a new fixture object for every test, so files and links made in one are not
// shared through these members with another.
class WorkspacePaths : public ::testing::Test {
protected:
    WorkspacePaths() : root_(dir_.path() / "proj") {
        fs::create_directory(root_);
        fs::create_directory(dir_.path() / "outside");
        write(dir_.path() / "outside" / "secret.txt");
    }
    static void write(const fs::path& p, std::string_view content = "x") {
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the test goes on.
        std::ofstream(p, std::ios::binary) << content;
    }
    void file(const std::string& rel) {
        fs::create_directories((root_ / rel).parent_path());
        write(root_ / rel);
    }
    // A relative `to` is stored as it stands and resolved from the folder holding the link, not
    // from the current directory.
    void link(const std::string& rel, const fs::path& to) { fs::create_symlink(to, root_ / rel); }

    // Must stay declared before root_, whose initialiser reads it: members are initialised in
    // declaration order.
    testing::TempDir dir_;
    fs::path root_;
};

TEST_F(WorkspacePaths, ReadsFollowLinksThatStayInside) {
    file("src/main.rs");
    file("dir\\x.txt");
    link("alias.rs", "src/main.rs");
    link("leak", dir_.path() / "outside" / "secret.txt");
    // Resolved from the root, ".." is the temporary folder, so "up/outside" names a folder that
    // exists but lies beyond the workspace.
    link("up", "..");

    EXPECT_EQ(resolve_workspace_path(root_, "alias.rs").value(), root_ / "src/main.rs");
    // Results are canonical, so this equality also needs the temporary folder's own path to be
    // free of links.
    EXPECT_EQ(resolve_workspace_path(root_, "").value(), root_);
    EXPECT_EQ(resolve_workspace_path(root_, "dir\\x.txt").value(), root_ / "dir\\x.txt");
    EXPECT_EQ(error_of(resolve_workspace_path(root_, "leak")), "leak is outside the workspace");
    EXPECT_EQ(error_of(resolve_workspace_path(root_, "up/outside")), "up/outside is outside the workspace");
    EXPECT_EQ(error_of(resolve_workspace_path(root_, "nope.rs")), "does not exist: nope.rs");
    // Here a file stands where a folder is needed; that counts as missing, just like a name that
    // is not there.
    EXPECT_EQ(resolve_workspace_path(root_, "src/main.rs/x").error().kind, WorkspaceError::Kind::DoesNotExist);
}

TEST_F(WorkspacePaths, RefuseSymlinkedPathNamesTheLink) {
    fs::create_directory(root_ / "real");
    link("docs", "real");
    EXPECT_TRUE(refuse_symlinked_path(root_, "new/dir/file.txt"));
    EXPECT_TRUE(refuse_symlinked_path(root_, "real/file.txt"));
    // The link stays inside the workspace and a read would follow it; this check refuses it all
    // the same.
    EXPECT_EQ(error_of(refuse_symlinked_path(root_, "docs/file.txt")),
              "protected: docs/file.txt: docs is a symbolic link");
}

TEST_F(WorkspacePaths, ExistingParentRefusals) {
    file("a.txt");
    file(".git/config");
    file("real.txt");
    link("cfg", ".git");
    link("l.txt", "real.txt");
    link("out", dir_.path() / "outside");

    // "src/../x" would end up inside the root, but ".." is refused as text, without working out
    // where it leads.
    EXPECT_EQ(resolve_existing_parent(root_, "./src/../x").error().kind, WorkspaceError::Kind::Outside);
    EXPECT_EQ(error_of(resolve_existing_parent(root_, ".")), "invalid path: a file name is required");
    EXPECT_EQ(error_of(resolve_existing_parent(root_, "missing/a.txt")),
              "invalid path: missing/a.txt: its folder does not exist");
    // No "app" folder exists, yet the answer is about secrets: the name as written is judged
    // before the folder is looked up.
    EXPECT_EQ(error_of(resolve_existing_parent(root_, "app/.env")), "protected: app/.env: may contain secrets");
    EXPECT_EQ(error_of(resolve_existing_parent(root_, "dir\\x.txt")),
              "invalid path: dir\\x.txt: use / between folders; a \\ here would become part of the file name");
    // The link's target decides, although the given path looks harmless.
    EXPECT_EQ(error_of(resolve_existing_parent(root_, "cfg/config")),
              "protected: cfg/config: Tavlen never writes inside .git");
    // The final link is refused although its target is an ordinary file inside the root.
    EXPECT_EQ(error_of(resolve_existing_parent(root_, "l.txt")), "protected: l.txt: is a symbolic link");
    EXPECT_EQ(error_of(resolve_existing_parent(root_, "out/new.txt")), "out/new.txt is outside the workspace");

    EXPECT_EQ(resolve_existing_parent(root_, "./a.txt").value(), root_ / "a.txt");
    // Whether the parent is a folder is left to the write itself.
    EXPECT_EQ(resolve_existing_parent(root_, "a.txt/b.txt").value(), root_ / "a.txt/b.txt");
}

TEST_F(WorkspacePaths, WriteTargetCreatesMissingFoldersInOrder) {
    fs::create_directory(root_ / "a");
    auto checked_only = resolve_write_target(root_, "a/b/c/file.txt", false);
    ASSERT_TRUE(checked_only) << checked_only.error().message();
    EXPECT_TRUE(checked_only->empty());
    EXPECT_FALSE(fs::exists(root_ / "a/b"));

    auto created = resolve_write_target(root_, "a/b/c/file.txt", true);
    ASSERT_TRUE(created) << created.error().message();
    // "a" was there before and is not listed, and neither is "file.txt", which is not created.
    // Parents come before children, so removing in reverse order meets empty folders.
    EXPECT_EQ(*created, (std::vector<fs::path>{root_ / "a/b", root_ / "a/b/c"}));
    EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));

    // Again: everything exists, nothing is created.
    EXPECT_TRUE(resolve_write_target(root_, "a/b/c/other.txt", true).value().empty());
    // The root needs no folders, so "" succeeds here, whereas resolve_existing_parent refuses a
    // path without a file name.
    EXPECT_TRUE(resolve_write_target(root_, "", true).value().empty());
}

TEST_F(WorkspacePaths, WriteTargetRefusals) {
    file("file.txt");
    file(".git/HEAD");
    link("hooks", ".git");
    link("out", dir_.path() / "outside");

    EXPECT_EQ(error_of(resolve_write_target(root_, "file.txt/x/y.txt", true)),
              "invalid path: file.txt/x/y.txt: part of the path is a file, not a folder");
    EXPECT_EQ(error_of(resolve_write_target(root_, "dir\\x.txt", true)),
              "invalid path: dir\\x.txt: use / between folders; a \\ here would become part of the file name");
    EXPECT_EQ(error_of(resolve_write_target(root_, ".ssh/new/id", true)), "protected: .ssh/new/id: may contain SSH keys");
    EXPECT_EQ(error_of(resolve_write_target(root_, "hooks/new/x", true)),
              "protected: hooks/new/x: Tavlen never writes inside .git");
    EXPECT_EQ(error_of(resolve_write_target(root_, "out/new/x.txt", true)), "out/new/x.txt is outside the workspace");
    // A refusal must come before any folder is made: creating first and checking later would leave
    // "new" behind the links.
    EXPECT_FALSE(fs::exists(root_ / ".git/new"));
    EXPECT_FALSE(fs::exists(dir_.path() / "outside/new"));
}

TEST_F(WorkspacePaths, FailedFolderCreationLeavesNothingOfThisCall) {
    fs::create_directory(root_ / "a");
    const std::string too_long(300, 'n');  // the system refuses a name this long
    // "a/b" is made first, then the 300-character name fails. The error carries the path of the
    // folder that failed, "a/b" is taken away again, and "a" stays because this call did not make
    // it.
    auto r = resolve_write_target(root_, "a/b/" + too_long + "/file.txt", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkspaceError::Kind::CannotResolve);
    EXPECT_EQ(r.error().path, root_ / "a/b" / too_long);
    EXPECT_FALSE(fs::exists(root_ / "a/b"));
    EXPECT_TRUE(fs::exists(root_ / "a"));
}

TEST_F(WorkspacePaths, CheckNotProtectedUsesThePathUnderTheRoot) {
    // The text "x" serves for the messages alone; the target decides. None of the targets under
    // the root exist, so the verdict comes from their names, and ".ENV" is caught like ".env".
    EXPECT_TRUE(check_not_protected(root_, "x", root_ / "src/main.rs"));
    EXPECT_EQ(error_of(check_not_protected(root_, "x", root_ / "deploy/.ENV")), "protected: x: may contain secrets");
    EXPECT_EQ(error_of(check_not_protected(root_, "x", dir_.path() / "outside")), "x is outside the workspace");
}

}  // namespace
}  // namespace tavlen::workspace
