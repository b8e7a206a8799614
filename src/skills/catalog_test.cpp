/*
 * Runs the catalog code against real files below a temporary folder and compares the skills,
 * problem texts and JSON that come back. Small helpers write SKILL.md texts and git
 * configurations; each fixture test builds its own tree from them before it calls
 * load_skill_catalog, find_skill or load_skill. Since nothing is cached, a test can rewrite a
 * config between two calls and expect a new answer. The origin parser and the pack name rule need
 * no files and are tested on plain texts.
 */
#include "skills/catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

using tavlen::testing::write_text_file;

// The description follows from the name: skill_text("x") is described as "about x", which the JSON
// check relies on.
std::string skill_text(const std::string& name, const std::string& body = "body") {
    return "---\nname: " + name + "\ndescription: about " + name + "\n---\n" + body;
}

// Replaces a config that is already there, so a test can change a pack's origin midway. The [core]
// section makes the parser pass a foreign header first.
void set_origin(const fs::path& pack, const std::string& url) {
    write_text_file(pack / ".git" / "config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + url + "\n");
}

std::vector<std::string> pack_names(const SkillCatalog& c) {
    std::vector<std::string> names;
    for (const auto& p : c.packs) names.push_back(p.name);
    return names;
}

std::vector<std::string> skill_names(const SkillPack& p) {
    std::vector<std::string> names;
    for (const auto& s : p.skills) names.push_back(s.name);
    return names;
}

// googletest makes a new fixture object for each test, so the tests do not share a folder.
class SkillCatalogTest : public ::testing::Test {
protected:
    // Must stay ahead of skills, whose initializer calls dir.path(): members are initialized in
    // the order of their declaration.
    testing::TempDir dir;
    fs::path skills = dir.path() / "data" / "skills";
};

// The fixture only forms the path, so the call itself has to make the folder and its parent.
TEST_F(SkillCatalogTest, AMissingFolderIsCreatedAndEmpty) {
    const auto catalog = load_skill_catalog(skills);
    ASSERT_TRUE(catalog.has_value());
    EXPECT_TRUE(fs::is_directory(skills));
    EXPECT_TRUE(catalog->packs.empty());
    EXPECT_TRUE(catalog->problems.empty());
    EXPECT_EQ(Json(*catalog).dump(), "{\"root\":\"" + skills.string() + "\",\"packs\":[],\"problems\":[]}");
}

// Four entries must not become packs: a plain file, two folders with a leading dot and a link to a
// folder. Upper case comes before lower case in ASCII, hence A before a, and Alpha, alpha, beta,
// x.
TEST_F(SkillCatalogTest, PacksAndSkillsAreSortedByBytesAndOnlyRealFoldersArePacks) {
    for (const char* pack : {"b", "A", "a"}) write_text_file(skills / pack / "s" / "SKILL.md", skill_text("x"));
    write_text_file(skills / "b" / "t" / "SKILL.md", skill_text("beta"));
    write_text_file(skills / "b" / "u" / "SKILL.md", skill_text("Alpha"));
    write_text_file(skills / "b" / "v" / "SKILL.md", skill_text("alpha"));
    write_text_file(skills / "file", "x");
    write_text_file(skills / ".hidden" / "s" / "SKILL.md", skill_text("h"));
    write_text_file(skills / ".x.partial" / "s" / "SKILL.md", skill_text("p"));
    fs::create_directory_symlink(skills / "a", skills / "link");

    const auto catalog = load_skill_catalog(skills);
    ASSERT_TRUE(catalog.has_value());
    EXPECT_EQ(pack_names(*catalog), (std::vector<std::string>{"A", "a", "b"}));
    EXPECT_EQ(skill_names(catalog->packs[2]), (std::vector<std::string>{"Alpha", "alpha", "beta", "x"}));
    EXPECT_TRUE(catalog->problems.empty());

    // Comparing the dump also pins the order of the keys and the null for a pack without an
    // origin.
    const Json first = catalog->packs[0];
    EXPECT_EQ(first.dump(), "{\"name\":\"A\",\"path\":\"" + (skills / "A").string() +
                                "\",\"source_url\":null,\"skills\":[{\"id\":\"A/s\",\"name\":\"x\",\"description\":\"about x\"}]}");
}

// An id is made of the pack and the skill's own folder name, without the folders between. So
// p/y/x/SKILL.md gets the id p/x, which the folder x has already taken.
TEST_F(SkillCatalogTest, ProblemsAreListedAndThePackGoesOn) {
    const fs::path big = skills / "p" / "big" / "SKILL.md";
    write_text_file(big, std::string(kMaxSkillFileBytes + 1, 'x'));
    write_text_file(skills / "p" / "ok" / "SKILL.md", skill_text("fine"));
    write_text_file(skills / "p" / "x" / "SKILL.md", skill_text("first"));
    write_text_file(skills / "p" / "y" / "x" / "SKILL.md", skill_text("second"));

    const auto catalog = load_skill_catalog(skills);
    ASSERT_TRUE(catalog.has_value());
    EXPECT_EQ(skill_names(catalog->packs[0]), (std::vector<std::string>{"fine", "first"}));
    EXPECT_EQ(catalog->problems, (std::vector<std::string>{
                                     big.string() + ": larger than 256 KB",
                                     (skills / "p" / "y" / "x" / "SKILL.md").string() + ": duplicate skill id p/x",
                                 }));
}

// The pack many holds 201 good files, one over the cap. The pack some holds 200 files, one of them
// broken, so 199 skills are kept and no cap text may appear for it.
TEST_F(SkillCatalogTest, APackListsAtMostTwoHundredSkills) {
    for (int i = 0; i < 201; ++i) write_text_file(skills / "many" / fmt::format("s{:03}", i) / "SKILL.md", skill_text("n"));
    for (int i = 0; i < 199; ++i) write_text_file(skills / "some" / fmt::format("s{:03}", i) / "SKILL.md", skill_text("n"));
    // The byte FF never occurs in UTF-8, so this file is refused.
    write_text_file(skills / "some" / "zz" / "SKILL.md", "bad \xFF");

    const auto catalog = load_skill_catalog(skills);
    ASSERT_TRUE(catalog.has_value());
    EXPECT_EQ(catalog->packs[0].skills.size(), 200u);
    EXPECT_EQ(catalog->packs[1].skills.size(), 199u);
    ASSERT_EQ(catalog->problems.size(), 2u);
    EXPECT_EQ(catalog->problems[0], "many: more than 200 skills; the rest were skipped");
    // Just the path in front is compared; the wording of the reason is left open.
    EXPECT_TRUE(catalog->problems[1].starts_with((skills / "some" / "zz" / "SKILL.md").string() + ": "));
}

TEST_F(SkillCatalogTest, FindSkillReadsOnePackByExactId) {
    write_text_file(skills / "pack" / "one" / "SKILL.md", skill_text("One", "the body"));
    fs::create_directories(dir.path() / "elsewhere");
    write_text_file(dir.path() / "elsewhere" / "two" / "SKILL.md", skill_text("Two"));
    // The link leads out of the skills folder and is not listed as a pack, yet an id that names it
    // is still found.
    fs::create_directory_symlink(dir.path() / "elsewhere", skills / "linked");

    const auto one = find_skill(skills, "pack/one");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->body, "the body");
    EXPECT_TRUE(find_skill(skills, "linked/two").has_value());

    struct Refusal {
        std::string id;
        std::string text;
        std::string_view code;
    };
    // The first id has no slash and so names no pack. The next three fail check_pack_name before a
    // folder is walked. The last two have valid pack names: a missing pack gives the same answer
    // as a missing skill.
    const Refusal refusals[] = {
        {"tavlen-essentials", "no skill with id \"tavlen-essentials\"", "not_found"},
        {"../x", "invalid name \"..\"", "invalid_input"},
        {".git/x", "invalid name \".git\"", "invalid_input"},
        {"p\xC3\xA9/x", "invalid name \"p\xC3\xA9\"", "invalid_input"},
        {"pack/none", "no skill with id \"pack/none\"", "not_found"},
        {"nopack/one", "no skill with id \"nopack/one\"", "not_found"},
    };
    for (const auto& r : refusals) {
        const auto found = find_skill(skills, r.id);
        ASSERT_FALSE(found.has_value()) << r.id;
        EXPECT_EQ(format_skills_error(found.error()), r.text);
        EXPECT_EQ(skills_error_code(found.error()), r.code);
    }
}

TEST_F(SkillCatalogTest, LoadSkillPrefersTheOfficialPackThenTheBuiltInOneThenPackNames) {
    write_text_file(skills / "superpowers" / "brainstorming" / "SKILL.md", skill_text("brainstorming", "official"));
    write_text_file(skills / "aaa" / "brainstorming" / "SKILL.md", skill_text("brainstorming", "aaa copy"));
    write_text_file(skills / "tavlen-essentials" / "brainstorming" / "SKILL.md", skill_text("brainstorming", "built in"));
    // Letter case, ".git" and a closing slash make no difference, so this still counts as kind 0.
    set_origin(skills / "superpowers", "HTTPS://GitHub.com/Obra/Superpowers.git/");
    EXPECT_EQ(load_skill(skills, "brainstorming")->body, "official");

    // Another origin drops superpowers from kind 0 to 2, which leaves tavlen-essentials ahead with
    // kind 1.
    set_origin(skills / "superpowers", "https://example.com/fork/superpowers");
    EXPECT_EQ(load_skill(skills, "brainstorming")->body, "built in");

    // With an origin, tavlen-essentials is kind 2 as well. All three are level now, and the pack
    // names decide: aaa comes before superpowers and tavlen-essentials.
    set_origin(skills / "tavlen-essentials", "https://example.com/copy");
    EXPECT_EQ(load_skill(skills, "brainstorming")->body, "aaa copy");

    // An id wins over another skill's front-matter name.
    write_text_file(skills / "zzz" / "x" / "SKILL.md", skill_text("aaa/brainstorming", "by name"));
    EXPECT_EQ(load_skill(skills, "aaa/brainstorming")->body, "aaa copy");
    EXPECT_FALSE(load_skill(skills, "nothing").has_value());
}

TEST(SkillOrigin, OnlyTheOriginSectionsUrlCounts) {
    struct Case {
        std::string config;
        std::optional<std::string> url;
    };
    // In order: spaces around the value, CRLF line ends without spaces around "=", another remote,
    // a longer key followed by two urls of which the first counts, and a url that stands after the
    // section has ended.
    const Case cases[] = {
        {"[remote \"origin\"]\n\turl = https://h/o/r  \n", "https://h/o/r"},
        {"[remote \"origin\"]\r\n\turl=https://h/o/r\r\n", "https://h/o/r"},
        {"[remote \"upstream\"]\n\turl = https://h/u\n", std::nullopt},
        {"[remote \"origin\"]\n\turls = x\n\tfetch = y\n\turl = z\n\turl = w\n", "z"},
        {"[remote \"origin\"]\n[core]\n\turl = z\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_url_from_config(c.config), c.url) << c.config;
}

TEST_F(SkillCatalogTest, CredentialsInAnOriginNeverReachTheCatalogsJson) {
    write_text_file(skills / "p" / "s" / "SKILL.md", skill_text("s"));
    set_origin(skills / "p", "https://user:tok@h/o/r");
    const auto catalog = load_skill_catalog(skills);
    ASSERT_TRUE(catalog.has_value());
    // The struct keeps the url as the config writes it; the credentials go only when to_json runs.
    EXPECT_EQ(catalog->packs[0].source_url, "https://user:tok@h/o/r");
    const Json json = *catalog;
    EXPECT_EQ(json["packs"][0]["source_url"], "https://h/o/r");
    // Searching the whole dump makes sure that no other field carries them either.
    EXPECT_EQ(json.dump().find("user:tok"), std::string::npos);
}

TEST(PackNames, Rule) {
    // "x.." passes because a dot is refused only at the front.
    for (const char* ok : {"a", "A-b_c.d", "x.."}) EXPECT_FALSE(check_pack_name(ok).has_value()) << ok;
    for (const char* bad : {"", ".", "..", ".x", "a/b", "a b", "\xC3\xA9"}) {
        const auto refused = check_pack_name(bad);
        ASSERT_TRUE(refused.has_value()) << bad;
        EXPECT_EQ(refused->kind, SkillsError::Kind::Message);
    }
}

}  // namespace
}  // namespace tavlen::skills
