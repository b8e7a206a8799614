#pragma once

// The GitHub REST client: one HTTP client per command call, the fixed request headers, one function that
// sends a request and turns the answer into a JSON value or a GitHubError, and paging by the link
// header. There is no retry, no cache and no conditional request: every call asks GitHub once per page,
// and the requests of one call go out one after another.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/http_client.hpp"
#include "core/json_reader.hpp"
#include "core/runtime.hpp"
#include "github/config.hpp"

namespace tavlen::github {

inline constexpr std::string_view kGitHubUserAgent = "Tavlen/" TAVLEN_VERSION;
inline constexpr std::chrono::seconds kGitHubRequestLimit{20};

// One command call's way to GitHub; the token lives only as long as it. Not copied into anything that
// outlives the call.
struct GitHubClient {
    std::string token;
    std::string api_base;
    core::HttpClient client;
};

// The client for one command call. A client that cannot be built is a broken invariant.
GitHubClient github_client(std::string token, const GitHubConfig& config);

struct GitHubError {
    struct BadToken {};
    struct NotFound {};
    struct RateLimited {};
    struct Status {
        std::uint16_t code = 0;
        std::string message;
    };
    struct Unreachable {
        std::string text;
    };
    struct Unexpected {
        std::string text;
    };
    std::variant<BadToken, NotFound, RateLimited, Status, Unreachable, Unexpected> kind;
};

// What users see: "GitHub rejected the token; sign in again", "GitHub answered {code}: {message}", ...
std::string github_error_message(const GitHubError& error);

template <typename T>
using GitHubResult = std::expected<T, GitHubError>;

// A GET (or POST) of `api_base` + path with Authorization (sensitive), Accept and X-GitHub-Api-Version,
// in that order, and the 20-second limit. A token that cannot form a header value leaves the request
// with a fault, so sending it fails as Unreachable before any byte is sent.
core::HttpRequest github_headers(const GitHubClient& client, std::string method, std::string_view path);

// A 2xx answer: its JSON and the path (with query) of the next page, if the link header names one.
struct GitHubPage {
    core::json::Value value;
    std::optional<std::string> next;
};

// Sends the request and reads the answer; redirects are answered as Status, never followed.
core::Task<GitHubResult<GitHubPage>> github_response(const GitHubClient& client, core::HttpRequest request);

// The first rel="next" target of a link header value that lies under `api_base` + "/", as the path
// after `api_base`; none otherwise. The token is only ever sent to the API origin.
std::optional<std::string> next_page_link(std::string_view header, std::string_view api_base);

// github_headers with GET, then github_response; the next page is dropped.
core::Task<GitHubResult<core::json::Value>> github_get(const GitHubClient& client, std::string_view path);

// Up to 5 pages, following next links; `more` tells that a sixth was named and not asked for.
struct GitHubPages {
    std::vector<core::json::Value> pages;
    bool more = false;
};
inline constexpr std::size_t kMaxPages = 5;
core::Task<GitHubResult<GitHubPages>> github_get_pages(const GitHubClient& client,
                                                       std::string_view first_path);

// A failure of the HTTP client: a body that is not JSON is Unexpected with the client's text, the request
// URL taken out; anything else Unreachable with the kind of failure alone, which names no address.
GitHubError github_transport_error(const core::HttpFailure& failure, std::string_view url);

}  // namespace tavlen::github
