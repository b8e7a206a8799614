// The skill-pack commands through the headless driver, as the page calls them.

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/json.hpp"
#include "testing/git_fixture.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

// Builds one line of driver input: the command, a tab, the arguments as JSON and a newline. A
// compact dump escapes newlines inside strings, so a call can't spill onto a second line, and
// calls can be joined into a script whose replies are read back by index.
std::string call(const std::string& name, const Json& args) { return name + "\t" + args.dump() + "\n"; }

// A successful reply has no "error" key, so at() throws and the test fails instead of comparing an
// empty value.
std::string error_of(const std::string& line) { return Json::parse(line).at("error").dump(); }

std::string invalid_input(const std::string& message) {
    return Json{{"code", "invalid_input"}, {"message", message}}.dump();
}

// All the URLs go through a single driver run, so reply i belongs to case i.
TEST(SkillCommands, RefusedUrlsWriteNothing) {
    tavlen::testing::TempDir dir;
    // The cases cover the scheme, text that doesn't parse as a URL, embedded credentials, and
    // repository names that are missing, badly formed or too long. For example, "my%20repo" is
    // refused as written, not decoded to a name with a space.
    const std::pair<std::string, std::string> cases[] = {
        {"http://skills.test/o/r", "use an https:// Git URL"},
        {"git@skills.test:o/r.git", "invalid URL: relative URL without a base"},
        {"https://", "invalid URL: empty host"},
        {"https://u@skills.test/o/r", "the URL must not contain credentials"},
        {"https://u:p@skills.test/o/r", "the URL must not contain credentials"},
        {"https://skills.test/", "the URL has no repository name"},
        {"https://skills.test/o/.git", "invalid name \"\""},
        {"https://skills.test/o/my%20repo", "invalid name \"my%20repo\""},
        // Past the longest name a folder and its partial twin can carry; git would fail deep inside.
        {"https://skills.test/o/" + std::string(101, 'a'), "invalid name \"" + std::string(101, 'a') + "\""},
        {"https://skills.test/o/" + std::string(300, 'a') + ".git", "invalid name \"" + std::string(300, 'a') + "\""},
    };
    std::string input;
    for (const auto& [url, _] : cases) input += call("install_skill_pack", {{"url", url}});
    const auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, dir.path(), input);
    // A refused command is an ordinary reply, so the driver still exits with 0 although every call
    // here fails.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The count is asserted, not merely expected, because the loop below indexes the replies by
    // case.
    ASSERT_EQ(r.lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(error_of(r.lines[i]), invalid_input(cases[i].second)) << cases[i].first;
    // The first case is compared once more with literal text, which pins the key order and form
    // without relying on the helper that builds the expected value.
    EXPECT_EQ(error_of(r.lines[0]), R"({"code":"invalid_input","message":"use an https:// Git URL"})");
    const fs::path skills = dir.path() / "skills";
    // The folder may be missing or may have been created; what matters is that no partial download
    // stays in it.
    EXPECT_TRUE(!fs::exists(skills) || fs::is_empty(skills));
}

// Two driver runs share one data folder: the first lists, installs and tries a duplicate, and the
// second tries removals that must be refused before the one that succeeds.
TEST(SkillCommands, InstallsListsAndRemovesAPackClonedWithGit) {
    tavlen::testing::GitSandbox sandbox;
    const fs::path remotes = sandbox.root() / "remotes";
    sandbox.make_bare_repo(remotes, "repo.git",
                           {{"review/SKILL.md", "---\nname: Review\ndescription: Read a change\n---\nbody\n"}});
    sandbox.serve_url_from("https://skills.test/owner/", remotes);
    const fs::path data = sandbox.root() / "data";
    const fs::path skills = data / "skills";
    const fs::path outside = sandbox.root() / "outside";
    tavlen::testing::write_text_file(outside / "keep.txt", "keep");

    // The first run installs; between the runs the test plants links the removals must not follow.
    auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, data,
                                         call("list_skills", Json::object()) +
                                             call("install_skill_pack", {{"url", "  https://skills.test/owner/repo.git  "}}) +
                                             call("install_skill_pack", {{"url", "https://skills.test/owner/repo.git"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u);
    // The listing runs before any install, so it shows the empty catalog. The path is pasted into
    // the expected JSON unescaped, so this comparison needs a temporary path without quotes or
    // backslashes.
    EXPECT_EQ(r.lines[0], fmt::format(R"({{"ok":{{"root":"{}","packs":[],"problems":[]}}}})", skills.string()));
    EXPECT_TRUE(fs::is_directory(skills));
    const Json installed = Json::parse(r.lines[1]).at("ok");
    // The stored source URL has lost the spaces that surrounded it in the call. The skill's id is
    // built from the folders, "repo/review", while its name "Review" comes from the front matter.
    EXPECT_EQ(installed.at("packs").dump(),
              Json::array({{{"name", "repo"},
                            {"path", (skills / "repo").string()},
                            {"source_url", "https://skills.test/owner/repo.git"},
                            {"skills", Json::array({{{"id", "repo/review"}, {"name", "Review"}, {"description", "Read a change"}}})}}})
                  .dump());
    EXPECT_EQ(error_of(r.lines[2]), R"({"code":"invalid_input","message":"a skill pack named \"repo\" is already installed"})");
    // Git keeps this file only in a shallow clone, so its presence shows that the history was not
    // fetched in full.
    EXPECT_TRUE(fs::exists(skills / "repo" / ".git" / "shallow"));

    // The first link leads out of the pack: a removal that followed it would delete keep.txt. The
    // second makes the pack reachable under another name, which must not count as a pack itself.
    fs::create_directory_symlink(outside, skills / "repo" / "out");
    fs::create_directory_symlink(skills / "repo", skills / "link");
    // "link" is removed before "repo" on purpose: had the link been followed, the real pack would
    // already be gone and the last call could not succeed.
    r = tavlen::testing::run_invoke(TAVLEN_INVOKE, data,
                                    call("remove_skill_pack", {{"name", ""}}) + call("remove_skill_pack", {{"name", ".x"}}) +
                                        call("remove_skill_pack", {{"name", "a/b"}}) +
                                        call("remove_skill_pack", {{"name", "link"}}) +
                                        call("remove_skill_pack", {{"name", "repo"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(error_of(r.lines[0]), invalid_input("invalid name \"\""));
    EXPECT_EQ(error_of(r.lines[1]), invalid_input("invalid name \".x\""));
    EXPECT_EQ(error_of(r.lines[2]), invalid_input("invalid name \"a/b\""));
    EXPECT_EQ(error_of(r.lines[3]), R"({"code":"not_found","message":"no skill pack named \"link\""})");
    // The successful removal replies with the catalog as it stands afterwards, here without packs.
    EXPECT_EQ(Json::parse(r.lines[4]).at("ok").at("packs"), Json::array());
    EXPECT_FALSE(fs::exists(skills / "repo"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// The packs are written straight to disk, without an install, so the test also shows that the
// catalog is built from the folders found there.
TEST(SkillCommands, ASkillNameThatCouldPassForAnIdOrBeCutShortGivesWayToItsFolder) {
    tavlen::testing::TempDir dir;
    const fs::path pack = dir.path() / "skills" / "plain";
    // "other/skill" has the shape of a pack/folder id, and the other two names carry control
    // characters. The length 11 is needed for the second: 4 letters, the NUL and 6 letters.
    // Without it the string would end at "safe" and the NUL would never reach the file.
    const std::pair<std::string, std::string> cases[] = {
        // folder, front-matter name as written -> the name listed is the folder's
        {"slash", "other/skill"},
        {"nul", std::string("safe\0hidden", 11)},
        {"escape", "bell\x07"},
    };
    for (const auto& [folder, name] : cases)
        tavlen::testing::write_text_file(pack / folder / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n");
    // The counter-case: an acceptable name is kept, with its two inner spaces reduced to one, and
    // is not replaced by the folder name "kept".
    tavlen::testing::write_text_file(pack / "kept" / "SKILL.md", "---\nname: Kept  Name\ndescription: d\n---\n");

    const auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, dir.path(), call("list_skills", Json::object()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u);
    // Collecting the names by id in a map makes the comparison independent of the order in which
    // the skills are listed.
    std::map<std::string, std::string> names;
    const Json reply = Json::parse(r.lines[0]);
    for (const auto& skill : reply.at("ok").at("packs").at(0).at("skills"))
        names[skill.at("id").get<std::string>()] = skill.at("name").get<std::string>();
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"plain/escape", "escape"},
                                                         {"plain/kept", "Kept Name"},
                                                         {"plain/nul", "nul"},
                                                         {"plain/slash", "slash"}}));
}

// The same question is asked before and after the install within one run, so the answer must
// change from false to true while the process lives.
TEST(SkillCommands, InstallsTheEssentialsPackWithoutNetworkAndTellsWhetherItIsCurrent) {
    tavlen::testing::TempDir dir;
    const fs::path pack = dir.path() / "skills" / "tavlen-essentials";
    auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, dir.path(),
                                         call("essentials_current", Json::object()) +
                                             call("install_essentials", Json::object()) +
                                             call("essentials_current", Json::object()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], R"({"ok":false})");
    const Json catalog = Json::parse(r.lines[1]).at("ok");
    ASSERT_EQ(catalog.at("packs").size(), 1u);
    const Json& essentials = catalog["packs"][0];
    EXPECT_EQ(essentials.at("name"), "tavlen-essentials");
    // The pack was not cloned from anywhere, so the key is present but null.
    EXPECT_EQ(essentials.at("source_url"), nullptr);
    std::vector<std::string> ids;
    for (const auto& skill : essentials.at("skills")) ids.push_back(skill.at("id"));
    // The vector is compared in order, so this pins the alphabetical listing as well as the set of
    // skills. Adding or renaming an essential skill means changing this list.
    EXPECT_EQ(ids, (std::vector<std::string>{"tavlen-essentials/codebase-onboarding", "tavlen-essentials/commits-and-prs",
                                             "tavlen-essentials/dependency-upgrades", "tavlen-essentials/safe-refactoring",
                                             "tavlen-essentials/security-review"}));
    EXPECT_EQ(r.lines[2], R"({"ok":true})");

    // One added file is enough to make the pack differ, even though no shipped file was touched.
    // The second run is a new process, so its answer has to come from the disk.
    tavlen::testing::write_text_file(pack / "extra.md", "x");
    r = tavlen::testing::run_invoke(TAVLEN_INVOKE, dir.path(), call("essentials_current", Json::object()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.lines.at(0), R"({"ok":false})");
}

// The guide is read before the essentials are installed, and the installed skill after. Reply 1
// belongs to the install and is not checked on its own, but reply 2 depends on it.
TEST(SkillCommands, ReadsASkillAsAChatWouldLoadIt) {
    tavlen::testing::TempDir dir;
    auto r = tavlen::testing::run_invoke(
        TAVLEN_INVOKE, dir.path(),
        call("read_skill", Json{{"id", "brainstorming"}}) + call("install_essentials", Json::object()) +
            call("read_skill", Json{{"id", "tavlen-essentials/security-review"}}) +
            call("read_skill", Json{{"id", "tavlen-essentials/nothing"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 4u);
    // Without an installed skill of that name, brainstorming is the built-in guide every chat is offered.
    const Json guide = Json::parse(r.lines[0]).at("ok");
    EXPECT_EQ(guide.at("id"), "brainstorming");
    EXPECT_FALSE(guide.at("body").get<std::string>().empty());
    const Json review = Json::parse(r.lines[2]).at("ok");
    EXPECT_EQ(review.at("id"), "tavlen-essentials/security-review");
    EXPECT_FALSE(review.at("body").get<std::string>().empty());
    EXPECT_FALSE(review.at("body").get<std::string>().starts_with("---")) << "the front matter is not the text";
    // The pack exists but has no such skill, and the built-in guide does not stand in for other
    // names.
    EXPECT_EQ(Json::parse(r.lines[3]).at("error").at("code"), "not_found");
}

// The remote moves on after the install, so the installed pack falls behind by a known number of
// commits.
TEST(SkillCommands, ChecksAndUpdatesAClonedPack) {
    tavlen::testing::GitSandbox sandbox;
    const fs::path remotes = sandbox.root() / "remotes";
    sandbox.make_bare_repo(remotes, "repo.git", {{"review/SKILL.md", "---\nname: Review\ndescription: d\n---\n"}});
    sandbox.serve_url_from("https://skills.test/owner/", remotes);
    const fs::path data = sandbox.root() / "data";
    auto r = tavlen::testing::run_invoke(TAVLEN_INVOKE, data,
                                         call("install_skill_pack", {{"url", "https://skills.test/owner/repo.git"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A second clone makes the commits and pushes them, which advances the bare repository and
    // leaves the installed pack as it was.
    const fs::path pusher = sandbox.root() / "pusher";
    sandbox.git(sandbox.root(), {"clone", "-q", (remotes / "repo.git").string(), pusher.string()});
    sandbox.commit_file(pusher, "plan/SKILL.md", "---\nname: Plan\ndescription: d\n---\n");
    sandbox.commit_file(pusher, "notes.md", "n\n");
    sandbox.git(pusher, {"push", "-q", "origin", "main"});
    // A pack written by hand, with no git data, stands beside the cloned one to show how the two
    // are told apart.
    tavlen::testing::write_text_file(data / "skills" / "plain" / "a" / "SKILL.md", "---\nname: A\ndescription: d\n---\n");

    r = tavlen::testing::run_invoke(TAVLEN_INVOKE, data,
                                    call("check_skill_updates", Json::object()) +
                                        call("update_skill_pack", {{"name", "repo"}}) +
                                        call("update_skill_pack", {{"name", "plain"}}) +
                                        call("update_skill_pack", {{"name", "x"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 4u);
    // The two commits, plan/SKILL.md and notes.md, give behind 2. The hand-written pack is left
    // out of the list and is not reported as an error.
    EXPECT_EQ(r.lines[0], R"({"ok":[{"name":"repo","behind":2,"error":null}]})");
    const Json updated = Json::parse(r.lines[1]).at("ok");
    EXPECT_EQ(updated.at("pulled"), 2);
    // Index 1 is "repo", since "plain" is listed before it. Its two skills are the installed
    // "review" and the pulled "plan"; notes.md counted as a commit but is not a skill.
    EXPECT_EQ(updated.at("catalog").at("packs").at(1).at("skills").size(), 2u);
    EXPECT_EQ(error_of(r.lines[2]), R"({"code":"internal","message":"git failed: this pack is not a git clone, so it is not updated"})");
    EXPECT_EQ(error_of(r.lines[3]), R"({"code":"not_found","message":"no skill pack named \"x\""})");
}

}  // namespace
}  // namespace tavlen::app
