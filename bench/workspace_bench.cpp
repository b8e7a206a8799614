// Whole-program comparison of the workspace walker and search against fd and ripgrep on a large real
// tree. Both sides must list the same files (and the same hits) before any time is compared.
//
//   cmake --preset bench && cmake --build --preset bench --target workspace_bench
//   bench/workspace_compare.sh            # copies the Boost headers into a fresh git repository
//   build/bench/bench/workspace_bench TREE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/process.hpp"
#include "workspace/search.hpp"
#include "workspace/walker.hpp"

namespace fs = std::filesystem;
using namespace tavlen;

namespace {

using tavlen::bench::median_ms;

std::string run(const std::vector<std::string>& argv, const fs::path& cwd) {
    core::ProcessRequest request;
    request.program = argv[0];
    const char* path = std::getenv("PATH");
    request.search_path = path ? path : "/usr/bin:/bin";
    request.args.assign(argv.begin() + 1, argv.end());
    request.working_dir = cwd;
    request.environment = core::copy_environment({"PATH", "HOME", "XDG_CONFIG_HOME", "LC_ALL", "LANG"});
    request.output_cap = 512 * 1024 * 1024;
    auto r = core::run_process(request);
    if (!r) {
        std::fprintf(stderr, "%s could not start\n", argv[0].c_str());
        std::exit(2);
    }
    return r->stdout_data;
}

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line.starts_with("./") ? line.substr(2) : line);
    return out;
}

std::set<std::string> our_files(const fs::path& tree) {
    std::set<std::string> out;
    workspace::Walk walk = workspace::workspace_walker(tree, tree).run();
    while (auto item = walk.next())
        if (item->has_value() && (*item)->type == workspace::EntryType::File)
            out.insert((*item)->path.lexically_relative(tree).native());
    return out;
}

// "path:line" of every content hit.
std::set<std::string> our_hits(const fs::path& tree, const workspace::SearchQuery& q) {
    auto r = workspace::search_workspace(tree, q);
    if (!r) {
        std::fprintf(stderr, "search failed: %s\n", r.error().message().c_str());
        std::exit(2);
    }
    std::set<std::string> out;
    for (const auto& m : r->matches)
        if (m.line) out.insert(m.path + ":" + std::to_string(*m.line));
    return out;
}

std::set<std::string> rg_hits(const fs::path& tree, const std::string& needle, bool regex) {
    std::vector<std::string> argv = {"rg", "-j1", "--no-config", "--hidden", "-g", "!.git", "-i", "--max-filesize", "1M", "-n",
            "--no-heading", "--with-filename"};
    if (!regex) argv.push_back("-F");
    argv.insert(argv.end(), {"--", needle, "./"});
    std::set<std::string> out;
    for (const auto& line : lines_of(run(argv, tree))) {
        std::size_t a = line.find(':'), b = line.find(':', a + 1);
        out.insert(line.substr(0, b));
    }
    return out;
}

void report(const char* what, double ours, double theirs, const char* peer) {
    std::printf("%-28s ours %8.1f ms   %-10s %8.1f ms   ratio %.2f\n", what, ours, peer, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TREE\n", argv[0]);
        return 2;
    }
    const fs::path tree = fs::canonical(argv[1]);
    const int runs = 5;

    // Walk: the same regular files as fd, then time both.
    std::vector<std::string> fd = {"fdfind", "-j1", "-H", "-t", "f", "-E", ".git", "--base-directory", tree.native()};
    auto ours = our_files(tree);
    auto theirs = lines_of(run(fd, tree));
    if (ours != theirs) {
        std::fprintf(stderr, "walk differs: ours %zu files, fd %zu files\n", ours.size(), theirs.size());
        return 1;
    }
    std::printf("walk: %zu files listed by both\n", ours.size());
    report("walk", median_ms(runs, [&] { our_files(tree); }), median_ms(runs, [&] { run(fd, tree); }), "fd -j1");

    // Searches: equal results first (the no-hit and regex needles stay under the hit limit).
    struct Case {
        const char* name;
        std::string needle;
        bool regex;
        bool early_stop;
    };
    const Case cases[] = {
        {"full scan, literal, no hit", "zq_no_such_text_qz", false, false},
        {"full scan, regex, few hits", "unordered_multimap<[a-z]+, *[a-z]+>", true, false},
        {"early stop, literal", "include", false, true},
    };
    for (const auto& c : cases) {
        workspace::SearchQuery q{c.needle, c.regex};
        auto mine = our_hits(tree, q);
        auto rg = rg_hits(tree, c.needle, c.regex);
        const bool same = c.early_stop ? std::includes(rg.begin(), rg.end(), mine.begin(), mine.end()) : mine == rg;
        if (!same) {
            std::fprintf(stderr, "%s: results differ (ours %zu, rg %zu)\n", c.name, mine.size(), rg.size());
            return 1;
        }
        std::vector<std::string> argv = {"rg", "-j1", "--no-config", "--hidden", "-g", "!.git", "-i",
                                         "--max-filesize", "1M", "-n"};
        if (!c.regex) argv.push_back("-F");
        argv.insert(argv.end(), {"--", c.needle, "./"});
        // The early-stop peer is ripgrep cut off after as many lines as the search keeps.
        std::vector<std::string> cut = {"sh", "-c", "rg -j1 --no-config --hidden -g '!.git' -i --max-filesize 1M -n -F -- "
                                                    "'" + c.needle + "' ./ | head -n 200"};
        double t_ours = median_ms(runs, [&] { (void)workspace::search_workspace(tree, q); });
        double t_rg = median_ms(runs, [&] { run(c.early_stop ? cut : argv, tree); });
        std::printf("%s: %zu hits\n", c.name, mine.size());
        report(c.name, t_ours, t_rg, "rg -j1");
    }
    return 0;
}
