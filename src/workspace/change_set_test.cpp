#include "workspace/change_set.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

FileChange create(std::string path, std::string content) { return {std::move(path), std::nullopt, std::move(content), {}}; }
FileChange replace(std::string path, std::string old_content, std::string content) {
    return {std::move(path), content_hash(old_content), std::move(content), {}};
}

class ChangeSets : public ::testing::Test {
protected:
    const fs::path& root() const { return dir_.path(); }

    void write(const std::string& rel, std::string_view content) {
        fs::create_directories((root() / rel).parent_path());
        std::ofstream(root() / rel, std::ios::binary) << content;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(root() / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    mode_t mode(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::stat((root() / rel).c_str(), &st), 0) << rel;
        return st.st_mode & 07777;
    }
    // Every entry of the tree with its kind, mode and content: two equal snapshots mean a byte-identical tree.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            const std::string rel = fs::relative(e.path(), root()).string();
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            out[rel] = std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? read(rel) : "");
        }
        return out;
    }
    std::vector<std::string> temporary_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root()))
            if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
        return out;
    }

    testing::TempDir dir_;
};

TEST_F(ChangeSets, RefusalsLeaveTheTreeByteIdentical) {
    write("a.txt", "old");
    write("ro.txt", "old");
    ASSERT_EQ(::chmod((root() / "ro.txt").c_str(), 0444), 0);
    write("big.txt", std::string(kMaxReadBytes + 1, 'b'));
    write(".env", "X=1");
    fs::create_directory(root() / "src");

    std::vector<FileChange> too_many;
    for (int i = 0; i < 101; ++i) too_many.push_back(create("f" + std::to_string(i) + ".txt", "x"));

    struct Case {
        std::string name;
        std::vector<FileChange> changes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", {}, "invalid path: the patch changes nothing"},
        {"too many", too_many, "invalid path: a patch may change at most 100 files"},
        {"twice", {create("n.txt", "1"), create("./n.txt", "2")}, "invalid path: ./n.txt appears more than once in the patch"},
        {"twice through a folder", {replace("src/../a.txt", "old", "1"), replace("a.txt", "old", "2")},
         "invalid path: a.txt appears more than once in the patch"},
        {"file and folder", {create("new/main.rs", "1"), create("new", "2")},
         "invalid path: new is both a file and a folder in the patch"},
        {"exists without hash", {create("fresh.txt", "1"), create("a.txt", "new")}, "a.txt already exists"},
        {"wrong hash", {create("fresh/x.txt", "1"), replace("a.txt", "older", "new")},
         "a.txt changed on disk since the patch was made"},
        {"gone", {replace("missing.txt", "old", "new")}, "missing.txt no longer exists"},
        {"read-only", {replace("ro.txt", "old", "new")},
         "protected: ro.txt: the file is read-only; make it writable to change it"},
        {"too large", {replace("big.txt", "b", "new")}, "invalid path: big.txt: too large, over 2 MB"},
        {"secret", {create("fresh/y.txt", "1"), replace(".env", "X=1", "X=2")}, "protected: .env: may contain secrets"},
        {"backslash", {create("dir\\x.txt", "1")},
         "invalid path: dir\\x.txt: use / between folders; a \\ here would become part of the file name"},
    };
    const auto before = snapshot();
    // With folder making on, so that a folder made too early would show in the snapshot.
    for (const auto& c : cases) {
        auto r = apply_change_set(root(), c.changes, true);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    EXPECT_EQ(apply_change_set(root(), std::vector{create("newdir/x.txt", "1")}, false).error().message(),
              "invalid path: newdir/x.txt: its folder does not exist");
}

TEST_F(ChangeSets, SuccessWritesEveryFileAndReturnsTheHashesAReadGives) {
    write("keep.txt", "old");
    ASSERT_EQ(::chmod((root() / "keep.txt").c_str(), 0640), 0);
    const bool has_xattrs = ::setxattr((root() / "keep.txt").c_str(), "user.origin", "test", 4, 0) == 0;
    write("marked.txt", "\xEF\xBB\xBFold");
    write("unmark.txt", "old");
    write("same.txt", "same");

    const std::vector<FileChange> changes = {
        replace("keep.txt", "old", "new\r\nlines\n"),
        replace("marked.txt", "old", "kept mark"),                                  // none: keeps the file's mark
        {"unmark.txt", content_hash("old"), "\xEF\xBB\xBFno mark", false},          // false: the mark is dropped
        {"deep/er/bom.txt", std::nullopt, "with mark", true},                       // true: the mark is added
        replace("same.txt", "same", "same"),
    };
    auto hashes = apply_change_set(root(), changes, true);
    ASSERT_TRUE(hashes) << hashes.error().message();
    ASSERT_EQ(hashes->size(), changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i)
        EXPECT_EQ((*hashes)[i], current_file_hash(root(), changes[i].path).value().value()) << changes[i].path;

    EXPECT_EQ(read("keep.txt"), "new\r\nlines\n");
    EXPECT_EQ(read("marked.txt"), "\xEF\xBB\xBFkept mark");
    EXPECT_EQ(read("unmark.txt"), "no mark");
    EXPECT_EQ(read("deep/er/bom.txt"), "\xEF\xBB\xBFwith mark");
    EXPECT_EQ((*hashes)[2], content_hash("no mark"));
    EXPECT_EQ(mode("keep.txt"), 0640u);
    EXPECT_EQ(mode("deep/er/bom.txt"), 0644u);  // 0666 under the test's umask 022
    if (has_xattrs) {
        char value[16] = {};
        EXPECT_EQ(::getxattr((root() / "keep.txt").c_str(), "user.origin", value, sizeof value), 4);
        EXPECT_EQ(std::string(value), "test");
    }
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(ChangeSets, AFileCreatedByAnotherProcessStopsTheWriteAndNamesWhatWasWritten) {
    // Once before the re-checks of the commit, once right before the no-replace move itself.
    for (bool at_move : {false, true}) {
        testing::TempDir fresh;
        const fs::path root = fresh.path();
        std::vector<FileChange> changes;
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) changes.push_back(create(name, "new"));
        const auto intrude = [&] { std::ofstream(root / "c.txt") << "other"; };
        ChangeSetSeams seams;
        if (at_move)
            seams.before_move = [&](std::size_t index) {
                if (index == 2) intrude();
            };
        else
            seams.after_prepare = intrude;

        auto r = apply_change_set(root, changes, false, seams);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "patch partly applied: c.txt already exists; already written: a.txt, b.txt");
        EXPECT_EQ(r.error().code(), "internal");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
        std::ranges::sort(left);
        EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"})) << "at_move " << at_move;
        std::ifstream a(root / "a.txt"), c(root / "c.txt");
        std::string a_text, c_text;
        a >> a_text;
        c >> c_text;
        EXPECT_EQ(a_text, "new");
        EXPECT_EQ(c_text, "other");
    }
}

TEST_F(ChangeSets, AMarkThatCameAfterPreparationIsAConflict) {
    write("a.txt", "text");
    ChangeSetSeams seams;
    seams.after_prepare = [&] { write("a.txt", "\xEF\xBB\xBFtext"); };  // same content hash
    auto r = apply_change_set(root(), std::vector{replace("a.txt", "text", "new")}, false, seams);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a.txt changed on disk since it was opened");
    EXPECT_EQ(read("a.txt"), "\xEF\xBB\xBFtext");
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(ChangeSets, AFailedCommitRemovesTheFoldersItMadeWhenEmpty) {
    ChangeSetSeams seams;
    seams.after_prepare = [&] { write("one/a.txt", "other"); };
    auto r = apply_change_set(root(), std::vector{create("one/a.txt", "1"), create("two/deep/b.txt", "2")}, true, seams);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "one/a.txt already exists");
    EXPECT_EQ(read("one/a.txt"), "other");
    EXPECT_FALSE(fs::exists(root() / "two"));
    EXPECT_TRUE(temporary_files().empty());
}

// A write that fails for lack of room is reported as the write failure it is, and the folders made for
// it go again even when their path is longer than the system takes in one call.
TEST_F(ChangeSets, AFailedWriteIsReportedAsSuchAndItsFoldersGoHoweverDeep) {
    std::string deep;
    for (int i = 0; i < 30; ++i) deep += std::string(200, 'd') + "/";
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    // A file size limit makes the write fail the way a full disk does.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = apply_change_set(root(), std::vector{create(deep + "f.txt", std::string(65536, 'x'))}, true);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkspaceError::Kind::WriteFailed);
    EXPECT_EQ(r.error().code(), "internal");
    EXPECT_TRUE(r.error().message().starts_with("cannot write " + root().string() + "/ddd")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": File too large (os error 27)")) << r.error().message();
    EXPECT_FALSE(fs::exists(root() / std::string(200, 'd')));
}

TEST_F(ChangeSets, PathKeysJoinSpellingsAndLinks) {
    write("src/a.rs", "x");
    fs::create_symlink("src", root() / "lnk");
    const std::string key = change_path_key(root(), "src/a.rs");
    EXPECT_EQ(key, (root() / "src/a.rs").string());
    EXPECT_EQ(change_path_key(root(), "./src//a.rs"), key);
    EXPECT_EQ(change_path_key(root(), "lnk/a.rs"), key);
    EXPECT_EQ(change_path_key(root(), "lnk/new/b.rs"), (root() / "src/new/b.rs").string());
    EXPECT_EQ(change_path_key(root(), "./fresh//b.rs"), "fresh/b.rs");
    EXPECT_EQ(change_path_key(root(), "."), "");
    EXPECT_EQ(normalize_change_path("./a//./b/../c/"), "a/b/../c");
}

}  // namespace
}  // namespace tavlen::workspace
