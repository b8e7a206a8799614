// Whole-program comparisons of the skill packs, on this machine only:
// - installing a pack from a local bare repository (reached as an https URL through the benchmark's own
//   git configuration) against `git clone --depth 1` of the same repository;
// - listing 20 packs of 200 skills, one of them carrying a 100,000-file node_modules, against the find
//   that lists the same SKILL.md files.
// Both sides must find the same skills before any time is compared.
//
//   cmake --preset bench && cmake --build --preset bench --target skills_bench
//   build/bench/bench/skills_bench
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_scratch.hpp"
#include "bench_timing.hpp"
#include "core/process.hpp"
#include "skills/catalog.hpp"
#include "skills/packs.hpp"

namespace fs = std::filesystem;
using namespace tavlen;

namespace {


constexpr int kRuns = 7;

// Gives back the program's standard output. A program that can't be run or exits with a non-zero
// code ends the whole benchmark with status 2, so callers use the result unchecked.
std::string run(const std::vector<std::string>& argv, const fs::path& cwd) {
    core::ProcessRequest request;
    request.program = argv[0];
    const char* path = std::getenv("PATH");
    request.search_path = path ? path : "/usr/bin:/bin";
    request.args.assign(argv.begin() + 1, argv.end());
    request.working_dir = cwd;
    // The HOME and GIT_CONFIG_NOSYSTEM that main sets reach git through this list; without HOME
    // here, git would miss the URL rewrite that compare_install writes.
    request.environment = core::copy_environment({"PATH", "HOME", "GIT_CONFIG_NOSYSTEM", "LC_ALL", "LANG"});
    request.output_cap = 512 * 1024 * 1024;
    auto r = core::run_process(request);
    if (!r || r->exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->stderr_data.c_str() : r.error().message.c_str());
        std::exit(2);
    }
    return r->stdout_data;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // later git or find reads it.
    std::ofstream(file, std::ios::binary) << text;
}

std::string skill_text(int i) {
    return fmt::format("---\nname: skill {}\ndescription: what skill {} is for\n---\n\n# Skill {}\n\n{}\n", i, i, i,
                       std::string(600, 'x'));
}

// Folders are numbered with three digits, so 200 skills give s000/SKILL.md to s199/SKILL.md.
void fill_pack(const fs::path& pack, int skills) {
    for (int i = 0; i < skills; ++i) write(pack / fmt::format("s{:03}", i) / "SKILL.md", skill_text(i));
}

void compare_install(const fs::path& tmp) {
    const fs::path work = tmp / "work";
    fill_pack(work, 200);
    write(work / "README.md", "pack\n");
    run({"git", "init", "-q"}, work);
    run({"git", "add", "-A"}, work);
    // The identity is given on the command line because HOME is a scratch folder with no git
    // configuration yet, and a commit needs a name and an email.
    run({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "pack"}, work);
    const fs::path remotes = tmp / "remotes";
    fs::create_directories(remotes);
    run({"git", "clone", "-q", "--bare", work.string(), (remotes / "pack.git").string()}, tmp);
    write(tmp / "home" / ".gitconfig", fmt::format("[url \"file://{}/\"]\n\tinsteadOf = https://skills.bench/\n", remotes.string()));

    const fs::path skills = tmp / "skills";
    const fs::path plain = tmp / "plain";
    // Side a installs and side b clones. Each first removes what its previous call left, so every
    // call starts without a target.
    const bench::PairedRatio r = bench::paired_calls(kRuns, [&] {
        (void)skills::remove_tree(skills / "pack");
        auto catalog = skills::install_skill_pack(skills, "https://skills.bench/pack.git");
        if (!catalog || catalog->packs.size() != 1 || catalog->packs[0].skills.size() != 200) {
            std::fprintf(stderr, "install failed\n");
            std::exit(2);
        }
    }, [&] {
        fs::remove_all(plain);
        run({"git", "clone", "-q", "--depth", "1", "file://" + (remotes / "pack.git").string(), plain.string()}, tmp);
    });
    std::printf("install_skill_pack  %8.1f ms   git clone --depth 1  %8.1f ms   ratio %s\n", r.a_ms, r.b_ms,
                bench::ratio_text(r).c_str());
}

void compare_list(const fs::path& tmp) {
    const fs::path skills = tmp / "many";
    for (int p = 0; p < 20; ++p) fill_pack(skills / fmt::format("pack{:02}", p), 200);
    // 100 folders of 1,000 files make the 100,000, all inside pack00.
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 1000; ++f)
            write(skills / "pack00" / "node_modules" / fmt::format("m{:03}", d) / fmt::format("f{:04}.js", f), "x");

    // Both results outlive the timed calls and hold what the last call of each side found, for the
    // check below.
    std::size_t listed = 0;
    std::string found;
    const bench::PairedRatio r = bench::paired_calls(kRuns, [&] {
        auto catalog = skills::load_skill_catalog(skills);
        listed = 0;
        for (const auto& pack : catalog->packs) listed += pack.skills.size();
    }, [&] {
        // Without -mindepth 1 the starting folder "." would itself match ".*" and be pruned,
        // leaving nothing to list. A skill such as ./pack00/s000/SKILL.md lies at depth 3, within
        // the limit of 5.
        found = run({"find", ".", "-mindepth", "1", "-maxdepth", "5", "(", "-name", ".*", "-o", "-name", "node_modules", ")",
                     "-prune", "-o", "-type", "f", "-name", "SKILL.md", "-print"},
                    skills);
    });
    std::size_t lines = 0;
    std::istringstream in(found);
    for (std::string line; std::getline(in, line);) lines += !line.empty();
    // 20 packs of 200 skills make 4,000.
    if (listed != 4000 || lines != listed) {
        std::fprintf(stderr, "the sides disagree: %zu skills listed, %zu files found\n", listed, lines);
        std::exit(2);
    }
    std::printf("list_skills         %8.1f ms   find                 %8.1f ms   ratio %s\n", r.a_ms, r.b_ms,
                bench::ratio_text(r).c_str());
}

}  // namespace

int main() {
    // HOME must point into the scratch folder before compare_install runs, since run copies the
    // environment at each call.
    const fs::path tmp = bench::scratch_folder("tavlen-skills-bench");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    compare_install(tmp);
    compare_list(tmp);
    return 0;
}
