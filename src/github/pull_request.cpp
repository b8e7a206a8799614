/*
 * Works out how a pull request names its head, opens it through the client, and finds the root of
 * a repository's fork network. pull_head chooses the form of the head, new_pull_json writes it
 * into the body, and create_pull posts that body and reads the answer. Errors from the client are
 * passed on as they are.
 */
#include "github/pull_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text_case.hpp"

namespace tavlen::github {

bool same_repo(const RepoRef& a, const RepoRef& b) {
    return core::equals_ignoring_ascii_case(a.owner, b.owner) &&
           core::equals_ignoring_ascii_case(a.name, b.name);
}

bool push_urls_agree(std::string_view first, const std::vector<std::string>& all, std::string_view web_host) {
    const auto first_repo = github_repo_from_url(first, web_host);
    for (const auto& url : all) {
        // The same text agrees even if it names no GitHub repository; a differing one must resolve
        // to the same repository as the first. An empty list agrees.
        if (url == first) continue;
        if (!first_repo) return false;
        const auto repo = github_repo_from_url(url, web_host);
        if (!repo || !same_repo(*repo, *first_repo)) return false;
    }
    return true;
}

PullHead pull_head(const RepoRef& linked, const RepoRef& origin, std::string_view branch) {
    if (same_repo(linked, origin)) return {std::string(branch), std::nullopt};
    PullHead head{fmt::format("{}:{}", origin.owner, branch), std::nullopt};
    // "owner:branch" cannot tell two repositories of one owner apart: linked o/a with origin o/b
    // gives "o:branch" plus head_repo "b".
    if (core::equals_ignoring_ascii_case(linked.owner, origin.owner)) head.head_repo = origin.name;
    return head;
}

core::Task<GitHubResult<std::string>> repo_network_root(const GitHubClient& client, std::string owner,
                                                        std::string name) {
    const std::string path = fmt::format("/repos/{}/{}", owner, name);
    auto repo = co_await github_get(client, path);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // Points into repo, which lives until the return. A fork's source is its network's root and
    // wins; otherwise the repository's own name is used.
    const std::string* full_name = nullptr;
    if (repo->kind == core::json::Kind::Object)
        if (const auto* source = repo->find("source")) full_name = string_member(*source, "full_name");
    if (full_name == nullptr) full_name = string_member(*repo, "full_name");
    if (full_name == nullptr)
        co_return std::unexpected(GitHubError{GitHubError::Unexpected{"no repository name"}});
    // Lower case lets callers compare roots as plain strings.
    co_return core::ascii_lowercase(*full_name);
}

Json new_pull_json(const NewPull& pull) {
    Json body = Json::object();
    body["title"] = pull.title;
    body["body"] = pull.body;
    body["head"] = pull.head.head;
    body["base"] = pull.base;
    body["draft"] = pull.draft;
    if (pull.head.head_repo) body["head_repo"] = *pull.head.head_repo;
    return body;
}

core::Task<GitHubResult<PullSummary>> create_pull(const GitHubClient& client, std::string owner,
                                                  std::string name, NewPull pull) {
    core::HttpRequest request =
        github_headers(client, "POST", fmt::format("/repos/{}/{}/pulls", owner, name));
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = dump_text(new_pull_json(pull));
    auto page = co_await github_response(client, std::move(request));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return read_pull_json(page->value);
}

}  // namespace tavlen::github
