/*
 * Asks git about a folder's repository, its changes, branches and remote, and turns the printed
 * answers into structs that to_json can write out. open_repository finds the top level;
 * read_git_status takes that result, runs git there, hands the bytes to parse_status_output and
 * then settles the branch and the filter notes. Staging comes in two steps that treat paths alike:
 * files_to_stage previews and stage_paths acts. No state is kept between calls, so an answer is
 * only as fresh as its own git runs.
 */
#include "git/status.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "git/branches.hpp"
#include "git/commits.hpp"
#include "git/remotes.hpp"
#include "git/git_child.hpp"
#include "git/runner.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;

// Both arms are built as Json so the conditional has one type. An empty string stays "" and only
// an absent one becomes null.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json optional_kind(const std::optional<ChangeKind>& k) { return k ? Json(change_kind_text(*k)) : Json(nullptr); }

std::uint32_t count_or_zero(std::string_view digits) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit and still reports success, so the end pointer must
    // be compared too: "3" gives 3, while "12a", "x" and 4294967296, which overflows 32 bits, all
    // give 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return value;
}

// Splits at spaces into at most `max` fields; the last takes the rest of the text.
std::vector<std::string_view> split_fields(std::string_view text, std::size_t max) {
    std::vector<std::string_view> fields;
    // One slot stays free for the remainder, so a path in the last field keeps its spaces. The
    // views point into the caller's text, which must outlive them.
    while (fields.size() + 1 < max) {
        auto space = text.find(' ');
        if (space == std::string_view::npos) break;
        fields.push_back(text.substr(0, space));
        text.remove_prefix(space + 1);
    }
    fields.push_back(text);
    return fields;
}

std::string strip_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Holds one placeholder, for the filter's name, filled in by read_git_status.
constexpr std::string_view filter_note =
    "it goes through the filter \"{}\" this repository's own Git config sets up, which Tavlen doesn't run, so it may show as changed when it isn't; stage and commit it from a terminal";

}  // namespace

std::string_view change_kind_text(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Added: return "added";
        case ChangeKind::Modified: return "modified";
        case ChangeKind::Deleted: return "deleted";
        case ChangeKind::Renamed: return "renamed";
        case ChangeKind::Copied: return "copied";
        case ChangeKind::TypeChanged: return "type_changed";
    }
    // Reached only by a value outside the enumerators; the switch returns for each named kind.
    return "modified";
}

std::optional<ChangeKind> change_kind_from_letter(char letter) {
    switch (letter) {
        case 'A': return ChangeKind::Added;
        case 'M': return ChangeKind::Modified;
        case 'D': return ChangeKind::Deleted;
        case 'R': return ChangeKind::Renamed;
        case 'C': return ChangeKind::Copied;
        case 'T': return ChangeKind::TypeChanged;
        // Porcelain v2 writes '.' for an unchanged side and 'U' for an unmerged one; both end here
        // as no change.
        default: return std::nullopt;
    }
}

void to_json(Json& out, const StatusEntry& e) {
    out = Json::object();
    out["path"] = e.path;
    out["orig_path"] = optional_text(e.orig_path);
    out["staged"] = optional_kind(e.staged);
    out["unstaged"] = optional_kind(e.unstaged);
    out["untracked"] = e.untracked;
    out["conflicted"] = e.conflicted;
    out["protection"] = optional_text(e.protection);
}

void to_json(Json& out, const RepoStatus& s) {
    out = Json::object();
    out["is_repo"] = s.is_repo;
    out["prefix"] = s.prefix;
    out["branch"] = optional_text(s.branch);
    out["upstream"] = optional_text(s.upstream);
    out["ahead"] = s.ahead;
    out["behind"] = s.behind;
    Json files = Json::array();
    for (const auto& e : s.files) {
        Json j;
        to_json(j, e);
        files.push_back(std::move(j));
    }
    out["files"] = std::move(files);
}

void to_json(Json& out, const BranchInfo& b) {
    out = Json::object();
    out["name"] = b.name;
    out["current"] = b.current;
    out["upstream"] = optional_text(b.upstream);
}

std::expected<Repo, GitError> open_repository(const fs::path& folder) {
    // git answers in the order of the options: the top level on the first line, the prefix on the
    // second.
    auto run = run_git_plain(folder, {"rev-parse", "--show-toplevel", "--show-prefix"});
    if (!run) {
        const auto& e = run.error();
        // These two cases are told apart only by git's message text, so the wording here must
        // match what git prints. Other failures keep their own error.
        if (e.kind == GitError::Kind::Failed && (e.detail.find("not a git repository") != std::string::npos ||
                                                 e.detail.find("cannot use bare repository") != std::string::npos))
            return std::unexpected(GitError::not_a_repository());
        return std::unexpected(e);
    }
    auto lines = split_lines(core::utf8_lossy(run->stdout_data));
    if (lines.empty() || lines[0].empty()) return std::unexpected(GitError::not_a_repository());
    const std::string& top = lines[0];
    std::error_code ec;
    auto canonical_top = fs::canonical(top, ec);
    // A second error code is needed because a successful canonical call clears the one it is
    // given, which would hide a failure on the top level.
    std::error_code ec2;
    auto canonical_folder = fs::canonical(folder, ec2);
    // Both paths are canonical by now, so a folder reached through a symbolic link still compares
    // as inside. A core.worktree setting that names a folder elsewhere fails this test.
    if (ec || ec2 || !detail::is_within(canonical_folder, canonical_top))
        return std::unexpected(GitError::invalid(fmt::format("this folder's Git config points at another folder, {}", top)));
    return Repo{top, lines.size() > 1 ? lines[1] : std::string()};
}

void parse_status_output(std::string_view output, RepoStatus& status) {
    while (!output.empty() && output.back() == '\0') output.remove_suffix(1);
    // The pieces below are views into this string, so it must stay alive and unchanged until the
    // records are read.
    std::string text = core::utf8_lossy(output);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\0', start);
        std::string_view piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Dropping empty pieces also guarantees that piece.front() below has a character to read.
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        if (piece.starts_with("# ")) {
            std::string_view rest = piece.substr(2);
            auto space = rest.find(' ');
            std::string_view name = rest.substr(0, space);
            std::string_view value = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            if (name == "branch.head") {
                // Leaves the branch unset for "(detached)", which makes read_git_status ask git a
                // second time.
                if (value != "(detached)") status.branch = std::string(value);
            } else if (name == "branch.upstream") {
                status.upstream = std::string(value);
            } else if (name == "branch.ab") {
                // For "+3 -x" this sets ahead to 3 and behind to 0, because "x" is no number.
                for (auto part : split_fields(value, std::string_view::npos)) {
                    if (part.starts_with('+')) status.ahead = count_or_zero(part.substr(1));
                    if (part.starts_with('-')) status.behind = count_or_zero(part.substr(1));
                }
            }
            continue;
        }
        char kind = piece.front();
        if (kind == '1' || kind == '2' || kind == 'u') {
            // Counts the space-separated fields up to and including the path: an ordinary change
            // has 9, a rename or copy adds a score for 10, and an unmerged file has 11 with its
            // three stages.
            std::size_t count = kind == '1' ? 9 : kind == '2' ? 10 : 11;
            auto fields = split_fields(piece, count);
            // A short record such as "1 .M too few" splits into 4 fields instead of 9 and is
            // skipped, as its last field would not be a path.
            if (fields.size() < count) continue;
            StatusEntry entry;
            std::string_view xy = fields[1];
            if (xy.size() > 0) entry.staged = change_kind_from_letter(xy[0]);
            if (xy.size() > 1) entry.unstaged = change_kind_from_letter(xy[1]);
            entry.path = std::string(fields.back());
            entry.conflicted = kind == 'u';
            // With -z the old path of a rename follows as its own NUL-ended piece. Advancing i
            // consumes it, or the loop would read that path as a record.
            if (kind == '2' && i + 1 < pieces.size()) entry.orig_path = std::string(pieces[++i]);
            status.files.push_back(std::move(entry));
        } else if (kind == '?') {
            StatusEntry entry;
            entry.path = piece.size() > 2 ? std::string(piece.substr(2)) : std::string();
            entry.untracked = true;
            status.files.push_back(std::move(entry));
        }
    }
}

std::expected<RepoStatus, GitError> read_git_status(const Repo& repo) {
    const fs::path top = repo.toplevel;
    // -z keeps names unquoted, and --untracked-files=all names the files inside a new folder
    // rather than the folder alone.
    auto run = run_git_plain(top, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
    if (!run) return std::unexpected(run.error());
    // A cut listing would pass for a complete one with fewer changes, so it is refused.
    if (run->truncated) return std::unexpected(GitError::output_too_large("status"));
    RepoStatus status;
    status.is_repo = true;
    status.prefix = repo.prefix;
    parse_status_output(run->stdout_data, status);

    if (!status.branch) {
        // A branch may really be called "(detached)", so HEAD itself decides. Exit status 1 is how
        // symbolic-ref --quiet reports a detached HEAD, and it is accepted here; the empty output
        // then leaves the branch unset.
        auto head = run_git(top, {"symbolic-ref", "--quiet", "HEAD"}, std::nullopt, 30, {1}, GitRunOptions{});
        if (!head) return std::unexpected(head.error());
        std::string ref = strip_line_ends(core::utf8_lossy(head->stdout_data));
        // "refs/heads/" is 11 characters, so "refs/heads/main" becomes "main".
        if (ref.starts_with("refs/heads/")) status.branch = ref.substr(11);
    }

    auto drivers = filter_config_entries(top);
    // Skips the attribute lookup when no filter is configured or no file has changed.
    if (!drivers.empty() && !status.files.empty()) {
        std::vector<std::string> paths;
        for (const auto& e : status.files) paths.push_back(e.path);
        auto filtered = paths_with_filter(top, paths, drivers);
        if (!filtered) return std::unexpected(filtered.error());
        for (auto& e : status.files) {
            for (const auto& [path, driver] : *filtered) {
                if (path == e.path) {
                    // fmt::runtime turns off the compile-time format check, so the note's
                    // placeholder and this one argument must be kept matching by hand.
                    e.protection = fmt::format(fmt::runtime(filter_note), driver);
                    break;
                }
            }
        }
    }
    return status;
}

std::expected<std::vector<std::string>, GitError> list_files(const fs::path& folder, const std::vector<std::string>& paths) {
    // The "--" stops git from reading a path that starts with a dash as an option.
    std::vector<std::string> args = {"ls-files", "-z", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = run_git_plain(folder, args);
    if (!run) return std::unexpected(run.error());
    if (run->truncated) return std::unexpected(GitError::output_too_large("ls-files"));
    std::string text = core::utf8_lossy(run->stdout_data);
    std::vector<std::string> files;
    for (auto piece : detail::split_at_nul(text)) files.emplace_back(piece);
    return files;
}

std::vector<std::string> parse_dry_run_names(std::string_view output) {
    std::vector<std::string> names;
    // Points at the name still being built. Growing the vector may move its elements, so the
    // pointer is set again at each emplace_back.
    std::string* current = nullptr;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        std::string_view rest;
        if (line.starts_with("add '")) rest = line.substr(5);
        else if (line.starts_with("remove '")) rest = line.substr(8);
        // A line with no record prefix continues the current name. "add 'sub/line" followed by
        // "break.pem'" is joined with the line break put back between them.
        if (!rest.empty() || current == nullptr) {
            current = &names.emplace_back(rest);
        } else {
            *current += '\n';
            current->append(line);
        }
    }
    // The closing quote can come off only now, since a name with a line break has it on its last
    // line. One quote is removed, so a name that itself ends in a quote keeps its own.
    for (auto& name : names)
        if (name.ends_with('\'')) name.pop_back();
    std::erase(names, std::string());
    return names;
}

std::expected<std::vector<std::string>, GitError> files_to_stage(const fs::path& folder,
                                                                 const std::vector<std::string>& paths) {
    auto checked = check_git_paths(paths);
    if (!checked) return std::unexpected(checked.error());
    // --literal-pathspecs makes git take characters such as '*' in a path as they are, not as a
    // pattern.
    std::vector<std::string> args = {"--literal-pathspecs", "add", "--dry-run", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = run_git(folder, args, std::nullopt, 30, {}, GitRunOptions{});
    if (!run) return std::unexpected(std::move(run.error()));
    // A cut list would leave files unchecked.
    if (run->truncated)
        return std::unexpected(GitError::invalid(
            "these paths hold too many files to check them for secrets, so staging them needs your confirmation"));
    return parse_dry_run_names(run->stdout_data);
}

// Keeps the path check and the literal pathspecs of files_to_stage; if the two drift apart, the
// preview no longer names what is staged here.
std::expected<void, GitError> stage_paths(const fs::path& folder, const std::vector<std::string>& paths) {
    auto checked = check_git_paths(paths);
    if (!checked) return std::unexpected(checked.error());
    std::vector<std::string> args = {"--literal-pathspecs", "add", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    GitRunOptions options;
    options.require_filters = true;
    auto run = run_git(folder, args, std::nullopt, 30, {}, options);
    if (!run) return std::unexpected(filter_error_message(folder, std::move(run.error())));
    return {};
}

std::expected<std::vector<BranchInfo>, GitError> list_branches(const fs::path& folder) {
    // lstrip=2 drops two leading parts, so refs/heads/main gives "main" and
    // refs/remotes/origin/main gives "origin/main". %00 prints the NUL that parse_branch_rows
    // splits at.
    auto run = run_git_plain(folder, {"for-each-ref", "--format=%(refname:lstrip=2)%00%(HEAD)%00%(upstream:lstrip=2)",
                                      "refs/heads"});
    if (!run) return std::unexpected(run.error());
    std::string_view out = run->stdout_data;
    // A listing cut at the output cap ends in part of a line, which would read as a wrong branch.
    if (run->truncated) {
        // Keeps the text through the last line break; with no line break there is no whole row,
        // and the list comes back empty.
        auto last = out.rfind('\n');
        out = last == std::string_view::npos ? std::string_view() : out.substr(0, last + 1);
    }
    std::vector<BranchInfo> branches;
    for (const auto& line : split_lines(core::utf8_lossy(out)))
        if (auto row = parse_branch_rows(line)) branches.push_back(std::move(*row));
    return branches;
}

std::optional<BranchInfo> parse_branch_rows(std::string_view line) {
    auto first = line.find('\0');
    if (first == std::string_view::npos) return std::nullopt;
    BranchInfo row;
    row.name = std::string(line.substr(0, first));
    std::string_view rest = line.substr(first + 1);
    auto second = rest.find('\0');
    // git marks the checked-out branch with "*" and the others with a space. With no second NUL,
    // substr takes the whole rest, so "solo", NUL, "*" is still read as current.
    row.current = rest.substr(0, second) == "*";
    if (second != std::string_view::npos) {
        std::string_view third = rest.substr(second + 1);
        third = third.substr(0, third.find('\0'));
        // A branch that tracks nothing prints an empty field, which stays an absent upstream
        // rather than "".
        if (!third.empty()) row.upstream = std::string(third);
    }
    return row;
}

std::optional<std::string> origin_push_url(const fs::path& folder) {
    auto urls = remote_push_urls(folder, "origin");
    if (urls.empty()) return std::nullopt;
    return urls.front();
}

}  // namespace tavlen::git
