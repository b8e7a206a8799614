#include "workspace/folder_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string_view>

#include "testing/git_fixture.hpp"
#include "testing/inotify_watches.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {
namespace fs = std::filesystem;
using tavlen::testing::inotify_watches_held;
using tavlen::testing::write_text_file;

using namespace std::chrono_literals;

// Short enough that a test does not wait long for a report.
constexpr FolderWatchTiming kQuick{.quiet = 10ms, .longest = 40ms};

// Everything a watch told, in order, with a wait for a report that fits. While held, the listener does
// not return, so the watch reads no events and the kernel's queue fills.
class Reports {
public:
    FolderWatch::Listener listener() {
        return [this](FolderChanges changes) {
            std::unique_lock lock(mutex_);
            all_.push_back(std::move(changes));
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            --waiting_;
        };
    }

    // Holds the listener the next time it is called, and waits until it is.
    bool hold_next(const std::function<void()>& change) {
        std::unique_lock lock(mutex_);
        held_ = true;
        lock.unlock();
        change();
        lock.lock();
        if (changed_.wait_for(lock, 30s, [&] { return waiting_ > 0; })) return true;
        held_ = false;
        return false;
    }

    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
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

    std::size_t count(const std::function<bool(const FolderChanges&)>& fits) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(all_, fits));
    }

    void forget() {
        std::lock_guard lock(mutex_);
        all_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FolderChanges> all_;
    bool held_ = false;
    int waiting_ = 0;
};

std::unique_ptr<FolderWatch> started(const fs::path& root, Reports& reports,
                                     std::shared_ptr<WatchBudget> budget = nullptr) {
    auto watch = FolderWatch::start(root, reports.listener(), kQuick, std::move(budget));
    EXPECT_TRUE(watch) << watch.error().message();
    if (!watch) return nullptr;
    (*watch)->wait_until_watching();
    return std::move(*watch);
}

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
    auto watch = started(root, reports);
    ASSERT_TRUE(watch);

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
    auto watch = started(fs::canonical(repo), reports);
    ASSERT_TRUE(watch);

    tavlen::testing::GitSandbox::write(repo, "notes.txt", "first\n");
    sandbox.git(repo, {"add", "notes.txt"});
    sandbox.git(repo, {"commit", "-q", "-m", "Notes"});
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.git; }));
    ASSERT_TRUE(reports.wait_for_path("notes.txt"));
    for (const auto& path : reports.all_paths()) EXPECT_FALSE(path.starts_with(".git")) << path;
}

// A folder made while its parent's events were still waiting to be read may already hold files and
// folders when the watch gets to it: each of them is told by its path, and what is made in them later too.
TEST(FolderWatch, ToldOfWhatANewFolderAlreadyHolds) {
    tavlen::testing::TempDir dir;
    const fs::path root = dir.path();
    Reports reports;
    auto watch = started(root, reports);
    ASSERT_TRUE(watch);

    ASSERT_TRUE(reports.hold_next([&] { write_text_file(root / "first.txt", "x"); }));
    write_text_file(root / "fresh" / "a.txt", "a");
    write_text_file(root / "fresh" / "sub" / "b.txt", "b");
    reports.release();
    for (const char* path : {"fresh", "fresh/a.txt", "fresh/sub", "fresh/sub/b.txt"}) EXPECT_TRUE(reports.wait_for_path(path)) << path;

    write_text_file(root / "fresh" / "sub" / "later.txt", "c");
    EXPECT_TRUE(reports.wait_for_path("fresh/sub/later.txt"));
}

// The kernel drops events once its queue is full (16,384 by default) and says only that it did. The watch
// then walks the tree again: a folder made while events were dropped is followed, though its creation
// was never told. The flood is real: the listener is held, so nothing reads the queue meanwhile.
TEST(FolderWatch, FollowsFoldersMadeWhileEventsWereDropped) {
    std::size_t queue = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    if (queue == 0 || queue > 200'000) GTEST_SKIP() << "an inotify queue of " << queue << " events takes too long to fill";
    tavlen::testing::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "src");
    fs::create_directories(root / "old");
    Reports reports;
    auto budget = std::make_shared<WatchBudget>(100);
    auto watch = started(root, reports, budget);
    ASSERT_TRUE(watch);
    EXPECT_EQ(inotify_watches_held(), 3u);

    ASSERT_TRUE(reports.hold_next([&] { write_text_file(root / "first.txt", "x"); }));
    // Each file made and removed is three events (made, written, removed).
    for (std::size_t i = 0; i < queue / 2; ++i) {
        const fs::path file = root / "src" / ("f" + std::to_string(i));
        std::ofstream{file};
        fs::remove(file);
    }
    write_text_file(root / "made" / "during.txt", "lost in the flood");
    fs::remove(root / "old");
    reports.release();

    // The control: events were dropped, and that is told as "anything may have changed".
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.everything && c.paths.empty() && c.git; }));
    write_text_file(root / "made" / "after.txt", "seen");
    EXPECT_TRUE(reports.wait_for_path("made/after.txt"));
    write_text_file(root / "made" / "deeper" / "last.txt", "seen");
    EXPECT_TRUE(reports.wait_for_path("made/deeper/last.txt"));
    // The root, src, made and made/deeper: the removed folder's watch went back to the budget.
    EXPECT_EQ(inotify_watches_held(), 4u);
    const auto left = [&] {
        std::size_t n = 0;
        while (budget->take()) ++n;
        budget->give_back(n);
        return n;
    };
    EXPECT_EQ(left(), 96u);
    watch.reset();
    EXPECT_EQ(left(), 100u);
}

// The root deleted or moved away is told; a folder made again at its path is followed from then on, and
// so is one made where a removed parent folder was too.
TEST(FolderWatch, RootGoneIsToldAndARootMadeAgainIsFollowed) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& root)> away;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const fs::path& root) { fs::remove_all(root); }},
        {"moved away", [](const fs::path& root) { fs::rename(root, root.parent_path() / "elsewhere"); }},
        {"deleted with its parent", [](const fs::path& root) { fs::remove_all(root.parent_path()); }},
    };
    for (const auto& way : cases) {
        SCOPED_TRACE(way.name);
        tavlen::testing::TempDir dir;
        const fs::path root = dir.path() / "projects" / "harbor";
        write_text_file(root / "src" / "main.c", "int main;\n");
        Reports reports;
        auto watch = started(root, reports);
        ASSERT_TRUE(watch);

        way.away(root);
        ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.root_gone && c.git; }));
        EXPECT_EQ(reports.count([](const FolderChanges& c) { return c.everything; }), 0u);
        EXPECT_EQ(inotify_watches_held(), 1u);  // the folder above, waiting

        write_text_file(root / "notes.txt", "back");
        ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.everything; }));
        write_text_file(root / "docs" / "guide.md", "# guide\n");
        EXPECT_TRUE(reports.wait_for_path("docs/guide.md"));
        EXPECT_EQ(inotify_watches_held(), 2u);
    }
}

// A link made where the root was is not followed (the watches never follow links); a folder made there
// after it is.
TEST(FolderWatch, ALinkInThePlaceOfTheRootIsNotFollowed) {
    tavlen::testing::TempDir dir;
    const fs::path root = dir.path() / "harbor";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere);
    Reports reports;
    auto watch = started(root, reports);
    ASSERT_TRUE(watch);

    fs::remove(root);
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.root_gone; }));
    fs::create_directory_symlink(elsewhere, root);
    write_text_file(elsewhere / "through.txt", "x");
    fs::remove(root);
    fs::create_directories(root);
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.everything; }));
    write_text_file(root / "a.txt", "a");
    EXPECT_TRUE(reports.wait_for_path("a.txt"));
    for (const auto& path : reports.all_paths()) EXPECT_NE(path, "through.txt");
}

// A watch starting on a root that is not there yet follows it once it is made.
TEST(FolderWatch, FollowsARootMadeAfterItStarted) {
    tavlen::testing::TempDir dir;
    const fs::path root = dir.path() / "later";
    Reports reports;
    auto watch = started(root, reports);
    ASSERT_TRUE(watch);
    fs::create_directories(root);
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.everything; }));
    write_text_file(root / "a.txt", "a");
    EXPECT_TRUE(reports.wait_for_path("a.txt"));
}

// The watches of all workspaces share one budget: a watch stops taking watches when it is spent, says so
// once, and still tells the changes in the folders it holds; what a stopped watch held goes back.
TEST(FolderWatch, KeepsWithinItsBudgetAndSaysSoOnce) {
    tavlen::testing::TempDir dir;
    const fs::path root = dir.path() / "big";
    const fs::path other = dir.path() / "other";
    for (int i = 0; i < 10; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
    fs::create_directories(other);
    auto budget = std::make_shared<WatchBudget>(4);
    Reports reports;
    auto watch = started(root, reports, budget);
    ASSERT_TRUE(watch);
    EXPECT_EQ(inotify_watches_held(), 4u);
    ASSERT_TRUE(reports.wait_for([](const FolderChanges& c) { return c.limited; }));

    // More folders are refused too, without another word; the root is among the folders held.
    fs::create_directories(root / "d10");
    write_text_file(root / "top.txt", "x");
    ASSERT_TRUE(reports.wait_for_path("top.txt"));
    EXPECT_EQ(inotify_watches_held(), 4u);
    EXPECT_EQ(reports.count([](const FolderChanges& c) { return c.limited; }), 1u);

    Reports second;
    auto other_watch = started(other, second, budget);
    ASSERT_TRUE(other_watch);
    ASSERT_TRUE(second.wait_for([](const FolderChanges& c) { return c.limited; }));
    EXPECT_EQ(inotify_watches_held(), 4u);

    watch.reset();
    other_watch.reset();
    Reports third;
    auto again = started(other, third, budget);
    ASSERT_TRUE(again);
    write_text_file(other / "seen.txt", "x");
    EXPECT_TRUE(third.wait_for_path("seen.txt"));
    EXPECT_EQ(third.count([](const FolderChanges& c) { return c.limited; }), 0u);
}

TEST(WatchBudget, IsAQuarterOfTheUsersLimit) {
    tavlen::testing::TempDir dir;
    write_text_file(dir.path() / "max_user_watches", "192493\n");
    auto budget = WatchBudget::quarter_of_user_limit(dir.path() / "max_user_watches");
    std::size_t taken = 0;
    while (budget->take()) ++taken;
    EXPECT_EQ(taken, 48123u);
    budget = WatchBudget::quarter_of_user_limit(dir.path() / "missing");
    for (taken = 0; budget->take();) ++taken;
    EXPECT_EQ(taken, 2048u);
}

}  // namespace
}  // namespace tavlen::workspace
