#include "github/records.hpp"

#include <nlohmann/json.hpp>

#include "core/text_case.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::github {
namespace {

using core::json::Kind;
using core::json::Value;

const Value* member(const Value& v, std::string_view key) {
    return v.kind == Kind::Object ? v.find(key) : nullptr;
}

std::string text_of(const Value& v, std::string_view key) {
    const std::string* s = string_member(v, key);
    return s ? *s : std::string();
}

// The string under outer → inner ("user" → "login").
std::string nested_text(const Value& v, std::string_view outer, std::string_view inner) {
    const Value* o = member(v, outer);
    return o ? text_of(*o, inner) : std::string();
}

std::uint64_t whole_number(const Value& v, std::string_view key) {
    const Value* n = member(v, key);
    return n && n->kind == Kind::Unsigned ? n->unsigned_value : 0;
}

bool flag(const Value& v, std::string_view key) {
    const Value* b = member(v, key);
    return b && b->kind == Kind::Bool && b->boolean;
}

bool repo_part_ok(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// White space, a control character (C0, DEL or C1), "#", "?" or "\": never part of an address we read.
bool holds_refused_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7f || c == '#' || c == '?' || c == '\\') return true;
        // U+0080 to U+009F in UTF-8.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
        // The other Unicode white space of one or more bytes: U+00A0, U+1680, U+2000-U+200A, U+2028,
        // U+2029, U+202F, U+205F, U+3000.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xa0) return true;
        if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < s.size()) {
            const auto b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
            if ((c == 0xe1 && b == 0x9a && d == 0x80) || (c == 0xe3 && b == 0x80 && d == 0x80) ||
                (c == 0xe2 && b == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) ||
                (c == 0xe2 && b == 0x81 && d == 0x9f))
                return true;
        }
    }
    return false;
}

std::string_view after_last_at(std::string_view s) {
    const auto at = s.rfind('@');
    return at == std::string_view::npos ? s : s.substr(at + 1);
}

}  // namespace

const std::string* string_member(const Value& v, std::string_view key) {
    const Value* s = member(v, key);
    return s && s->kind == Kind::String ? &s->string : nullptr;
}

RepoInfo read_repo_json(const Value& v) {
    RepoInfo r;
    r.owner = nested_text(v, "owner", "login");
    r.name = text_of(v, "name");
    if (const std::string* b = string_member(v, "default_branch")) r.default_branch = *b;
    r.is_private = flag(v, "private");
    r.html_url = text_of(v, "html_url");
    return r;
}

PullSummary read_pull_json(const Value& v) {
    PullSummary p;
    p.number = whole_number(v, "number");
    p.title = text_of(v, "title");
    p.state = string_member(v, "merged_at") ? std::string("merged") : text_of(v, "state");
    p.draft = flag(v, "draft");
    p.author = nested_text(v, "user", "login");
    p.head = nested_text(v, "head", "ref");
    p.base = nested_text(v, "base", "ref");
    p.html_url = text_of(v, "html_url");
    p.updated_at = text_of(v, "updated_at");
    return p;
}

IssueSummary read_issue_json(const Value& v) {
    IssueSummary i;
    i.number = whole_number(v, "number");
    i.title = text_of(v, "title");
    i.state = text_of(v, "state");
    i.author = nested_text(v, "user", "login");
    if (const Value* labels = member(v, "labels"); labels && labels->kind == Kind::Array) {
        for (const Value& label : labels->items) {
            const std::string* name = string_member(label, "name");
            if (!name) {
                i.labels.clear();
                break;
            }
            i.labels.push_back(*name);
        }
    }
    i.comments = static_cast<std::uint32_t>(whole_number(v, "comments") & 0xffffffffu);
    i.updated_at = text_of(v, "updated_at");
    i.html_url = text_of(v, "html_url");
    return i;
}

Json repo_info_json(const RepoInfo& r) {
    Json j = Json::object();
    j["owner"] = r.owner;
    j["name"] = r.name;
    j["default_branch"] = r.default_branch;
    j["private"] = r.is_private;
    j["html_url"] = r.html_url;
    return j;
}

Json issue_summary_json(const IssueSummary& i) {
    Json j = Json::object();
    j["number"] = i.number;
    j["title"] = i.title;
    j["state"] = i.state;
    j["author"] = i.author;
    j["labels"] = i.labels;
    j["comments"] = i.comments;
    j["updated_at"] = i.updated_at;
    j["html_url"] = i.html_url;
    return j;
}

Json serialize_checks_state(const std::optional<ChecksState>& checks) {
    if (!checks) return nullptr;
    static constexpr const char* kStates[] = {"none", "pending", "success", "failure"};
    Json j = Json::object();
    j["state"] = kStates[static_cast<int>(checks->state)];
    j["passed"] = checks->passed;
    j["failed"] = checks->failed;
    j["pending"] = checks->pending;
    return j;
}

Json serialize_pull_summary(const PullSummary& p) {
    Json j = Json::object();
    j["number"] = p.number;
    j["title"] = p.title;
    j["state"] = p.state;
    j["draft"] = p.draft;
    j["author"] = p.author;
    j["head"] = p.head;
    j["base"] = p.base;
    j["html_url"] = p.html_url;
    j["updated_at"] = p.updated_at;
    j["checks"] = serialize_checks_state(p.checks);
    return j;
}

std::optional<RepoRef> split_repo_path(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    while (path.ends_with(".git")) path.remove_suffix(4);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view owner = path.substr(0, slash), name = path.substr(slash + 1);
    if (!repo_part_ok(owner) || !repo_part_ok(name)) return std::nullopt;
    return RepoRef{std::string(owner), std::string(name)};
}

std::optional<RepoRef> github_repo_from_url(std::string_view url, std::string_view web_host) {
    url = core::trim_white_space(url);
    if (holds_refused_character(url)) return std::nullopt;
    const std::string scp = "git@" + std::string(web_host) + ":";
    if (url.starts_with(scp)) return split_repo_path(url.substr(scp.size()));
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, sep);
    if (scheme != "ssh" && scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view rest = url.substr(sep + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = after_last_at(rest.substr(0, slash));
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        host = host.substr(0, colon);
    }
    if (!core::equals_ignoring_ascii_case(host, web_host)) return std::nullopt;
    return split_repo_path(rest.substr(slash + 1));
}

std::optional<RepoRef> detect_github_repo(std::string_view url, std::string_view web_host) {
    url = core::trim_white_space(url);
    if (holds_refused_character(url)) return std::nullopt;
    if (auto known = github_repo_from_url(url, web_host)) return known;
    std::string_view host, path;
    if (url.starts_with("ssh://")) {
        const std::string_view rest = url.substr(6);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    } else if (url.find("://") != std::string_view::npos) {
        return std::nullopt;
    } else {
        const auto colon = url.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = url.substr(0, colon);
        path = url.substr(colon + 1);
    }
    host = after_last_at(host);
    if (host.find('.') == std::string_view::npos ||
        core::ascii_lowercase(host).find("github") != std::string::npos)
        return split_repo_path(path);
    return std::nullopt;
}

std::string display_remote(std::string_view url, std::string_view web_host) {
    if (auto repo = github_repo_from_url(url, web_host)) return repo->owner + "/" + repo->name;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const std::string_view scheme = url.substr(0, sep), rest = url.substr(sep + 3);
    const auto slash = rest.find('/');
    const std::string_view host = after_last_at(rest.substr(0, slash));
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return std::string(scheme) + "://" + std::string(host) + "/" + std::string(path);
}

}  // namespace tavlen::github
