#include "workspace/diff_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

namespace tavlen::workspace::test_support {
namespace {

// The user's own git configuration must not change what the oracle prints.
int run_git(const std::filesystem::path& dir, std::string_view args) {
    const auto command =
        fmt::format("cd '{}' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git {}", dir.string(), args);
    return std::system(command.c_str());
}

}  // namespace

DiffDeadline never() { return DiffDeadline(DiffDeadline::Clock::time_point::max()); }
DiffDeadline already_passed() { return DiffDeadline(DiffDeadline::Clock::time_point::min()); }

DiffDeadline passing_after(int reads) {
    auto count = std::make_shared<int>(0);
    const auto start = DiffDeadline::Clock::time_point{};
    return DiffDeadline(start + std::chrono::seconds(1), [count, reads, start] {
        return ++*count >= reads ? start + std::chrono::seconds(2) : start;
    });
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

::testing::AssertionResult git_applies(const std::filesystem::path& dir, const std::string& name,
                                       const std::optional<std::string>& old_text, const std::string& diff,
                                       const std::string& new_text) {
    const auto target = dir / name;
    std::filesystem::remove(target);
    if (old_text) write_file(target, *old_text);
    if (diff.empty()) {
        if (old_text.value_or("") == new_text) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the diff is empty but the texts differ";
    }
    write_file(dir / "change.diff", diff);
    if (const int rc = run_git(dir, "apply change.diff 2> apply.err"); rc != 0)
        return ::testing::AssertionFailure() << "git apply failed: " << read_file(dir / "apply.err") << "\n"
                                             << diff.substr(0, 2000);
    if (read_file(target) != new_text) return ::testing::AssertionFailure() << "git apply gave other content";
    return ::testing::AssertionSuccess();
}

std::pair<std::uint32_t, std::uint32_t> git_numstat(const std::filesystem::path& dir, const std::string& old_text,
                                                    const std::string& new_text) {
    write_file(dir / "old.txt", old_text);
    write_file(dir / "new.txt", new_text);
    run_git(dir, "diff --no-index --numstat --minimal old.txt new.txt > numstat.out");
    std::istringstream in(read_file(dir / "numstat.out"));
    std::uint32_t added = 0, deleted = 0;
    in >> added >> deleted;
    return {added, deleted};
}

}  // namespace tavlen::workspace::test_support
