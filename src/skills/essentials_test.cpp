/*
 * Checks the pack texts compiled into the program, then what installing them leaves on disk. The
 * first test works on memory alone and holds essentials_files() against kTable. The others share a
 * fixture that installs into a temporary folder and asks whether the copy is current. They follow
 * one pattern: bring the folder into some state, call install_essentials or essentials_current,
 * then look at the files with std::filesystem. Because the tests compare exact bytes and sizes, an
 * edit to a pack text has to be matched in kTable.
 */
#include "skills/essentials.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "skills/skill_file.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

using tavlen::testing::write_text_file;

// One expected file. The size counts bytes, not characters; name and description are null for a
// file without front matter, which sends the test down its README branch.
struct Expected {
    const char* path;
    std::size_t size;
    const char* name;
    const char* description;
};

// Rows stand in the order of essentials_files(), since the first test pairs the two by index. An
// edited text needs its new size here, and a changed description has to be copied word for word.
constexpr Expected kTable[] = {
    {"README.md", 869, nullptr, nullptr},
    {"codebase-onboarding/SKILL.md", 2131, "codebase-onboarding",
     "Use when starting work in a repository or part of one you have not read yet, before the first change, so you "
     "change the right file and run the right checks."},
    {"safe-refactoring/SKILL.md", 1697, "safe-refactoring",
     "Use when changing how code is structured without changing what it does - renaming, extracting, moving, "
     "splitting or simplifying - so behaviour stays the same and every step can be checked."},
    {"security-review/SKILL.md", 2320, "security-review",
     "Use when reviewing a change for vulnerabilities before it is committed - code that handles input, files, "
     "commands, queries, authentication, secrets or network calls."},
    {"dependency-upgrades/SKILL.md", 1858, "dependency-upgrades",
     "Use when updating packages, libraries or a toolchain version - one upgrade at a time, with its changelog read "
     "and the tests run after each."},
    {"commits-and-prs/SKILL.md", 1665, "commits-and-prs",
     "Use when writing a commit message or a pull request description - say why the change was made and what a "
     "reviewer needs to know, not only what the diff already shows."},
};

TEST(EssentialsFiles, AreTheTabledFilesInPlainLfText) {
    const auto& files = essentials_files();
    // Fatal on purpose: the loop uses one index for both tables, so a longer file list would read
    // past the end of kTable.
    ASSERT_EQ(files.size(), std::size(kTable));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        const Expected& want = kTable[i];
        SCOPED_TRACE(want.path);
        EXPECT_EQ(file.path, want.path);
        EXPECT_EQ(file.text.size(), want.size);
        EXPECT_EQ(file.text.find('\r'), std::string_view::npos);
        EXPECT_FALSE(file.text.starts_with("\xEF\xBB\xBF"));
        EXPECT_TRUE(file.text.ends_with("\n"));
        if (want.name == nullptr) {
            EXPECT_TRUE(file.text.starts_with("# Tavlen essentials\n"));
            continue;
        }
        // Exactly two plain keys, then an empty line and the body under a level-one heading.
        const std::string head = std::string("---\nname: ") + want.name + "\ndescription: " + want.description + "\n---\n\n# ";
        // The expected head runs through the closing dashes to the first heading mark, so a third
        // key, a quoted value or a missing empty line fails here.
        EXPECT_TRUE(file.text.starts_with(head));
        // Also goes through the skill reader, which shows that the plain description, with its
        // commas and dashes, comes back unaltered.
        const LoadedSkill skill = read_skill_text(file.text, "tavlen-essentials", want.name);
        EXPECT_EQ(skill.name, want.name);
        EXPECT_EQ(skill.description, want.description);
        EXPECT_NE(file.text.find("\n## "), std::string_view::npos);
    }
    // The tool names are looked for in the joined texts, so each must appear in at least one file,
    // not in every one.
    std::string all;
    for (const auto& file : files) all += file.text;
    for (const char* tool : {"`workspace_list`", "`workspace_search`", "`git_status`", "`git_diff`"})
        EXPECT_NE(all.find(tool), std::string::npos) << tool;
}

class EssentialsTest : public ::testing::Test {
protected:
    fs::path pack() const { return skills / "tavlen-essentials"; }

    // A failed ASSERT leaves only this helper, not the test that called it. The error is formatted
    // only on failure, when there is one to read.
    void install() {
        const auto catalog = install_essentials(skills);
        ASSERT_TRUE(catalog.has_value()) << format_skills_error(catalog.error());
    }

    // An error answer counts as true here, so a test that expects false fails as well instead of
    // taking the error for "not current".
    bool current() {
        const auto answer = essentials_current(skills);
        EXPECT_TRUE(answer.has_value()) << format_skills_error(answer.error());
        return answer.value_or(true);
    }

    // Must stay declared before skills, whose initialiser reads dir.path(). Neither data nor
    // data/skills is created here, so a first install has to make both.
    testing::TempDir dir;
    fs::path skills = dir.path() / "data" / "skills";
};

TEST_F(EssentialsTest, InstallsThePackOnAFreshDataFolder) {
    const auto catalog = install_essentials(skills);
    ASSERT_TRUE(catalog.has_value()) << format_skills_error(catalog.error());
    ASSERT_EQ(catalog->packs.size(), 1u);
    const SkillPack& pack = catalog->packs[0];
    EXPECT_EQ(pack.name, "tavlen-essentials");
    EXPECT_EQ(pack.source_url, std::nullopt);
    EXPECT_EQ(known_pack_kind(pack), 1);
    EXPECT_TRUE(catalog->problems.empty());
    // The catalog lists skills by name, unlike the built-in order, where safe-refactoring comes
    // second.
    const char* order[] = {"codebase-onboarding", "commits-and-prs", "dependency-upgrades", "safe-refactoring",
                           "security-review"};
    ASSERT_EQ(pack.skills.size(), std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(pack.skills[i].id, std::string("tavlen-essentials/") + order[i]);
        EXPECT_EQ(pack.skills[i].name, order[i]);
    }
    // Written with this-> because the local variable pack hides the fixture's method of the same
    // name.
    for (const Expected& want : kTable) EXPECT_EQ(fs::file_size(this->pack() / want.path), want.size) << want.path;
    EXPECT_EQ(Json(*catalog)["packs"][0]["source_url"], nullptr);
    EXPECT_TRUE(current());
}

TEST_F(EssentialsTest, AnyChangeToTheInstalledCopyMakesItNotCurrent) {
    // Each change gets the pack's folder and breaks one property: the set of files, their names or
    // their bytes. The README case keeps all 869 bytes in number and alters only content, so
    // comparing sizes would not catch it.
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"an added file", [](const fs::path& p) { write_text_file(p / "notes.md~", "x"); }},
        {"a .git folder", [](const fs::path& p) { write_text_file(p / ".git" / "HEAD", "ref: refs/heads/main\n"); }},
        {"a deleted file", [](const fs::path& p) { fs::remove(p / "security-review" / "SKILL.md"); }},
        {"one changed byte",
         [](const fs::path& p) {
             // Opening for both reading and writing keeps the content, so put() overwrites one
             // byte and the size stays 1697. Offset 100 falls on the "a" of "what" in the
             // description.
             std::fstream f(p / "safe-refactoring" / "SKILL.md", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(100);
             f.put('#');
         }},
        {"one line ending",
         [](const fs::path& p) {
             // Only the line feed after the opening dashes becomes two bytes, taking the file from
             // 2131 to 2132.
             std::string text(essentials_files()[1].text);
             text.replace(text.find('\n'), 1, "\r\n");
             write_text_file(p / "codebase-onboarding" / "SKILL.md", text);
         }},
        {"a README of the same size",
         [](const fs::path& p) { write_text_file(p / "README.md", std::string(essentials_files()[0].text.size(), 'x')); }},
        {"a file moved to another name",
         [](const fs::path& p) { fs::rename(p / "README.md", p / "README.txt"); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Installing again wipes the previous case's damage, and the check that follows proves the
        // later false comes from this change alone.
        install();
        ASSERT_TRUE(current());
        change(pack());
        EXPECT_FALSE(current());
    }
}

TEST_F(EssentialsTest, NoSkillsFolderIsNotCurrentAndNothingIsCreated) {
    EXPECT_FALSE(current());
    // Asked after current(), to show that the question itself did not create the folder.
    EXPECT_FALSE(fs::exists(skills));
    write_text_file(skills / "tavlen-essentials", "a file, not a pack");
    EXPECT_FALSE(current());
}

TEST_F(EssentialsTest, ReplacesAClonedPackAndClearsALeftoverPartialFolder) {
    write_text_file(pack() / ".git" / "config", "[remote \"origin\"]\n\turl = https://example.test/o/tavlen-essentials\n");
    write_text_file(pack() / "mine" / "SKILL.md", "---\nname: mine\n---\n");
    write_text_file(skills / ".tavlen-essentials.partial" / "stale" / "SKILL.md", "---\nname: stale\n---\n");
    const auto catalog = install_essentials(skills);
    ASSERT_TRUE(catalog.has_value()) << format_skills_error(catalog.error());
    ASSERT_EQ(catalog->packs.size(), 1u);
    EXPECT_EQ(catalog->packs[0].source_url, std::nullopt);
    EXPECT_EQ(known_pack_kind(catalog->packs[0]), 1);
    // Five means that neither "mine" from the old pack nor "stale" from the leftover partial
    // folder got into the new one.
    EXPECT_EQ(catalog->packs[0].skills.size(), 5u);
    EXPECT_FALSE(fs::exists(skills / ".tavlen-essentials.partial"));
    EXPECT_TRUE(current());
}

TEST_F(EssentialsTest, ALinkAtThePackNameIsReplacedAndItsTargetKept) {
    const fs::path outside = dir.path() / "outside";
    write_text_file(outside / "keep.txt", "keep");
    fs::create_directories(skills);
    fs::create_directory_symlink(outside, pack());
    install();
    EXPECT_FALSE(fs::is_symlink(pack()));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // A README here would mean the install had written through the link into its target.
    EXPECT_FALSE(fs::exists(outside / "README.md"));
    EXPECT_TRUE(current());

    fs::remove_all(pack());
    // Now the link points at nothing. A check that follows links would report the name as free
    // although the link still occupies it.
    fs::create_directory_symlink(dir.path() / "nowhere", pack());
    install();
    EXPECT_TRUE(current());
}

TEST_F(EssentialsTest, ALinkCycleInsideThePackIsNotCurrent) {
    install();
    fs::create_directory_symlink(pack(), pack() / "codebase-onboarding" / "loop");
    EXPECT_FALSE(current());
    // Removes the link itself, not the pack it points to, so the second case starts without the
    // loop.
    fs::remove(pack() / "codebase-onboarding" / "loop");
    // Six files, but one of them reached twice through a link in place of another.
    fs::remove(pack() / "README.md");
    fs::create_symlink(pack() / "commits-and-prs" / "SKILL.md", pack() / "README.md");
    EXPECT_FALSE(current());
}

}  // namespace
}  // namespace tavlen::skills
