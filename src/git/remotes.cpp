/*
 * Reads, adds and compares remotes, and decides whether Git LFS content would travel to or from a
 * place other than origin. lfs_endpoint_config gathers addresses from repository settings and
 * .lfsconfig, and insteadof_rewrites holds them against origin's URLs through same_place.
 * lfs_source_elsewhere combines both for a download, where a value names the other place and none
 * means that no other place was found. checkout_origin_default_branch must fetch before it asks
 * that question, and asks it before files are checked out.
 */
#include "git/remotes.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "git/branches.hpp"
#include "git/commits.hpp"
#include "git/git_child.hpp"
#include "git/runner.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // The cast is needed because std::tolower is undefined for negative values, which bytes above
    // 7F can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// trim returns a view, so the text is copied while the string it points into still exists.
std::string trimmed_output(const GitOutput& out) { return std::string(detail::trim(core::utf8_lossy(out.stdout_data))); }

// The repository's configuration value of `key` (exit code 1: not set, empty).
std::expected<std::string, GitError> config_get(const fs::path& folder, const std::string& key) {
    auto run = run_git(folder, {"config", "--get", key}, std::nullopt, 30, {1}, GitRunOptions{});
    if (!run) return std::unexpected(run.error());
    return trimmed_output(*run);
}

// Anything but an empty value or one of four words counts as true: " Off " is false, "1" and
// "maybe" are true.
bool is_true_setting(std::string value) {
    value = ascii_lower(detail::trim(value));
    return !value.empty() && value != "0" && value != "no" && value != "off" && value != "false";
}

}  // namespace

std::optional<std::string> remote_url(const fs::path& folder, std::string_view remote) {
    // The "--" keeps a remote name that begins with a dash from being read as an option.
    auto run = run_git_plain(folder, {"remote", "get-url", "--", std::string(remote)});
    if (!run) return std::nullopt;
    std::string url = trimmed_output(*run);
    if (url.empty()) return std::nullopt;
    return url;
}

std::vector<std::string> remote_push_urls(const fs::path& folder, std::string_view remote) {
    auto run = run_git_plain(folder, {"remote", "get-url", "--push", "--all", "--", std::string(remote)});
    // A failure looks like a remote without URLs. For insteadof_rewrites that means no address can
    // match, so the doubt counts against the address.
    if (!run) return {};
    return split_lines(core::utf8_lossy(run->stdout_data));
}

std::expected<void, GitError> add_origin_remote(const fs::path& folder, std::string_view url) {
    auto run = run_git_plain(folder, {"remote", "add", "--", "origin", std::string(url)});
    if (!run) return std::unexpected(run.error());
    return {};
}

// Fetches, asks origin which branch its HEAD names, then creates and checks out that branch. None
// means HEAD named no branch; otherwise the pair holds the branch and, if LFS content would come
// from elsewhere, that place.
std::expected<std::optional<std::pair<std::string, std::optional<std::string>>>, GitError>
checkout_origin_default_branch(const fs::path& folder) {
    GitRunOptions network;
    network.network = true;
    // --upload-pack names git's own program, so a repository setting for origin cannot swap in another.
    auto fetch = run_git(folder, {"fetch", "--quiet", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin"},
                         std::nullopt, 600, {}, network);
    if (!fetch) return std::unexpected(fetch.error());
    auto listed = run_git(folder, {"ls-remote", "--symref", "--upload-pack=git-upload-pack", "origin", "HEAD"},
                          std::nullopt, 600, {}, network);
    if (!listed) return std::unexpected(listed.error());
    std::optional<std::string> branch;
    for (const auto& line : split_lines(core::utf8_lossy(listed->stdout_data))) {
        constexpr std::string_view head = "ref: refs/heads/", tail = "\tHEAD";
        // 21 is the length of both fixed parts, 16 + 5, so they cannot overlap and the subtraction
        // cannot wrap. "ref: refs/heads/main\tHEAD" has 25 characters, which leaves 4 for "main".
        if (line.size() >= 21 && line.starts_with(head) && line.ends_with(tail)) {
            branch = line.substr(head.size(), line.size() - head.size() - tail.size());
            break;
        }
    }
    if (!branch) return std::nullopt;
    // The name was chosen by the remote, so it is checked before it becomes part of further git
    // arguments.
    if (auto ok = check_branch_name(folder, *branch); !ok) return std::unexpected(ok.error());
    // The remote-tracking ref is asked about because the local branch does not exist yet.
    auto place = lfs_source_elsewhere(folder, fmt::format("refs/remotes/origin/{}", *branch));
    if (!place) return std::unexpected(place.error());
    GitRunOptions checkout = network;
    checkout.skip_lfs_smudge = place->has_value();
    auto run = run_git(folder, {"checkout", "--quiet", "-b", *branch, "--track", fmt::format("origin/{}", *branch)},
                       std::nullopt, 600, {}, checkout);
    if (!run) return std::unexpected(run.error());
    return std::pair{*branch, *place};
}

std::vector<ConfigEntry> repo_local_config(const fs::path& folder, std::string_view expression) {
    auto entries = config_get_regexp(locate_git_dir(folder), expression);
    // What remains are the settings for which is_trusted does not hold; callers take a match here
    // as set by the repository.
    std::erase_if(entries, [](const ConfigEntry& e) { return is_trusted(e); });
    return entries;
}

// With a ref the answer covers a download: settings of the given remotes, remote.lfsdefault and
// includes count too. Without one it covers an upload to origin.
std::expected<std::vector<std::string>, GitError> lfs_endpoint_config(const fs::path& folder,
                                                                      const std::optional<std::string>& ref,
                                                                      const std::vector<std::string>& remotes) {
    const std::string repo_expression =
        ref ? "^(lfs\\.(url|pushurl)|remote\\..*\\.lfs(push)?url|remote\\.lfsdefault|include\\.path|includeif\\..*\\.path)$"
            : "^(lfs\\.(url|pushurl)|remote\\.origin\\.lfs(push)?url)$";
    const std::string file_expression =
        ref ? repo_expression
            : "^(lfs\\.(url|pushurl)|remote\\.origin\\.lfs(push)?url|include\\.path|includeif\\..*\\.path)$";
    auto entries = repo_local_config(folder, repo_expression);
    // The same file is read from the work tree, the index and HEAD, since the three may differ; a
    // ref adds the version about to be checked out.
    std::vector<std::pair<std::string, std::string>> sources = {
        {"--file", ".lfsconfig"}, {"--blob", ":.lfsconfig"}, {"--blob", "HEAD:.lfsconfig"}};
    if (ref) sources.emplace_back("--blob", *ref + ":.lfsconfig");
    for (const auto& [kind, source] : sources) {
        // Exit codes 1 and 128 are accepted so that a missing file or blob, or one without
        // matching keys, adds nothing instead of failing the call.
        auto run = run_git(folder, {"config", kind, source, "--show-scope", "-z", "--get-regexp", file_expression},
                           std::nullopt, 30, {1, 128}, GitRunOptions{});
        if (!run) return std::unexpected(run.error());
        auto more = parse_config_entries(core::utf8_lossy(run->stdout_data));
        entries.insert(entries.end(), more.begin(), more.end());
    }

    std::vector<std::string> addresses;
    for (const auto& e : entries) {
        const std::string key = ascii_lower(e.key);
        // Git does not follow includes when told to read one file or blob, so what they would set
        // is unknown and counts as another address.
        if (key.starts_with("include")) {
            addresses.emplace_back(another_address);
            continue;
        }
        auto last_dot = key.rfind('.');
        std::string_view last = std::string_view(key).substr(last_dot == std::string::npos ? 0 : last_dot + 1);
        // The last dot ends the remote's name, which may hold dots itself:
        // "remote.up.stream.lfspushurl" has its last dot at 16, so the name is the 9 characters
        // from 7, "up.stream".
        if (key.starts_with("remote.") && last_dot > 7 && last.size() >= 3 && last.starts_with("lfs") && key.ends_with("url")) {
            std::string_view name = std::string_view(key).substr(7, last_dot - 7);
            bool applies = name == "origin" ||
                           std::any_of(remotes.begin(), remotes.end(), [&](const std::string& r) { return ascii_iequal(r, name); });
            if (applies) addresses.push_back(e.value);
            continue;
        }
        if (key == "remote.lfsdefault") {
            std::string value(detail::trim(e.value));
            if (value.empty() || value == "origin") continue;
            // A colon marks an address; other values name a remote, and one whose URL cannot be
            // found counts as another address.
            if (value.find(':') != std::string::npos) {
                addresses.push_back(value);
                continue;
            }
            addresses.push_back(remote_url(folder, value).value_or(std::string(another_address)));
            continue;
        }
        addresses.push_back(e.value);
    }
    return addresses;
}

// Cuts a URL down to scheme, host and path for comparison. None means it cannot be compared, which
// same_place treats as no match. A port stays part of the host, so different ports differ.
std::optional<UrlParts> remote_url_parts(std::string_view url) {
    for (char32_t c : detail::code_points(url)) {
        if (core::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '#' || c == '?' || c == '\\')
            return std::nullopt;
    }
    UrlParts parts;
    std::string_view authority, path;
    if (auto sep = url.find("://"); sep != std::string_view::npos) {
        parts.scheme = ascii_lower(url.substr(0, sep));
        if (parts.scheme != "ssh" && parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "file")
            return std::nullopt;
        std::string_view rest = url.substr(sep + 3);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    } else {
        auto colon = url.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        authority = url.substr(0, colon);
        // In the short host:path form the colon comes before any slash; "./dir:x" is a local path
        // and gives none.
        if (authority.find('/') != std::string_view::npos) return std::nullopt;
        parts.scheme = "ssh";
        path = url.substr(colon + 1);
    }
    auto at = authority.rfind('@');
    parts.host = ascii_lower(at == std::string_view::npos ? authority : authority.substr(at + 1));
    while (path.ends_with('/')) path.remove_suffix(1);
    // The order matters: "team/app.git/info/lfs/" loses its slash, then "/info/lfs", then ".git",
    // leaving "team/app". Testing for ".git" first would miss it.
    if (path.ends_with("/info/lfs")) path.remove_suffix(9);
    if (path.ends_with(".git")) path.remove_suffix(4);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    parts.path = std::string(path);
    return parts;
}

// The order of arguments matters. ssh and https addresses match when host and path agree, but an
// http url matches only an http other, so a move to plain http counts as another place.
bool same_place(std::string_view url, std::string_view other) {
    auto a = remote_url_parts(url);
    auto b = remote_url_parts(other);
    if (!a || !b) return false;
    return a->host == b->host && a->path == b->path && (a->scheme != "http" || b->scheme == "http");
}

// Returns the first address that is not plainly at origin, by host if it can be read. A matching
// rewrite prefix outweighs an apparent match, since git would change the address before using it.
// An empty urls gives none.
std::optional<std::string> insteadof_rewrites(const fs::path& folder, const std::vector<std::string>& urls,
                                              const std::vector<std::string>& origins) {
    std::vector<std::string> prefixes;
    for (const auto& e : repo_local_config(folder, "^url\\..*\\.(push)?insteadof$")) prefixes.push_back(e.value);
    for (const auto& url : urls) {
        if (url == another_address) return url;
        bool rewritten = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return url.starts_with(p); });
        bool at_origin = std::any_of(origins.begin(), origins.end(), [&](const std::string& o) { return same_place(url, o); });
        if (!rewritten && at_origin) continue;
        if (!rewritten)
            if (auto parts = remote_url_parts(url)) return parts->host;
        return std::string(another_address);
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, GitError> lfs_source_elsewhere(const fs::path& folder, std::string_view ref) {
    if (!repo_local_config(folder, "^lfs\\.(customtransfer\\.|extension\\.|standalonetransferagent)").empty())
        return std::string(configured_program);

    // Exit code 1 is a detached HEAD, which leaves current empty.
    auto head = run_git(folder, {"symbolic-ref", "--quiet", "--short", "HEAD"}, std::nullopt, 30, {1}, GitRunOptions{});
    if (!head) return std::unexpected(head.error());
    const std::string current = trimmed_output(*head);
    // "refs/heads/" is 11 characters long. A ref such as refs/remotes/origin/main names no local
    // branch, so target stays empty.
    const std::string target = ref.starts_with("refs/heads/") ? std::string(ref.substr(11)) : std::string();

    std::vector<std::string> candidates;
    auto ask = [&](const std::string& branch) -> std::expected<void, GitError> {
        auto remote = config_get(folder, fmt::format("branch.{}.remote", branch));
        if (!remote) return std::unexpected(remote.error());
        candidates.push_back(*remote);
        return {};
    };
    if (!current.empty()) {
        if (auto ok = ask(current); !ok) return std::unexpected(ok.error());
        if (!target.empty())
            if (auto ok = ask(target); !ok) return std::unexpected(ok.error());
    } else if (!target.empty()) {
        if (auto ok = ask(target); !ok) return std::unexpected(ok.error());
    }

    auto listed = run_git_plain(folder, {"remote"});
    if (!listed) return std::unexpected(listed.error());
    auto remotes = split_lines(core::utf8_lossy(listed->stdout_data));
    // all_of holds for an empty list as well, so a detached HEAD with a single remote also falls
    // back to that remote.
    bool all_empty = std::all_of(candidates.begin(), candidates.end(), [](const std::string& c) { return c.empty(); });
    if (all_empty && remotes.size() == 1) candidates.push_back(remotes.front());
    for (const char* key : {"lfs.remote.autodetect", "lfs.remote.searchall"}) {
        auto value = config_get(folder, key);
        if (!value) return std::unexpected(value.error());
        if (is_true_setting(*value)) candidates.insert(candidates.end(), remotes.begin(), remotes.end());
    }
    // Origin needs no check against itself, and "." stands for this repository.
    std::erase_if(candidates, [](const std::string& c) { return c.empty() || c == "." || c == "origin"; });
    // unique removes only neighbouring duplicates, so the list is sorted first.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    auto addresses = lfs_endpoint_config(folder, std::string(ref), candidates);
    if (!addresses) return std::unexpected(addresses.error());
    std::vector<std::string> origins;
    if (auto origin = remote_url(folder, "origin")) origins.push_back(*origin);
    if (auto place = insteadof_rewrites(folder, *addresses, origins)) return place;
    for (const auto& candidate : candidates) {
        // A branch's remote setting may hold an address instead of a name, so a value with a colon
        // is used as it stands.
        std::optional<std::string> address =
            candidate.find(':') != std::string::npos ? std::optional(candidate) : remote_url(folder, candidate);
        if (!address) return std::string(another_address);
        if (auto place = insteadof_rewrites(folder, {*address}, origins)) return place;
    }
    return std::nullopt;
}

// Skips names that are not valid UTF-8 and leaves the iterator past the returned entry, so the
// next call goes on from there. A failed increment turns it into the end iterator, so callers see
// none both at the end and after a failure.
std::optional<std::string> next_dir_entry_name(fs::directory_iterator& it) {
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = it->path().filename().string();
        if (core::is_valid_utf8(name)) {
            it.increment(ec);
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace tavlen::git
