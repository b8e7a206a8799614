#include "github/sign_in.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "core/process.hpp"
#include "core/utf8.hpp"
#include "storage/credentials.hpp"

extern char** environ;

namespace tavlen::github {
namespace {

std::mutex gh_cache_mutex;
std::optional<std::string> gh_token_cache;  // guarded by gh_cache_mutex

std::vector<std::string> own_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::expected<std::string, TokenError> read_gh_token(const std::vector<std::string>& candidates,
                                                     std::string_view host, std::chrono::milliseconds limit) {
    const char* path = std::getenv("PATH");
    for (const std::string& candidate : candidates) {
        core::ProcessRequest request;
        request.program = candidate;
        // Without a PATH a bare name is simply not found (an empty search path would mean this folder).
        if (candidate.find('/') == std::string::npos && (!path || !*path)) continue;
        request.search_path = path ? path : "";
        request.args = {"auth", "token", "--hostname", std::string(host)};
        request.environment = own_environment();
        request.capture_stderr = false;
        request.output_cap = 64 * 1024;
        request.time_limit = limit;
        // gh holds nothing worth a clean exit: it is killed outright.
        request.kill_grace = std::chrono::milliseconds(0);
        request.collect_wait = std::chrono::milliseconds(500);
        auto run = core::run_process(request);
        if (!run) {
            if (run.error().error_number == ENOENT) continue;
            return std::unexpected(TokenError{run.error().message});
        }
        if (run->end == core::ProcessEnd::TimedOut)
            return std::unexpected(TokenError{std::string(kGhNoAnswer)});
        std::string_view out = run->stdout_data;
        if (run->stdout_over_cap || !core::is_valid_utf8(out)) out = {};
        const std::string_view token = trim_space(out);
        if (run->exit_code != 0 || token.empty())
            return std::unexpected(TokenError{std::string(kGhSignedOut)});
        return std::string(token);
    }
    return std::unexpected(TokenError{std::string(kGhNotInstalled)});
}

std::optional<std::string> cached_gh_token() {
    std::lock_guard lock(gh_cache_mutex);
    return gh_token_cache;
}

void clear_gh_token_cache() {
    std::lock_guard lock(gh_cache_mutex);
    gh_token_cache.reset();
}

std::expected<std::string, TokenError> github_token(storage::GitHubSource source,
                                                    const GitHubConfig& config) {
    switch (source) {
        case storage::GitHubSource::None:
            break;
        case storage::GitHubSource::Token: {
            auto stored = storage::get_credential(storage::kGitHubTokenAccount);
            if (!stored) return std::unexpected(TokenError{storage::format_credential_error(stored.error())});
            if (!*stored) break;
            return std::move(**stored);
        }
        case storage::GitHubSource::GhCli: {
            if (auto cached = cached_gh_token()) return std::move(*cached);
            // Two first reads at once may both run gh; the later one's token stays.
            auto token = read_gh_token(config.gh_candidates, config.web_host);
            if (!token) return token;
            std::lock_guard lock(gh_cache_mutex);
            gh_token_cache = *token;
            return token;
        }
    }
    return std::unexpected(TokenError{std::string(kConnectFirst)});
}

core::Task<GitHubResult<std::string>> github_user(const GitHubClient& client) {
    // Named first: g++ 12 mishandles an argument converted inside a co_await expression.
    const std::string_view path = "/user";
    auto user = co_await github_get(client, path);
    if (!user) co_return std::unexpected(std::move(user.error()));
    const core::json::Value* login = user->kind == core::json::Kind::Object ? user->find("login") : nullptr;
    if (!login || login->kind != core::json::Kind::String)
        co_return std::unexpected(GitHubError{GitHubError::Unexpected{"no login"}});
    co_return login->string;
}

}  // namespace tavlen::github
