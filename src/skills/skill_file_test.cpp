/*
 * Pins how skill files are read, found and reported. A table runs front-matter texts through
 * read_skill_text without any files; the tests after it write small trees into a temporary
 * directory for parse_skill_file and walk_skill_dirs. The last test covers the wording and codes
 * of SkillsError, which the file tests also rely on.
 */
#include "skills/skill_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

using tavlen::testing::write_text_file;

// One row of the table: `what` labels a failure, `text` is the input, and the other three are the
// expected fields of the skill. The id is not among them because it does not depend on the text.
struct FrontMatterCase {
    const char* what;
    std::string text;
    std::string name;
    std::string description;
    std::string body;
};

TEST(SkillFile, FrontMatterRules) {
    const std::string name150(150, 'n');
    // The folder passed in is "fold", so that name in a row means none was taken from the front
    // matter. Where the block is not recognised, the body is the whole text, dashes included. Rows
    // that differ in one detail sit together, such as blanks after the opening line, which spoil
    // it, and after the closing line, which do not.
    const FrontMatterCase cases[] = {
        {"byte-order mark and CRLF lines", "\xEF\xBB\xBF---\r\nname: x\r\n---\r\nBody", "x", "", "Body"},
        {"opening line with a trailing blank is no block", "--- \nname: x\n---\nB", "fold", "", "--- \nname: x\n---\nB"},
        {"four dashes are no block", "----\nname: x\n---\nB", "fold", "", "----\nname: x\n---\nB"},
        {"closing line with trailing blanks closes", "---\nname: x\n---   \nB", "x", "", "B"},
        {"indented closing line does not close", "---\nname: x\n  ---\nB", "fold", "", "---\nname: x\n  ---\nB"},
        {"unclosed block", "---\nname: x\nB", "fold", "", "---\nname: x\nB"},
        {"name white space collapsed", "---\nname:  Data    migration \n---\n", "Data migration", "", ""},
        {"long name cut to 100 characters", "---\nname: " + name150 + "\n---\n", std::string(100, 'n'), "", ""},
        {"empty quoted name falls back to the folder", "---\nname: ''\n---\n", "fold", "", ""},
        {"empty name without continuation", "---\nname:\n---\n", "fold", "", ""},
        {"plain value cut at a comment", "---\ndescription: plain text #note\n---\n", "fold", "plain text", ""},
        {"hash without a blank before it stays", "---\ndescription: C#, F#\n---\n", "fold", "C#, F#", ""},
        {"folded block", "---\ndescription: >\n  first\n  second\nname: n\n---\n", "n", "first second", ""},
        {"literal block", "---\ndescription: |\n  first\n  second\n---\n", "fold", "first\nsecond", ""},
        {"literal block with a chomping sign", "---\ndescription: |-\n  first\n  second\n---\n", "fold", "first\nsecond", ""},
        {"pipe followed by words is inline", "---\ndescription: | not a block\n---\n", "fold", "| not a block", ""},
        {"double-quoted escapes", "---\ndescription: \"a\\tb \\\"q\\\" c\\\\d\"\n---\n", "fold", "a\tb \"q\" c\\d", ""},
        {"unclosed double quote keeps a final backslash", "---\ndescription: \"abc\\\n---\n", "fold", "abc\\", ""},
        {"single quotes with a doubled quote", "---\ndescription: 'it''s' dropped\n---\n", "fold", "it's", ""},
        {"quoted value continues until it closes", "---\ndescription: \"one\n  two\" \n  three: x\n---\n", "fold",
         "one two", ""},
        {"plain value continues over indented lines", "---\ndescription: first\n  second\n  # stop\n---\n", "fold",
         "first second", ""},
        {"empty value takes the indented lines", "---\ndescription:\n  a\n  b\n---\n", "fold", "a b", ""},
        {"keys keep their case; the later name wins", "---\nName: ignored\nname: one\nname: two\n---\n", "two", "", ""},
        {"comments, stray and colon-less lines are passed over", "---\n# c\n  indented: x\nnocolon\nname: k\n---\nText\n\n",
         "k", "", "Text"},
    };
    for (const auto& c : cases) {
        // Adds the row's label to a failure, which would otherwise show just the shared line
        // number.
        SCOPED_TRACE(c.what);
        const LoadedSkill skill = read_skill_text(c.text, "p", "fold");
        EXPECT_EQ(skill.id, "p/fold");
        EXPECT_EQ(skill.name, c.name);
        EXPECT_EQ(skill.description, c.description);
        EXPECT_EQ(skill.body, c.body);
    }
}

TEST(SkillFile, SizeLimitIsCheckedBeforeReading) {
    testing::TempDir dir;
    // These are 18 bytes, so 262126 filler bytes bring the first file to exactly 262144, which is
    // allowed, and one more takes the second over the limit.
    const std::string front = "---\nname: big\n---\n";
    write_text_file(dir.path() / "a" / "SKILL.md", front + std::string(kMaxSkillFileBytes - front.size(), 'x'));
    write_text_file(dir.path() / "b" / "SKILL.md", front + std::string(kMaxSkillFileBytes + 1 - front.size(), 'x'));

    const auto exact = parse_skill_file("p", dir.path() / "a" / "SKILL.md");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->name, "big");
    EXPECT_EQ(exact->id, "p/a");

    const auto over = parse_skill_file("p", dir.path() / "b" / "SKILL.md");
    ASSERT_FALSE(over.has_value());
    // An oversized file is a Message and not an Io error, so it gets a different code from a file
    // that cannot be read.
    EXPECT_EQ(over.error().kind, SkillsError::Kind::Message);
    EXPECT_EQ(format_skills_error(over.error()), (dir.path() / "b" / "SKILL.md").string() + ": larger than 256 KB");
}

TEST(SkillFile, UnreadableFilesAreIoErrors) {
    testing::TempDir dir;
    // The byte 0xFF occurs nowhere in valid UTF-8.
    write_text_file(dir.path() / "bad" / "SKILL.md", "name \xFF");
    const auto not_utf8 = parse_skill_file("p", dir.path() / "bad" / "SKILL.md");
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().kind, SkillsError::Kind::Io);
    EXPECT_EQ(skills_error_code(not_utf8.error()), "internal");

    const auto missing = parse_skill_file("p", dir.path() / "none" / "SKILL.md");
    ASSERT_FALSE(missing.has_value());
    // The system's text and error number follow the path, so this expects the wording and the
    // value 2 that Linux has for a missing file.
    EXPECT_EQ(format_skills_error(missing.error()),
              (dir.path() / "none" / "SKILL.md").string() + ": No such file or directory (os error 2)");
}

TEST(SkillFile, WalkFindsSkillFilesDownToFourFoldersInPathOrder) {
    testing::TempDir dir;
    const fs::path pack = dir.path() / "pack";
    // Two of these probe the depth limit: the folder "4" is four down and is searched, while "5"
    // below it is not. "low/skill.md" shows that the file's name must match in case, and the last
    // three lie under names that are passed over.
    for (const char* p : {"SKILL.md", "a-b/SKILL.md", "a/SKILL.md", "1/2/3/4/SKILL.md", "1/2/3/4/5/SKILL.md",
                          "low/skill.md", ".git/x/SKILL.md", ".hidden/SKILL.md", "node_modules/m/SKILL.md"})
        write_text_file(pack / p, "x");
    fs::create_directories(dir.path() / "outside");
    write_text_file(dir.path() / "outside" / "SKILL.md", "x");
    // One link leads to a folder and the other, below, is itself named SKILL.md; neither may add a
    // result.
    fs::create_symlink(dir.path() / "outside", pack / "linked");
    fs::create_directories(pack / "l");
    fs::create_symlink(dir.path() / "outside" / "SKILL.md", pack / "l" / "SKILL.md");

    // By bytes, digits come before capitals and capitals before small letters, hence "1",
    // "SKILL.md", "a". "a" comes before "a-b" because whole components are compared; as plain
    // strings "a-b/" would come first, since "-" sorts below "/".
    const std::vector<fs::path> want = {pack / "1/2/3/4/SKILL.md", pack / "SKILL.md", pack / "a/SKILL.md",
                                        pack / "a-b/SKILL.md"};
    EXPECT_EQ(walk_skill_dirs(pack), want);

    // The pack's own folder is listed through a link.
    fs::create_symlink(pack, dir.path() / "via-link");
    // Only the count is compared, because these paths start with the link's name and not the
    // pack's.
    EXPECT_EQ(walk_skill_dirs(dir.path() / "via-link").size(), 4u);
    // A folder that cannot be opened gives an empty list and not an error.
    EXPECT_TRUE(walk_skill_dirs(dir.path() / "missing").empty());
}

TEST(SkillFile, PackLevelSkillUsesThePackNameAsItsFolder) {
    testing::TempDir dir;
    write_text_file(dir.path() / "mypack" / "SKILL.md", "no front matter");
    const auto skill = parse_skill_file("mypack", dir.path() / "mypack" / "SKILL.md");
    ASSERT_TRUE(skill.has_value());
    // The file lies directly in the pack's folder, so its parent supplies the second half of the
    // id and, with no front matter, the name as well.
    EXPECT_EQ(skill->id, "mypack/mypack");
    EXPECT_EQ(skill->name, "mypack");
}

TEST(SkillsError, TextsAndCodes) {
    struct Case {
        SkillsError error;
        std::string text;
        std::string_view code;
    };
    // Names and ids are shown quoted with a quote, a backslash and a line feed escaped, so one
    // cannot break the message apart. The texts of message, git_failed and io are passed through
    // as they are. A taken name counts as invalid input, a missing pack or skill as not found, and
    // git and file trouble as internal.
    const Case cases[] = {
        {SkillsError::message("m"), "m", "invalid_input"},
        {SkillsError::already_installed("a\"b"), "a skill pack named \"a\\\"b\" is already installed", "invalid_input"},
        {SkillsError::no_pack("p\\q"), "no skill pack named \"p\\\\q\"", "not_found"},
        {SkillsError::no_skill("x/\n"), "no skill with id \"x/\\n\"", "not_found"},
        {SkillsError::git_failed("boom"), "git failed: boom", "internal"},
        {SkillsError::io("/f", "why"), "/f: why", "internal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_skills_error(c.error), c.text);
        EXPECT_EQ(skills_error_code(c.error), c.code);
    }
}

}  // namespace
}  // namespace tavlen::skills
