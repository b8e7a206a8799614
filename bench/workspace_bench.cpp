// Whole-program comparison of the workspace walker and search against fd and ripgrep (one thread each)
// on a large real tree. Every side runs as a process of its own, start-up and output included: the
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

using bench::paired_medians_ms;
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

// "path:line" of each "path:line:text" output line.
std::set<std::string> hits_of(const std::string& text) {
    std::set<std::string> out;
    for (const auto& line : lines_of(text)) {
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
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

std::vector<std::string> rg_argv(const std::string& needle, bool regex) {
    std::vector<std::string> argv = {"rg", "-j1", "--no-config", "--hidden", "-g", "!.git", "-i", "--max-filesize",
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
    char name[] = "/tmp/tavlen-bench-data-XXXXXX";
    if (!::mkdtemp(name)) std::exit(2);
    Invoke inv{name, {}};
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

void report(const char* what, double ours, double theirs, const char* peer, const std::string& check) {
    std::printf("%-34s ours %8.1f ms   %-16s %8.1f ms   ratio %.2f   %s\n", what, ours, peer, theirs, ours / theirs,
                check.c_str());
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
    auto [t_walk, t_fd] = paired_medians_ms(kRuns, [&] { return run_timed(walk, tree).ms; },
                                            [&] { return run_timed(fd, tree).ms; });
    report("walk", t_walk, t_fd, "fd -j1", std::to_string(ours.size()) + " files, same");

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
        auto mine = hits_of(run_timed(engine, tree).out);
        auto peer = hits_of(run_timed(rg_argv(c.needle, c.regex), tree).out);
        auto same_as_rg = [&](const std::set<std::string>& hits) {
            return c.early_stop ? std::includes(peer.begin(), peer.end(), hits.begin(), hits.end()) : hits == peer;
        };
        std::string check = (c.early_stop ? "hits within rg's: " : "same hits: ") + std::string(same_as_rg(mine) ? "yes" : "NO") +
                            " (" + std::to_string(mine.size()) + ")";
        all_same &= same_as_rg(mine);
        auto [t_engine, t_rg] = paired_medians_ms(kRuns, [&] { return run_timed(engine, tree).ms; },
                                                  [&] { return run_timed(rg, tree).ms; });
        report(c.name, t_engine, t_rg, "rg -j1", "engine, " + check);
        if (c.regex) continue;  // search_files looks for literal text only

        const std::string line = invoke.search_line(c.needle);
        auto via = run_timed(invoke.argv(), tree, line);
        auto via_hits = Invoke::hits(via.out);
        const bool via_same = same_as_rg(via_hits);
        all_same &= via_same;
        auto [t_invoke, t_rg2] = paired_medians_ms(kRuns, [&] { return run_timed(invoke.argv(), tree, line).ms; },
                                                   [&] { return run_timed(rg, tree).ms; });
        report(c.name, t_invoke, t_rg2, "rg -j1",
               std::string("tavlen-invoke, same hits: ") + (via_same ? "yes" : "NO") + " (" +
                   std::to_string(via_hits.size()) + ")");
    }

    // Literal text, matched without regard to case, against the same text as a regular expression.
    for (const std::string needle : {"zq_no_such_text_qz", "shared_From_THIS"}) {
        const std::vector<std::string> literal = {self, "--search", tree.native(), needle};
        const std::vector<std::string> regex = {self, "--search", tree.native(), needle, "regex"};
        const bool same = hits_of(run_timed(literal, tree).out) == hits_of(run_timed(regex, tree).out);
        all_same &= same;
        auto [t_literal, t_regex] = paired_medians_ms(kRuns, [&] { return run_timed(literal, tree).ms; },
                                                      [&] { return run_timed(regex, tree).ms; });
        report(("literal vs regex " + needle).c_str(), t_literal, t_regex, "as regex",
               std::string("same hits: ") + (same ? "yes" : "NO"));
    }
    std::error_code ignored;
    fs::remove_all(invoke.data, ignored);
    return all_same ? 0 : 1;
}
