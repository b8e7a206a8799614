// Whole-program comparison of the workspace walker and search against fd and ripgrep on a large real
// tree: the walk and the searches against one thread each, the search on every core against ripgrep
// with its default threads. Every side runs as a process of its own, start-up and output included: the
// engine through this program's own child mode, and the search_files command through tavlen-invoke.
// Both sides must list the same files (and the same hits) before any time is compared.
//
//   bench/workspace_compare.sh            # copies the Boost headers into a fresh git repository
//   build/bench/bench/workspace_bench TREE
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_process.hpp"
#include "bench_timing.hpp"
#include "workspace/search.hpp"
#include "workspace/walker.hpp"

namespace fs = std::filesystem;
using namespace tavlen;

namespace {

using bench::paired_ratio;
using bench::PairedRatio;
using bench::run_timed;

constexpr int kRuns = 7;
std::string self;  // this program, for its child modes

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line.starts_with("./") ? line.substr(2) : line);
    return out;
}

// The search child's last line when the search stopped before the walk ended.
constexpr std::string_view kTruncated = "(truncated)\n";

bool truncated(const std::string& text) { return text.ends_with(kTruncated); }

// "path:line" of each "path:line:text" output line.
std::set<std::string> hits_of(const std::string& text) {
    std::set<std::string> out;
    for (const auto& line : lines_of(text)) {
        if (line + '\n' == kTruncated) continue;
        std::size_t a = line.find(':'), b = line.find(':', a + 1);
        out.insert(line.substr(0, b));
    }
    return out;
}

// Child mode "--walk TREE": the walker's regular files, one a line, as fd prints them.
int walk_mode(const fs::path& tree) {
    workspace::Walk walk = workspace::workspace_walker(tree, tree).run();
    std::string out;
    while (auto item = walk.next())
        if (item->has_value() && (*item)->type == workspace::EntryType::File)
            out += (*item)->path.lexically_relative(tree).native() + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// Child mode "--search TREE NEEDLE [regex]": the engine's content hits as "path:line:text", as ripgrep
// prints them.
int search_mode(const fs::path& tree, const std::string& needle, bool regex) {
    auto r = workspace::search_workspace(tree, {needle, regex});
    if (!r) {
        std::fprintf(stderr, "search failed: %s\n", r.error().message().c_str());
        return 2;
    }
    std::string out;
    for (const auto& m : r->matches)
        if (m.line) out += m.path + ':' + std::to_string(*m.line) + ':' + m.text + '\n';
    if (r->truncated) out += kTruncated;
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

std::vector<std::string> rg_argv(const std::string& needle, bool regex, bool one_thread = true) {
    std::vector<std::string> argv = {"rg", one_thread ? "-j1" : "--threads=0", "--no-config", "--hidden", "-g", "!.git", "-i", "--max-filesize",
                                     "1M", "-n", "--no-heading", "--with-filename"};
    if (!regex) argv.push_back("-F");
    argv.insert(argv.end(), {"--", needle, "./"});
    return argv;
}

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

// A data folder with the tree opened as a workspace, for search_files through tavlen-invoke.
struct Invoke {
    fs::path data;
    std::string workspace_id;

    std::vector<std::string> argv() const { return {TAVLEN_INVOKE, "--data-dir", data.native()}; }
    std::string search_line(const std::string& needle) const {
        return "search_files\t{\"workspaceId\":" + json_text(workspace_id) + ",\"query\":" + json_text(needle) + "}\n";
    }
    // "path:line" of the reply's content hits.
    static std::set<std::string> hits(const std::string& reply_line) {
        std::set<std::string> out;
        const auto reply = nlohmann::json::parse(reply_line);
        for (const auto& m : reply.at("ok").at("matches"))
            if (!m.at("line").is_null()) out.insert(m.at("path").get<std::string>() + ":" + m.at("line").dump());
        return out;
    }
};

Invoke open_invoke(const fs::path& tree) {
    Invoke inv{bench::scratch_folder("tavlen-bench-data"), {}};
    auto r = run_timed(inv.argv(), tree, "open_workspace_path\t{\"path\":" + json_text(tree.native()) + "}\n");
    // The workspace_opened event comes first, then the reply.
    auto lines = lines_of(r.out);
    for (const auto& line : lines)
        if (line.starts_with("{\"ok\"")) inv.workspace_id = nlohmann::json::parse(line)["ok"]["id"];
    if (inv.workspace_id.empty()) {
        std::fprintf(stderr, "tavlen-invoke could not open the tree:\n%s", r.out.c_str());
        std::exit(2);
    }
    return inv;
}

// The ratio is the median of the per-pair ratios, with their spread.
void report(const char* what, const PairedRatio& r, const char* peer, const std::string& check) {
    std::printf("%-34s ours %8.1f ms   %-16s %8.1f ms   ratio %.2f (%.2f-%.2f)   %s\n", what, r.a_ms, peer, r.b_ms,
                r.ratio, r.low, r.high, check.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    self = fs::canonical("/proc/self/exe").native();
    if (argc == 3 && std::string_view(argv[1]) == "--walk") return walk_mode(argv[2]);
    if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--search")
        return search_mode(argv[2], argv[3], argc == 5);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TREE\n", argv[0]);
        return 2;
    }
    const fs::path tree = fs::canonical(argv[1]);

    // Walk: the same regular files as fd, then time both.
    const std::vector<std::string> walk = {self, "--walk", tree.native()};
    const std::vector<std::string> fd = {"fdfind", "-j1", "-H", "-t", "f", "-E", ".git", "--base-directory", tree.native()};
    auto ours = lines_of(run_timed(walk, tree).out);
    auto theirs = lines_of(run_timed(fd, tree).out);
    if (ours != theirs) {
        std::fprintf(stderr, "walk differs: ours %zu files, fd %zu files\n", ours.size(), theirs.size());
        return 1;
    }
    report("walk", paired_ratio(kRuns, [&] { return run_timed(walk, tree).ms; }, [&] { return run_timed(fd, tree).ms; }),
           "fd -j1", std::to_string(ours.size()) + " files, same");
    std::printf("tree: %zu files (the search looks at 20000 at most)\n", ours.size());

    const Invoke invoke = open_invoke(tree);

    // Searches: the same hits as ripgrep first; the needles stay under the hit limit, except the
    // early stop's, whose hits must be some of ripgrep's.
    struct Case {
        const char* name;
        std::string needle;
        bool regex;
        bool early_stop;
    };
    const Case cases[] = {
        {"full scan, literal, no hit", "zq_no_such_text_qz", false, false},
        {"literal", "lexical_cast<", false, false},
        {"rare literal", "noexcept(false)", false, false},
        {"mixed case", "shared_From_THIS", false, false},
        {"non-ASCII", "\xC3\xA9", false, false},
        {"regex", "unordered_multimap<[a-z]+, *[a-z]+>", true, false},
        {"early stop, literal", "include", false, true},
    };
    bool all_same = true;
    for (const auto& c : cases) {
        std::vector<std::string> engine = {self, "--search", tree.native(), c.needle};
        if (c.regex) engine.push_back("regex");
        // The early-stop peer is ripgrep cut off after as many lines as the search keeps.
        const std::vector<std::string> rg =
            c.early_stop ? std::vector<std::string>{"sh", "-c",
                                                    "rg -j1 --no-config --hidden -g '!.git' -i --max-filesize 1M "
                                                    "-n --no-heading --with-filename -F -- '" + c.needle +
                                                        "' ./ | head -n 200"}
                         : rg_argv(c.needle, c.regex);
        const std::string engine_out = run_timed(engine, tree).out;
        // Stopping early is only fair against a peer cut off alike: a search that stopped at the file
        // limit would otherwise win by reading less.
        if (truncated(engine_out) != c.early_stop) {
            std::fprintf(stderr, "%s: the search %s truncated, the peer %s\n", c.name,
                         truncated(engine_out) ? "was" : "was not", c.early_stop ? "was cut off" : "read everything");
            return 1;
        }
        auto mine = hits_of(engine_out);
        auto peer = hits_of(run_timed(rg_argv(c.needle, c.regex), tree).out);
        auto same_as_rg = [&](const std::set<std::string>& hits) {
            return c.early_stop ? std::includes(peer.begin(), peer.end(), hits.begin(), hits.end()) : hits == peer;
        };
        std::string check = (c.early_stop ? "hits within rg's: " : "same hits: ") + std::string(same_as_rg(mine) ? "yes" : "NO") +
                            " (" + std::to_string(mine.size()) + ")";
        all_same &= same_as_rg(mine);
        report(c.name,
               paired_ratio(kRuns, [&] { return run_timed(engine, tree).ms; }, [&] { return run_timed(rg, tree).ms; }),
               "rg -j1", "engine, " + check);
        if (!c.early_stop) {
            // The search on every core against ripgrep on every core.
            const auto rg_all = rg_argv(c.needle, c.regex, false);
            report(c.name,
                   paired_ratio(kRuns, [&] { return run_timed(engine, tree).ms; },
                                [&] { return run_timed(rg_all, tree).ms; }),
                   "rg", "engine");
        }
        if (c.regex) continue;  // search_files looks for literal text only

        const std::string line = invoke.search_line(c.needle);
        auto via = run_timed(invoke.argv(), tree, line);
        auto via_hits = Invoke::hits(via.out);
        const bool via_same = same_as_rg(via_hits);
        all_same &= via_same;
        report(c.name,
               paired_ratio(kRuns, [&] { return run_timed(invoke.argv(), tree, line).ms; },
                            [&] { return run_timed(rg, tree).ms; }),
               "rg -j1",
               std::string("tavlen-invoke, same hits: ") + (via_same ? "yes" : "NO") + " (" +
                   std::to_string(via_hits.size()) + ")");
    }

    // Literal text, matched without regard to case, against the same text as a regular expression.
    for (const std::string needle : {"zq_no_such_text_qz", "shared_From_THIS"}) {
        const std::vector<std::string> literal = {self, "--search", tree.native(), needle};
        const std::vector<std::string> regex = {self, "--search", tree.native(), needle, "regex"};
        const bool same = hits_of(run_timed(literal, tree).out) == hits_of(run_timed(regex, tree).out);
        all_same &= same;
        report(("literal vs regex " + needle).c_str(),
               paired_ratio(kRuns, [&] { return run_timed(literal, tree).ms; }, [&] { return run_timed(regex, tree).ms; }),
               "as regex",
               std::string("same hits: ") + (same ? "yes" : "NO"));
    }
    return all_same ? 0 : 1;
}
