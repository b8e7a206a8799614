/*
 * Checks that a path walked from the workspace root's descriptor never ends outside the root. The
 * first tests use a fixed tree of links and compare the exact place or stop, then replace entries
 * between a walk and its reopen. The race tests run whole operations (reads, listings, change
 * sets, searches) while a folder and a link trade names, so they accept refusals and check only
 * that nothing leaked and that some work succeeded.
 */
#include "workspace/beneath.hpp"

#include <fcntl.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/link_swap.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/change_set.hpp"
#include "workspace/file_read.hpp"
#include "workspace/folder_listing.hpp"
#include "workspace/paths.hpp"
#include "workspace/search.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, since opening a file stream does not create them. An existing
// file is overwritten.
void write(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Empty text gives no names, which is how a test asks for the root itself. A doubled slash would
// give an empty name, which walk_beneath does not accept, so the paths in these tests have none.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('/', start), text.size());
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class Beneath : public ::testing::Test {
protected:
    Beneath() {
        // Only the temporary folder can be made canonical at this point, because "ws" does not
        // exist until the first write below.
        root_ = fs::canonical(dir_.path()) / "ws";
        outside_ = fs::canonical(dir_.path()) / "outside";
        write(root_ / "src/main.rs", "fn main() {}\n");
        write(outside_ / "secret.txt", "outside\n");
        fs::create_symlink("src/main.rs", root_ / "alias.rs");
        // An absolute target: the walk strips the root's own names from its front and continues
        // with "src" from the root.
        fs::create_symlink(root_ / "src", root_ / "abs");
        // The ".." here stays inside: down into src, back to the root folder already held, then
        // down again to main.rs.
        fs::create_symlink("src/../src/main.rs", root_ / "back.rs");
        fs::create_symlink(outside_, root_ / "out");
        // The link sits in the root, so its leading ".." has no folder to go back to and the walk
        // stops as Outside.
        fs::create_symlink("../outside/secret.txt", root_ / "up.txt");
        // The first ".." returns to the root and the second would leave it, so counting must go by
        // position, not by the mere presence of "..".
        fs::create_symlink("src/../../outside", root_ / "climb");
        // Each reading puts the same name back in the queue; the 41st link passes the limit of 40
        // and gives ELOOP.
        fs::create_symlink("loop", root_ / "loop");
        fs::create_symlink("missing/x", root_ / "dangling");
        // The root must exist before it can be opened, so this comes after the tree is built.
        root_fd_ = std::move(*open_root(root_));
    }

    std::expected<Place, WalkStop> walk(std::string_view text, bool follow_last = true) {
        const auto names = split(text);
        return walk_beneath(root_fd_.get(), root_, names, follow_last);
    }

    // Members are destroyed in reverse order, so the root's descriptor is closed before the
    // temporary folder object goes.
    testing::TempDir dir_;
    fs::path root_, outside_;
    core::UniqueFd root_fd_;
};

TEST_F(Beneath, FollowsLinksThatStayInsideAndStopsAtTheOthers) {
    struct Case {
        const char* text;
        bool follow_last;
        const char* names;  // where the walk arrives, or none for a stop
        WalkStop::Kind stop = WalkStop::Kind::System;
        int error = 0;
    } cases[] = {
        {"src/main.rs", true, "src/main.rs"},
        {"", true, ""},
        {"alias.rs", true, "src/main.rs"},
        {"alias.rs", false, "alias.rs"},
        {"abs/main.rs", true, "src/main.rs"},
        {"abs", true, "src"},
        {"back.rs", true, "src/main.rs"},
        {"out/secret.txt", true, nullptr, WalkStop::Kind::Outside},
        {"out", false, "out"},
        {"up.txt", true, nullptr, WalkStop::Kind::Outside},
        {"climb/secret.txt", true, nullptr, WalkStop::Kind::Outside},
        {"loop", true, nullptr, WalkStop::Kind::System, ELOOP},
        {"src/main.rs/x", true, nullptr, WalkStop::Kind::NotFolder, ENOTDIR},
        {"src/new/deeper/file.txt", true, nullptr, WalkStop::Kind::Missing, ENOENT},
        {"dangling", true, nullptr, WalkStop::Kind::Missing, ENOENT},
    };
    for (const auto& c : cases) {
        auto place = walk(c.text, c.follow_last);
        // Only a null pointer means a stop is expected. The root's case has "", which is a valid
        // pointer and splits into no names.
        if (c.names) {
            ASSERT_TRUE(place) << c.text;
            // These are the names after links are resolved, so alias.rs arrives as src/main.rs,
            // but stays alias.rs when the last link is not followed. Likewise "out" is a valid
            // place unfollowed, as the link itself lies in the root.
            EXPECT_EQ(place->names, split(c.names)) << c.text;
            continue;
        }
        ASSERT_FALSE(place) << c.text;
        EXPECT_EQ(place.error().kind, c.stop) << c.text;
        EXPECT_EQ(place.error().error, c.error) << c.text;
    }
    // A missing place says from which folder it can be made.
    auto missing = walk("src/new/deeper/file.txt");
    EXPECT_EQ(missing.error().names, split("src"));
    EXPECT_EQ(missing.error().missing, split("new/deeper/file.txt"));
    struct stat made {}, src {};
    ASSERT_EQ(::fstat(missing.error().folder.get(), &made), 0);
    ASSERT_EQ(::stat((root_ / "src").c_str(), &src), 0);
    EXPECT_EQ(made.st_ino, src.st_ino);
}

TEST_F(Beneath, ReopenRefusesAnEntryReplacedAfterTheWalk) {
    auto place = walk("src/main.rs");
    ASSERT_TRUE(place);
    EXPECT_TRUE(reopen(*place, O_RDONLY));
    write(root_ / "src/other.rs", "other\n");
    // The rename leaves a regular file under the same name, so opening succeeds and only the
    // comparison of device and inode can tell that it is another file.
    ASSERT_EQ(::rename((root_ / "src/other.rs").c_str(), (root_ / "src/main.rs").c_str()), 0);
    EXPECT_EQ(reopen(*place, O_RDONLY).error(), ESTALE);

    // A folder is reopened through its own descriptor, wherever its name has gone.
    auto folder = walk("src");
    ASSERT_TRUE(folder);
    fs::rename(root_ / "src", root_ / "moved");
    // The old name now leads outside. A reopen by name would find secret.txt; one through the held
    // descriptor still finds main.rs.
    fs::create_directory_symlink(outside_, root_ / "src");
    auto fd = reopen(*folder, O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(::faccessat(fd->get(), "main.rs", F_OK, 0), 0);
    EXPECT_NE(::faccessat(fd->get(), "secret.txt", F_OK, 0), 0);
}

// Every file and folder under `folder` with its content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // A sorted map makes two snapshots comparable whatever order the folder is read in.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = fs::relative(entry.path(), folder).string();
        // Links must be tested first: is_directory follows them, so a link to a folder would be
        // recorded as a plain folder.
        if (entry.is_symlink()) out[relative] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) out[relative] = "folder";
        else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[relative] = ss.str();
        }
    }
    return out;
}

// Another process keeps exchanging a folder of the workspace and a link to an outside folder under one
// name while reads, listings and writes go through that name. Each must either find the workspace's
// folder or be refused; none may read, create or change anything outside.
TEST(BeneathRace, AFolderSwappedForALinkNeverLeadsOutside) {
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "ws";
    const fs::path outside = fs::canonical(dir.path()) / "outside";
    // Both folders hold a data.txt with different content, so a read tells which one it reached;
    // the "only" files do the same for listings.
    write(root / "swap/data.txt", "inside\n");
    write(root / "swap/inside-only.txt", "x");
    write(outside / "data.txt", "outside\n");
    write(outside / "outside-only.txt", "y");
    fs::create_directory_symlink(outside, root / "alt");
    // Taken before the swapping starts, as the reference for what the outside folder must still
    // hold at the end.
    const auto before = snapshot(outside);

    tavlen::testing::LinkSwapper swapper(root / "swap", root / "alt", 1000);
    int outside_reads = 0, outside_listings = 0, reads = 0, listings = 0, writes = 0;
    for (std::uint64_t i = 0; !swapper.done(); ++i) {
        switch (i % 4) {
            case 0:
                // A failed read is not counted or reported, since a refusal is a correct answer
                // while the link holds the name.
                if (auto content = read_workspace_file(root, "swap/data.txt")) {
                    ++reads;
                    if (content->text != "inside\n") ++outside_reads;
                }
                break;
            case 1:
                if (auto entries = list_workspace_folder(root, "swap")) {
                    ++listings;
                    for (const auto& entry : *entries)
                        if (entry.name == "outside-only.txt") ++outside_listings;
                }
                break;
            case 2: {
                // One file goes straight into the swapped folder and one into a new subfolder, so
                // making folders is raced as well. The round number keeps the names from colliding
                // with earlier rounds.
                const FileChange changes[] = {{"swap/new-" + std::to_string(i) + ".txt", std::nullopt, "new\n", {}},
                                              {"swap/dir-" + std::to_string(i) + "/f.txt", std::nullopt, "new\n", {}}};
                if (apply_change_set(root, changes, true)) ++writes;
                break;
            }
            case 3: {
                // Writing back the same text keeps the check in case 0 valid, while a write that
                // went outside would turn "outside" into "inside" and alter the snapshot.
                const FileChange changes[] = {{"swap/data.txt", content_hash("inside\n"), "inside\n", {}}};
                if (apply_change_set(root, changes, false)) ++writes;
                break;
            }
        }
        swapper.count_operation();
    }
    EXPECT_EQ(swapper.finish(), "");

    EXPECT_EQ(outside_reads, 0);
    EXPECT_EQ(outside_listings, 0);
    // Comparing whole trees catches created, changed and removed entries alike.
    EXPECT_EQ(snapshot(outside), before);
    // The operations that went through while the workspace's folder held the name did their work.
    EXPECT_GT(reads + listings + writes, 0);
}

// The same race under searches: the walk opens each nested folder from its parent's descriptor and
// reads each file through its folder's, so no result shows a path or a line of the outside folder.
TEST(BeneathRace, ASearchThroughASwappedFolderFindsNothingOutside) {
    testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "ws";
    const fs::path outside = fs::canonical(dir.path()) / "outside";
    tavlen::testing::write_search_swap_folders(root / "swap", outside);
    fs::create_directory_symlink(outside, root / "alt");

    tavlen::testing::LinkSwapper swapper(root / "swap", root / "alt", 1000);
    int outside_hits = 0, inside_hits = 0;
    for (int i = 0; !swapper.done(); ++i) {
        // Even rounds search by regular expression and odd ones by plain text, so both kinds meet
        // the swap.
        auto found = search_workspace(root, SearchQuery{.query = i % 2 ? "needle" : "needle\\s+\\w+", .regex = i % 2 == 0});
        // Unlike a single read, a search must succeed even when it meets the link; it just finds
        // less.
        ASSERT_TRUE(found);
        // A match without a line counts as neither kind unless it mentions "outside", so
        // inside_hits counts only matches that carry a line.
        for (const auto& match : found->matches) {
            if (match.path.find("outside") != std::string::npos || match.text.find("outside") != std::string::npos)
                ++outside_hits;
            else if (match.line)
                ++inside_hits;
        }
        swapper.count_operation();
    }
    EXPECT_EQ(swapper.finish(), "");
    EXPECT_EQ(outside_hits, 0);
    // Without this, a search that found nothing at all would pass.
    EXPECT_GT(inside_hits, 0);
}

}  // namespace
}  // namespace tavlen::workspace
