// The walker's ignore rules against git's own: in generated repositories, the files the walker yields
// must be exactly the untracked, not ignored files that git lists.
#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/git_fixture.hpp"
#include "workspace/walker.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

// Names chosen to meet the patterns below: wildcard characters, spaces, a UTF-8 letter.
const std::vector<std::string> kNames = {
    "a", "b", "ab", "c.txt", "d.log", "build", "Build", "doc", "foo", "foobar", "x y",
    "#h", "!e", "[x]", "\xC3\xA9t\xC3\xA9", "q?", "st*r", "tr ", "7z", "keep.txt", "z-a",
};

// Draws a folder tree and ignore files from one random engine. Call tree() before pattern() or
// ignore_file(), because patterns pick from the folders it recorded. Every draw moves the shared
// engine, so adding or reordering one changes all that follows for the same seed.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // A number from 0 to n - 1; n must be at least 1, as the distribution's bounds are inclusive.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // With 40, the values 0 to 39 out of 0 to 99 count as a hit.
    bool chance(int percent) { return pick(100) < percent; }
    const std::string& name() { return kNames[pick(static_cast<int>(kNames.size()))]; }

    // A random tree below `dir`; records folders (relative) for the patterns.
    void tree(const fs::path& root, const std::string& rel, int depth) {
        // Two to five tries, not entries: a name drawn twice in one folder is skipped below.
        int count = 2 + pick(4);
        for (int i = 0; i < count; ++i) {
            std::string child = rel.empty() ? name() : rel + "/" + name();
            if (fs::exists(root / child)) continue;
            // Folders arise only at depths 0 to 2, so the recursion ends with files at depth 3 at
            // the latest.
            if (depth < 3 && chance(40)) {
                fs::create_directories(root / child);
                // Recorded before the recursion, so a parent stands ahead of its children in the
                // list.
                folders.push_back(child);
                tree(root, child, depth + 1);
            } else {
                std::ofstream(root / child) << "x";
            }
        }
    }

    std::string pattern() {
        const std::string n = name();
        // Without any folder the patterns fall back to "a", which is also one of the names, so
        // they can still hit something.
        const std::string dir = folders.empty() ? "a" : folders[pick(static_cast<int>(folders.size()))];
        // Values 0 to 28 have their own case and 29 goes to the default.
        switch (pick(30)) {
            case 0: return n;
            case 1: return n + "/";
            case 2: return "/" + n;
            case 3: return dir + "/" + n;
            case 4: return "**/" + n;
            case 5: return dir + "/**";
            case 6: return dir + "/**/" + n;
            case 7: return "*.txt";
            case 8: return "*.log";
            case 9: return "!" + n;
            case 10: return "!*.txt";
            case 11: return "[a-c]*";
            case 12: return "[!a]*";
            case 13: return "[[:alpha:]]*";
            case 14: return "[[:digit:]]*";
            case 15: return "?oo*";
            case 16: return "f*r";
            case 17: return "*a*";
            case 18: return "\\#h";
            case 19: return "\\!e";
            case 20: return "\\[x\\]";
            // The escaped form keeps its space and can hit the name "tr "; the other loses it when
            // the line is read and becomes "tr".
            case 21: return chance(50) ? "tr\\ " : "tr ";
            // Puts "**" behind plain text in a rule with a "/", the case where matching starts at
            // the "**" itself.
            case 22: return "fo**/" + n;
            case 23: return "a**";
            case 24: return "**" + n;
            case 25: return "[z-a]*";
            case 26: return "/" + dir + "/";
            case 27: return "!" + dir + "/";
            case 28: return "*/" + n;
            default: return "q\\?";
        }
    }

    // An ignore file's bytes: a few patterns with comments, blank lines, CRLF and a byte order mark.
    std::string ignore_file() {
        std::string out = chance(10) ? "\xEF\xBB\xBF" : "";
        const bool crlf = chance(25);
        int lines = 1 + pick(5);
        for (int i = 0; i < lines; ++i) {
            if (chance(10)) out += "# comment";
            else if (chance(5)) out += "";
            else out += pattern() + (chance(10) ? "  " : "");
            out += crlf ? "\r\n" : "\n";
        }
        // In a CRLF file this removes only the "\n", so the last line then ends in a lone "\r".
        if (chance(20) && !out.empty()) out.pop_back();  // no final line end
        return out;
    }

    std::vector<std::string> folders;

private:
    std::mt19937 rng_;
};

// Paths of the files the walker yields, relative to the root so that they compare equal to git's
// listing. Folders and failed entries are passed over, because git lists files only.
std::set<std::string> walker_files(const fs::path& root, const GitUserConfig& config) {
    std::set<std::string> out;
    Walk run = workspace_walker(root, root, config).run();
    while (auto item = run.next()) {
        if (!item->has_value() || (*item)->is_dir()) continue;
        out.insert((*item)->path.lexically_relative(root).native());
    }
    return out;
}

std::set<std::string> git_files(const testing::GitSandbox& sandbox, const fs::path& root) {
    // With -z, git separates names by NUL and prints them raw; otherwise it would quote names such
    // as the one with the UTF-8 letters and the sets would differ.
    std::string listing = sandbox.git(root, {"ls-files", "-z", "--others", "--exclude-standard"});
    std::set<std::string> out;
    std::stringstream in(listing);
    for (std::string line; std::getline(in, line, '\0');)
        if (!line.empty()) out.insert(line);
    return out;
}

TEST(IgnoreOracleTest, WalkerFilesEqualGitUntrackedFiles) {
    testing::GitSandbox sandbox;
    const fs::path home = sandbox.home();
    const fs::path repo = sandbox.make_repo("repo");
    fs::create_directories(home / ".config" / "git");
    // The sandbox gives git this home and no system configuration; the walker gets the same.
    const GitUserConfig config{home, {}, false};

    int failures = 0;
    // Stops after three differing seeds to keep the report readable; the seed in each report lets
    // that round be run again.
    for (unsigned seed = 1; seed <= 200 && failures < 3; ++seed) {
        // The repository is reused, so all but ".git" is cleared before each round.
        for (const auto& e : fs::directory_iterator(repo))
            if (e.path().filename() != ".git") fs::remove_all(e.path());
        Generator gen(seed);
        gen.tree(repo, "", 0);
        std::string described;
        // Writes a rule file and adds its text to the report, so that a failure shows every rule
        // in force.
        auto place = [&](const fs::path& file, const std::string& text) {
            std::ofstream(file, std::ios::binary) << text;
            described += "== " + fs::relative(file, sandbox.root()).string() + "\n" + text + "\n";
        };
        place(repo / ".gitignore", gen.ignore_file());
        for (const auto& dir : gen.folders)
            if (gen.chance(35)) place(repo / dir / ".gitignore", gen.ignore_file());
        // This file and the global one below survive the clearing, so they are rewritten each
        // round, if only as empty, or the last seed's rules would still apply.
        place(repo / ".git" / "info" / "exclude", gen.chance(30) ? gen.ignore_file() : "");
        place(home / ".config" / "git" / "ignore", gen.chance(30) ? gen.ignore_file() : "");

        std::set<std::string> ours = walker_files(repo, config);
        std::set<std::string> git = git_files(sandbox, repo);
        if (ours != git) {
            ++failures;
            std::string diff;
            // The sets are compared both ways: a file only the walker has was wrongly kept, one
            // only git has was wrongly ignored.
            for (const auto& f : ours)
                if (!git.count(f)) diff += "  only walker: " + f + "\n";
            for (const auto& f : git)
                if (!ours.count(f)) diff += "  only git: " + f + "\n";
            ADD_FAILURE() << "seed " << seed << "\n" << described << diff;
        }
    }
}

}  // namespace
}  // namespace tavlen::workspace
