/*
 * Runs git to commit and to read the log, and turns its output and failures into values.
 * commit_paths checks its list and hands over to commit_staged, which pipes the message to git and
 * then takes the newest entry from git_log_entries as its result. The log is requested with NUL
 * between fields, and parse_log_entries splits it line by line. When the commit fails,
 * filter_error_message compares git's text with the driver names found in the repository's
 * configuration. truncate_diff stands apart and limits text by bytes.
 */
#include "git/commits.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "git/config_readers.hpp"
#include "git/git_child.hpp"
#include "git/runner.hpp"

namespace tavlen::git {
namespace {

constexpr std::size_t diff_cap = 1048576;

// Whether the text holds nothing but Unicode white space (ill-formed bytes count as text).
bool is_blank(std::string_view text) {
    auto cps = detail::code_points(text);
    // all_of over no code points is true, so an empty message counts as blank too.
    return std::all_of(cps.begin(), cps.end(), core::is_white_space);
}

}  // namespace

void to_json(Json& out, const CommitInfo& commit) {
    out = Json::object();
    out["hash"] = commit.hash;
    out["short_hash"] = commit.short_hash;
    out["subject"] = commit.subject;
    out["author"] = commit.author;
    out["date"] = commit.date;
}

std::vector<std::string> split_lines(std::string_view text) {
    const auto lines = core::text_lines(text);
    return {lines.begin(), lines.end()};
}

std::expected<std::vector<std::string>, GitError> check_git_paths(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::unexpected(GitError::invalid("no files given"));
    // The first path that fails ends the loop, so with "a", "/b", ".." the error is about "/b".
    for (const auto& p : paths)
        if (auto ok = check_git_relative_path(p); !ok) return std::unexpected(ok.error());
    return paths;
}

std::expected<CommitInfo, GitError> commit_staged(const std::filesystem::path& toplevel, std::string_view message,
                                                  const std::vector<std::string>& paths, const std::atomic<bool>* stop) {
    if (is_blank(message)) return std::unexpected(GitError::invalid("write a commit message"));
    // --literal-pathspecs is an option of git itself and must come before the subcommand; it makes
    // characters such as * in a file name stand for themselves. Reading the message from standard
    // input keeps its line breaks and leading dashes out of the argument list.
    std::vector<std::string> args = {"--literal-pathspecs", "commit", "--quiet", "--file=-"};
    // Without paths git commits the index as it is. The "--" keeps a path that begins with a dash
    // from being read as an option. The paths are not checked here; commit_paths does that before
    // calling.
    if (!paths.empty()) {
        args.push_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    GitRunOptions options;
    options.stop = stop;
    options.run_hooks = true;
    options.require_filters = true;
    auto run = run_git(toplevel, args, std::string(message), 120, {}, options);
    if (!run) return std::unexpected(filter_error_message(toplevel, std::move(run.error())));
    // The commit exists by now, so an error returned from here on does not mean that nothing was
    // committed.
    auto log = git_log_entries(toplevel, 1);
    if (!log) return std::unexpected(log.error());
    if (log->empty()) return std::unexpected(GitError::failed("commit not found"));
    return log->front();
}

std::expected<CommitInfo, GitError> commit_paths(const std::filesystem::path& toplevel, std::string_view message,
                                                 const std::vector<std::string>& paths, const std::atomic<bool>* stop) {
    auto checked = check_git_paths(paths);
    if (!checked) return std::unexpected(checked.error());
    return commit_staged(toplevel, message, *checked, stop);
}

std::expected<std::vector<CommitInfo>, GitError> git_log_entries(const std::filesystem::path& toplevel,
                                                                 std::uint32_t limit) {
    std::uint32_t count = std::clamp<std::uint32_t>(limit, 1, 500);
    // Four %x00 separate the five fields, and %s gives the subject as a single line, so each
    // commit takes one line of output.
    auto run = run_git_plain(toplevel, {"log", fmt::format("--max-count={}", count),
                                        "--format=%H%x00%h%x00%s%x00%an%x00%aI"});
    if (!run) {
        // On a branch without commits git log exits with a failure, which is told from real
        // failures by git's English wording.
        if (run.error().kind == GitError::Kind::Failed &&
            run.error().detail.find("does not have any commits") != std::string::npos)
            return std::vector<CommitInfo>{};
        return std::unexpected(run.error());
    }
    return parse_log_entries(split_lines(core::utf8_lossy(run->stdout_data)));
}

std::vector<CommitInfo> parse_log_entries(const std::vector<std::string>& lines) {
    std::vector<CommitInfo> entries;
    for (const auto& line : lines) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        for (;;) {
            // A line with n NULs gives n + 1 pieces, empty ones included, so an empty subject
            // keeps its place. Pieces after the fifth are ignored.
            std::size_t end = line.find('\0', start);
            pieces.push_back(std::string_view(line).substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (pieces.size() < 5) continue;  // fewer than four NULs
        entries.push_back({std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                           std::string(pieces[3]), std::string(pieces[4])});
    }
    return entries;
}

std::string truncate_diff(std::string text) {
    if (text.size() <= diff_cap) return text;
    std::size_t cut = diff_cap;
    // text[cut] is the first byte to be dropped; if it is a UTF-8 continuation byte (10xxxxxx),
    // the cut would split a character. With a three-byte character starting at 1048574, cut goes
    // from 1048576 back to 1048574. Three steps are enough because a character has at most four
    // bytes, and they also bound the loss in ill-formed text. The marker is added on top of the
    // limit.
    for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) --cut;
    text.resize(cut);
    text += "\n\u2026 diff truncated \u2026\n";
    return text;
}

std::vector<std::string> filter_config_entries(const std::filesystem::path& folder) {
    auto repository = locate_git_dir(folder);
    // Looking through the config text first spares a git process in repositories that hold none of
    // the searched words.
    if (repository && !scan_repo_config_files(*repository)) return {};
    return repo_filter_drivers(config_get_regexp(repository, "^filter\\."));
}

std::string filter_sentence(std::string_view path, std::string_view driver) {
    return fmt::format(
        "{} goes through the filter \"{}\" this repository's own Git config sets up, which Tavlen doesn't run; nothing was changed. Stage, commit and switch branches in this repository from a terminal",
        path, driver);
}

GitError filter_error_message(const std::filesystem::path& folder, GitError error) {
    if (error.kind != GitError::Kind::Failed) return error;
    // Only drivers the repository defines itself are tried, so a failure in one from the user's
    // global configuration keeps git's own text.
    for (const auto& name : filter_config_entries(folder)) {
        const std::string& text = error.detail;
        // Git puts the driver name in quotes for a clean filter and leaves it bare for a smudge
        // filter, hence two searches.
        std::size_t at = text.find(fmt::format(": clean filter '{}' failed", name));
        if (at == std::string::npos) at = text.find(fmt::format(": smudge filter {} failed", name));
        if (at == std::string::npos) continue;
        std::string_view before = std::string_view(text).substr(0, at);
        // The path stands between the last "fatal: " (7 characters) and the match: "fatal: one
        // fatal: src/a.psd: clean filter 'lfs' failed" gives "src/a.psd". Searching from the end
        // skips earlier messages joined into the same text.
        if (auto fatal = before.rfind("fatal: "); fatal != std::string_view::npos) before.remove_prefix(fatal + 7);
        return GitError::invalid(filter_sentence(detail::trim(before), name));
    }
    return error;
}

}  // namespace tavlen::git
