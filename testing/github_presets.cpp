/*
 * Builds JSON in the shape of GitHub's REST answers for a scripted server to play back. The object
 * builders return plain bodies; answer_json and page_json wrap a body with status and headers, and
 * github_route ties the result to a path. github_preset combines these into a ready set of routes,
 * while github_answer and github_error turn a wrapped body into a ScriptedAnswer. No state is kept
 * between calls, so equal arguments give equal JSON.
 */
#include "testing/github_presets.hpp"

#include <fmt/format.h>

namespace tavlen::testing {
namespace {

using Json = nlohmann::json;

// The short user form nested in repositories, issues, comments and pull requests. Only the login
// varies; the id is the same for every user, so tests must tell users apart by login.
Json user_object(const std::string& login) {
    return {{"login", login},
            {"id", 583231},
            {"node_id", "MDQ6VXNlcjU4MzIzMQ=="},
            {"avatar_url", "https://avatars.example/u/583231?v=4"},
            {"type", "User"},
            {"site_admin", false}};
}

// The answer in script form (scripted_server.md), so presets and tests share one builder.
Json answer_json(int status, const Json& body, std::vector<std::pair<std::string, std::string>> extra) {
    // Json::array is spelled out because a braced list of string pairs would become a JSON object,
    // whose keys are unique and sorted. As arrays, headers keep their order and may repeat. The
    // body is stored as serialized text, not as nested JSON.
    Json headers = Json::array({Json::array({"Content-Type", "application/json; charset=utf-8"}),
                                Json::array({"X-GitHub-Api-Version-Selected", "2022-11-28"}),
                                Json::array({"X-GitHub-Media-Type", "github.v3; format=json"})});
    for (auto& [name, value] : extra) headers.push_back(Json::array({name, value}));
    return {{"status", status}, {"headers", headers}, {"body", body.dump()}};
}

// Both paths must start with a slash, since origin has none at its end. Each given path adds one
// part to the Link header, which is how GitHub announces further pages.
Json page_json(const Json& body, const std::string& origin, std::optional<std::string> next_path,
               std::optional<std::string> last_path, std::string remaining = "4999") {
    std::vector<std::pair<std::string, std::string>> extra = {
        {"x-ratelimit-limit", "5000"}, {"x-ratelimit-remaining", std::move(remaining)}};
    std::string link;
    if (next_path) link = fmt::format("<{}{}>; rel=\"next\"", origin, *next_path);
    if (last_path)
        link += fmt::format("{}<{}{}>; rel=\"last\"", link.empty() ? "" : ", ", origin, *last_path);
    if (!link.empty()) extra.emplace_back("Link", link);
    return answer_json(200, body, std::move(extra));
}

// The answer goes under "default". When no query is given the key is left out, which differs from
// storing an empty query.
Json github_route(const std::string& path, std::optional<std::string> query, Json answer) {
    Json r = {{"method", "GET"}, {"path", path}, {"default", std::move(answer)}};
    if (query) r["query"] = *query;
    return r;
}

}  // namespace

// Drops one trailing slash, so that appending a path such as /user/repos does not produce a double
// slash in the Link URLs.
std::string github_origin(const ScriptedServer& server) {
    std::string url = server.base_url();
    if (url.ends_with('/')) url.pop_back();
    return url;
}

// Extends the short user form with profile fields that the nested user objects do not carry.
Json github_user_json(const std::string& login) {
    Json u = user_object(login);
    u["name"] = "The Octo";
    u["public_repos"] = 2;
    u["created_at"] = "2011-01-25T18:44:36Z";
    return u;
}

// `private` and `visibility` both come from is_private, so they cannot disagree. The id is fixed,
// so two repositories built here differ by full_name and not by id.
Json github_repo_json(const std::string& owner, const std::string& name, bool is_private,
                      const std::string& default_branch, const std::string& updated_at) {
    return {{"id", 1296269},
            {"node_id", "MDEwOlJlcG9zaXRvcnkxMjk2MjY5"},
            {"name", name},
            {"full_name", owner + "/" + name},
            {"owner", user_object(owner)},
            {"private", is_private},
            {"html_url", fmt::format("https://github.com/{}/{}", owner, name)},
            {"description", "A repository"},
            {"fork", false},
            {"default_branch", default_branch},
            {"visibility", is_private ? "private" : "public"},
            {"updated_at", updated_at},
            {"permissions", {{"admin", true}, {"push", true}, {"pull", true}}}};
}

// The body is Json rather than a string so that a caller can pass null, as GitHub sends for an
// issue without text. The comment count is only a number: a test that also serves comments has to
// keep the two in step. The URL names octo/hello whatever repository a route serves.
Json github_issue_json(std::uint64_t number, const std::string& title, const std::vector<std::string>& labels,
                       std::uint32_t comments, const std::string& author, Json body) {
    Json label_objects = Json::array();
    for (const auto& l : labels)
        label_objects.push_back({{"id", 208045946}, {"name", l}, {"color", "f29513"}, {"default", false}});
    // Issue 7 gets id 1007 while pull request 7 would get 2007, so code that mixes up id and
    // number, or the two kinds of id, shows up in tests.
    return {{"id", 1000 + number},
            {"node_id", "MDU6SXNzdWUx"},
            {"number", number},
            {"title", title},
            {"state", "open"},
            {"user", user_object(author)},
            {"labels", label_objects},
            {"comments", comments},
            {"body", std::move(body)},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-02T03:04:05Z"},
            {"html_url", fmt::format("https://github.com/octo/hello/issues/{}", number)},
            {"author_association", "OWNER"}};
}

// GitHub lists pull requests among the issues, and the pull_request key is what tells them apart.
// The entry is an ordinary issue in all other fields, so its own html_url still points to
// /issues/.
Json github_issue_pull_json(std::uint64_t number, const std::string& title) {
    Json j = github_issue_json(number, title);
    j["pull_request"] = {{"url", fmt::format("https://api.github.com/repos/octo/hello/pulls/{}", number)},
                         {"html_url", fmt::format("https://github.com/octo/hello/pull/{}", number)},
                         {"merged_at", nullptr}};
    return j;
}

// created_at also fills updated_at, so the comment looks as if it was never edited.
Json github_comment_json(std::uint64_t id, const std::string& author, const std::string& body,
                         const std::string& created_at) {
    return {{"id", id},
            {"node_id", "MDEyOklzc3VlQ29tbWVudDE="},
            {"user", user_object(author)},
            {"body", body},
            {"created_at", created_at},
            {"updated_at", created_at},
            {"author_association", "CONTRIBUTOR"}};
}

// A merged pull request takes both state "closed" and a merged_at time, as GitHub has no separate
// state for it; the two arguments are not checked against each other.
Json github_pull_json(std::uint64_t number, const std::string& title, const std::string& state,
                      const std::string& head_sha, std::optional<std::string> merged_at, bool draft) {
    Json head = {{"label", "octo:feature-" + std::to_string(number)},
                 {"ref", "feature-" + std::to_string(number)},
                 {"user", user_object("octo")}};
    // An empty head_sha leaves the key out altogether, giving a test a pull request whose head
    // commit is unknown.
    if (!head_sha.empty()) head["sha"] = head_sha;
    return {{"id", 2000 + number},
            {"node_id", "MDExOlB1bGxSZXF1ZXN0MQ=="},
            {"number", number},
            {"title", title},
            {"state", state},
            {"draft", draft},
            {"locked", false},
            {"user", user_object("octo")},
            {"head", head},
            {"base", {{"label", "octo:main"}, {"ref", "main"}, {"sha", std::string(40, 'b')}}},
            {"html_url", fmt::format("https://github.com/octo/hello/pull/{}", number)},
            {"merged_at", merged_at ? Json(*merged_at) : Json(nullptr)},
            {"updated_at", "2026-01-02T03:04:05Z"}};
}

// Each pair is a status and its conclusion; without a conclusion the field is null, as for a run
// still in progress. Ids count up from 4, so three runs get 4, 5 and 6, while the name is "build"
// for each.
Json github_check_runs_json(const std::vector<std::pair<std::string, std::optional<std::string>>>& runs) {
    Json list = Json::array();
    std::uint64_t id = 4;
    for (const auto& [status, conclusion] : runs)
        list.push_back({{"id", id++},
                        {"name", "build"},
                        {"head_sha", std::string(40, 'a')},
                        {"status", status},
                        {"conclusion", conclusion ? Json(*conclusion) : Json(nullptr)},
                        {"app", {{"slug", "ci"}}}});
    return {{"total_count", runs.size()}, {"check_runs", list}};
}

Json github_statuses_json(const std::vector<std::string>& states) {
    Json list = Json::array();
    for (const auto& s : states)
        list.push_back(
            {{"state", s}, {"context", "ci/legacy"}, {"description", "Build " + s}, {"target_url", nullptr}});
    // The combined state is simply the first entry, not worked out from all: {"success",
    // "failure"} gives "success". Callers put the wanted overall state first. An empty list gives
    // "pending", as GitHub does.
    return {{"state", states.empty() ? "pending" : states.front()},
            {"sha", std::string(40, 'a')},
            {"total_count", states.size()},
            {"statuses", list}};
}

// The status is 200 here; other codes go through github_error.
ScriptedAnswer github_answer(const Json& body, const std::string& origin,
                             std::optional<std::string> next_path, std::optional<std::string> last_path) {
    return ScriptedAnswer::from_json(page_json(body, origin, std::move(next_path), std::move(last_path)));
}

ScriptedAnswer github_error(int status, const std::string& message, std::optional<Json> errors,
                            std::optional<std::string> ratelimit_remaining) {
    Json body = {{"message", message}, {"documentation_url", "https://docs.github.com/rest"}};
    if (errors) body["errors"] = *errors;
    // The rate limit header is sent only on request, so passing "0" with status 403 imitates an
    // exhausted limit, and leaving it out gives a plain refusal.
    std::vector<std::pair<std::string, std::string>> extra;
    if (ratelimit_remaining) extra.emplace_back("x-ratelimit-remaining", *ratelimit_remaining);
    return ScriptedAnswer::from_json(answer_json(status, body, std::move(extra)));
}

Json github_preset(const std::string& origin) {
    const std::string issues_path = "/repos/octo/hello/issues";
    // The query is stored as one string, parameter order included, so it has to be kept in step
    // with the request the program sends.
    const std::string issues_query = "state=open&sort=updated&per_page=100";
    // Issue 7 must stay first, because issues[0] below is served as its detail answer. Its body
    // holds an image tag that would set window.__hit if a page inserted the text as live HTML.
    // Number 6 is a pull request among the issues, and 5 has no labels and a null body.
    Json issues = Json::array({github_issue_json(7, "Crash on start", {"bug", "p1"}, 3, "mona",
                                                 "It crashes.\n\n<img src=x onerror=\"window.__hit=1\">"),
                               github_issue_pull_json(6, "Make it faster"),
                               github_issue_json(5, "Document the flags", {}, 0, "octo", nullptr)});
    // Three comments, matching the count of 3 given to issue 7 above.
    Json comments = Json::array(
        {github_comment_json(1, "mona", "Same here."),
         github_comment_json(2, "octo", "Fixed in **main**, see [the notes](https://example.com/notes)."),
         github_comment_json(3, "hubot", "Closing soon.")});
    // Number 6 also appears in the issue list, so both views describe the same pull request.
    // Number 4 is the merged case: closed, with a merged_at time.
    Json pulls = Json::array(
        {github_pull_json(6, "Make it faster"),
         github_pull_json(4, "Old work", "closed", std::string(40, 'c'), "2026-01-01T00:00:00Z")});
    // Used in the check-run and status paths below; it equals the sha that the check and status
    // builders put in their bodies, so path and content agree.
    const std::string sha(40, 'a');
    return {
        {"routes",
         Json::array({
             github_route("/user", std::nullopt,
                          answer_json(200, github_user_json("octo"), {{"x-ratelimit-remaining", "4999"}})),
             github_route(
                 "/user/repos", "sort=updated&per_page=100",
                 page_json(
                     Json::array({github_repo_json("octo", "hello", false, "main", "2026-02-01T00:00:00Z"),
                                  github_repo_json("octo", "secret", true, "trunk", "2026-01-01T00:00:00Z")}),
                     origin, std::nullopt, std::nullopt)),
             github_route(issues_path, issues_query, page_json(issues, origin, std::nullopt, std::nullopt)),
             github_route(issues_path + "/7", std::nullopt, answer_json(200, issues[0], {})),
             github_route(issues_path + "/7/comments", "per_page=100&page=1",
                          page_json(comments, origin, std::nullopt, std::nullopt)),
             github_route("/repos/octo/hello/pulls", "state=all&sort=updated&direction=desc&per_page=20",
                          page_json(pulls, origin, std::nullopt, std::nullopt)),
             github_route("/repos/octo/hello/commits/" + sha + "/check-runs", "per_page=100",
                          page_json(github_check_runs_json({{"completed", "success"},
                                                            {"completed", "failure"},
                                                            {"in_progress", std::nullopt}}),
                                    origin, std::nullopt, std::nullopt)),
             github_route("/repos/octo/hello/commits/" + sha + "/status", "per_page=100",
                          page_json(github_statuses_json({"success"}), origin, std::nullopt, std::nullopt)),
         })}};
}

}  // namespace tavlen::testing
