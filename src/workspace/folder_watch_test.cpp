#include "workspace/folder_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {
namespace fs = std::filesystem;
using tavlen::testing::write_text_file;

// Everything a watch told, in order, with a wait for a report that fits.
class Reports {
public:
    FolderWatch::Listener listener() {
        return [this](FolderChanges changes) {
            std::lock_guard lock(mutex_);
            all_.push_back(std::move(changes));
            changed_.notify_all();
        };
    }

    // Waits (on the reports, with a generous limit for a loaded machine) until `fits` holds for one.
    bool wait_for(const std::function<bool(const FolderChanges&)>& fits) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return std::any_of(all_.begin(), all_.end(), fits); });
    }

    bool wait_for_path(const std::string& path) {
        return wait_for([&](const FolderChanges& c) { return std::ranges::count(c.paths, path) > 0; });
    }

    std::vector<std::string> all_paths() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        for (const auto& c : all_) paths.insert(paths.end(), c.paths.begin(), c.paths.end());
        return paths;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FolderChanges> all_;
};

// Files written outside reach the listener by their relative paths, in folders made after the watch
// started too; what lies in ignored folders is never told (the ignored file is written first, so had it
// been seen it would be in a report no later than the kept file's).
TEST(FolderWatch, ToldOfChangesInKeptFoldersOnly) {
    tavlen::testing::TempDir dir;
    const fs::path root = dir.path();
    write_text_file(root / ".gitignore", "build/\n*.log\n");
    fs::create_directories(root / "build" / "obj");
    fs::create_directories(root / "src");
    Reports reports;
    auto watch = FolderWatch::start(root, reports.listener());
    ASSERT_TRUE(watch) << watch.error().message();

    write_text_file(root / "build" / "obj" / "a.o", "x");
    write_text_file(root / "src" / "main.c", "int main;\n");
    ASSERT_TRUE(reports.wait_for_path("src/main.c"));

    // A folder made now is followed; one the rules ignore is not.
    fs::create_directories(root / "build" / "late");
    fs::create_directories(root / "docs" / "deep");
    ASSERT_TRUE(reports.wait_for_path("docs"));
    write_text_file(root / "build" / "late" / "b.o", "x");
    write_text_file(root / "docs" / "deep" / "notes.md", "# notes\n");
    ASSERT_TRUE(reports.wait_for_path("docs/deep/notes.md"));

    // A removal is a change as well.
    fs::remove(root / "src" / "main.c");
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.paths == std::vector<std::string>{"src/main.c"}; }));

    for (const auto& path : reports.all_paths()) EXPECT_FALSE(path.starts_with("build/")) << path;
}

// A commit made from a terminal is told as a change of the repository, and nothing inside ".git" is told
// as a changed file.
TEST(FolderWatch, ToldOfCommitsMadeOutside) {
    tavlen::testing::GitSandbox sandbox;
    const fs::path repo = sandbox.make_repo("almanac");
    Reports reports;
    auto watch = FolderWatch::start(fs::canonical(repo), reports.listener());
    ASSERT_TRUE(watch) << watch.error().message();

    tavlen::testing::GitSandbox::write(repo, "notes.txt", "first\n");
    sandbox.git(repo, {"add", "notes.txt"});
    sandbox.git(repo, {"commit", "-q", "-m", "Notes"});
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.git; }));
    ASSERT_TRUE(reports.wait_for_path("notes.txt"));
    for (const auto& path : reports.all_paths()) EXPECT_FALSE(path.starts_with(".git")) << path;
}

}  // namespace
}  // namespace tavlen::workspace
