/*
 * Checks the hash, the generated text, the handling of the file on disk and finally git's own
 * reading of it. The scratch folder can be set only once per process, so each test that sets it
 * relies on no other test having done so before in the same process. Expected paths are computed
 * with the same content and name functions that the writer uses.
 */
#include "git/attributes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"

namespace tavlen::git {
namespace {

using testing::read_text;

namespace fs = std::filesystem;
using testing::GitSandbox;

TEST(Siphash13, MatchesTheReferenceWithZeroKeys) {
    // The inputs are 1, 8 and 16 bytes long: leftover bytes only, then one and two full blocks
    // followed by a last block that carries just the length.
    EXPECT_EQ(siphash13("a"), 0x407448d2b89b1813ULL);
    EXPECT_EQ(siphash13("abcdefgh"), 0x3f7b849c0b8e35eaULL);
    EXPECT_EQ(siphash13("hello world, sip"), 0x7fc0b9d0d55312c4ULL);
}

TEST(AttributesFileContent, CopiesTheUserFileThenTheSecretPatterns) {
    testing::TempDir dir;
    auto content = attributes_file_content(std::nullopt);
    EXPECT_TRUE(content.starts_with("# Added by Tavlen: files that may hold secrets are not printed in diffs.\n"
                                    ".[eE][nN][vV] -diff\n.[eE][nN][vV].* -diff\n"));
    EXPECT_NE(content.find("\n**/.[sS][sS][hH]/** -diff\n"), std::string::npos);
    EXPECT_TRUE(content.ends_with("\n.[eE][nN][vV]_[tT][eE][mM][pP][lL][aA][tT][eE] !diff\n"));
    // One header line, 41 patterns and 9 exceptions make 51 lines.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 51);

    GitSandbox::write(dir.path(), "attrs", "*.bin binary");
    // The user's text has no final newline and gains one, so the header still starts on its own
    // line.
    EXPECT_EQ(attributes_file_content(dir.path() / "attrs"), "*.bin binary\n" + content);
    GitSandbox::write(dir.path(), "latin1", "*.x \xE9\n");  // not UTF-8: counts as empty
    EXPECT_EQ(attributes_file_content(dir.path() / "latin1"), content);
    EXPECT_EQ(attributes_file_content(dir.path() / "missing"), content);
    // The hash is padded with zeros, so the name has the same length even for a small value.
    EXPECT_EQ(attributes_file_name(content).size(), std::string("attributes-").size() + 16);
}

TEST(WriteAttributesFile, WritesOncePerContentIntoTheFirstScratchFolder) {
    testing::TempDir dir;
    set_git_scratch_dir(dir.path() / "scratch");
    set_git_scratch_dir(dir.path() / "other");  // ignored
    const auto expected_path = dir.path() / "scratch" / attributes_file_name(attributes_file_content(std::nullopt));

    // A stale file at the computed path is replaced.
    GitSandbox::write(dir.path() / "scratch", expected_path.filename().string(), "stale");
    // The path is not recorded yet, so the file is read, found to differ and written anew.
    auto path = write_attributes_file(std::nullopt);
    ASSERT_EQ(path, expected_path);
    EXPECT_EQ(read_text(*path), attributes_file_content(std::nullopt));
    EXPECT_FALSE(fs::exists(dir.path() / "other"));

    // Once known, the file is not looked at again in this process.
    fs::remove(*path);
    // The path comes back although the file is gone: only the record is consulted, which is why
    // the file stays missing.
    EXPECT_EQ(write_attributes_file(std::nullopt), expected_path);
    EXPECT_FALSE(fs::exists(expected_path));

    // Another user file gives another name; a file with the right content is kept as it is.
    GitSandbox::write(dir.path(), "user", "*.x -text\n");
    auto user_content = attributes_file_content(dir.path() / "user");
    auto user_path = dir.path() / "scratch" / attributes_file_name(user_content);
    // Places the right content beforehand, under a path this process has not recorded.
    GitSandbox::write(user_path.parent_path(), user_path.filename().string(), user_content);
    ::chmod(user_path.c_str(), 0400);
    struct stat before;
    ::stat(user_path.c_str(), &before);
    EXPECT_EQ(write_attributes_file(dir.path() / "user"), user_path);
    struct stat after;
    ::stat(user_path.c_str(), &after);
    // An atomic write would put a new file in place by renaming, even over a read-only one. An
    // unchanged inode number therefore shows that nothing was written.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(WriteAttributesFile, AnUnwritableScratchFolderGivesNone) {
    testing::TempDir dir;
    // A regular file stands where a parent folder is needed, so creating the folders fails
    // whatever the user's permissions are.
    GitSandbox::write(dir.path(), "blocker", "a file where the folder should be");
    set_git_scratch_dir(dir.path() / "blocker" / "scratch");
    EXPECT_EQ(write_attributes_file(std::nullopt), std::nullopt);
}

TEST(WriteAttributesFile, GitTreatsSecretFilesAsBinary) {
    GitSandbox sandbox;
    set_git_scratch_dir(sandbox.root() / "scratch");
    auto file = write_attributes_file(std::nullopt);
    ASSERT_TRUE(file);
    auto repo = sandbox.make_repo("repo");
    // The file is passed for this one command only. ".ENV" tests the letter classes, and the two
    // ".example" names match a secret pattern first and an exception later. Such names end up
    // "unspecified", the same as "notes.txt", which no rule mentions.
    auto out = sandbox.git(repo, {"-c", "core.attributesFile=" + file->string(), "check-attr", "diff", "--", ".ENV",
                                  "prod.env", ".env.example", ".ssh/id_rsa", ".ssh/id_rsa.example", "notes.txt"});
    EXPECT_EQ(out,
              ".ENV: diff: unset\n"
              "prod.env: diff: unset\n"
              ".env.example: diff: unspecified\n"
              ".ssh/id_rsa: diff: unset\n"
              ".ssh/id_rsa.example: diff: unspecified\n"
              "notes.txt: diff: unspecified\n");
}

}  // namespace
}  // namespace tavlen::git
