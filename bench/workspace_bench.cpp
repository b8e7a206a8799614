// Whole-program comparison of the workspace walker and search against fd and ripgrep on a large real
// tree. The walk is compared with fd on one thread; each search with ripgrep at its default threads and
// with ripgrep on one thread (-j1), by wall time and by CPU time (user and system), on the cores this
// process may use: run it unpinned and under taskset to compare both at a given number of cores. Every
// side runs as a process of its own: the engine through this program's own child mode (with its default
// scanners), and the search_files command through tavlen-invoke. Our side is timed as Tavlen runs it,
// inside a process already started: the engine's times are those of its child less those of the same
// child searching an empty folder (start-up, the matcher and output), and tavlen-invoke's those of its
// run less those of a run that answers only app_info (start-up and the database). ripgrep's own start-up
// stays in its times.
// Both sides must list the same files (and the same hits) before any time is compared.
//
//   bench/workspace_compare.sh            # copies the Boost headers into fresh git repositories
//   workspace_bench TREE [BIG_TREE]       # BIG_TREE: over 20000 files, where the search stops early
//   workspace_bench --scaling TREE        # the search without a hit only, for a table by cores
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

using bench::run_timed;

constexpr int kRuns = 9;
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

// Child mode "--search TREE NEEDLE [regex|literal [SCANNERS]]": the engine's content hits as
// "path:line:text", as ripgrep prints them; with its default scanners unless told.
int search_mode(const fs::path& tree, const std::string& needle, bool regex, unsigned scanners) {
    auto r = workspace::search_workspace(tree, {needle, regex}, {.scanners = scanners});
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

// One side's times in a pair, start-up less where a base run is given.
struct Sample {
    double wall = 0, cpu = 0;
};

Sample sample(const bench::Timed& run, const bench::Timed* base = nullptr) {
    return {run.ms - (base ? base->ms : 0), run.cpu_ms - (base ? base->cpu_ms : 0)};
}

// The engine's search child `argv` ({self, "--search", TREE, ...}) less the same child on an empty folder.
Sample engine_sample(const std::vector<std::string>& argv, const fs::path& tree) {
    static const fs::path empty = bench::scratch_folder("tavlen-bench-empty");
    std::vector<std::string> base_argv = argv;
    base_argv[2] = empty.native();
    const auto base = run_timed(base_argv, empty);
    return sample(run_timed(argv, tree), &base);
}

// Our side against a peer, turn about in pairs (ours first, then the peer first), so that a change in the
// machine's load falls on both alike: the medians of each side and of the per-pair ratios.
struct Compared {
    double ours_ms = 0, peer_ms = 0, wall = 0, wall_low = 0, wall_high = 0;
    double ours_cpu = 0, peer_cpu = 0, cpu = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `ours` gives our side's sample of one run (which may itself take a base run), `peer` the peer's.
Compared compare(int runs, const std::function<Sample()>& ours, const std::function<Sample()>& peer) {
    std::vector<double> ow, pw, oc, pc, wall, cpu;
    for (const auto& [o, p] : bench::turn_about(runs, ours, peer)) {
        ow.push_back(o.wall), pw.push_back(p.wall), oc.push_back(o.cpu), pc.push_back(p.cpu);
        wall.push_back(p.wall > 0 ? o.wall / p.wall : 0);
        cpu.push_back(p.cpu > 0 ? o.cpu / p.cpu : 0);
    }
    const auto [low, high] = std::minmax_element(wall.begin(), wall.end());
    return {median(ow), median(pw), median(wall), *low, *high, median(oc), median(pc), median(cpu)};
}

void header() {
    std::printf("%-36s %-13s %-13s %9s %9s  %-18s %9s %9s  %-5s  %s\n", "case", "road", "peer", "ours ms", "peer ms",
                "wall ratio", "ours cpu", "peer cpu", "cpu", "check");
}

void report(const std::string& what, const char* road, const char* peer, const Compared& r, const std::string& check) {
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.2f (%.2f-%.2f)", r.wall, r.wall_low, r.wall_high);
    std::printf("%-36s %-13s %-13s %9.1f %9.1f  %-18s %9.1f %9.1f  %5.2f  %s\n", what.c_str(), road, peer, r.ours_ms,
                r.peer_ms, wall, r.ours_cpu, r.peer_cpu, r.cpu, check.c_str());
    std::fflush(stdout);
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The search without a hit on the cores this process may use: engine and tavlen-invoke against ripgrep
// at its default threads, wall and CPU time.
int scaling_mode(const fs::path& tree) {
    const std::string needle = "zq_no_such_text_qz";
    const std::vector<std::string> engine = {self, "--search", tree.native(), needle};
    const auto rg = rg_argv(needle, false, false);
    const Invoke invoke = open_invoke(tree);
    const std::string line = invoke.search_line(needle), info = "app_info\t{}\n";
    auto engine_side = [&] { return engine_sample(engine, tree); };
    auto invoke_side = [&] {
        auto base = run_timed(invoke.argv(), tree, info);
        return sample(run_timed(invoke.argv(), tree, line), &base);
    };
    auto rg_side = [&] { return sample(run_timed(rg, tree)); };
    const std::string what = std::to_string(usable_cores()) + " cores, no hit";
    report(what, "engine", "rg", compare(kRuns, engine_side, rg_side), "load " + load());
    report(what, "tavlen-invoke", "rg", compare(kRuns, invoke_side, rg_side), "load " + load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    self = fs::canonical("/proc/self/exe").native();
    if (argc == 3 && std::string_view(argv[1]) == "--walk") return walk_mode(argv[2]);
    if ((argc == 4 || argc == 5 || argc == 6) && std::string_view(argv[1]) == "--search")
        return search_mode(argv[2], argv[3], argc >= 5 && std::string_view(argv[4]) == "regex",
                           argc == 6 ? static_cast<unsigned>(std::stoul(argv[5])) : 0);
    if (argc == 3 && std::string_view(argv[1]) == "--scaling") return scaling_mode(fs::canonical(argv[2]));
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s TREE [BIG_TREE] | --scaling TREE\n", argv[0]);
        return 2;
    }
    const fs::path tree = fs::canonical(argv[1]);
    std::printf("cores this run may use: %d; load before: %s\n", usable_cores(), load().c_str());
    header();

    // Walk: the same regular files as fd, then time both.
    const std::vector<std::string> walk = {self, "--walk", tree.native()};
    const std::vector<std::string> fd = {"fdfind", "-j1", "-H", "-t", "f", "-E", ".git", "--base-directory", tree.native()};
    auto ours = lines_of(run_timed(walk, tree).out);
    auto theirs = lines_of(run_timed(fd, tree).out);
    if (ours != theirs) {
        std::fprintf(stderr, "walk differs: ours %zu files, fd %zu files\n", ours.size(), theirs.size());
        return 1;
    }
    report("walk", "walker", "fd -j1",
           compare(kRuns, [&] { return sample(run_timed(walk, tree)); }, [&] { return sample(run_timed(fd, tree)); }),
           std::to_string(ours.size()) + " files, same");

    const Invoke invoke = open_invoke(tree);
    const std::string info = "app_info\t{}\n";

    // Searches: the same hits as ripgrep first; the needles stay under the hit limit, except the
    // early stop's, whose hits must be some of ripgrep's. The first three are the table's main rows.
    struct Case {
        const char* name;
        std::string needle;
        bool regex;
        bool early_stop;
        bool one_thread_too;  // compared with rg -j1 as well
    };
    const Case cases[] = {
        {"no hit", "zq_no_such_text_qz", false, false, true},
        {"a word (lexical_cast<)", "lexical_cast<", false, false, true},
        {"regex", "unordered_multimap<[a-z]+, *[a-z]+>", true, false, true},
        {"rare literal", "noexcept(false)", false, false, false},
        {"mixed case", "shared_From_THIS", false, false, false},
        {"non-ASCII", "\xC3\xA9", false, false, false},
        {"early stop, literal", "include", false, true, false},
    };
    bool all_same = true;
    for (const auto& c : cases) {
        std::vector<std::string> engine = {self, "--search", tree.native(), c.needle};
        if (c.regex) engine.push_back("regex");
        // The early-stop peer is ripgrep cut off after as many lines as the search keeps.
        auto cut_off = [&](const char* threads) {
            return std::vector<std::string>{"sh", "-c",
                                            std::string("rg ") + threads +
                                                " --no-config --hidden -g '!.git' -i --max-filesize 1M "
                                                "-n --no-heading --with-filename -F -- '" +
                                                c.needle + "' ./ | head -n 200"};
        };
        const std::vector<std::string> rg_all = c.early_stop ? cut_off("--threads=0") : rg_argv(c.needle, c.regex, false);
        const std::vector<std::string> rg_one = c.early_stop ? cut_off("-j1") : rg_argv(c.needle, c.regex);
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
        auto check = [&](const std::set<std::string>& hits) {
            return (c.early_stop ? "hits within rg's: " : "same hits: ") + std::string(same_as_rg(hits) ? "yes" : "NO") +
                   " (" + std::to_string(hits.size()) + ")";
        };
        all_same &= same_as_rg(mine);
        auto engine_side = [&] { return engine_sample(engine, tree); };
        auto rg_all_side = [&] { return sample(run_timed(rg_all, tree)); };
        auto rg_one_side = [&] { return sample(run_timed(rg_one, tree)); };
        report(c.name, "engine", "rg", compare(kRuns, engine_side, rg_all_side), check(mine));
        if (c.one_thread_too) report(c.name, "engine", "rg -j1", compare(kRuns, engine_side, rg_one_side), "");
        if (c.regex) continue;  // search_files looks for literal text only

        const std::string line = invoke.search_line(c.needle);
        auto via_hits = Invoke::hits(run_timed(invoke.argv(), tree, line).out);
        all_same &= same_as_rg(via_hits);
        auto invoke_side = [&] {
            auto base = run_timed(invoke.argv(), tree, info);
            return sample(run_timed(invoke.argv(), tree, line), &base);
        };
        report(c.name, "tavlen-invoke", "rg", compare(kRuns, invoke_side, rg_all_side), check(via_hits));
        if (c.one_thread_too) report(c.name, "tavlen-invoke", "rg -j1", compare(kRuns, invoke_side, rg_one_side), "");
    }

    // Over the file limit the search stops at the 20001st file while ripgrep reads them all: the times
    // are printed, but the work is not the same.
    if (argc == 3) {
        const fs::path big = fs::canonical(argv[2]);
        const std::string needle = "zq_no_such_text_qz";
        const std::vector<std::string> engine = {self, "--search", big.native(), needle};
        const std::size_t files = lines_of(run_timed({self, "--walk", big.native()}, big).out).size();
        const bool stopped = truncated(run_timed(engine, big).out);
        const Invoke big_invoke = open_invoke(big);
        const std::string line = big_invoke.search_line(needle);
        const bool invoke_stopped = nlohmann::json::parse(run_timed(big_invoke.argv(), big, line).out)["ok"]["truncated"].get<bool>();
        const std::string note = std::to_string(files) + " files; truncated: " + (stopped ? "yes" : "NO") + "/" +
                                 (invoke_stopped ? "yes" : "NO") + "; NOT equal work: the search stops at 20000 files, rg reads all";
        all_same &= stopped && invoke_stopped;
        auto rg_all_side = [&] { return sample(run_timed(rg_argv(needle, false, false), big)); };
        report("over 20000 files, no hit", "engine", "rg", compare(kRuns, [&] { return engine_sample(engine, big); }, rg_all_side), note);
        report("over 20000 files, no hit", "tavlen-invoke", "rg",
               compare(kRuns,
                       [&] {
                           auto base = run_timed(big_invoke.argv(), big, info);
                           return sample(run_timed(big_invoke.argv(), big, line), &base);
                       },
                       rg_all_side),
               note);
    }

    // Literal text, matched without regard to case, against the same text as a regular expression.
    for (const std::string needle : {"zq_no_such_text_qz", "shared_From_THIS"}) {
        const std::vector<std::string> literal = {self, "--search", tree.native(), needle};
        const std::vector<std::string> regex = {self, "--search", tree.native(), needle, "regex"};
        const bool same = hits_of(run_timed(literal, tree).out) == hits_of(run_timed(regex, tree).out);
        all_same &= same;
        report("literal vs regex " + needle, "engine", "as regex",
               compare(kRuns, [&] { return sample(run_timed(literal, tree)); }, [&] { return sample(run_timed(regex, tree)); }),
               std::string("same hits: ") + (same ? "yes" : "NO"));
    }
    std::printf("load after: %s\n", load().c_str());
    return all_same ? 0 : 1;
}
