/*
 * Checks the argument helpers against tables of command lines, and path resolution against a real
 * temporary folder with real links. Command lines go through words: the first word is the program,
 * and expected indexes count from the word after it. The fixture makes its folder canonical in
 * SetUp, because the resolved paths it is compared with are canonical too. ExistsUnderRoot reads
 * the root folder of the machine it runs on.
 */
#include "agent/path_operands.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using testing::words;

// The arguments path_operands marks, by their text.
std::vector<std::string> marked(std::string_view line) {
    // The line needs at least one word. path_operands takes a program key, so the first word goes
    // through program_key.
    std::vector<std::string> all = words(line);
    std::vector<std::string> args(all.begin() + 1, all.end());
    std::vector<bool> mask = path_operands(program_key(all.front()), args);
    EXPECT_EQ(mask.size(), args.size());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (mask[i]) out.push_back(args[i]);
    }
    return out;
}

using Texts = std::vector<std::string>;

// Marks depend on the program and on how the pattern is given. In `grep -r main src` the first
// operand is the pattern; with `-f patterns.txt` the patterns come from a file that is read, so
// nothing is marked. An attached value marks the whole argument, as in `-mother`. `cat -e file`
// shows that -e does not introduce a pattern for every program.
TEST(PathOperands, PatternsScriptsMessagesAndIndexOnlyPathsAreNotPaths) {
    // Find names are marked when they exclude (`! -path ./x`, or -prune with `-o -print`), not
    // when the matches go to -exec or when -fprint0 writes a file. For git rm, reset and restore,
    // a path is marked when just the index changes: `git restore --staged x.key` marks x.key, and
    // adding --worktree unmarks it because the file itself is then written.
    const std::pair<std::string_view, Texts> cases[] = {
        {"grep -r main src", {"main"}},
        {"grep -e main src", {"main"}},
        {"grep -f patterns.txt src", {}},
        {"grep --regexp=main src", {"--regexp=main"}},
        {"grep --exclude-dir node_modules x src", {"node_modules"}},
        {"rg -- -x src", {"-x"}},
        {"sed -i.bak s/a/b/ f.txt", {"s/a/b/"}},
        {"sed -e s/a/b/ -- f.txt", {"s/a/b/"}},
        {"sed -f script.sed f.txt", {}},
        {"awk -F: -v n=1 {print} f", {"-F:", "n=1", "{print}"}},
        {"gawk --source=BEGIN{} f", {"--source=BEGIN{}"}},
        {"find . -name node_modules -prune -o -print", {"node_modules"}},
        {"find . -path ./a -a -prune -o -print", {"./a"}},
        {"find . ( -name a -o -iname b ) -prune -o -print", {"a", "b"}},
        {"find . -not -name *.o", {"*.o"}},
        {"find . ! -path ./x -name y", {"./x"}},
        {"find . -name x -exec rm {} ;", {}},
        {"find . -name x -prune -o -fprint0 out", {}},
        {"git commit -m msg a.txt", {"msg"}},
        {"git commit --message=msg -mother a.txt", {"--message=msg", "-mother"}},
        {"git -C sub tag -m v1 v1", {"v1"}},
        {"git rm --cached old.pem", {"old.pem"}},
        {"git rm old.pem", {}},
        {"git diff -- :!*.lock", {":!*.lock"}},
        {"git log -- :(top,exclude)*.md :(top)x", {":(top,exclude)*.md"}},
        {"git reset --hard HEAD", {}},
        {"git reset HEAD -- a.env", {"HEAD", "a.env"}},
        {"git reset --pathspec-from-file list", {}},
        {"git restore --staged x.key", {"x.key"}},
        {"git restore --staged --worktree x.key", {}},
        {"git check-ignore .env", {".env"}},
        {"du --exclude=node_modules .", {"--exclude=node_modules"}},
        {"tree -I node_modules", {"node_modules"}},
        {"fd -E target x", {"target"}},
        {"cat -e file", {}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(marked(line), expected) << line;
}

// The whole argument comes first, then the shorter readings: `a=b=c` is cut at both "=" signs,
// while a bare `-o` has no attached value and stays alone.
TEST(SplitOptionValue, CandidatesOfOneArgument) {
    EXPECT_EQ(split_option_value("--out=@args.txt"), (Texts{"--out=@args.txt", "@args.txt", "args.txt"}));
    EXPECT_EQ(split_option_value("-I../inc"), (Texts{"-I../inc", "../inc"}));
    EXPECT_EQ(split_option_value("a=b=c"), (Texts{"a=b=c", "b=c", "c"}));
    EXPECT_EQ(split_option_value("@list"), (Texts{"@list", "list"}));
    EXPECT_EQ(split_option_value("-o"), (Texts{"-o"}));
}

TEST(UrlArguments, FilesCurlReads) {
    auto files = [](std::string_view candidate, bool form) {
        const std::vector<std::string> candidates{std::string(candidate)};
        return url_arguments(candidates, form);
    };
    // The text after "@" is offered whole and also cut at ";", since the ";" could belong to the
    // file name or begin a setting such as type=.
    EXPECT_EQ(files("name=@photo.jpg;type=image/jpeg", true),
              (Texts{"photo.jpg;type=image/jpeg", "photo.jpg", "type=image/jpeg"}));
    EXPECT_EQ(files("name=<notes.txt", true), (Texts{"notes.txt"}));
    EXPECT_EQ(files("name=<notes.txt", false), (Texts{}));
    EXPECT_EQ(files("https://user@example.com/x", false), (Texts{}));
    // The first two "@" signs each start a candidate. The one inside the URL belongs to its user
    // part, so no "h" follows.
    EXPECT_EQ(files("a@b@https://u@h", false), (Texts{"b@https://u@h", "https://u@h"}));
    EXPECT_EQ(files("@body.json", false), (Texts{"body.json"}));
}

TEST(SedCommands, DelimitersAndReplacements) {
    using Commands = std::vector<std::pair<char, std::string>>;
    EXPECT_EQ(sed_commands("s/a/b/;s|c|d|"), (Commands{{'/', "b"}, {'|', "d"}}));
    EXPECT_EQ(sed_commands(",a,/etc/x,"), (Commands{{',', "/etc/x"}}));
    // An escaped delimiter does not end a part, and its backslash stays in the replacement that
    // comes back.
    EXPECT_EQ(sed_commands("s/a\\/b/c\\/d/g"), (Commands{{'/', "c\\/d"}}));
    EXPECT_EQ(sed_commands("s/a/b"), (Commands{}));
    EXPECT_EQ(sed_commands("s/a/b/;p"), (Commands{{'/', "b"}}));
    EXPECT_EQ(sed_commands(""), (Commands{}));
}

TEST(TarPaths, TransformExpressionsWhereverTarTakesThem) {
    using Found = std::vector<std::pair<std::size_t, std::string>>;
    auto paths = [](std::string_view line) {
        std::vector<std::string> all = words(line);
        std::vector<std::string> args(all.begin() + 1, all.end());
        return tar_paths(all.front(), args);
    };
    EXPECT_EQ(paths("tar --transform=s,a,b, -cf x.tar a"), (Found{{0, "s,a,b,"}}));
    EXPECT_EQ(paths("tar --xform s,a,b, -cf x.tar a"), (Found{{1, "s,a,b,"}}));
    // A long option may be shortened: --tr is accepted as --transform, while --t in the next row
    // is not.
    EXPECT_EQ(paths("tar --tr s,a,b, a"), (Found{{1, "s,a,b,"}}));
    EXPECT_EQ(paths("tar --t s,a,b, a"), (Found{}));
    // In a cluster, s takes the next argument when it is the last letter, otherwise the rest of
    // the word. In `-cfs` the f comes first and takes "s" as its own value, so no expression is
    // found.
    EXPECT_EQ(paths("bsdtar -cvs /a/b/ -f x.tar a"), (Found{{1, "/a/b/"}}));
    EXPECT_EQ(paths("bsdtar -cs/a/b/ a"), (Found{{0, "/a/b/"}}));
    EXPECT_EQ(paths("bsdtar -cfs x a"), (Found{}));
    EXPECT_EQ(paths("xargs gtar --transform=x"), (Found{{1, "x"}}));
    // Letters without a dash: both operands after them are reported, at indexes 1 and 3, and -v at
    // index 2 is passed over.
    EXPECT_EQ(paths("tar cs /a/b/ -v a"), (Found{{1, "/a/b/"}, {3, "a"}}));
}

TEST(SmallTests, UrlsAbsolutePathsAndGitSubcommands) {
    EXPECT_TRUE(is_url("HTTPS://example.com"));
    EXPECT_TRUE(is_url("git+ssh://h/x"));
    EXPECT_FALSE(is_url("file:///etc/passwd"));
    EXPECT_FALSE(is_url("javascript://x"));
    EXPECT_FALSE(is_url("example.com"));

    EXPECT_TRUE(is_absolute_path("/x"));
    EXPECT_TRUE(is_absolute_path("\\x"));
    EXPECT_TRUE(is_absolute_path("C:x"));
    EXPECT_FALSE(is_absolute_path("1:x"));
    EXPECT_FALSE(is_absolute_path("x/y"));

    const std::vector<std::string> find_args{".", "-name", "x", "-iname"};
    EXPECT_TRUE(find_name_predicate(find_args, 1));
    EXPECT_FALSE(find_name_predicate(find_args, 3));  // nothing follows it
    EXPECT_FALSE(find_name_predicate(find_args, 0));

    // Options with a separate value fill two places: -C sub, -c a=b and --git-dir .git take 0 to
    // 5, so status is at 6. An attached value takes no extra place.
    const std::pair<std::string_view, std::optional<std::size_t>> positions[] = {
        {"git -C sub -c a=b --git-dir .git status", 6},
        {"git --git-dir=.git status", 1},
        {"git --no-pager", std::nullopt},
        {"git  log", 0},
    };
    for (const auto& [line, position] : positions) {
        std::vector<std::string> all = words(line);
        std::vector<std::string> args(all.begin() + 1, all.end());
        EXPECT_EQ(git_subcommand_position(args), position) << line;
    }

    const std::vector<std::string> args{"a", "-o", "b", "-o"};
    constexpr std::array<std::string_view, 2> names = {"-o", "-or"};
    EXPECT_EQ(next_arg_in(args, 0, names), 1u);
    EXPECT_EQ(next_arg_in(args, 2, names), 3u);
    EXPECT_EQ(next_arg_in(args, 4, names), std::nullopt);
}

TEST(SmallTests, WritersAndNames) {
    EXPECT_TRUE(is_file_writer("/bin/CP"));
    EXPECT_TRUE(is_file_writer("truncate"));
    EXPECT_FALSE(is_file_writer("cat"));
    const std::vector<std::string> args{"-x", "/usr/bin/tar.exe"};
    constexpr std::array<std::string_view, 3> tars = {"tar", "gtar", "bsdtar"};
    EXPECT_TRUE(names_one_of("xargs", args, tars));
    EXPECT_FALSE(names_one_of("xargs", std::vector<std::string>{"-x"}, tars));
}

// A real folder of real links: the resolution reads the file system.
class CheckPathInside : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "confine-paths-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The temporary folder may itself be reached through a link; without canonical the
        // expected paths would then differ from the resolved ones.
        root_ = fs::canonical(pattern);
        project_ = root_ / "project";
        fs::create_directories(project_ / "src");
    }
    // remove_all deletes links without following them, so a link back to root_ does not lead it in
    // a circle.
    void TearDown() override { fs::remove_all(root_); }

    // A chain of `count` links in the project, l1 → l2 → … → the last, which points at `target`.
    void link_chain(int count, const fs::path& target) {
        for (int i = 1; i <= count; ++i) {
            fs::path next = i == count ? target : project_ / ("l" + std::to_string(i + 1));
            fs::create_symlink(next, project_ / ("l" + std::to_string(i)));
        }
    }

    fs::path root_;
    fs::path project_;
};

TEST_F(CheckPathInside, UrlsHomeAndFileUrls) {
    EXPECT_EQ(check_path_inside("https://example.com/x", project_), std::nullopt);
    EXPECT_EQ(check_path_inside("~", project_), fs::path("~"));
    EXPECT_EQ(check_path_inside("~/x", project_), fs::path("~"));
    EXPECT_EQ(check_path_inside("~\\x", project_), fs::path("~"));

    fs::create_directories(root_ / "a b");
    const std::string url = "file://localhost" + (root_ / "a%20b").string();
    EXPECT_EQ(check_path_inside(url, project_), root_ / "a b");
    EXPECT_EQ(check_path_inside("FILE:" + (root_ / "a%20b").string(), project_), root_ / "a b");
    EXPECT_EQ(check_path_inside("file://host", project_), project_);  // no path: the working folder
    // %ZZ is not a hex escape and stays as written. %e2%82 is a three-byte character without its
    // last byte and becomes one U+FFFD.
    EXPECT_EQ(check_path_inside("file:///x%ZZ%e2%82", project_), fs::path("/x%ZZ\xEF\xBF\xBD"));
}

TEST_F(CheckPathInside, RelativeTextsJoinTheWorkingFolderAndMissingPartsStay) {
    EXPECT_EQ(check_path_inside("src", project_), project_ / "src");
    EXPECT_EQ(check_path_inside("new/dir/file", project_), project_ / "new/dir/file");
    // The first ".." cancels the missing folder new, and the second leaves the project.
    EXPECT_EQ(check_path_inside("new/../../x", project_), root_ / "x");
    EXPECT_EQ(check_path_inside("src/./a", project_ / "src"), project_ / "src/src/a");
}

TEST_F(CheckPathInside, WindowsLookingPathsAreTakenFromTheRoot) {
    // Even when the process runs inside the project, "\x" is not a name in it.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process and must be put back before TearDown deletes
    // the project. The checks in between are EXPECT, so a mismatch still reaches the line that
    // restores it.
    fs::current_path(project_);
    EXPECT_EQ(check_path_inside("\\x", project_), fs::path("/\\x"));
    EXPECT_EQ(check_path_inside("C:\\x", project_), fs::path("/C:\\x"));
    fs::current_path(before);
}

TEST_F(CheckPathInside, LinksAreFollowedUpToForty) {
    fs::create_symlink(root_, project_ / "up");
    EXPECT_EQ(check_path_inside("up/missing/file", project_), root_ / "missing/file");
    // A relative link target counts from the folder that holds the link: from project/src, "../.."
    // leads to root_.
    fs::create_symlink("../..", project_ / "src" / "rel");
    EXPECT_EQ(check_path_inside("src/rel/gone", project_), root_ / "gone");

    link_chain(40, root_ / "target");
    EXPECT_EQ(check_path_inside("l1", project_), root_ / "target");
    // Until here the target was missing and the path was resolved by hand; now it exists, and the
    // answer must stay the same.
    fs::create_directories(root_ / "target");
    EXPECT_EQ(check_path_inside("l1", project_), root_ / "target");
}

TEST_F(CheckPathInside, FortyOneLinksAreTooMany) {
    link_chain(41, root_ / "target");
    EXPECT_EQ(check_path_inside("l1", project_), fs::path("~"));
    fs::create_directories(root_ / "target");
    EXPECT_EQ(check_path_inside("l1", project_), fs::path("~"));
}

TEST(ExistsUnderRoot, OnlyWhatTheRootHolds) {
    EXPECT_TRUE(exists_under_root("usr"));
    EXPECT_TRUE(exists_under_root(""));
    EXPECT_FALSE(exists_under_root("no-such-folder-here"));
}

}  // namespace
}  // namespace tavlen::agent
