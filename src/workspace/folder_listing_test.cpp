/*
 * Checks folder listings against real folders, files and links made in a temporary root, and the
 * sort order on entries built by hand. Tests create their tree with write() and then either
 * compare plain names through names(), where order matters, or look at whole entries for flags,
 * sizes and paths. Refusals are compared by full message, including the text the caller passed.
 */
#include "workspace/folder_listing.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

class FolderListingTest : public ::testing::Test {
protected:
    void write(const std::string& relative, const std::string& text = "x") {
        fs::create_directories((root() / relative).parent_path());
        std::ofstream(root() / relative, std::ios::binary) << text;
    }
    const fs::path& root() const { return tmp_.path(); }

    // A refused listing is recorded as a test failure and gives an empty vector, so the caller's
    // comparison still runs. The error is read only when there is one.
    std::vector<std::string> names(std::string_view text) {
        auto listed = list_workspace_folder(root(), text);
        EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
        std::vector<std::string> out;
        if (listed)
            for (const auto& e : *listed) out.push_back(e.name);
        return out;
    }

    testing::TempDir tmp_;
};

TEST_F(FolderListingTest, ListsFoldersFirstThenNamesWithoutRegardToCase) {
    write("B.txt"), write("a.txt"), write("src/main.c"), write("Docs/x.md");
    // By plain bytes "B.txt" would come before "a.txt", as 'B' is 0x42 and 'a' 0x61; the
    // lower-cased names reverse that.
    EXPECT_EQ(names(""), (std::vector<std::string>{"Docs", "src", "a.txt", "B.txt"}));
    EXPECT_EQ(names("src/"), (std::vector<std::string>{"main.c"}));
    EXPECT_EQ(names("src"), names("./src//"));
}

TEST_F(FolderListingTest, RefusalsCarryTheCallersText) {
    write("a.txt"), write(".git/objects/ab"), write(".ssh/id"), write(".env/v"), write(".kube/config");
    const std::pair<const char*, const char*> cases[] = {
        {".git", "protected: .git: Tavlen never writes inside .git"},
        {".git/objects", "protected: .git/objects: Tavlen never writes inside .git"},
        {".ssh", "protected: .ssh: may contain SSH keys"},
        {".env", "protected: .env: may contain secrets"},
        {"a.txt", "invalid path: a.txt: not a folder"},
        {"nope", "does not exist: nope"},
    };
    for (const auto& [text, message] : cases) {
        auto listed = list_workspace_folder(root(), text);
        ASSERT_FALSE(listed) << text;
        EXPECT_EQ(listed.error().message(), message);
    }
    EXPECT_EQ(list_workspace_folder(root(), "nope").error().code(), "not_found");
    // Protection goes by the rule for a file in the folder, and .kube as a whole gives no reason,
    // so it can be listed where .ssh cannot.
    EXPECT_EQ(names(".kube"), (std::vector<std::string>{"config"}));
}

TEST_F(FolderListingTest, MarksSecretFilesAndNeverFollowsLinks) {
    write("dir/.env"), write("dir/.env.example"), write(".env/inside"), write("target/f", "12345");
    fs::create_directory_symlink(root() / "target", root() / "dir" / "linked");
    // The target "f" has a harmless name, so the flag expected below can come only from the link's
    // own name.
    fs::create_symlink(root() / "target" / "f", root() / "dir" / "secret.pem");
    fs::create_directory(root() / "dir" / ".envdir");

    auto listed = list_workspace_folder(root(), "dir");
    ASSERT_TRUE(listed);
    std::map<std::string, FolderEntry> by_name;
    for (const auto& e : *listed) by_name[e.name] = e;
    EXPECT_TRUE(by_name.at(".env").is_protected);
    EXPECT_FALSE(by_name.at(".env.example").is_protected);
    EXPECT_TRUE(by_name.at("secret.pem").is_protected);
    EXPECT_FALSE(by_name.at("secret.pem").is_dir);
    EXPECT_FALSE(by_name.at("linked").is_dir);
    // A link's own size is the length of the target path stored in it, not the 5 bytes of the file
    // inside the target folder.
    EXPECT_EQ(by_name.at("linked").size, fs::read_symlink(root() / "dir" / "linked").native().size());
    EXPECT_EQ(by_name.at("linked").path, "dir/linked");
    EXPECT_TRUE(by_name.at(".envdir").is_dir);

    // A folder named .env is listed, unflagged, in its parent.
    auto top = list_workspace_folder(root(), "");
    // Stops the test here on a refusal, since top is dereferenced next.
    ASSERT_TRUE(top);
    auto env = std::find_if(top->begin(), top->end(), [](const FolderEntry& e) { return e.name == ".env"; });
    ASSERT_NE(env, top->end());
    EXPECT_TRUE(env->is_dir);
    EXPECT_FALSE(env->is_protected);
}

TEST_F(FolderListingTest, HonoursIgnoreRulesAndHidesGit) {
    // The ignored build folder vanishes with its contents, .git is left out without any rule
    // naming it, and the other dot files stay visible.
    write(".gitignore", "build/\n"), write("build/out"), write(".git/HEAD"), write(".editorconfig"), write("keep");
    EXPECT_EQ(names(""), (std::vector<std::string>{".editorconfig", ".gitignore", "keep"}));
}

TEST_F(FolderListingTest, SortComparesFullLowerCaseAsBytesAndIsStable) {
    // Both accented names lower-case to the same bytes, C3 A9 and "clair", so they must keep their
    // input order. They follow "zeta" because 0xC3 is greater than 'z' (0x7A), and the shorter "a"
    // precedes "ab". The literals are split because 'c' and 'C' are hex digits and would extend
    // the escape.
    std::vector<FolderEntry> entries = {
        {"Zeta", "", false, 0, false},  {"\xC3\xA9" "clair", "", false, 0, false},
        {"apple", "", false, 0, false}, {"\xC3\x89" "CLAIR", "", false, 0, false},
        {"ab", "", false, 0, false},    {"zdir", "", true, 0, false},
        {"a", "", false, 0, false},
    };
    sort_entries(entries);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"zdir", "a", "ab", "apple", "Zeta", "\xC3\xA9" "clair",
                                               "\xC3\x89" "CLAIR"}));
}

}  // namespace
}  // namespace tavlen::workspace
