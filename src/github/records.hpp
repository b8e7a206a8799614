#pragma once

// GitHub's JSON objects as the program's records, and GitHub repositories in git remote addresses.
// The readers never fail: a missing key or a value of another type gives the field's default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace tavlen::github {

struct RepoInfo {
    std::string owner;
    std::string name;
    std::string default_branch = "main";
    bool is_private = false;
    std::string html_url;
    bool operator==(const RepoInfo&) const = default;
};

// The check summary of one open pull request's head commit.
struct ChecksState {
    enum class State { None, Pending, Success, Failure };
    State state = State::None;
    std::uint32_t passed = 0;
    std::uint32_t failed = 0;
    std::uint32_t pending = 0;
    bool operator==(const ChecksState&) const = default;
};

struct PullSummary {
    std::uint64_t number = 0;
    std::string title;
    std::string state;  // "merged" when merged_at is a string, else GitHub's state
    bool draft = false;
    std::string author;
    std::string head;
    std::string base;
    std::string html_url;
    std::string updated_at;
    std::optional<ChecksState> checks;
    bool operator==(const PullSummary&) const = default;
};

struct IssueSummary {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
    std::string author;
    std::vector<std::string> labels;
    std::uint32_t comments = 0;
    std::string updated_at;
    std::string html_url;
    bool operator==(const IssueSummary&) const = default;
};

RepoInfo read_repo_json(const core::json::Value& v);
PullSummary read_pull_json(const core::json::Value& v);
IssueSummary read_issue_json(const core::json::Value& v);

// {"owner","name","default_branch","private","html_url"}.
Json repo_info_json(const RepoInfo& repo);
// {"number","title","state","author","labels","comments","updated_at","html_url"}.
Json issue_summary_json(const IssueSummary& issue);
// {"number","title","state","draft","author","head","base","html_url","updated_at","checks"}.
Json serialize_pull_summary(const PullSummary& pull);
// null, or {"state","passed","failed","pending"} with the state none, pending, success or failure.
Json serialize_checks_state(const std::optional<ChecksState>& checks);

// The string under key of an object, else none; a shorthand the readers share.
const std::string* string_member(const core::json::Value& v, std::string_view key);

struct RepoRef {
    std::string owner;
    std::string name;
    bool operator==(const RepoRef&) const = default;
};

// "owner/name" after the host: trailing "/" and ".git" dropped, each part non-empty, not "." or "..",
// of ASCII letters, digits, "-", "." and "_" only.
std::optional<RepoRef> split_repo_path(std::string_view path);
// A repository on the GitHub web host: "git@{host}:o/r", or ssh/http/https on that host (any case, an
// optional numeric port, a user and password dropped).
std::optional<RepoRef> github_repo_from_url(std::string_view url, std::string_view web_host);
// The same, and SSH addresses on a host alias without a dot or a host whose name contains "github".
std::optional<RepoRef> detect_github_repo(std::string_view url, std::string_view web_host);
// What the user is shown for a remote: "o/r" for a GitHub repository, the address without its user
// and password when it has a scheme, else the address as it is.
std::string display_remote(std::string_view url, std::string_view web_host);

}  // namespace tavlen::github
