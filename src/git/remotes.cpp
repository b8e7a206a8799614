#include "git/remotes.hpp"

#include "core/utf8.hpp"
#include "git/commits.hpp"
#include "git/git_child.hpp"
#include "git/runner.hpp"

namespace tavlen::git {

std::optional<std::string> remote_url(const std::filesystem::path& folder, std::string_view remote) {
    auto run = run_git_plain(folder, {"remote", "get-url", "--", std::string(remote)});
    if (!run) return std::nullopt;
    std::string text = core::utf8_lossy(run->stdout_data);
    std::string_view url = detail::trim(text);
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

std::vector<std::string> remote_push_urls(const std::filesystem::path& folder, std::string_view remote) {
    auto run = run_git_plain(folder, {"remote", "get-url", "--push", "--all", "--", std::string(remote)});
    if (!run) return {};
    return split_lines(core::utf8_lossy(run->stdout_data));
}

}  // namespace tavlen::git
