/*
 * Tests the reading of ignore files at three levels: rule text parsed straight from memory, the
 * choice of the global excludes file, and reading from disk. The first needs no files, while the
 * other two build theirs in a temporary folder, so the user's own git settings play no part.
 */
#include "workspace/ignore_rules.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

// `file` is the whole content of an ignore file, `path` is relative to its folder.
struct Case {
    const char* file;
    const char* path;
    bool is_dir;
    IgnoreMatch expected;
};

// The two "keep.txt" orders show that the last match wins: Keep when the negated rule comes
// second, Ignore when it comes first.
TEST(IgnoreRulesTest, ReadsLinesTheWayGitDoes) {
    using enum IgnoreMatch;
    const Case cases[] = {
        {"build/\n", "build", true, Ignore},
        {"build/\n", "build", false, None},
        {"build/\n", "src/build", true, Ignore},
        {"/build\n", "src/build", false, None},
        {"src/*.o\n", "src/a.o", false, Ignore},
        {"src/*.o\n", "lib/src/a.o", false, None},
        {"*.txt\n!keep.txt\n", "a.txt", false, Ignore},
        {"*.txt\n!keep.txt\n", "keep.txt", false, Keep},
        {"*.txt\n!keep.txt\n", "x/keep.txt", false, Keep},
        {"!keep.txt\n*.txt\n", "keep.txt", false, Ignore},
        {"\xEF\xBB\xBFtop\n", "top", false, Ignore},
        {"crlf\r\nnext\r\n", "crlf", false, Ignore},
        {"crlf\r\nnext\r\n", "next", false, Ignore},
        {"last-without-newline", "last-without-newline", false, Ignore},
        {"# comment\n", "# comment", false, None},
        {"\\#hash\n", "#hash", false, Ignore},
        {"\\!bang\n", "!bang", false, Ignore},
        {"spaces   \n", "spaces", false, Ignore},
        {"escaped\\ \n", "escaped ", false, Ignore},
        {"escaped\\ \n", "escaped", false, None},
        {"\ttab\n", "\ttab", false, Ignore},
        {"/\n!\n\n", "anything", false, None},
        {"a/**/z\n", "a/b/c/z", false, Ignore},
        {"[ab\nx\n", "x", false, Ignore},  // a broken line leaves the others alone
    };
    for (const auto& c : cases) {
        IgnoreRules rules = IgnoreRules::parse(c.file);
        EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << "rules " << c.file << " path " << c.path;
    }
}

TEST(IgnoreRulesTest, GlobalExcludesFileFollowsGitConfiguration) {
    testing::TempDir tmp;
    // The false keeps the machine's /etc/gitconfig from changing the result.
    GitUserConfig config{tmp.path(), {}, false};
    auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };

    // The default is returned although no such file exists yet; only the name is worked out.
    EXPECT_EQ(global_excludes_file(config), tmp.path() / ".config" / "git" / "ignore");

    write(tmp.path() / ".config" / "git" / "config", "[core]\n\texcludesFile = /from/xdg\n");
    EXPECT_EQ(global_excludes_file(config), "/from/xdg");

    // ~/.gitconfig is read after the XDG file, so it wins; quotes, comments and "~/" are git's.
    write(tmp.path() / ".gitconfig",
          "[user]\n name = x\n[core \"sub\"]\n excludesfile = /not/this\n"
          "[Core] # settings\n  ExcludesFile = \"~/my ignore\" ; comment\n");
    // The value under [core "sub"] is passed over, and the one under [Core] counts because case is
    // ignored.
    EXPECT_EQ(global_excludes_file(config), tmp.path() / "my ignore");

    // This moves both the configuration file and the default, so "/from/xdg" in the old folder is
    // no longer read.
    config.xdg_config_home = tmp.path() / "xdg";
    // Must go, or its higher-priority value would still decide.
    std::filesystem::remove(tmp.path() / ".gitconfig");
    EXPECT_EQ(global_excludes_file(config), tmp.path() / "xdg" / "git" / "ignore");
}

TEST(IgnoreRulesTest, ReadIgnoreFileGivesNothingForEmptyOrOddFiles) {
    testing::TempDir tmp;
    std::ofstream(tmp.path() / "comments") << "# only\n\n";
    std::filesystem::create_directory(tmp.path() / "folder");
    EXPECT_EQ(read_ignore_file(tmp.path() / "comments"), nullptr);
    EXPECT_EQ(read_ignore_file(tmp.path() / "folder"), nullptr);
    EXPECT_EQ(read_ignore_file(tmp.path() / "missing"), nullptr);
    std::ofstream(tmp.path() / "real") << "x\n";
    // The link's target is relative to the link's own folder, so it leads to the file written
    // above.
    std::filesystem::create_symlink("real", tmp.path() / "link");
    ASSERT_NE(read_ignore_file(tmp.path() / "link"), nullptr);
}

}  // namespace
}  // namespace tavlen::workspace
