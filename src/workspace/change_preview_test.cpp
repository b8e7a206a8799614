/*
 * Checks that previewing a change set gives the right diff, line counts and read-only flag for
 * each file, refuses bad sets with the right message, and leaves the disk as it was. A test writes
 * files below a temporary root, builds its changes with new_file and replace, passes them to
 * preview_change_set and compares the result with literal text or applies it. Time enters only
 * through the clock argument, so the deadline does not depend on the machine's speed: a frozen
 * clock lets the diff search finish, while counting clocks run it out after a number of readings.
 */
#include "workspace/change_preview.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "workspace/diff_test_support.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git_applies;
using test_support::read_file;
using test_support::write_file;
using Clock = DiffDeadline::Clock;

// The missing hash says that no such file may exist yet, and the empty last member leaves the byte
// order mark unspecified.
FileChange new_file(std::string path, std::string content) { return {std::move(path), std::nullopt, std::move(content), {}}; }
FileChange replace(std::string path, std::string content) {
    // The preview ignores the expected hash, so any text serves.
    return {std::move(path), std::string("0"), std::move(content), {}};
}

// A clock that never reaches the deadline.
Clock::time_point frozen() { return Clock::time_point{}; }

// Googletest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class ChangePreviews : public ::testing::Test {
protected:
    const fs::path& root() const { return dir_.path(); }
    void write(const std::string& rel, std::string_view content) {
        fs::create_directories((root() / rel).parent_path());
        write_file(root() / rel, content);
    }
    // Every entry with its mode and content, to show that a preview changes nothing.
    std::map<std::string, std::string> snapshot() const {
        // The sorted map makes two snapshots comparable, because a directory iterator returns
        // entries in no fixed order.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            // lstat describes a link itself rather than what it points to, so a link swapped for
            // its target would show up as a different mode.
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            out[e.path().string()] = std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? read_file(e.path()) : "");
        }
        return out;
    }

    testing::TempDir dir_;
};

TEST_F(ChangePreviews, DiffsEachFileAsItIsOnDisk) {
    write("a.txt", "one\ntwo\n");
    write("same.txt", "same\n");
    write("ro.txt", "x\n");
    // Mode 0444 clears the owner's write bit, which is what sets read_only in the preview; the
    // file stays readable, so its diff can still be made.
    ASSERT_EQ(::chmod((root() / "ro.txt").c_str(), 0444), 0);
    write("mark.txt", std::string(kByteOrderMark) + "m\n");
    write("plain.txt", "p\n");
    write("src/b.rs", "fn b() {}\n");
    const auto before = snapshot();

    const std::vector<FileChange> changes{
        new_file("n.md", "a\nb\n"),
        replace("a.txt", "one\n2\n"),
        replace("same.txt", "same\n"),
        replace("ro.txt", "y\n"),
        replace("mark.txt", "m\n"),                                 // the mark goes: no line differs
        replace("plain.txt", std::string(kByteOrderMark) + "p\n"),  // the mark comes: the first line changes
        replace("./src/b.rs", "fn b() { 1 }\n"),
        new_file("empty.txt", ""),
    };
    // Results come back in the order of the changes, so p[0] to p[7] below match the list above by
    // position.
    const auto previews = preview_change_set(root(), changes, false, &frozen);
    ASSERT_TRUE(previews) << previews.error().message();
    ASSERT_EQ(previews->size(), changes.size());
    const auto& p = *previews;

    EXPECT_EQ(p[0], (FileDiff{"n.md", true, "--- /dev/null\n+++ b/n.md\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0, false}));
    EXPECT_EQ(p[1], (FileDiff{"a.txt", false, "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n", 1, 1, false}));
    // Equal texts give an empty diff with zero counts, not a header without hunks.
    EXPECT_EQ(p[2], (FileDiff{"same.txt", false, "", 0, 0, false}));
    EXPECT_EQ(p[3], (FileDiff{"ro.txt", false, "--- a/ro.txt\n+++ b/ro.txt\n@@ -1 +1 @@\n-x\n+y\n", 1, 1, true}));
    EXPECT_EQ(p[4], (FileDiff{"mark.txt", false, "", 0, 0, false}));
    EXPECT_EQ(p[5], (FileDiff{"plain.txt", false, "--- a/plain.txt\n+++ b/plain.txt\n@@ -1 +1 @@\n-p\n+\xEF\xBB\xBFp\n", 1,
                              1, false}));
    // The headers carry the path as the change spells it, including the leading "./"; only the
    // duplicate check works on a normalised form.
    EXPECT_EQ(p[6].diff, "--- a/./src/b.rs\n+++ b/./src/b.rs\n@@ -1 +1 @@\n-fn b() {}\n+fn b() { 1 }\n");
    // A new file without content has no line to add, so is_new is the only sign that it would be
    // created.
    EXPECT_EQ(p[7], (FileDiff{"empty.txt", true, "", 0, 0, false}));

    EXPECT_EQ(snapshot(), before);
}

TEST_F(ChangePreviews, CreatesNoFolderEvenWhenAskedTo) {
    const std::vector<FileChange> changes{new_file("new/deeper/c.txt", "c\n")};
    const auto with = preview_change_set(root(), changes, true, &frozen);
    ASSERT_TRUE(with) << with.error().message();
    EXPECT_TRUE((*with)[0].is_new);
    EXPECT_FALSE(fs::exists(root() / "new"));

    const auto without = preview_change_set(root(), changes, false, &frozen);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(), "invalid path: new/deeper/c.txt: its folder does not exist");
}

TEST_F(ChangePreviews, TheFirstRefusalEndsThePreview) {
    write("f.bin", "ok\n\xff\xfe\n");
    write("good.txt", "g\n");
    // One byte over the reader's limit is the smallest size that must be refused.
    write("big.txt", std::string(kMaxReadBytes + 1, 'b'));
    write(".env", "KEY=1\n");
    const struct {
        const char* name;
        std::vector<FileChange> changes;
        std::string message;
    } cases[] = {
        {"not UTF-8", {replace("good.txt", "h\n"), replace("f.bin", "x\n")}, "invalid path: f.bin: not a text file"},
        {"empty", {}, "invalid path: the patch changes nothing"},
        {"twice", {replace("good.txt", "1"), replace("./good.txt", "2")},
         "invalid path: ./good.txt appears more than once in the patch"},
        {"too large", {replace("big.txt", "b")}, "invalid path: big.txt: too large, over 2 MB"},
        {"secret file", {replace("good.txt", "h\n"), replace(".env", "KEY=2\n")}, "protected: .env: may contain secrets"},
    };
    for (const auto& c : cases) {
        const auto r = preview_change_set(root(), c.changes, false, &frozen);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST_F(ChangePreviews, AllFilesShareOneDeadline) {
    // Reordered lines: a shortest diff keeps one of them, a coarse one replaces all three.
    write("one.txt", "a\nb\nc\nd\ne\n");
    write("two.txt", "a\nb\nc\nd\ne\n");
    const std::vector<FileChange> changes{replace("one.txt", "a\nd\nc\nb\ne\n"), replace("two.txt", "a\nd\nc\nb\ne\n")};

    // The clock's first reading starts the preview; every later one is two seconds on. A deadline
    // taken per file would start the second file afresh and give it a shortest diff.
    auto readings = std::make_shared<int>(0);
    // The lambda is copied when it is passed as the clock, so the counter sits behind a shared
    // pointer: the copies then advance one count, and a const lambda can still change it.
    const auto late = [readings] {
        return Clock::time_point{} + ((*readings)++ == 0 ? Clock::duration::zero() : Clock::duration(kDiffTimeLimit));
    };
    const auto coarse = preview_change_set(root(), changes, false, late);
    ASSERT_TRUE(coarse);
    for (const auto& d : *coarse) {
        // The coarse diff removes b, c, d and adds d, c, b, which makes three of each. The
        // shortest one keeps a single line of the three and so adds only two.
        EXPECT_EQ(d.additions, 3u) << d.path;
        EXPECT_EQ(d.deletions, 3u) << d.path;
    }

    const auto fine = preview_change_set(root(), changes, false, &frozen);
    ASSERT_TRUE(fine);
    for (const auto& d : *fine) EXPECT_EQ(d.additions, 2u) << d.path;
}

TEST_F(ChangePreviews, LargeUnrelatedFilesStillGiveDiffsThatApply) {
    // Two files at the size limit, with texts unrelated but drawn from few lines, so that the search
    // runs into the deadline inside the first file; the clock passes it after a few hundred readings.
    std::mt19937 rng(11);
    // Adds whole lines until the next one would pass the limit, so the text ends in a newline and
    // is never too large to read. The fixed seed gives the same texts on each run.
    auto text = [&] {
        std::string s;
        for (;;) {
            auto line = fmt::format("row {}\n", rng() % 200);
            if (s.size() + line.size() > kMaxReadBytes) return s;
            s += line;
        }
    };
    const std::string old_one = text(), new_one = text(), old_two = text(), new_two = text();
    write("one.txt", old_one);
    write("two.txt", old_two);
    auto readings = std::make_shared<int>(0);
    // Each reading is 10 ms after the one before, so the deadline is reached after a set number of
    // readings, however long the search really takes.
    const auto clock = [readings] { return Clock::time_point{} + std::chrono::milliseconds(10 * (*readings)++); };

    const auto previews =
        preview_change_set(root(), std::vector<FileChange>{replace("one.txt", new_one), replace("two.txt", new_two)},
                           false, clock);
    ASSERT_TRUE(previews);
    testing::TempDir scratch;
    // The exact hunks depend on where the search was cut off, so the test asks only that each diff
    // turns the old text into the new one.
    EXPECT_TRUE(git_applies(scratch.path(), "one.txt", old_one, (*previews)[0].diff, new_one));
    EXPECT_TRUE(git_applies(scratch.path(), "two.txt", old_two, (*previews)[1].diff, new_two));
}

}  // namespace
}  // namespace tavlen::workspace
