/*
 * Sends requests to the API one at a time and turns each answer into JSON or one of a fixed set of
 * error kinds. A request is built with its headers, sent, and awaited first for its head and then
 * for its body; the status decides how the body is used. Paging repeats this with the path taken
 * from the link header. Paths are kept relative to the client's base, so a link that leads
 * elsewhere is dropped. The client is passed by reference and must outlive the tasks that use it.
 */
#include "github/client.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "core/secret_text.hpp"
#include "core/text_case.hpp"

namespace tavlen::github {
namespace {

constexpr std::string_view kMovedMessage =
    "the repository was moved or renamed; update the git remote to its new address";

// A header value GitHub may have sent that is safe to read: printable ASCII and tab only.
bool printable_header(std::string_view value) {
    for (const unsigned char c : value)
        if ((c < 32 && c != '\t') || c > 126) return false;
    return true;
}

// Bytes a header value cannot hold: control characters other than tab.
bool breaks_header_value(std::string_view value) {
    // Bytes from 128 up pass here, unlike in the check above. They must be read as unsigned: as
    // negative chars they would fall below 32 and count as control characters.
    for (const unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return true;
    return false;
}

// Takes each mention of the URL out of the text, along with the wording around it, so "bad body
// (URL)" becomes "bad body".
std::string without_url(std::string text, std::string_view url) {
    // An empty needle is found at every position and erases nothing, so the loop below would never
    // end.
    if (url.empty()) return text;
    // The longer forms go first; removing the bare URL before them would leave empty brackets
    // behind.
    for (const std::string& written :
         {fmt::format(" ({})", url), fmt::format(" for url ({})", url), std::string(url)}) {
        // The search resumes at the same position because erasing moves the rest of the text up to
        // it.
        for (auto at = text.find(written); at != std::string::npos; at = text.find(written, at))
            text.erase(at, written.size());
    }
    return text;
}

// The whole body of an answer whose head has arrived, or the transfer's failure.
core::Task<std::expected<std::string, core::HttpFailure>> read_body(core::HttpExchange& exchange) {
    std::string body;
    for (;;) {
        auto event = co_await exchange.next_piece(core::CancelToken());
        switch (event.kind) {
            case core::HttpEvent::Kind::Piece:
                body += event.bytes;
                break;
            case core::HttpEvent::Kind::End:
                co_return body;
            case core::HttpEvent::Kind::Failed:
                co_return std::unexpected(std::move(event.failure));
            // An event that is neither a piece nor the end counts as a failure, so a partial body
            // is not returned as a whole one.
            default:
                co_return std::unexpected(
                    core::HttpFailure{core::HttpFailure::Kind::Other, "the answer ended early", {}});
        }
    }
}

// The detail of a failed answer: " ({})" with the first error's message or code, else empty.
std::string error_detail(const core::json::Value& body) {
    // Each level is checked before it is used, because an error body may have another shape; any
    // mismatch gives an empty detail.
    if (body.kind != core::json::Kind::Object) return {};
    const core::json::Value* errors = body.find("errors");
    if (!errors || errors->kind != core::json::Kind::Array || errors->items.empty()) return {};
    const core::json::Value& first = errors->items.front();
    if (first.kind != core::json::Kind::Object) return {};
    // The message is preferred and the code is the fallback: a first error holding only the code
    // "invalid" gives " (invalid)". The leading space lets the caller append it directly.
    for (const char* key : {"message", "code"}) {
        const core::json::Value* v = first.find(key);
        if (v && v->kind == core::json::Kind::String) return fmt::format(" ({})", v->string);
    }
    return {};
}

}  // namespace

GitHubClient github_client(std::string token, const GitHubConfig& config) {
    core::HttpClientSettings settings;
    settings.user_agent = std::string(kGitHubUserAgent);
    settings.destination_guard = config.destination_guard;
    settings.ca_file = config.ca_file;
    auto client = core::HttpClient::create(std::move(settings));
    // Invariant: the client only fails to build when the HTTP library cannot start at all.
    if (!client) {
        std::fprintf(stderr, "the GitHub client could not be made: %s\n", client.error().c_str());
        std::terminate();
    }
    // The base must not end in a slash: paths are appended to it as they are, and next_page_link
    // expects the slash right after it.
    return GitHubClient{std::move(token), config.api_base, std::move(*client)};
}

std::string github_error_message(const GitHubError& error) {
    // One overload for each error kind. A kind added to the variant does not compile until it has
    // a text here.
    struct Text {
        std::string operator()(const GitHubError::BadToken&) const {
            return "GitHub rejected the token; sign in again";
        }
        std::string operator()(const GitHubError::NotFound&) const {
            return "not found on GitHub (or the token can't see it)";
        }
        std::string operator()(const GitHubError::RateLimited&) const {
            return "GitHub rate limit reached; try again later";
        }
        std::string operator()(const GitHubError::Status& s) const {
            return fmt::format("GitHub answered {}: {}", s.code, s.message);
        }
        std::string operator()(const GitHubError::Unreachable& u) const {
            return fmt::format("could not reach GitHub: {}", u.text);
        }
        std::string operator()(const GitHubError::Unexpected& u) const {
            return fmt::format("unexpected response from GitHub: {}", u.text);
        }
    };
    return std::visit(Text{}, error.kind);
}

core::HttpRequest github_headers(const GitHubClient& client, std::string method, std::string_view path) {
    core::HttpRequest request;
    request.method = std::move(method);
    request.url = client.api_base + std::string(path);
    request.total_limit = kGitHubRequestLimit;
    // The HTTP layer refuses only line breaks itself; any other control byte would go out as it is.
    if (breaks_header_value(client.token)) {
        // The request goes back with a fault and without headers, so the token is not placed in it
        // and callers meet the problem as an ordinary failed send.
        request.fault = "the token holds a control character, which cannot be sent in a header";
        return request;
    }
    request.headers.push_back({"Authorization", "Bearer " + client.token, true});
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    request.headers.push_back({"X-GitHub-Api-Version", "2022-11-28"});
    return request;
}

GitHubError github_transport_error(const core::HttpFailure& failure, std::string_view url) {
    // Only BadContent means that something answered but could not be understood; the other kinds
    // count as not reaching GitHub.
    const bool unexpected = failure.kind == core::HttpFailure::Kind::BadContent;
    // The client's own description names the host and port it tried; an unreachable GitHub is told by
    // the kind of failure alone.
    std::string text = !unexpected && !failure.summary.empty() ? failure.summary
                                                                : without_url(failure.description, url);
    // Causes follow in their given order, so text "a" with causes "b" and "c" reads "a: b: c".
    for (const auto& cause : failure.causes) text = fmt::format("{}: {}", text, cause);
    if (unexpected) return {GitHubError::Unexpected{std::move(text)}};
    return {GitHubError::Unreachable{std::move(text)}};
}

core::Task<GitHubResult<GitHubPage>> github_response(const GitHubClient& client, core::HttpRequest request) {
    // Copied before the request is moved away, as the error texts below still need it.
    const std::string url = request.url;
    core::HttpExchange exchange = client.client.send(std::move(request));
    auto head = co_await exchange.head(core::CancelToken());
    if (head.kind == core::HttpEvent::Kind::Failed)
        co_return std::unexpected(github_transport_error(head.failure, url));
    if (head.kind != core::HttpEvent::Kind::Head)
        co_return std::unexpected(
            GitHubError{GitHubError::Unreachable{"the request ended without an answer"}});
    const int status = exchange.status();

    if (status >= 200 && status <= 299) {
        std::optional<std::string> next;
        // The link is optional help: one with odd bytes is treated as absent, which ends the
        // paging without failing this page.
        if (auto link = exchange.header("link"); link && printable_header(*link))
            next = next_page_link(*link, client.api_base);
        auto body = co_await read_body(exchange);
        if (!body) co_return std::unexpected(github_transport_error(body.error(), url));
        auto value = core::json::parse(*body);
        if (!value)
            co_return std::unexpected(GitHubError{GitHubError::Unexpected{
                fmt::format("error decoding response body: {}", value.error().text())}});
        co_return GitHubPage{std::move(*value), std::move(next)};
    }
    // The body is not read here, since the status and a fixed text say all the caller gets.
    if (status >= 300 && status <= 399)
        co_return std::unexpected(
            GitHubError{GitHubError::Status{std::uint16_t(status), std::string(kMovedMessage)}});

    std::optional<std::string> remaining = exchange.header("x-ratelimit-remaining");
    if (remaining && !printable_header(*remaining)) remaining.reset();
    core::json::Value body;
    // A body that fails to arrive or to parse is ignored on purpose: the status still decides the
    // error, only with an empty message.
    if (auto text = co_await read_body(exchange)) {
        if (auto parsed = core::json::parse(*text)) body = std::move(*parsed);
    }
    std::string message;
    if (body.kind == core::json::Kind::Object) {
        if (const auto* m = body.find("message"); m && m->kind == core::json::Kind::String)
            message = m->string;
    }
    if (status == 401) co_return std::unexpected(GitHubError{GitHubError::BadToken{}});
    // 403 also stands for a plain refusal, so the status alone is not enough. Either no requests
    // remain or the message says "rate limit" in any case; a 403 with 57 remaining and another
    // message falls through to Status.
    if ((status == 403 || status == 429) &&
        ((remaining && *remaining == "0") ||
         core::ascii_lowercase(message).find("rate limit") != std::string::npos))
        co_return std::unexpected(GitHubError{GitHubError::RateLimited{}});
    if (status == 404) co_return std::unexpected(GitHubError{GitHubError::NotFound{}});
    // The text comes from the server and is shown to users, so the token is masked in case the
    // answer repeats it. A 500 with "boom" becomes Status 500 with that message.
    co_return std::unexpected(
        GitHubError{GitHubError::Status{std::uint16_t(status),
                                        core::hide_secret(message + error_detail(body), client.token, "[token]")}});
}

// Splits the header at commas and tests each entry in turn. An entry marked next whose target is
// the base followed by /i?page=2 gives "/i?page=2".
std::optional<std::string> next_page_link(std::string_view header, std::string_view api_base) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = header.find(',', start);
        const std::string_view entry =
            header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::size_t semicolon = entry.find(';');
        // The relation is looked for only after the semicolon, so the same words inside the target
        // do not count.
        if (semicolon != std::string_view::npos &&
            entry.substr(semicolon + 1).find("rel=\"next\"") != std::string_view::npos) {
            std::string_view target = entry.substr(0, semicolon);
            while (!target.empty() && (target.front() == ' ' || target.front() == '\t'))
                target.remove_prefix(1);
            while (!target.empty() && (target.back() == ' ' || target.back() == '\t'))
                target.remove_suffix(1);
            if (target.size() >= 2 && target.front() == '<' && target.back() == '>') {
                const std::string_view inner = target.substr(1, target.size() - 2);
                // The length is tested first to keep the index in range. The slash must follow the
                // base directly, or a longer host name that merely starts with the base would
                // match. A target that fails here does not end the search.
                if (inner.size() > api_base.size() && inner.starts_with(api_base) &&
                    inner[api_base.size()] == '/')
                    return std::string(inner.substr(api_base.size()));
            }
        }
        // Must come before the step below: npos + 1 wraps to 0 and the scan would start over for
        // ever.
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
}

core::Task<GitHubResult<core::json::Value>> github_get(const GitHubClient& client, std::string_view path) {
    // The request is built before the co_await: g++ 12 mishandles temporaries made inside one.
    core::HttpRequest request = github_headers(client, "GET", path);
    auto page = co_await github_response(client, std::move(request));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return std::move(page->value);
}

core::Task<GitHubResult<GitHubPages>> github_get_pages(const GitHubClient& client,
                                                       std::string_view first_path) {
    GitHubPages out;
    // An owned copy, since later rounds overwrite it with the next link and the caller's view
    // covers only the first path.
    std::string path(first_path);
    for (;;) {
        core::HttpRequest request = github_headers(client, "GET", path);
        auto page = co_await github_response(client, std::move(request));
        // One failed page fails the whole call, and the pages read so far are dropped, so callers
        // do not take a part for the whole.
        if (!page) co_return std::unexpected(std::move(page.error()));
        out.pages.push_back(std::move(page->value));
        // Tested before the limit, so a list of exactly five pages returns with `more` false; only
        // a fifth page that names another sets it.
        if (!page->next) co_return out;
        if (out.pages.size() >= kMaxPages) {
            out.more = true;
            co_return out;
        }
        // Taken over here because the page is destroyed at the end of this round.
        path = std::move(*page->next);
    }
}

}  // namespace tavlen::github
