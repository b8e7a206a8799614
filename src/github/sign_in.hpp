#pragma once

// Where the GitHub token comes from: a pasted token kept in the OS credential store, or the token of
// the GitHub command-line program gh, read once per run and kept in memory (`gh_token_cache`). There is
// no fallback from one source to the other. Every failure here is shown with the code credentials.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "github/client.hpp"
#include "storage/settings.hpp"

namespace tavlen::github {

// Why no token could be had; `message` is what the user sees.
struct TokenError {
    std::string message;
};

inline constexpr std::string_view kConnectFirst = "connect GitHub first (Settings → GitHub)";
inline constexpr std::string_view kGhNotInstalled = "the GitHub CLI (gh) is not installed";
inline constexpr std::string_view kGhNoAnswer = "the GitHub CLI did not answer";
inline constexpr std::string_view kGhSignedOut = "the GitHub CLI is not signed in; run `gh auth login` first";
inline constexpr std::chrono::seconds kGhTimeLimit{5};

// Runs "gh auth token --hostname {host}" from the first candidate that exists, with this process's
// environment and folder; standard error goes to the null device and standard output is read while it
// runs, so a chatty gh cannot stall. Killed after `limit`. Blocks; the blocking pool only.
std::expected<std::string, TokenError> read_gh_token(const std::vector<std::string>& candidates,
                                                     std::string_view host,
                                                     std::chrono::milliseconds limit = kGhTimeLimit);

// The process-wide cache of the token gh gave: empty until a successful read, emptied by
// clear_gh_token_cache. Its mutex is held only while it is read or written, never while gh runs.
std::optional<std::string> cached_gh_token();
void clear_gh_token_cache();

// The token of the source: none fails with kConnectFirst; token reads "github:token" from the credential
// store (no entry: kConnectFirst); gh_cli answers from the cache, else runs gh and caches what it
// printed. Blocks; the blocking pool only.
std::expected<std::string, TokenError> github_token(storage::GitHubSource source, const GitHubConfig& config);

// The login of the token's user from GET /user (an empty login is accepted); anything but a string
// under "login" is Unexpected "no login".
core::Task<GitHubResult<std::string>> github_user(const GitHubClient& client);

}  // namespace tavlen::github
