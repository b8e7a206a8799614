// The peak memory of one search on a tree laid out to keep the scanners' window full: files slow to
// match (a megabyte of short CRLF lines, tested line by line) come first in walk order and files full of
// hits follow them, searched with five context lines on each side. Scanners race through the files of
// hits while the collector waits for the slow ones at the front; what they keep meanwhile must stay
// bounded by the hit limit, not grow with the files in flight. The search runs in a child process of its
// own and the figure is that child's peak resident size, start-up included; an empty tree's search is
// printed beside it as the floor.
//
//   cmake --preset bench && cmake --build --preset bench --target search_memory_bench
//   build/bench/bench/search_memory_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_scratch.hpp"
#include "workspace/search.hpp"
#include "workspace/walker.hpp"

namespace fs = std::filesystem;
using namespace tavlen;

namespace {

constexpr std::size_t kSlowFiles = 96;
constexpr std::size_t kHitFiles = 1500;
constexpr double kAimMiB = 64;

const workspace::SearchQuery kQuery{"needle.*here$", true, std::nullopt, 5, 200};

// The search in this child process; its peak resident size in MiB, or a negative number on failure.
double peak_of_search(const fs::path& tree, std::string& said) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(out[0]);
        auto r = workspace::search_workspace(tree, kQuery);
        std::string text = r ? std::to_string(r->matches.size()) + " hits, truncated " + (r->truncated ? "yes" : "no")
                             : r.error().message();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(r ? 0 : 1);
    }
    ::close(out[1]);
    char buffer[256];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    said.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

}  // namespace

int main() {
    const fs::path tree = bench::scratch_folder("tavlen-search-memory");
    // The files are made empty first, and filled by their place in the walk, which follows the order
    // the file system lists a folder in rather than the names.
    for (std::size_t f = 0; f < kSlowFiles + kHitFiles; ++f) {
        const fs::path folder = tree / fmt::format("d{}", f % 16);
        fs::create_directories(folder);
        write_file(folder / fmt::format("f{}.txt", f), "");
    }
    std::vector<fs::path> order;
    workspace::Walk walk = workspace::workspace_walker(tree, tree).run();
    while (auto item = walk.next())
        if (item->has_value() && (*item)->type == workspace::EntryType::File) order.push_back((*item)->path);

    std::string slow;
    while (slow.size() + 5 <= 1000000) slow += "abc\r\n";
    std::string hits;
    const std::string wide(180, 'w');
    for (int l = 0; l < 300; ++l) hits += fmt::format("needle {} {} here\n", l, wide);
    for (std::size_t i = 0; i < order.size(); ++i) write_file(order[i], i < kSlowFiles ? slow : hits);

    const fs::path empty = bench::scratch_folder("tavlen-search-memory-empty");
    std::string floor_said, said;
    const double floor = peak_of_search(empty, floor_said);
    double peak = 0;
    for (int run = 0; run < 3; ++run) peak = std::max(peak, peak_of_search(tree, said));
    if (floor < 0 || peak < 0) {
        std::fprintf(stderr, "the search failed: %s\n", said.c_str());
        return 2;
    }
    std::printf("tree: %zu slow files (1 MB of short CRLF lines, no hit) first, then %zu files of 300 hits of "
                "200 characters; regex, 5 context lines, limit 200\n",
                kSlowFiles, kHitFiles);
    std::printf("search: %s\n", said.c_str());
    std::printf("peak resident size of the search's process, highest of 3 runs: %.1f MiB (an empty tree: %.1f MiB); "
                "aim under %.0f MiB: %s\n",
                peak, floor, kAimMiB, peak < kAimMiB ? "met" : "[above the aim]");
    return peak < kAimMiB ? 0 : 1;
}
