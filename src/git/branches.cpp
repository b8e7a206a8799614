/*
 * Validates branch names, creates branches and switches between them by running git. A switch
 * passes through stages that only read before anything changes: the name check, a search for where
 * Git LFS would fetch files from, and a comparison of the changed paths with the filters that the
 * configuration sets up. Only then does git switch run, and its errors are reworded for the user.
 * The first failing stage ends the call with its error.
 */
#include "git/branches.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "git/commits.hpp"
#include "git/remotes.hpp"
#include "git/runner.hpp"

namespace tavlen::git {
namespace {

// The NUL-ended pieces of text; text after the last NUL is ignored.
std::vector<std::string_view> nul_terminated(std::string_view text) {
    // The pieces are views into the caller's text, which has to outlive them.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string_view::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    return pieces;
}

std::string lfs_sentence(std::string_view branch, std::string_view git_said) {
    return fmt::format(
        "Git LFS could not download a file of \"{0}\", so the switch stopped part way and you are still on the branch you were on. Files of \"{0}\" that were already written are left in the folder as untracked files, and a switch refuses while they are in the way: delete them, or run `git clean` in a terminal, and try again. Git said: {1}",
        branch, git_said);
}

// The filter guard of a switch: nothing, or the refusal.
std::expected<void, GitError> check_switch_filters(const std::filesystem::path& toplevel, std::string_view name) {
    // With no configured filter drivers there is nothing to guard against, and the diff is not
    // run.
    auto drivers = filter_config_entries(toplevel);
    if (drivers.empty()) return {};
    auto refuse = [&](std::string_view what, std::string_view driver) {
        return std::unexpected(GitError::invalid(filter_sentence(what, driver)));
    };
    // The full ref name keeps a tag of the same name from being picked. Without rename detection
    // both the old and the new path of a moved file are listed, and the other options keep
    // configured diff programs from running.
    auto diff = run_git_plain(toplevel, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--name-only", "-z",
                                         "HEAD", fmt::format("refs/heads/{}", name), "--"});
    // Changes that cannot be listed whole might hold a filtered file.
    if (!diff || diff->truncated) return refuse(name, drivers.front());
    std::string text = core::utf8_lossy(diff->stdout_data);
    auto paths_views = nul_terminated(text);
    std::vector<std::string> paths(paths_views.begin(), paths_views.end());
    // An attributes file at any depth counts: in "sub/.gitattributes" the name starts after the
    // slash, and without a slash the whole path is compared. The lookup below goes by the rules
    // now in the work tree, so it could not account for rules the switch itself brings in.
    for (const auto& p : paths) {
        auto slash = p.rfind('/');
        if (std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1) == ".gitattributes")
            return refuse(p, drivers.front());
    }
    if (paths.empty()) return {};
    auto filtered = paths_with_filter(toplevel, paths, drivers);
    if (!filtered) return std::unexpected(filtered.error());
    if (!filtered->empty()) return refuse(filtered->front().first, filtered->front().second);
    return {};
}

}  // namespace

std::expected<void, GitError> check_branch_name(const std::filesystem::path& toplevel, std::string_view name) {
    auto refuse = [&] { return std::unexpected(GitError::invalid(fmt::format("{} is not a valid branch name", name))); };
    // These are refused before git sees them: a leading dash would be read as an option, "@{-1}"
    // would be expanded to the previously used branch, and "@" is another way to write HEAD.
    if (name.empty() || name.starts_with('-') || name.find("@{") != std::string_view::npos || name == "@")
        return refuse();
    if (!run_git_plain(toplevel, {"check-ref-format", "--branch", std::string(name)})) return refuse();
    return {};
}

std::expected<void, GitError> create_branch(const std::filesystem::path& toplevel, std::string_view name) {
    if (auto ok = check_branch_name(toplevel, name); !ok) return ok;
    auto run = run_git_plain(toplevel, {"branch", "--quiet", std::string(name)});
    if (!run) return std::unexpected(run.error());
    return {};
}

std::expected<void, GitError> create_and_switch_branch(const std::filesystem::path& toplevel, std::string_view name) {
    if (auto ok = check_branch_name(toplevel, name); !ok) return ok;
    auto run = run_git_plain(toplevel, {"switch", "--quiet", "--create", std::string(name)});
    if (!run) return std::unexpected(run.error());
    return {};
}

std::expected<std::optional<std::string>, GitError> switch_branch_checked(const std::filesystem::path& toplevel,
                                                                          std::string_view name) {
    if (auto ok = check_branch_name(toplevel, name); !ok) return std::unexpected(ok.error());
    const std::string local_ref = fmt::format("refs/heads/{}", name);
    // Asks for the local branch and for the same name under each remote at once, for example
    // refs/heads/main and refs/remotes/origin/main.
    auto refs = run_git_plain(toplevel, {"for-each-ref", "--format=%(refname)", local_ref, fmt::format("refs/remotes/*/{}", name)});
    if (!refs) return std::unexpected(refs.error());
    auto lines = split_lines(core::utf8_lossy(refs->stdout_data));
    std::vector<std::string> candidates;
    // An existing local branch is what git would switch to, so remote branches of the same name no
    // longer matter.
    if (std::find(lines.begin(), lines.end(), local_ref) != lines.end())
        candidates = {local_ref};
    else
        candidates = lines;

    std::optional<std::string> place;
    // The first ref with a place to report decides, and the rest are not looked at. An error while
    // looking ends the switch before the work tree is touched.
    for (const auto& ref : candidates) {
        auto found = lfs_source_elsewhere(toplevel, ref);
        if (!found) return std::unexpected(found.error());
        if (*found) {
            place = *found;
            break;
        }
    }

    if (auto ok = check_switch_filters(toplevel, name); !ok) return std::unexpected(ok.error());

    GitRunOptions options;
    options.network = true;
    options.require_filters = true;
    // When a place was found, LFS files are left as small pointer files and nothing is downloaded
    // from there.
    options.skip_lfs_smudge = place.has_value();
    auto run = run_git(toplevel, {"switch", "--quiet", "--no-recurse-submodules", std::string(name)}, std::nullopt, 600,
                       {}, options);
    if (!run) {
        // The general rewording comes first, and the LFS test then looks at its result. Only a
        // Failed error naming the lfs smudge filter gets the long sentence, because git may by
        // then have written some of the branch's files.
        GitError error = filter_error_message(toplevel, std::move(run.error()));
        if (error.kind == GitError::Kind::Failed && error.detail.find("smudge filter lfs failed") != std::string::npos)
            return std::unexpected(GitError::failed(lfs_sentence(name, error.detail)));
        return std::unexpected(std::move(error));
    }
    return place;
}

std::expected<std::vector<FilteredPath>, GitError> paths_with_filter(const std::filesystem::path& toplevel,
                                                                     const std::vector<std::string>& paths,
                                                                     const std::vector<std::string>& drivers) {
    // Paths go in through standard input, each ended by NUL, so their number is not bound by the
    // length of a command line and a newline in a name does no harm.
    if (paths.empty()) return std::vector<FilteredPath>{};
    std::string input;
    for (const auto& p : paths) {
        input += p;
        input += '\0';
    }
    auto run = run_git(toplevel, {"check-attr", "--stdin", "-z", "filter"}, input, 30, {}, GitRunOptions{});
    if (!run) return std::unexpected(run.error());
    // A cut-off answer could hide a filtered path, so it is an error and not a shorter list.
    if (run->truncated) return std::unexpected(GitError::output_too_large("check-attr"));
    std::string text = core::utf8_lossy(run->stdout_data);
    auto pieces = nul_terminated(text);
    std::vector<FilteredPath> found;
    // Each answer is three pieces: path, attribute name, value. From "a.bin", "filter", "lfs" the
    // path is piece 0 and the driver piece 2. An incomplete group at the end is ignored.
    for (std::size_t i = 0; i + 3 <= pieces.size(); i += 3) {
        std::string_view value = pieces[i + 2];
        for (const auto& d : drivers) {
            if (value == d) {
                found.emplace_back(std::string(pieces[i]), d);
                // Stops at the first match, so a driver listed twice does not report the path
                // twice.
                break;
            }
        }
    }
    return found;
}

}  // namespace tavlen::git
