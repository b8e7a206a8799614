/*
 * Runs git for the window. Each command resolves the workspace's root, moves a lambda that owns
 * its inputs to the blocking pool, and turns the outcome into JSON or a CommandError. Inside the
 * pool work errors are GitError values, mapped on the way out by command_error_from_git. Paths
 * that workspace::protected_path_reason objects to are refused outright by diffs, while staging
 * and committing let them through once confirmed. The overloads taking Args at the end unpack the
 * arguments and await the typed overload of the same name.
 */
#include "app/commands/git_commands.hpp"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/base/events.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/utf8.hpp"
#include "git/branches.hpp"
#include "git/commits.hpp"
#include "git/git_error.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using git::GitError;

// Result of work that still speaks GitError; on_blocking_pool turns it into the CommandError form
// that the commands return.
template <typename T>
using GitResult = std::expected<T, GitError>;

// Passed to the two direct run_git calls, the diff and the probe for HEAD; the last step of
// unstage goes through run_git_plain, which is given no limit here.
constexpr unsigned kGitTimeoutSecs = 30;

// Runs the git work of one command on the blocking pool and maps its GitError.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
core::Task<std::expected<typename R::value_type, CommandError>> on_blocking_pool(Fn work) {
    // The return type is deduced from the callable, so `work` must return a GitResult. It runs
    // apart from the coroutine that made it, which is why the lambdas below capture by value.
    return run_command_work(WorkKind::Owned, "git", std::move(work), command_error_from_git);
}

// The repository's top-level folder around a workspace root.
GitResult<fs::path> open_toplevel(const fs::path& root) {
    // A workspace may be a subfolder of its repository. Paths handed to git here are relative to
    // the top-level folder, so commands run there and not in the workspace root.
    auto repo = git::open_repository(root);
    if (!repo) return std::unexpected(std::move(repo.error()));
    return fs::path(repo->toplevel);
}

// Built as Invalid, so it reaches the window as InvalidInput with text such as ".env: may contain
// secrets, so it needs your confirmation".
GitError needs_confirmation(std::string_view path, std::string_view reason) {
    return GitError::invalid(fmt::format("{}: {}, so it needs your confirmation", path, reason));
}

// A folder stands for every file git would stage in it; each of them is checked like a named file, and
// the refusal names all that need the confirmation.
GitResult<void> confirm_files_to_stage(const fs::path& top, const std::vector<std::string>& paths) {
    auto files = git::files_to_stage(top, paths);
    if (!files) return std::unexpected(std::move(files.error()));
    // The paths are views into `*files`, which must stay alive and unchanged until the message is
    // built.
    std::vector<std::pair<std::string_view, std::string_view>> refused;
    for (const auto& file : *files)
        if (auto reason = workspace::protected_path_reason(file)) refused.emplace_back(file, *reason);
    if (refused.empty()) return {};
    // A single refusal keeps the singular sentence. Two are joined, for instance "a/.env: R;
    // b/.env: R, so they need your confirmation"; the separator is left out while `named` is still
    // empty.
    if (refused.size() == 1) return std::unexpected(needs_confirmation(refused[0].first, refused[0].second));
    std::string named;
    for (const auto& [file, reason] : refused) named += fmt::format("{}{}: {}", named.empty() ? "" : "; ", file, reason);
    return std::unexpected(GitError::invalid(named + ", so they need your confirmation"));
}

template <typename T>
Json to_json_array(const std::vector<T>& rows) {
    // Starting from an array makes an empty list reply [] instead of null.
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(row);
    return out;
}

void announce_git_changed(App& app, const std::string& workspace_id) {
    emit_app_event(app, event::GitChanged{workspace_id});
}

// The untracked form has git read a file by its name, outside the repository's knowledge: the file must
// belong to the workspace by the rules of read_file (no link leading out, no secret file behind a
// link), whatever git takes for its top-level folder. A missing file is left to git to report.
GitResult<void> check_untracked_target(const fs::path& root, const fs::path& top, const std::string& path) {
    const auto refused = [&](const workspace::WorkspaceError& e) { return std::unexpected(GitError::invalid(e.message())); };
    // lexically_normal works on the text alone and follows no links; with top /r, the path ./b
    // becomes /r/b. Links are dealt with further down by resolve_workspace_path.
    const std::string full = (top / path).lexically_normal().native();
    const std::string& base = root.native();
    // The byte after the prefix must be a slash, or the root /r/app would also claim /r/app2/x.
    // The equality test comes first, so full[base.size()] is in range when it is read. The root
    // "/" already ends in its slash and needs its own case.
    const bool under = full == base || (full.starts_with(base) && (base == "/" || full[base.size()] == '/'));
    if (!under) return refused(workspace::WorkspaceError::outside(path));
    // Drops the root and the slash after it: /r/app is 6 bytes, so /r/app/x.txt is cut at 7 and
    // leaves x.txt. When `full` is the root itself, min keeps the offset at 6 and gives an empty
    // string, where substr(7) would throw.
    const std::string relative = full.substr(std::min(full.size(), base == "/" ? 1 : base.size() + 1));
    auto resolved = workspace::resolve_workspace_path(root, relative);
    if (!resolved) {
        if (resolved.error().kind == workspace::WorkspaceError::Kind::DoesNotExist) return {};
        // Rebuilt with the path as the caller gave it, because resolve_workspace_path saw only the
        // part relative to the workspace.
        if (resolved.error().kind == workspace::WorkspaceError::Kind::Outside)
            return refused(workspace::WorkspaceError::outside(path));
        return refused(resolved.error());
    }
    // The rule is applied to the resolved place, so a link `notes` that leads to .env is caught
    // here although its own name passed in diff_text. The message still names the path that was
    // asked for.
    const auto inside = workspace::relative_to_root(root, *resolved);
    if (!inside) return refused(workspace::WorkspaceError::outside(path));
    if (auto reason = workspace::protected_path_reason(*inside))
        return std::unexpected(GitError::invalid(fmt::format("{}: {}", path, *reason)));
    return {};
}

// The refusals come in a fixed order, all before the diff runs: the shape of the path, its name
// against the protection rule, then for an untracked file where it really lies and what kind of
// file it is. `untracked` wins when `staged` is set too.
GitResult<std::string> diff_text(const fs::path& root, const std::string& path, bool staged, bool untracked) {
    auto top = open_toplevel(root);
    if (!top) return std::unexpected(top.error());
    if (auto ok = git::check_git_relative_path(path); !ok) return std::unexpected(ok.error());
    // The generated attributes keep secret files out of diffs, but only when they could be written and
    // only for the patterns they can say; the rule itself decides here.
    if (auto reason = workspace::protected_path_reason(path))
        return std::unexpected(GitError::invalid(fmt::format("{}: {}", path, *reason)));

    // With --literal-pathspecs a name containing `*` or starting with `:` is taken as it stands,
    // not as a pattern. The other two options stop git from running external diff or text
    // conversion programs set up in its configuration.
    std::vector<std::string> args = {"--literal-pathspecs", "diff", "--no-ext-diff", "--no-textconv"};
    if (untracked) {
        if (auto ok = check_untracked_target(root, *top, path); !ok) return std::unexpected(ok.error());
        struct stat st {};
        // lstat looks at the link and not at its target, so a symbolic link is accepted and git
        // shows its target text as the content. Folders, pipes and devices are refused. If lstat
        // fails, the path goes on to git, which reports it.
        if (::lstat((*top / path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return std::unexpected(GitError::invalid(fmt::format("{} is not a regular file", path)));
        // Comparing with /dev/null makes the whole file appear as added lines. The `--` keeps a
        // name that starts with a dash from being read as an option.
        args.insert(args.end(), {"--no-index", "--", "/dev/null", path});
    } else if (staged) {
        // --cached compares the index with HEAD; without it the work tree is compared with the
        // index.
        args.insert(args.end(), {"--cached", "--", path});
    } else {
        args.insert(args.end(), {"--", path});
    }
    // With --no-index git exits with 1 when the sides differ, which is the normal outcome for a
    // new file. The other two forms exit with 0 whether or not there are changes, so they need no
    // extra code.
    const std::vector<int> accepted = untracked ? std::vector<int>{1} : std::vector<int>{};
    auto run = git::run_git(*top, args, std::nullopt, kGitTimeoutSecs, accepted, git::GitRunOptions{});
    if (!run) return std::unexpected(run.error());
    // "--no-index" exits with 1 both when the sides differ and when it could not read one; only the
    // first prints a diff.
    if (untracked && run->exit_code == 1 && run->stdout_data.empty())
        return std::unexpected(GitError::failed(git::git_failure_message(run->stderr_data, {}, run->exit_code)));
    // File content can be any bytes, but the result becomes a JSON string, which must be valid
    // UTF-8 to be dumped; the conversion therefore comes before the text is cut.
    return git::truncate_diff(core::utf8_lossy(run->stdout_data));
}

GitResult<void> unstage(const fs::path& root, const std::vector<std::string>& paths) {
    auto top = open_toplevel(root);
    if (!top) return std::unexpected(top.error());
    if (auto ok = git::check_git_paths(paths); !ok) return std::unexpected(ok.error());
    // Where HEAD names no commit yet, this form of rev-parse prints nothing and exits with 1. That
    // code is accepted, and the empty output is what tells a repository without commits apart.
    auto head = git::run_git(*top, {"rev-parse", "--verify", "-q", "HEAD"}, std::nullopt, kGitTimeoutSecs, {1},
                             git::GitRunOptions{});
    if (!head) return std::unexpected(head.error());
    std::vector<std::string> args;
    // restore --staged copies entries from HEAD, so it can't work before the first commit. There,
    // dropping the entry from the index has the same effect; --cached leaves the file on disk and
    // --ignore-unmatch accepts a path that was never staged.
    if (head->stdout_data.empty())
        args = {"--literal-pathspecs", "rm", "--cached", "-r", "-q", "--ignore-unmatch", "--"};
    else
        args = {"--literal-pathspecs", "restore", "--staged", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto run = git::run_git_plain(*top, args);
    if (!run) return std::unexpected(run.error());
    return {};
}

// The status is read even with `allow_protected`, so a failing status stops the commit either way.
// The message is passed on unchecked, which means a protected path is reported before a blank
// message is.
GitResult<git::CommitInfo> commit(const fs::path& root, const std::string& message, bool allow_protected) {
    auto repo = git::open_repository(root);
    if (!repo) return std::unexpected(repo.error());
    auto status = git::read_git_status(*repo);
    if (!status) return std::unexpected(status.error());
    if (!allow_protected) {
        for (const auto& entry : status->files) {
            // Untracked files and changes that are not staged can't enter the commit, so they ask
            // for no confirmation.
            if (!entry.staged) continue;
            if (auto reason = workspace::protected_path_reason(entry.path))
                return std::unexpected(needs_confirmation(entry.path, *reason));
            // A staged rename of .env to notes.txt commits the same content under a harmless name,
            // so the old path counts as well.
            if (entry.orig_path)
                if (auto reason = workspace::protected_path_reason(*entry.orig_path))
                    return std::unexpected(needs_confirmation(*entry.orig_path, *reason));
        }
    }
    return git::commit_staged(fs::path(repo->toplevel), message, {});
}

}  // namespace

CommandError command_error_from_git(GitError error) {
    ErrorCode code = ErrorCode::Git;
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added; such a kind would get the initial Git code.
    switch (error.kind) {
        // git_status relies on this mapping: it takes NotFound to mean that there is no repository
        // and replies the empty status.
        case GitError::Kind::NotARepository: code = ErrorCode::NotFound; break;
        case GitError::Kind::Invalid: code = ErrorCode::InvalidInput; break;
        case GitError::Kind::NotInstalled:
        case GitError::Kind::Failed:
        case GitError::Kind::OutputTooLarge: code = ErrorCode::Git; break;
    }
    return command_error(code, git::git_error_message(error));
}

std::expected<void, CommandError> ensure_branch_movable(AppState& state, std::string_view workspace_id) {
    // The jobs are asked first. When a worker's job and its parent run both hold the workspace,
    // the caller gets the job's own note instead of the general busy message.
    auto note =
        state.job_registry.with([&](const agent::JobRegistry& jobs) { return agent::worker_busy_note(jobs, workspace_id); });
    if (note) return std::unexpected(command_error(ErrorCode::InvalidInput, std::move(*note)));
    // A run that has neither flag only reads, so it doesn't hold the branch in place; runs of
    // other workspaces are passed over.
    const bool changing = state.running_runs.with([&](const RunMap& runs) {
        for (const auto& [key, run] : runs)
            if (run.workspace_id == workspace_id && (run.may_change_files || run.direct_edit_run)) return true;
        return false;
    });
    if (changing)
        return std::unexpected(command_error(
            ErrorCode::Busy, "a chat or task is changing this workspace; wait for it before moving the branch"));
    return {};
}

void mark_protected_entries(git::RepoStatus& status) {
    for (auto& entry : status.files) {
        auto reason = workspace::protected_path_reason(entry.path);
        // The current path's reason wins, and the old path is asked only when there is none:
        // notes.txt renamed from .env takes the reason given for .env.
        if (!reason && entry.orig_path) reason = workspace::protected_path_reason(*entry.orig_path);
        if (reason) entry.protection = std::string(*reason);
    }
}

core::Task<GitCommandResult> git_status(App& app, std::string workspace_id) {
    const auto empty = [] { return Json(git::RepoStatus{}); };
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) {
        // This NotFound comes from the workspace lookup; the one after the pool work comes from a
        // GitError of kind NotARepository. Both end in the same reply, while other errors are
        // passed on.
        if (root.error().code == ErrorCode::NotFound) co_return empty();
        co_return std::unexpected(root.error());
    }
    auto work = [root = *root]() -> GitResult<git::RepoStatus> {
        auto repo = git::open_repository(root);
        if (!repo) return std::unexpected(repo.error());
        auto status = git::read_git_status(*repo);
        // Marking happens within the pool work, on a status that was read successfully; a failed
        // read passes through untouched.
        if (status) mark_protected_entries(*status);
        return status;
    };
    auto status = co_await on_blocking_pool(std::move(work));
    if (!status) {
        if (status.error().code == ErrorCode::NotFound) co_return empty();
        co_return std::unexpected(status.error());
    }
    co_return Json(*status);
}

core::Task<GitCommandResult> git_diff(App& app, std::string workspace_id, std::string path, bool staged,
                                      bool untracked) {
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) co_return std::unexpected(root.error());
    auto work = [root = *root, path = std::move(path), staged, untracked] {
        return diff_text(root, path, staged, untracked);
    };
    auto text = co_await on_blocking_pool(std::move(work));
    if (!text) co_return std::unexpected(text.error());
    co_return Json(std::move(*text));
}

core::Task<GitCommandResult> git_log(App& app, std::string workspace_id, std::uint32_t limit) {
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) co_return std::unexpected(root.error());
    auto work = [root = *root, limit]() -> GitResult<std::vector<git::CommitInfo>> {
        auto top = open_toplevel(root);
        if (!top) return std::unexpected(top.error());
        // `limit` goes on as given, since git_log_entries bounds it.
        return git::git_log_entries(*top, limit);
    };
    auto entries = co_await on_blocking_pool(std::move(work));
    if (!entries) co_return std::unexpected(entries.error());
    co_return to_json_array(*entries);
}

core::Task<GitCommandResult> git_branches(App& app, std::string workspace_id) {
    auto root = load_workspace(*app.state(), workspace_id);
    // Unlike git_status, this passes NotFound on as an error, so the caller can tell a missing
    // workspace or repository from an empty list.
    if (!root) co_return std::unexpected(root.error());
    auto work = [root = *root]() -> GitResult<std::vector<git::BranchInfo>> {
        auto top = open_toplevel(root);
        if (!top) return std::unexpected(top.error());
        return git::list_branches(*top);
    };
    auto branches = co_await on_blocking_pool(std::move(work));
    if (!branches) co_return std::unexpected(branches.error());
    co_return to_json_array(*branches);
}

core::Task<GitCommandResult> git_switch_branch(App& app, std::string workspace_id, std::string name, bool create) {
    // Asked before the lookup and before any pool work, so a workspace in use is refused without
    // starting git.
    if (auto movable = ensure_branch_movable(*app.state(), workspace_id); !movable)
        co_return std::unexpected(movable.error());
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) co_return std::unexpected(root.error());
    auto work = [root = *root, name = std::move(name), create]() -> GitResult<std::optional<std::string>> {
        auto top = open_toplevel(root);
        if (!top) return std::unexpected(top.error());
        if (create) {
            // A branch made at HEAD needs no files fetched, so this way has no place to report and
            // the reply is null.
            if (auto made = git::create_and_switch_branch(*top, name); !made) return std::unexpected(made.error());
            return std::nullopt;
        }
        return git::switch_branch_checked(*top, name);
    };
    auto lfs_place = co_await on_blocking_pool(std::move(work));
    if (!lfs_place) co_return std::unexpected(lfs_place.error());
    // `workspace_id` is needed again here, which is why only `name` was moved into the work.
    announce_git_changed(app, workspace_id);
    // The first star opens the expected and the second the optional inside it: a place becomes a
    // JSON string, nullopt becomes null.
    co_return *lfs_place ? Json(**lfs_place) : Json(nullptr);
}

core::Task<GitCommandResult> git_stage(App& app, std::string workspace_id, std::vector<std::string> paths,
                                       bool allow_protected) {
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) co_return std::unexpected(root.error());
    auto work = [root = *root, paths = std::move(paths), allow_protected]() -> GitResult<void> {
        auto top = open_toplevel(root);
        if (!top) return std::unexpected(top.error());
        if (!allow_protected) {
            // The names as given are checked first, ahead of the path checks in stage_paths, so
            // .env is reported even next to a malformed path.
            for (const auto& path : paths)
                if (auto reason = workspace::protected_path_reason(path))
                    return std::unexpected(needs_confirmation(path, *reason));
            // A folder such as `src` passes the loop above by its name; src/.env inside it is
            // found here. Both checks end before stage_paths runs, so a refusal leaves the index
            // as it was.
            if (auto ok = confirm_files_to_stage(*top, paths); !ok) return ok;
        }
        return git::stage_paths(*top, paths);
    };
    auto staged = co_await on_blocking_pool(std::move(work));
    if (!staged) co_return std::unexpected(staged.error());
    announce_git_changed(app, workspace_id);
    co_return Json(nullptr);
}

core::Task<GitCommandResult> git_unstage(App& app, std::string workspace_id, std::vector<std::string> paths) {
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) co_return std::unexpected(root.error());
    // No confirmation is asked for, since unstaging puts no content from the work tree into the
    // index.
    auto work = [root = *root, paths = std::move(paths)] { return unstage(root, paths); };
    auto done = co_await on_blocking_pool(std::move(work));
    if (!done) co_return std::unexpected(done.error());
    announce_git_changed(app, workspace_id);
    co_return Json(nullptr);
}

core::Task<GitCommandResult> git_commit(App& app, std::string workspace_id, std::string message,
                                        bool allow_protected) {
    auto root = load_workspace(*app.state(), workspace_id);
    if (!root) co_return std::unexpected(root.error());
    auto work = [root = *root, message = std::move(message), allow_protected] {
        return commit(root, message, allow_protected);
    };
    auto made = co_await on_blocking_pool(std::move(work));
    if (!made) co_return std::unexpected(made.error());
    // The commit exists by this point, so the event goes out before its details are turned into
    // the reply.
    announce_git_changed(app, workspace_id);
    co_return Json(*made);
}

// The row bodies copy their arguments out before the first suspension; `args` lives in the frame.
core::Task<GitCommandResult> git_status(App& app, Args args) {
    // The argument types pick the overload: a string selects the typed command, so this is not a
    // call to itself.
    co_return co_await git_status(app, args.string("workspaceId"));
}

core::Task<GitCommandResult> git_diff(App& app, Args args) {
    co_return co_await git_diff(app, args.string("workspaceId"), args.string("path"), args.boolean("staged"),
                                args.boolean("untracked"));
}

core::Task<GitCommandResult> git_log(App& app, Args args) {
    co_return co_await git_log(app, args.string("workspaceId"), static_cast<std::uint32_t>(args.number("limit")));
}

core::Task<GitCommandResult> git_branches(App& app, Args args) {
    co_return co_await git_branches(app, args.string("workspaceId"));
}

core::Task<GitCommandResult> git_switch_branch(App& app, Args args) {
    co_return co_await git_switch_branch(app, args.string("workspaceId"), args.string("name"), args.boolean("create"));
}

core::Task<GitCommandResult> git_stage(App& app, Args args) {
    // Leaving allowProtected out keeps the protection checks on; the same holds for git_commit
    // below.
    co_return co_await git_stage(app, args.string("workspaceId"), args.strings("paths"),
                                 args.opt_boolean("allowProtected").value_or(false));
}

core::Task<GitCommandResult> git_unstage(App& app, Args args) {
    co_return co_await git_unstage(app, args.string("workspaceId"), args.strings("paths"));
}

core::Task<GitCommandResult> git_commit(App& app, Args args) {
    co_return co_await git_commit(app, args.string("workspaceId"), args.string("message"),
                                  args.opt_boolean("allowProtected").value_or(false));
}

}  // namespace tavlen::app
