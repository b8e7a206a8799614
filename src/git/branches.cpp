#include "git/branches.hpp"

#include "core/utf8.hpp"
#include "git/runner.hpp"

namespace tavlen::git {
namespace {

// The NUL-ended pieces of text; text after the last NUL is ignored.
std::vector<std::string_view> nul_terminated(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string_view::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    return pieces;
}

}  // namespace

std::expected<std::vector<FilteredPath>, GitError> paths_with_filter(const std::filesystem::path& toplevel,
                                                                     const std::vector<std::string>& paths,
                                                                     const std::vector<std::string>& drivers) {
    if (paths.empty()) return std::vector<FilteredPath>{};
    std::string input;
    for (const auto& p : paths) {
        input += p;
        input += '\0';
    }
    auto run = run_git(toplevel, {"check-attr", "--stdin", "-z", "filter"}, input, 30, {}, GitRunOptions{});
    if (!run) return std::unexpected(run.error());
    if (run->truncated) return std::unexpected(GitError::output_too_large("check-attr"));
    std::string text = core::utf8_lossy(run->stdout_data);
    auto pieces = nul_terminated(text);
    std::vector<FilteredPath> found;
    for (std::size_t i = 0; i + 3 <= pieces.size(); i += 3) {
        std::string_view value = pieces[i + 2];
        for (const auto& d : drivers) {
            if (value == d) {
                found.emplace_back(std::string(pieces[i]), d);
                break;
            }
        }
    }
    return found;
}

}  // namespace tavlen::git
