#include "agent/direct_job_files.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeOwnedPaths, KeepsOrderAndRepeats) {
    const std::vector<std::string> given{"./src\\a.rs", "b//c.rs", "src/a.rs"};
    EXPECT_EQ(normalize_owned_paths(given), (std::vector<std::string>{"src/a.rs", "b/c.rs", "src/a.rs"}));
    EXPECT_TRUE(normalize_owned_paths({}).empty());
}

class NoteFileSeenTest : public ::testing::Test {
protected:
    NoteFileSeenTest() {
        root = fs::canonical(dir.path());
        tavlen::testing::write_text_file(root / "src" / "a.rs", "fn a() {}\n");
        tavlen::testing::write_text_file(root / "other.rs", "x\n");
        scope.owned = {{"src/a.rs", "src/a.rs"}, {"src/gone.rs", "src/gone.rs"}};
    }

    std::map<std::string, std::optional<std::string>> seen() { return *scope.seen.lock(); }

    tavlen::testing::TempDir dir;
    fs::path root;
    WorkerScope scope;
};

TEST_F(NoteFileSeenTest, RecordsWholeReadsAndWritesOfOwnedFilesOnly) {
    const std::string args = R"({"path":"src/a.rs"})";
    note_file_seen(scope, root, "workspace_read", args, "src/a.rs (lines 1–1 of 1)");
    EXPECT_TRUE(seen().empty());

    note_file_seen(scope, root, "workspace_read", args, "src/a.rs (1 line)");
    EXPECT_EQ(seen(), (std::map<std::string, std::optional<std::string>>{{"src/a.rs", workspace::content_hash("fn a() {}\n")}}));

    tavlen::testing::write_text_file(root / "src" / "a.rs", "fn b() {}\n");
    note_file_seen(scope, root, "workspace_read", args, "src/a.rs (1 line)");
    EXPECT_EQ(seen().at("src/a.rs"), workspace::content_hash("fn b() {}\n"));

    tavlen::testing::write_text_file(root / "src" / "a.rs", "fn c() {}\n");
    note_file_seen(scope, root, "edit_file", R"({"path":"./src\\a.rs","old_text":"b","new_text":"c"})", "Applied: x");
    EXPECT_EQ(seen().at("src/a.rs"), workspace::content_hash("fn c() {}\n"));

    // An owned file that does not exist is recorded as absent.
    note_file_seen(scope, root, "write_file", R"({"path":"src/gone.rs"})", "Applied: x");
    EXPECT_EQ(seen().at("src/gone.rs"), std::nullopt);
    EXPECT_EQ(seen().size(), 2u);

    const std::vector<std::pair<std::string, std::string>> ignored{
        {"edit_file", R"({"path":"other.rs"})"},
        {"workspace_search", R"({"path":"src/a.rs"})"},
        {"edit_file", R"({"path":7})"},
        {"edit_file", R"(["src/a.rs"])"},
        {"edit_file", "{not json"},
    };
    tavlen::testing::write_text_file(root / "src" / "a.rs", "changed again\n");
    for (const auto& [tool, arguments] : ignored) note_file_seen(scope, root, tool, arguments, "other.rs (1 line)");
    EXPECT_EQ(seen().at("src/a.rs"), workspace::content_hash("fn c() {}\n"));
    EXPECT_EQ(seen().size(), 2u);
}

}  // namespace
}  // namespace tavlen::agent
