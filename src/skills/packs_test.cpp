/*
 * Exercises reading a pack's URL, finding, removing and installing packs, and checks both the
 * returned values and what is left on the disk. The URL tests touch no files, and the folder tests
 * build their trees in a temporary directory. The install tests share a fixture whose git settings
 * map an https prefix to local bare repositories, so real clones run without a network. Refusals
 * are mostly compared as whole SkillsError values, which pins the kind and its text together.
 */
#include "skills/packs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

using tavlen::testing::write_text_file;

std::string pack_skill_text(const std::string& name) { return "---\nname: " + name + "\ndescription: about " + name + "\n---\nbody\n"; }

TEST(ReadPackUrl, RefusesWhatIsNoHttpsRepositoryWithoutCredentials) {
    // The exact texts pin which check answers. A last piece of ".git" loses its suffix and is
    // refused as the empty name "", while ".." leaves no piece at all and is refused for having no
    // repository name. "%20" is reported undecoded.
    const std::pair<const char*, const char*> cases[] = {
        {"http://skills.test/o/r", "use an https:// Git URL"},
        {"ssh://skills.test/o/r", "use an https:// Git URL"},
        {"git@skills.test:o/r.git", "invalid URL: relative URL without a base"},
        {"https://", "invalid URL: empty host"},
        {"https://u@skills.test/o/r", "the URL must not contain credentials"},
        {"https://u:p@skills.test/o/r", "the URL must not contain credentials"},
        {"https://:p@skills.test/o/r", "the URL must not contain credentials"},
        {"https://skills.test/", "the URL has no repository name"},
        {"https://skills.test//?q=1", "the URL has no repository name"},
        {"https://skills.test/o/.git", "invalid name \"\""},
        {"https://skills.test/o/my%20repo", "invalid name \"my%20repo\""},
        {"https://skills.test/o/..", "the URL has no repository name"},
        {"https://skills.test/o/.hidden", "invalid name \".hidden\""},
    };
    for (const auto& [text, refusal] : cases) {
        const auto read = read_pack_url(text);
        // Stops the test here on an unexpected success, because error() may not be called on an
        // expected that holds a value.
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error(), SkillsError::message(refusal)) << text;
    }
}

TEST(ReadPackUrl, NamesThePackAfterTheLastPathPieceAndKeepsTheNormalisedUrl) {
    // One ".git" is cut from the name, and only in lower case: "r.git.git" gives "r.git" and
    // "r.GIT" stays whole. The URL keeps its suffix, trailing slashes, query and fragment, but
    // loses the default port 443 and has its scheme and host in lower case. The trimmed white
    // space includes the no-break space and the em space.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"  https://skills.test/owner/repo.git  ", "repo", "https://skills.test/owner/repo.git"},
        {"\u00a0\thttps://skills.test/owner/repo.git\u2003", "repo", "https://skills.test/owner/repo.git"},
        {"HTTPS://Skills.Test/owner/repo2/", "repo2", "https://skills.test/owner/repo2/"},
        {"https://skills.test/o/r.git.git", "r.git", "https://skills.test/o/r.git.git"},
        {"https://skills.test/o/r.GIT", "r.GIT", "https://skills.test/o/r.GIT"},
        {"https://skills.test:443/o/r?x=1#top", "r", "https://skills.test/o/r?x=1#top"},
        {"https://skills.test/o/r//", "r", "https://skills.test/o/r//"},
    };
    for (const auto& [text, name, url] : cases) {
        const auto read = read_pack_url(text);
        ASSERT_TRUE(read.has_value()) << text << ": " << format_skills_error(read.error());
        EXPECT_EQ(read->name, name) << text;
        EXPECT_EQ(read->url, url) << text;
    }
}

TEST(PackDir, FindsOnlyRealPackFolders) {
    tavlen::testing::TempDir dir;
    const fs::path skills = dir.path() / "skills";
    write_text_file(skills / "pack" / "a" / "SKILL.md", pack_skill_text("a"));
    write_text_file(skills / "file", "x");
    // The link leads to a real pack, so a check that followed links would accept it.
    fs::create_directory_symlink(skills / "pack", skills / "link");
    EXPECT_EQ(pack_dir(skills, "pack"), skills / "pack");
    // These names are well formed, so the answer must be that no such pack exists, not that the
    // name is invalid.
    for (const char* name : {"link", "file", "missing"})
        EXPECT_EQ(pack_dir(skills, name), std::unexpected(SkillsError::no_pack(name))) << name;
    // The expected error comes from check_pack_name itself, so the two cannot drift apart; the
    // dereference relies on it refusing all four names.
    for (const char* name : {"", ".x", "a/b", ".."})
        EXPECT_EQ(pack_dir(skills, name), std::unexpected(*check_pack_name(name))) << name;
}

TEST(RemoveSkillPack, RemovesLinksInsideAsLinksAndLeavesTheirTargets) {
    tavlen::testing::TempDir dir;
    const fs::path skills = dir.path() / "skills";
    const fs::path outside = dir.path() / "outside";
    write_text_file(outside / "keep.txt", "keep");
    write_text_file(skills / "pack" / "a" / "SKILL.md", pack_skill_text("a"));
    write_text_file(skills / "pack" / "deep" / "er" / "file", "x");
    write_text_file(skills / "other" / "b" / "SKILL.md", pack_skill_text("b"));
    // One link to a folder sits deep in the pack and one to a file sits at its top. A removal that
    // went through the first would delete keep.txt.
    fs::create_directory_symlink(outside, skills / "pack" / "deep" / "out");
    fs::create_symlink(outside / "keep.txt", skills / "pack" / "file-link");
    fs::create_directory_symlink(skills / "other", skills / "link");

    // Removing by the name of a link is refused, and the pack behind the link must keep its files.
    EXPECT_EQ(remove_skill_pack(skills, "link"), std::unexpected(SkillsError::no_pack("link")));
    EXPECT_TRUE(fs::exists(skills / "other" / "b" / "SKILL.md"));
    for (const char* name : {"", ".x", "a/b"})
        EXPECT_EQ(remove_skill_pack(skills, name), std::unexpected(SkillsError::message(fmt::format("invalid name \"{}\"", name))));

    const auto catalog = remove_skill_pack(skills, "pack");
    ASSERT_TRUE(catalog.has_value()) << format_skills_error(catalog.error());
    // symlink_status looks at the entry itself, so a dangling link left under this name would
    // still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "pack")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // The link to "other" is still in the skills folder, so a count of one also shows that links
    // are not listed as packs.
    ASSERT_EQ(catalog->packs.size(), 1u);
    EXPECT_EQ(catalog->packs[0].name, "other");
}

// A bare repository of skills on this machine that git reaches as https://skills.test/owner/<name>, a
// global post-checkout hook that leaves a mark when it runs, and a data folder's skills folder.
class PackInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path hooks = sandbox.home() / "hooks";
        tavlen::testing::GitSandbox::write_script(hooks / "post-checkout", "touch '" + mark().string() + "'");
        // The setting is global so that it reaches repositories that do not exist yet, such as the
        // clones the tests make.
        sandbox.git(sandbox.root(), {"config", "--global", "core.hooksPath", hooks.string()});
        sandbox.serve_url_from("https://skills.test/owner/", remotes);
        make_remote("repo.git");
    }

    // README.md is there to be ignored: a pack made here has two skills. `name` is the last piece
    // of the URL the remote is reached by, with or without ".git".
    void make_remote(const std::string& name) {
        sandbox.make_bare_repo(remotes, name,
                               {{"review/SKILL.md", pack_skill_text("review")}, {"plan/SKILL.md", pack_skill_text("plan")},
                                {"README.md", "pack\n"}});
    }

    fs::path mark() const { return sandbox.root() / "hook-ran"; }

    // Must stay the first member: the two paths below are initialised from its root, and members
    // are built in the order they are declared.
    tavlen::testing::GitSandbox sandbox;
    fs::path remotes = sandbox.root() / "remotes";
    fs::path skills = sandbox.root() / "data" / "skills";
};

TEST_F(PackInstallTest, ClonesShallowWithoutHooksAndRefusesATakenName) {
    // The hook is real: an ordinary clone runs it.
    sandbox.git(sandbox.root(), {"clone", "-q", "https://skills.test/owner/repo.git", "plain-clone"});
    ASSERT_TRUE(fs::exists(mark()));
    // With the mark from the ordinary clone gone, finding none later proves that the install ran
    // no hook.
    fs::remove(mark());

    const auto catalog = install_skill_pack(skills, "  https://skills.test/owner/repo.git  ");
    ASSERT_TRUE(catalog.has_value()) << format_skills_error(catalog.error());
    ASSERT_EQ(catalog->packs.size(), 1u);
    const SkillPack& pack = catalog->packs[0];
    EXPECT_EQ(pack.name, "repo");
    EXPECT_EQ(pack.source_url, "https://skills.test/owner/repo.git");
    ASSERT_EQ(pack.skills.size(), 2u);
    // The skills come in path order, so plan is first although the remote lists review first.
    EXPECT_EQ(pack.skills[0].id, "repo/plan");
    EXPECT_EQ(pack.skills[1].id, "repo/review");
    // Git writes this file only in a repository whose history was cut short.
    EXPECT_TRUE(fs::exists(skills / "repo" / ".git" / "shallow"));
    EXPECT_FALSE(fs::exists(mark()));
    EXPECT_FALSE(fs::exists(skills / ".repo.partial"));

    EXPECT_EQ(install_skill_pack(skills, "https://skills.test/owner/repo.git"),
              std::unexpected(SkillsError::already_installed("repo")));
    // No remote called "plain" exists, so this refusal has to come from the taken name and not
    // from a failed clone. A plain file takes a name as much as a pack does.
    write_text_file(skills / "plain", "a file");
    EXPECT_EQ(install_skill_pack(skills, "https://skills.test/owner/plain"),
              std::unexpected(SkillsError::already_installed("plain")));

    make_remote("repo2");
    const auto second = install_skill_pack(skills, "HTTPS://skills.test/owner/repo2/");
    ASSERT_TRUE(second.has_value()) << format_skills_error(second.error());
    // The file "plain" is still in the folder and is not counted as a pack.
    ASSERT_EQ(second->packs.size(), 2u);
    EXPECT_EQ(second->packs[1].name, "repo2");
    EXPECT_EQ(second->packs[1].source_url, "https://skills.test/owner/repo2/");
}

TEST_F(PackInstallTest, AFailedCloneLeavesNothingAndALeftoverPartialIsCleared) {
    // The remote does not exist, so git itself fails. Neither the partial folder nor the final one
    // may remain, or a later try would find the name taken.
    const auto missing = install_skill_pack(skills, "https://skills.test/owner/missing.git");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, SkillsError::Kind::GitFailed);
    EXPECT_TRUE(format_skills_error(missing.error()).starts_with("git failed: ")) << format_skills_error(missing.error());
    EXPECT_EQ(skills_error_code(missing.error()), "internal");
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / ".missing.partial")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "missing")));

    make_remote("repo3");
    // Git refuses to clone into a folder that is not empty, so the install must clear this first,
    // and "left" must not turn up in the finished pack.
    write_text_file(skills / ".repo3.partial" / "left" / "over", "x");
    ASSERT_TRUE(install_skill_pack(skills, "https://skills.test/owner/repo3").has_value());
    EXPECT_TRUE(fs::exists(skills / "repo3" / "review" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(skills / "repo3" / "left"));

    // A leftover that is a link goes as a link: what it points at is not the program's.
    const fs::path outside = sandbox.root() / "outside";
    write_text_file(outside / "keep.txt", "keep");
    make_remote("repo4");
    fs::create_directory_symlink(outside, skills / ".repo4.partial");
    ASSERT_TRUE(install_skill_pack(skills, "https://skills.test/owner/repo4").has_value());
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // A clone written through the link would have put the pack's folders here.
    EXPECT_FALSE(fs::exists(outside / "review"));
    EXPECT_TRUE(fs::exists(skills / "repo4" / "review" / "SKILL.md"));
}

TEST_F(PackInstallTest, TwoInstallsOfOneUrlAtOnceGiveOnePackAndOneRefusal) {
    std::atomic<int> ready = 0;
    std::expected<SkillCatalog, SkillsError> results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            // Each thread counts itself and then spins until both have arrived, so the two
            // installs start as close together as possible and really compete.
            ++ready;
            while (ready < 2) std::this_thread::yield();
            // Each thread writes its own element and the results are read after the joins, so they
            // need no lock.
            results[i] = install_skill_pack(skills, "https://skills.test/owner/repo.git");
        });
    for (auto& t : threads) t.join();
    const int ok = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(ok, 1);
    const auto& refused = results[0] ? results[1] : results[0];
    // The loser must see the same refusal as a later install would, not a git error from two
    // clones colliding.
    EXPECT_EQ(refused, std::unexpected(SkillsError::already_installed("repo")));
    const auto catalog = load_skill_catalog(skills);
    ASSERT_EQ(catalog->packs.size(), 1u);
    EXPECT_EQ(catalog->packs[0].skills.size(), 2u);
    // Empty output means the work tree matches its commit and holds no stray files, so the losing
    // install left nothing inside the winner's pack.
    EXPECT_EQ(sandbox.git(skills / "repo", {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace tavlen::skills
