// Cost of checking a worker's answer:
// - parse_answer_json on a 64 KiB reply holding 1,000 "</think>" tags, each followed by a broken object,
//   with the real answer last; compared with `jq .` reading one valid JSON object of the same size (a
//   standard tool's one full parse, its start included). Aim: at most the time of jq.
// - check_replacements with 200 documentation-only replacements on a 48 KB Python file. Aim: under 20 ms.
//
//   cmake --preset bench && cmake --build --preset bench --target team_answer_bench
//   build/bench/bench/team_answer_bench
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/answer_check.hpp"
#include "agent/replacement_check.hpp"
#include "bench_timing.hpp"
#include "core/process.hpp"

namespace {

std::string reply_with_tags() {
    std::string reply;
    for (int k = 0; k < 1000; ++k) reply += "thinking " + std::to_string(k) + " </think> {\"a\": 1,, broken ";
    reply += "</think> {\"summary\": \"ok\"}";
    while (reply.size() < 65536) reply.insert(0, " ");
    return reply;
}

}  // namespace

int main() {
    using namespace tavlen;
    const std::string reply = reply_with_tags();
    if (!agent::parse_answer_json(reply)) {
        std::fprintf(stderr, "the reply's answer was not found\n");
        return 1;
    }
    const auto file = std::filesystem::temp_directory_path() / "team_answer_bench.json";
    {
        std::string object = "{\"summary\": \"";
        object.append(65536 - object.size() - 2, 'x');
        object += "\"}";
        std::ofstream(file, std::ios::binary) << object;
    }
    core::ProcessRequest jq;
    jq.program = "jq";
    jq.search_path = "/usr/bin:/bin";
    jq.args = {".", file.string()};
    jq.environment = {"PATH=/usr/bin:/bin"};
    const bench::PairedRatio r = bench::paired_calls(
        21, [&] { (void)agent::parse_answer_json(reply); }, [&] { (void)core::run_process(jq); });
    std::filesystem::remove(file);

    std::string source;
    std::vector<agent::ReplacementIn> replacements;
    for (int k = 0; k < 200; ++k) {
        const std::string head = "def f" + std::to_string(k) + "(x):\n";
        source += head + "    return x + " + std::string(200, '1') + "\n\n";
        replacements.push_back({"m.py", head, head + "    \"\"\"Return x.\"\"\"\n"});
    }
    while (source.size() < 48 * 1024) source += "# padding line for the bench\n";
    agent::JobRequest job{.instructions = "x", .job_type = storage::JobType::WriteDocstrings};
    job.inputs = {{"m.py", source, "h", std::nullopt}};
    if (auto r = agent::check_replacements(job, replacements, true); !r) {
        std::fprintf(stderr, "the replacements were refused: %s\n", r.error().c_str());
        return 1;
    }
    const double checks =
        bench::median_ms(11, [&] { (void)agent::check_replacements(job, replacements, true); });

    std::printf("parse_answer_json, 64 KiB, 1000 tags: %8.3f ms\n", r.a_ms);
    std::printf("jq . on 64 KiB:                       %8.3f ms\n", r.b_ms);
    std::printf("ratio: %s (aim: at most 1)\n", bench::ratio_text(r).c_str());
    std::printf("check_replacements, 200 on 48 KB:     %8.3f ms (aim: under 20 ms)\n", checks);
    return 0;
}
