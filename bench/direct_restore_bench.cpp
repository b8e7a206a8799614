// The Git restore check of a direct team job: git_can_restore for 10 owned files of a generated
// repository of 50,000 tracked files, as a ratio to one `git status --porcelain=v2 --ignored` run over
// the same 10 paths (what a single question to Git about those files costs). The check asks git twice
// per file, so the ratio shows what the per-file exactness costs in a large repository.
//
//   cmake --preset bench && cmake --build --preset bench --target direct_restore_bench
//   build/bench/bench/direct_restore_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/direct_job_files.hpp"
#include "bench_process.hpp"
#include "bench_timing.hpp"
#include "git/attributes.hpp"

namespace fs = std::filesystem;
using namespace tavlen;

namespace {

constexpr int kFiles = 50000;
constexpr int kFilesPerFolder = 500;
constexpr int kOwned = 10;
constexpr int kRuns = 15;

std::string file_path(int n) {
    return "pkg" + std::to_string(n / kFilesPerFolder) + "/module_" + std::to_string(n) + ".py";
}

bool run_ok(const std::vector<std::string>& argv, const fs::path& cwd) {
    auto r = bench::run_timed(argv, cwd);
    if (r.exit_code != 0) std::fprintf(stderr, "%s failed\n", argv[1].c_str());
    return r.exit_code == 0;
}

}  // namespace

int main() {
    const fs::path scratch = bench::scratch_folder("tavlen-direct-restore-bench");
    const fs::path repo = scratch / "repo";
    git::set_git_scratch_dir(scratch / "git-scratch");
    fs::create_directories(repo);
    for (int n = 0; n < kFiles; ++n) {
        const fs::path file = repo / file_path(n);
        if (n % kFilesPerFolder == 0) fs::create_directories(file.parent_path());
        std::ofstream(file) << "def f" << n << "():\n    return " << n << "\n";
    }
    const std::vector<std::string> identity = {"-c", "user.name=bench", "-c", "user.email=bench@localhost"};
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), identity.begin(), identity.end());
        args.insert(args.begin(), "git");
        return run_ok(args, repo);
    };
    if (!git({"init", "-q", "-b", "main"}) || !git({"add", "-A"}) || !git({"commit", "-q", "-m", "files"}))
        return 1;

    std::vector<std::string> owned;
    for (int k = 0; k < kOwned; ++k) owned.push_back(file_path(k * (kFiles / kOwned) + 17));
    std::vector<std::string> status = {"git", "--literal-pathspecs", "status", "--porcelain=v2", "--ignored",
                                       "--"};
    status.insert(status.end(), owned.begin(), owned.end());

    const auto check = agent::git_can_restore(repo, owned);
    if (!check || !*check) {
        std::fprintf(stderr, "the clean files were not found restorable\n");
        return 1;
    }
    const bench::PairedRatio r = bench::paired_ratio(
        kRuns, [&] { return bench::median_ms(1, [&] { (void)agent::git_can_restore(repo, owned); }); },
        [&] { return bench::run_timed(status, repo).ms; });
    std::printf("git_can_restore, %d owned files of %d: %8.1f ms   one git status: %8.1f ms   ratio %s\n",
                kOwned, kFiles, r.a_ms, r.b_ms, bench::ratio_text(r).c_str());
    return 0;
}
