#pragma once

// GitHub's REST answers for the scripted server (scripted_server.md): objects in the shapes GitHub
// sends, with the keys the program reads and a few it does not (kept, as GitHub has many more), answers
// with GitHub's headers, and Link headers made from the scripted server's own origin.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/scripted_server.hpp"

namespace tavlen::testing {

// The server's origin as the client sees it: "http://127.0.0.1:PORT", no trailing slash.
std::string github_origin(const ScriptedServer& server);

nlohmann::json github_user_json(const std::string& login);
nlohmann::json github_repo_json(const std::string& owner, const std::string& name, bool is_private = false,
                                const std::string& default_branch = "main",
                                const std::string& updated_at = "2026-01-02T03:04:05Z");
nlohmann::json github_issue_json(std::uint64_t number, const std::string& title,
                                 const std::vector<std::string>& labels = {}, std::uint32_t comments = 0,
                                 const std::string& author = "octo", nlohmann::json body = nullptr);
// An entry of the issues list that is a pull request (GitHub lists both there).
nlohmann::json github_issue_pull_json(std::uint64_t number, const std::string& title);
nlohmann::json github_comment_json(std::uint64_t id, const std::string& author, const std::string& body,
                                   const std::string& created_at = "2026-01-02T03:04:05Z");
// A pull request; `merged_at` set makes it merged (state closed). `head_sha` empty leaves "sha" out.
nlohmann::json github_pull_json(std::uint64_t number, const std::string& title,
                                const std::string& state = "open",
                                const std::string& head_sha = std::string(40, 'a'),
                                std::optional<std::string> merged_at = std::nullopt, bool draft = false);
// The check-runs answer: one run per (status, conclusion); conclusion null when none.
nlohmann::json github_check_runs_json(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& runs);
// The combined-status answer with one status per state.
nlohmann::json github_statuses_json(const std::vector<std::string>& states);

// A 2xx answer as GitHub writes it (JSON, x-ratelimit-remaining, x-github-api-version-selected), with a
// Link header naming `next_path` (and `last_path`) under `origin` when given.
ScriptedAnswer github_answer(const nlohmann::json& body, const std::string& origin = {},
                             std::optional<std::string> next_path = std::nullopt,
                             std::optional<std::string> last_path = std::nullopt);
// An error answer: {"message", "documentation_url"} plus "errors" when given, x-ratelimit-remaining
// when given.
ScriptedAnswer github_error(int status, const std::string& message,
                            std::optional<nlohmann::json> errors = std::nullopt,
                            std::optional<std::string> ratelimit_remaining = std::nullopt);

// A whole script for the program (--preset github): the user octo, two repositories (octo/hello public,
// octo/secret private), octo/hello's open issues (with a pull request among them), issue 7 with
// comments, and pull requests with their checks.
nlohmann::json github_preset(const std::string& origin);

}  // namespace tavlen::testing
