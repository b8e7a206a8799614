/*
 * Decides what the agent may commit and which git output the user must be asked about, and builds
 * the diff text without files that may hold secrets. Commit paths are judged by their text, then
 * by what is on disk, and by git only when nothing is there. For read commands, names of
 * secret-looking files from today's tree, from history and from made-up samples go to git
 * check-attr, and one answer other than "unset", or a failed step, means asking. The diff is made
 * in two runs: the first lists the changed names, the second excludes the protected ones.
 */
#include "agent/git_prep.hpp"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "agent/tool_paths.hpp"
#include "core/display_text.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"
#include "git/attributes.hpp"
#include "git/commits.hpp"
#include "git/runner.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

// Passed to cat-file, log and check-attr separately, so one question can take longer than this in
// total.
constexpr unsigned kGitQuerySeconds = 30;

// The NUL-separated pieces of git's -z output, without empty pieces.
std::vector<std::string> split_nul(std::string_view text) {
    // "a\0\0b" gives "a" and "b": a last piece without a closing NUL is kept. Since empty pieces
    // vanish, a caller that counts fields must check the count.
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\0');
        if (end != 0) out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Compares whole segments, so "a/../b" and ".." match while "a..b/c" does not. Without a further
// slash, substr takes the rest, which covers the last segment.
bool has_dotdot_segment(std::string_view n) {
    while (true) {
        const auto slash = n.find('/');
        if (n.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        n.remove_prefix(slash + 1);
    }
}

// The result is a view into `name`, which must outlive it. A name outside the prefix comes back
// unchanged: with "sub/", "sub/a" becomes "a" and "other/a" stays.
std::string_view without_prefix(std::string_view name, std::string_view prefix) {
    if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return name;
}

// A deleted folder still counts as one while git tracks files under it; any failure to ask lets the path
// through, since a deleted file commits as a deletion.
bool git_tracks_files_under(const fs::path& root, const std::string& n) {
    auto repo = git::open_repository(root);
    if (!repo || !git::check_git_relative_path(n)) return false;
    // Slashes at the end are dropped so that exactly one can be added back: "old" and "old/" ask
    // the same question.
    std::string folder = n;
    while (folder.ends_with('/')) folder.pop_back();
    // The closing slash matches only files below the folder, so a deleted file called "old" does
    // not take itself for a folder. Literal pathspecs keep a "*" in the name a plain character,
    // and the prefix is needed because git runs at the top of the repository.
    auto run = git::run_git_plain(repo->toplevel, {"--literal-pathspecs", "ls-files", "--", repo->prefix + folder + "/"});
    return run && !run->stdout_data.empty();
}

// The pathspecs of every tracked file the generated attributes mark "-diff" and do not give back.
std::vector<std::string> secret_pathspecs() {
    auto anywhere = [](std::string_view pattern) {
        return pattern.starts_with("**/") ? std::string(pattern) : "**/" + std::string(pattern);
    };
    std::vector<std::string> specs;
    for (auto p : git::secret_diff_patterns) specs.push_back(":(glob,icase)" + anywhere(p));
    for (auto p : git::secret_diff_exceptions) specs.push_back(":(exclude,glob,icase)" + anywhere(p));
    return specs;
}

// A file name each pattern matches: "**/" dropped, every "*" an "x".
std::string sample_name(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i).starts_with("**/")) {
            i += 2;
            continue;
        }
        out += pattern[i] == '*' ? 'x' : pattern[i];
    }
    return out;
}

}  // namespace

std::expected<void, PrepareError> check_commit_path(const ToolContext& context, std::string_view path) {
    // Everything below works on the normalized text, while the messages show the path as it was
    // given.
    const std::string n = normalize_path_text(path);
    if (n.empty() || n.starts_with('/') || has_dotdot_segment(n))
        return std::unexpected(PrepareError::invalid_arguments(
            fmt::format("{} is not a file in the workspace; list each file to commit", core::debug_quoted(path))));
    // Judged by name before the disk is looked at, so the refusal also holds for a deleted file.
    if (auto reason = workspace::protected_path_reason(n))
        return std::unexpected(PrepareError::not_allowed(fmt::format("{}: {}, so Tavlen does not commit it", path, *reason)));

    auto folder_refusal = [&] {
        return std::unexpected(
            PrepareError::invalid_arguments(fmt::format("{} is a folder; list each file in it to commit instead", path)));
    };
    // An absolute right-hand side would replace the root in this operator, so the line depends on
    // the check for a leading slash above.
    const fs::path f = context.root / n;
    std::error_code ec;
    // is_directory follows links, so a link to a folder is refused as a folder. The next check
    // does not follow them, so a dangling link still counts as an entry that can be committed.
    if (fs::is_directory(f, ec)) return folder_refusal();
    if (fs::exists(fs::symlink_status(f, ec))) return {};
    // Reached only when nothing stands at the path, which spares existing files a git process. A
    // path that git does not know either passes here.
    if (git_tracks_files_under(context.root, n)) return folder_refusal();
    return {};
}

bool is_git_read_command(std::string_view program, const std::vector<std::string>& args) {
    // "/usr/bin/git" and "git.exe" both end up as "git". The test for a dot at position 0 keeps a
    // name like ".git" from becoming empty.
    std::string_view name = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    if (!core::equals_ignoring_ascii_case(name, "git") || args.empty()) return false;
    const std::string& sub = args.front();
    // A bare status prints names only, but an option such as -v makes it print a diff, so any
    // further argument counts.
    return sub == "log" || sub == "diff" || sub == "show" || (sub == "status" && args.size() > 1);
}

std::vector<std::string> git_revision_words(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    // Starts at 1 because args[0] is the subcommand.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") break;
        if (arg.starts_with("-")) continue;
        while (true) {
            // "^a...b^2" is cut at the first two dots into "^a" and ".b^2"; the third dot is
            // dropped below, which leaves the words "a" and "b^2".
            const std::size_t dots = arg.find("..");
            std::string_view piece = arg.substr(0, dots);
            while (piece.starts_with('^')) piece.remove_prefix(1);
            // "^!", "^@" and "^-1" stand for sets of commits, which cat-file cannot look up as one
            // object, so "HEAD^-1" is reduced to "HEAD". "b^2" and "b^{commit}" name a single
            // object and stay whole.
            if (const auto caret = piece.rfind('^'); caret != std::string_view::npos) {
                const std::string_view tail = piece.substr(caret + 1);
                const bool digits_after_dash = tail.size() > 1 && tail[0] == '-' &&
                                               tail.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
                if (tail == "!" || tail == "@" || tail == "-" || digits_after_dash) piece = piece.substr(0, caret);
            }
            // An open side, as in "..b", adds no word. Git reads it as HEAD, which the --all of
            // the history query covers.
            if (!piece.empty()) words.emplace_back(piece);
            if (dots == std::string_view::npos) break;
            arg.remove_prefix(dots + 2);
            if (arg.starts_with('.')) arg.remove_prefix(1);
        }
    }
    return words;
}

namespace {

// The commits the revision words name, as git resolves them; none for a word that names no object (an
// option's value, a path). Absent when a word names a tree, a blob or nothing git can tell apart, or
// when git cannot be asked: the caller then asks the user.
std::optional<std::vector<std::string>> named_commits(const fs::path& folder, const std::vector<std::string>& words) {
    // An empty list means that no commit was named and is a valid answer; only nullopt makes the
    // caller ask the user.
    std::vector<std::string> commits;
    if (words.empty()) return commits;
    std::string input;
    for (const auto& word : words) {
        // cat-file reads one query per line, so a line break inside a word would turn it into two.
        if (word.find('\n') != std::string::npos) return std::nullopt;
        input += word + '\n';
    }
    // Asked where the command runs: "HEAD:./x" is relative to that folder.
    auto run = git::run_git(folder, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, input, kGitQuerySeconds,
                            {}, {});
    if (!run || run->truncated) return std::nullopt;
    std::string_view rest = run->stdout_data;
    std::size_t answered = 0;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        ++answered;
        // Tested before the split at the space, because git repeats the word itself here and the
        // word may contain spaces.
        if (line.ends_with(" missing")) continue;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view type = line.substr(space + 1);
        // An ambiguous name ends here too: git answers with the name and "ambiguous", which is
        // read as a type that is neither commit nor tag.
        if (type != "commit" && type != "tag") return std::nullopt;
        commits.emplace_back(line.substr(0, space));
    }
    // One line is expected for each word; with another count it is unclear which word an answer
    // belongs to.
    if (answered != words.size()) return std::nullopt;
    return commits;
}

}  // namespace

bool git_output_may_show_secrets(const fs::path& folder, const std::vector<std::string>& args) {
    auto repo = git::open_repository(folder);
    if (!repo) return repo.error().kind != git::GitError::Kind::NotARepository;
    const fs::path top = repo->toplevel;

    auto secret_files = git::list_files(top, secret_pathspecs());
    if (!secret_files) return true;
    auto attribute_files = git::list_files(top, {":(glob,icase)**/.gitattributes"});
    if (!attribute_files) return true;

    // The empty entry is the top of the repository, judged even without an attributes file. Others
    // keep their slash, "a/.gitattributes" giving "a/", so a sample name can be appended directly.
    std::vector<std::string> folders{""};
    for (const auto& file : *attribute_files) {
        const auto slash = file.rfind('/');
        folders.push_back(slash == std::string::npos ? std::string() : file.substr(0, slash + 1));
    }
    std::string probes;
    // Adding the character '\0' appends a real NUL, the separator check-attr expects with -z; a
    // string literal "\0" would append nothing.
    for (const auto& file : *secret_files) probes += file + '\0';
    if (!args.empty() && args.front() != "status") {
        // Attributes are read from today's tree whatever commit is shown, so a file that only history
        // holds is judged by the same rules as a tracked one. A commit named on the line may be one no
        // ref or reflog entry reaches any more.
        auto commits = named_commits(folder, git_revision_words(args));
        if (!commits) return true;
        std::vector<std::string> log{"log", "--all", "--reflog"};
        log.insert(log.end(), commits->begin(), commits->end());
        // --format= drops the commit headers, so the output is names alone, and --no-renames lists
        // a moved file under its old and its new name. The "--" must come last, before the
        // pathspecs.
        log.insert(log.end(), {"--no-renames", "--format=", "--name-only", "-z", "--"});
        const auto pathspecs = secret_pathspecs();
        log.insert(log.end(), pathspecs.begin(), pathspecs.end());
        auto history = git::run_git(top, log, {}, kGitQuerySeconds, {}, {});
        if (!history || history->truncated) return true;
        // A file changed in many commits is probed once.
        std::set<std::string> names;
        for (auto& name : split_nul(history->stdout_data))
            if (!name.empty() && names.insert(std::string(name)).second) probes += std::string(name) + '\0';
    }
    // Judges each pattern in each of these folders even if no such file is tracked, so a rule that
    // gives the diff back is noticed by its effect on a sample name.
    for (const auto& dir : folders)
        for (auto pattern : git::secret_diff_patterns) probes += dir + sample_name(pattern) + '\0';

    auto run = git::run_git(top, {"check-attr", "--stdin", "-z", "diff"}, probes, kGitQuerySeconds, {}, {});
    if (!run || run->truncated) return true;
    // Triples of path, attribute and value; git gives the generated "-diff" back as "unset".
    const auto pieces = split_nul(run->stdout_data);
    // split_nul drops empty pieces, so a missing field would shift all later triples and put paths
    // where values are expected.
    if (pieces.size() % 3 != 0) return true;
    // Index 2 is the value of the first triple. Any other value, including "unspecified", means
    // git may print that file's content.
    for (std::size_t i = 2; i < pieces.size(); i += 3)
        if (pieces[i] != "unset") return true;
    return false;
}

std::expected<GitDiffText, PrepareError> git_diff_text(const git::Repo& repo, std::string_view path, bool staged) {
    if (!path.empty())
        if (auto ok = git::check_git_relative_path(path); !ok)
            return std::unexpected(PrepareError::failed(git::git_error_message(ok.error())));

    // Shared by both runs, so the list of names and the diff cover the same changes. Without
    // rename detection, a protected file that was moved appears under each of its names and can be
    // excluded by them.
    std::vector<std::string> base{"diff", "--no-ext-diff", "--no-textconv", "--no-renames"};
    if (staged) base.push_back("--cached");
    // Git runs at the top of the repository, so the path needs the workspace's prefix. If both are
    // empty no pathspec is added and the whole repository is compared.
    const std::string scope = repo.prefix + std::string(path);
    const fs::path top = repo.toplevel;

    std::vector<std::string> names_args = base;
    names_args.insert(names_args.end(), {"--name-only", "-z", "--"});
    if (!scope.empty()) names_args.push_back(":(literal)" + scope);
    auto names = git::run_git_plain(top, names_args);
    if (!names) return std::unexpected(PrepareError::failed(git::git_error_message(names.error())));
    // A cut-off list could lack a protected name, whose content would then appear in the diff, so
    // this is an error rather than a partial result.
    if (names->truncated)
        return std::unexpected(PrepareError::failed(git::git_error_message(git::GitError::output_too_large("diff"))));

    // Names are kept as git printed them, so the exclusions match even a name that is not UTF-8.
    std::vector<std::string> hidden_names;
    for (auto& name : split_nul(names->stdout_data))
        if (workspace::protected_path_reason(without_prefix(name, repo.prefix))) hidden_names.push_back(std::move(name));

    std::vector<std::string> diff_args = base;
    diff_args.push_back("--");
    if (!scope.empty()) diff_args.push_back(":(literal)" + scope);
    // For a workspace in "sub/" this gives ":(exclude,literal)sub/name". With an empty scope only
    // exclusions remain, which git takes away from everything.
    for (const auto& name : hidden_names) diff_args.push_back(":(exclude,literal)" + name);
    auto diff = git::run_git_plain(top, diff_args);
    if (!diff) return std::unexpected(PrepareError::failed(git::git_error_message(diff.error())));

    GitDiffText out;
    // Converted first, so that the size limit applies to the text that is shown, replacement
    // characters included.
    out.diff = git::truncate_diff(core::utf8_lossy(diff->stdout_data));
    // Made readable only now, when the raw names have already served as exclusions.
    for (const auto& name : hidden_names) out.hidden.push_back(core::utf8_lossy(without_prefix(name, repo.prefix)));
    return out;
}

}  // namespace tavlen::agent
