// Change previews of large texts against `git diff --no-index`, every side a whole process: the diff
// engine through this program's own child mode, and the preview_patch command through tavlen-invoke.
// Each preview must be a patch that `git apply` turns the old text into the new one with.
//
//   build/bench/bench/diff_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_process.hpp"
#include "bench_timing.hpp"
#include "workspace/unified_diff.hpp"

namespace fs = std::filesystem;
using namespace tavlen;

namespace {

using bench::paired_ratio;
using bench::run_timed;

// Odd, so the middle of the sorted times and ratios is a true median. The order turns each pair,
// so ours goes first in four pairs and git in three.
constexpr int kRuns = 7;
// Just under the 2 MiB a preview reads of a file, with room for the edits.
constexpr std::size_t kTextBytes = 2 * 1024 * 1024 - 8192;

// The size is taken first and the string filled in one read; a missing file throws from file_size.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string out(fs::file_size(p), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// The temporary stream closes at the end of the statement, so the bytes are on file before a child
// process opens it.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One line of code-like text: mostly statements made of random words, with the braces, blank lines and
// short returns that any two sources share.
std::string code_line(std::mt19937& rng) {
    static const char* const common[] = {"}", "", "{", "    }", "        return;", "    break;"};
    static const char* const words[] = {"value", "count", "index", "buffer", "result", "node", "item", "size",
                                        "offset", "state", "next", "limit", "text", "entry", "flags", "total"};
    // The distribution includes both ends, hence n - 1: pick(3) gives 0, 1 or 2. An n of 0 would
    // wrap around.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    if (pick(100) < 15) return common[pick(std::size(common))];
    // Indents by 4, 8 or 12 spaces.
    std::string line(4 * (1 + pick(3)), ' ');
    line += words[pick(std::size(words))];
    line += " = ";
    line += words[pick(std::size(words))];
    line += "(" + std::to_string(pick(100000)) + ", " + words[pick(std::size(words))] + ");";
    return line;
}

std::vector<std::string> code_lines(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    // Counts the newline that joined adds to each line. The text passes kTextBytes by less than
    // one line, and 128 edits add at most 19 bytes each, 2432 in all, so the 8192 bytes held back
    // cover both.
    for (std::size_t bytes = 0; bytes < kTextBytes;) {
        lines.push_back(code_line(rng));
        bytes += lines.back().size() + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + '\n';
    return out;
}

// The lines with `edits` changes spread over them: a line replaced, a line inserted or a line removed.
std::vector<std::string> edited(std::vector<std::string> lines, int edits, unsigned seed) {
    std::mt19937 rng(seed);
    // Each edit gets a band of its own, stride lines long. With 1000 lines and 128 edits the
    // stride is 7, and edit 127 lands on a line from 889 to 895. `edits` must be above 0 and no
    // more than the number of lines, or a division by zero follows.
    const std::size_t stride = lines.size() / static_cast<std::size_t>(edits);
    // Goes from the last band to the first: an insertion or removal shifts only the lines after
    // it, so the positions of the bands still to come stay right.
    for (int e = edits - 1; e >= 0; --e) {
        const std::size_t at = static_cast<std::size_t>(e) * stride + rng() % stride;
        switch (rng() % 3) {
            case 0: lines[at] = "    edited(" + std::to_string(e) + ");"; break;
            case 1: lines.insert(lines.begin() + static_cast<long>(at), "    inserted(" + std::to_string(e) + ");"); break;
            default: lines.erase(lines.begin() + static_cast<long>(at)); break;
        }
    }
    return lines;
}

// Child mode "--diff OLD NEW": the engine's preview of the change, written out as git writes its diff.
int diff_mode(const fs::path& old_path, const fs::path& new_path) {
    const std::string old_text = read_file(old_path), new_text = read_file(new_path);
    // The time limit starts once both files are read, so reading them uses none of it.
    const auto deadline = workspace::DiffDeadline::after(workspace::kDiffTimeLimit);
    const auto diff = workspace::unified_diff("a.txt", old_text, new_text, deadline);
    std::fwrite(diff.diff.data(), 1, diff.diff.size(), stdout);
    return 0;
}

// Quoted and escaped, so a path can be put straight into a request, which has to stay on one line.
std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

// The reply line of tavlen-invoke (events come as lines of their own).
nlohmann::json reply_of(const std::string& out) {
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Only a line that starts as a reply is parsed; a last line without a newline is still
        // looked at.
        if (line.starts_with("{\"ok\"") || line.starts_with("{\"error\"")) return nlohmann::json::parse(line);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    std::fprintf(stderr, "tavlen-invoke gave no reply:\n%s", out.c_str());
    // std::exit still runs the static destructors, so the scratch folder is removed here too.
    std::exit(2);
}

// Whether `git apply` of the patch turns old into new.
bool applies(const fs::path& scratch, const std::string& old_text, const std::string& new_text, const std::string& patch) {
    const fs::path dir = scratch / "apply";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / "a.txt", old_text);
    write_file(dir / "change.patch", patch);
    auto r = run_timed({"git", "apply", "change.patch"}, dir);
    // A zero exit code alone is not enough: the patched file must equal the new text byte for
    // byte.
    return r.exit_code == 0 && read_file(dir / "a.txt") == new_text;
}

void report(const char* what, const bench::PairedRatio& r, const std::string& check) {
    std::printf("%-42s ours %8.1f ms   git diff %8.1f ms   ratio %s   %s\n", what, r.a_ms, r.b_ms,
                bench::ratio_text(r).c_str(), check.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // An absolute path, because the engine runs start in the scratch folder, where a relative
    // argv[0] might not resolve.
    const std::string self = fs::canonical("/proc/self/exe").native();
    // Handled before the scratch folder is made, so a timed child pays only for reading, diffing
    // and writing.
    if (argc == 4 && std::string_view(argv[1]) == "--diff") return diff_mode(argv[2], argv[3]);
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    const fs::path scratch = bench::scratch_folder("tavlen-diff-bench");
    const fs::path ws = scratch / "ws", data = scratch / "data";
    fs::create_directories(ws);
    // Every call is a new process; the shared data folder lets later ones find the workspace by
    // the id the first one returned.
    const std::vector<std::string> invoke = {TAVLEN_INVOKE, "--data-dir", data.native()};
    auto opened = reply_of(run_timed(invoke, scratch, "open_workspace_path\t{\"path\":" + json_text(ws.native()) + "}\n").out);
    const std::string workspace_id = opened["ok"]["id"];

    const auto base = code_lines(1);
    struct Case {
        const char* name;
        std::string old_text, new_text;
    };
    const Case cases[] = {
        {"two unrelated 2 MiB texts", joined(base), joined(code_lines(2))},
        {"2 MiB text with 128 scattered edits", joined(base), joined(edited(base, 128, 3))},
    };
    bool all_apply = true;
    for (const auto& c : cases) {
        write_file(ws / "a.txt", c.old_text);
        write_file(scratch / "old.txt", c.old_text);
        write_file(scratch / "new.txt", c.new_text);
        // The preview request has to name the hash of the current content, so the file is read
        // through the program first.
        auto read = reply_of(run_timed(invoke, scratch, "read_file\t{\"workspaceId\":" + json_text(workspace_id) +
                                                            ",\"path\":\"a.txt\"}\n").out);
        // The extra braces make "changes" an array holding one object. dump escapes the newlines
        // of the new text, so the whole request stays one line.
        const std::string call = "preview_patch\t" + nlohmann::json{{"workspaceId", workspace_id},
                                                                     {"changes", {{{"path", "a.txt"},
                                                                                   {"expected_hash", read["ok"]["hash"]},
                                                                                   {"new_content", c.new_text}}}}}
                                                           .dump() + "\n";
        const std::vector<std::string> engine = {self, "--diff", "old.txt", "new.txt"};
        // The flags keep a user's colour or external diff settings out of the timing. With
        // --no-index git exits with 1 when the files differ, so its exit code is not checked.
        const std::vector<std::string> git = {"git", "diff", "--no-index", "--no-color", "--no-ext-diff", "old.txt", "new.txt"};

        // One untimed run of each side supplies the patches to check; the timed runs below use
        // only the milliseconds.
        auto preview = reply_of(run_timed(invoke, scratch, call).out);
        if (!preview.contains("ok")) {
            std::fprintf(stderr, "preview_patch failed: %s\n", preview.dump().c_str());
            return 1;
        }
        const auto& file = preview["ok"]["files"][0];
        const std::string patch = file["diff"];
        const bool engine_applies = applies(scratch, c.old_text, c.new_text, run_timed(engine, scratch).out);
        const bool invoke_applies = applies(scratch, c.old_text, c.new_text, patch);
        // A failed patch does not stop the bench: the remaining rows are still printed, and the
        // exit code becomes 1.
        all_apply &= engine_applies && invoke_applies;
        const std::string git_out = run_timed(git, scratch).out;
        auto count = [](const std::string& diff, char mark) {
            std::size_t n = 0;
            for (std::size_t at = 0; at < diff.size(); at = diff.find('\n', at) + 1) {
                // Counts lines starting with the mark, leaving out the "--- " and "+++ " file
                // headers: "--- a", "-x", "+y" count as one removal and one addition.
                if (diff[at] == mark && diff.compare(at, 4, std::string(3, mark) + " ") != 0) ++n;
                // Without this break a last line lacking a newline would loop forever, since npos
                // + 1 is 0.
                if (diff.find('\n', at) == std::string::npos) break;
            }
            return n;
        };
        // Shown for comparison only: two correct patches can differ in how many lines they touch.
        const std::string sizes = "+" + std::to_string(file["additions"].get<int>()) + " -" +
                                  std::to_string(file["deletions"].get<int>()) + " (git +" +
                                  std::to_string(count(git_out, '+')) + " -" + std::to_string(count(git_out, '-')) + ")";

        report((std::string(c.name) + ", engine").c_str(),
               paired_ratio(kRuns, [&] { return run_timed(engine, scratch).ms; },
                            [&] { return run_timed(git, scratch).ms; }),
               std::string("git apply: ") + (engine_applies ? "yes" : "NO"));
        // The request is written to its file before the clock starts, so the time covers the
        // program reading it but not the bench writing it.
        report((std::string(c.name) + ", tavlen-invoke").c_str(),
               paired_ratio(kRuns, [&] { return run_timed(invoke, scratch, call).ms; },
                            [&] { return run_timed(git, scratch).ms; }),
               std::string("git apply: ") + (invoke_applies ? "yes" : "NO") + ", " + sizes);
    }
    return all_apply ? 0 : 1;
}
