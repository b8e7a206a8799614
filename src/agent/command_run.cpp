/*
 * Runs a prepared command as a child process and reports how it ended and what it printed.
 * run_command builds the child's environment and, for a confined command, a private temporary
 * folder and a Landlock ruleset; it then starts the child, reads both pipes and polls until exit,
 * stop or timeout. The state of git and shared memory is recorded before the start and compared
 * after the child's group has been ended, so late writes are not missed. The result carries a
 * short text and a longer one with the output, which is cut to size.
 */
#include "agent/command_run.hpp"

#include "agent/confine.hpp"
#include "agent/confine_tables.hpp"
#include "agent/git_guard.hpp"
#include "agent/login_path.hpp"
#include "core/landlock.hpp"
#include "agent/pipe_capture.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "git/repo_config.hpp"
#include "git/runner.hpp"

#include <fmt/format.h>

#include <sys/wait.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

namespace tavlen::agent {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An exit, a stop or the time limit is noticed up to about this much late.
constexpr auto kWaitPoll = std::chrono::milliseconds(25);
// How long the pipes may still be drained after the child has ended; a child that was stopped or
// timed out gets the shorter time below.
constexpr auto kGraceAfterExit = std::chrono::seconds(2);
constexpr auto kGraceAfterKill = std::chrono::milliseconds(500);

// Copied from the lookup when they are set. PATH is missing on purpose of order:
// command_environment writes it from env.path.
constexpr std::array<const char*, 14> kPassedOn = {"HOME",       "USER",    "LOGNAME",      "LANG",        "LC_ALL",
                                                   "TMPDIR",     "TEMP",    "TMP",          "SystemRoot",  "ComSpec",
                                                   "PATHEXT",    "USERPROFILE", "APPDATA",  "LOCALAPPDATA"};

// Membership turns off the repository's hooks in command_environment, so a subcommand that writes
// does not belong here.
constexpr std::array<std::string_view, 21> kReadOnlyGitCommands = {
    "log",      "diff",     "show",      "grep",     "blame",     "status",    "ls-tree",
    "ls-files", "shortlog", "cat-file",  "rev-list", "describe",  "show-ref",  "name-rev",
    "rev-parse", "diff-tree", "diff-index", "diff-files", "merge-base", "whatchanged", "for-each-ref"};

struct BuiltIn {
    std::string_view name;
    std::string_view hint;
};
constexpr std::string_view kListHint = "Use workspace_list or workspace_read instead.";
constexpr std::string_view kWriteHint = "Use write_file to create or copy a file's content.";
constexpr std::string_view kFolderHint =
    "To create a folder, write a file into it with write_file; missing folders are created.";
constexpr std::string_view kFileToolsHint = "Use the file tools (workspace_read, write_file, edit_file) instead.";
// Names are in lower case, as not_started_text compares them with the lowered program. They matter
// just when the start fails with ENOENT; an echo found on PATH runs normally.
constexpr std::array<BuiltIn, 16> kBuiltIns = {{{"cd", kListHint},        {"dir", kListHint},
                                                {"type", kListHint},      {"echo", kWriteHint},
                                                {"copy", kWriteHint},     {"md", kFolderHint},
                                                {"mkdir", kFolderHint},   {"rd", kFileToolsHint},
                                                {"del", kFileToolsHint},  {"ren", kFileToolsHint},
                                                {"cls", kFileToolsHint},  {"set", kFileToolsHint},
                                                {"move", kFileToolsHint}, {"erase", kFileToolsHint},
                                                {"rmdir", kFileToolsHint}, {"rename", kFileToolsHint}}};

bool is_read_only_git(const CommandAction& command) {
    if (program_key(command.program) != "git") return false;
    const auto& args = command.args;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // These take their value as the next argument, so both are skipped; otherwise "git -C sub
        // log" would take "sub" for the subcommand. The "--git-dir=x" form is a single argument
        // and falls to the next branch.
        if (arg == "-C" || arg == "-c" || arg == "--git-dir" || arg == "--work-tree" || arg == "--namespace") {
            i += 2;
        } else if (arg.starts_with("-")) {
            ++i;
        } else {
            break;
        }
    }
    // Also covers an option whose value is missing: for "git -C" alone, i is already 2 with one
    // argument.
    if (i >= args.size() || args[i].empty()) return false;
    return tables::contains(kReadOnlyGitCommands, args[i]);
}

std::string not_started_text(const std::string& program, const core::ProcessError& error) {
    // Other errors, such as a file that may not be executed, keep the system's own message.
    if (error.error_number != ENOENT) return error.message;
    std::string lower = program;
    for (char& c : lower) c = tables::ascii_lower(c);
    for (const auto& built_in : kBuiltIns) {
        if (built_in.name == lower) {
            return fmt::format("{} is a shell built-in, not a program, and run_command has no shell. {}", program,
                               built_in.hint);
        }
    }
    return fmt::format("{} was not found on PATH", program);
}

enum class Ending { Exited, Stopped, TimedOut };

std::string status_text(Ending ending, int wait_status, std::uint64_t timeout_seconds) {
    // Stopped and timed-out runs are told apart before the wait status is read, because that
    // status then shows our own kill.
    if (ending == Ending::Stopped) return "stopped";
    if (ending == Ending::TimedOut) return fmt::format("timed out after {} s", timeout_seconds);
    if (WIFSIGNALED(wait_status)) return "killed by a signal";
    return fmt::format("exit code {}", WEXITSTATUS(wait_status));
}

// The call's private temporary folder, removed with everything in it when the call ends.
class PrivateTemp {
public:
    static std::expected<PrivateTemp, int> make() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        // Without a usable temporary folder in the environment, /tmp is taken.
        if (ec) base = "/tmp";
        std::string pattern = (base / (std::string(kCommandTempPrefix) + "XXXXXX")).string();
        // mkdtemp replaces the six X in place, so pattern holds the real name afterwards; the
        // folder is open to its owner alone.
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
        fs::path made = fs::canonical(pattern, ec);
        return PrivateTemp(ec ? fs::path(pattern) : made);
    }
    // The source is left with an empty path, so its destructor removes nothing. Otherwise moving
    // the object would delete the folder still in use.
    PrivateTemp(PrivateTemp&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateTemp& operator=(PrivateTemp&&) = delete;
    ~PrivateTemp() {
        // Errors while removing are dropped, since a destructor must not throw.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit PrivateTemp(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The repository's git folders that lie outside the workspace (see ConfinedCommand::git_folders).
std::vector<fs::path> outside_git_folders(const fs::path& workspace) {
    // In a linked worktree both answers lie in the main repository, away from the workspace. When
    // git cannot be run, no folder is added.
    auto run = git::run_git_plain(workspace, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
    if (!run) return {};
    std::vector<fs::path> folders;
    std::string_view rest = run->stdout_data;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::error_code ec;
        const fs::path folder = fs::canonical(fs::path(std::string(line)), ec);
        if (ec || line.empty()) continue;
        // Both paths must be canonical for this comparison. With the workspace /w, /w/.git gives
        // ".git" and is skipped, while /r/.git gives "../r/.git" and is kept.
        const fs::path inside = folder.lexically_relative(workspace);
        if (!inside.empty() && *inside.begin() != "..") continue;
        // The two options name the same folder in an ordinary repository, so duplicates are
        // dropped.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

// TMPDIR, TEMP and TMP all name the private folder.
void use_private_temp(std::vector<std::string>& environment, const fs::path& temp) {
    // The old entries go first, so that no name appears twice with different values.
    std::erase_if(environment, [](const std::string& entry) {
        return entry.starts_with("TMPDIR=") || entry.starts_with("TEMP=") || entry.starts_with("TMP=");
    });
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) environment.push_back(fmt::format("{}={}", name, temp.string()));
}

}  // namespace

bool output_shows_refusal(std::string_view out, std::string_view err) {
    // The C library's texts of EACCES and EPERM, as the programs print them with strerror.
    for (std::string_view text : {std::string_view("Permission denied"), std::string_view("Operation not permitted")})
        if (out.find(text) != std::string_view::npos || err.find(text) != std::string_view::npos) return true;
    return false;
}

// Follows git's reading of its options: each -C starts from the one before, so "-C a -C b" gives a
// and a/b under the working folder. The order is kept because command_environment uses the last
// entry.
std::vector<fs::path> named_git_folders(const std::vector<std::string>& args, const fs::path& working_folder) {
    std::vector<fs::path> folders;
    fs::path base = working_folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string> value;
        for (std::string_view option : {"--git-dir=", "--work-tree="}) {
            if (arg.starts_with(option)) value = arg.substr(option.size());
        }
        const bool moves = arg == "-C";
        // Takes the next argument as the value and steps over it; an option at the very end has
        // none and is passed by.
        if (!value && (arg == "--git-dir" || arg == "--work-tree" || moves) && i + 1 < args.size()) value = args[++i];
        if (!value) continue;
        // An absolute value replaces base altogether, as the path operator does.
        fs::path folder = base / *value;
        folders.push_back(folder);
        if (moves) base = folder;
    }
    return folders;
}

CommandEnvironment process_command_environment(const CommandSandbox& sandbox) {
    return {login_shell_path(), process_env, sandbox};
}

std::vector<std::string> command_environment(const CommandAction& command, const CommandEnvironment& env) {
    // Git must not wait for a password no one can type, fetch missing objects on its own, or take
    // locks it can do without, as status would to refresh the index.
    std::vector<std::string> out = {"PATH=" + env.path,       "TERM=dumb",           "NO_COLOR=1",
                                    "GIT_TERMINAL_PROMPT=0",  "GIT_NO_LAZY_FETCH=1", "GIT_OPTIONAL_LOCKS=0"};
    for (const char* name : kPassedOn) {
        auto value = env.lookup(name);
        // A value that is not valid UTF-8 is left out rather than altered.
        if (value && core::is_valid_utf8(*value)) out.push_back(fmt::format("{}={}", name, *value));
    }

    const std::vector<fs::path> folders = named_git_folders(command.args, command.cwd);
    // A command that just reads needs no hooks, so they stay on for the others.
    const bool read_only = is_read_only_git(command);
    const git::ConfigPairs pairs = git::inspect_repo_config(command.cwd, folders, /*require_filters=*/false,
                                                            /*run_hooks=*/!read_only, /*command_child=*/true);
    const fs::path& git_folder = folders.empty() ? command.cwd : folders.back();
    // GIT_WORK_TREE takes precedence over core.worktree in the repository's configuration.
    if (auto top = git::repository_toplevel(git_folder)) out.push_back("GIT_WORK_TREE=" + top->string());
    // Git reads the pairs numbered from 0 up to the count, and they override its configuration
    // files. Two pairs give a count of 2 with keys 0 and 1, so the count and the numbering must
    // agree.
    out.push_back(fmt::format("GIT_CONFIG_COUNT={}", pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, pairs[i].key));
        out.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, pairs[i].value));
    }
    return out;
}

std::expected<ToolOutput, ToolError> run_command(const CommandAction& command, const std::atomic<bool>& stop,
                                                 const CommandEnvironment& env, const CommandStarted& started) {
    core::ProcessRequest request;
    const std::string& program = command.program;
    if (program.size() >= 2 && (program.starts_with("./") || program.starts_with(".\\"))) {
        // A "./name" is resolved against the command's folder, not this process's own; other names
        // are looked up in search_path.
        request.program = (command.cwd / program.substr(2)).string();
    } else {
        request.program = program;
    }
    request.search_path = env.path;
    request.args = command.args;
    request.working_dir = command.cwd;
    request.environment = command_environment(command, env);
    request.keeper = true;

    // Kept until the child has ended: the folder of the call, and the ruleset while the child starts.
    std::optional<PrivateTemp> temp;
    core::UniqueFd ruleset;
    // Needs both a folder to confine to and a Landlock version above 0. The git guard further down
    // depends on the folder alone.
    if (command.confined_to && env.sandbox.landlock_abi > 0) {
        confine_process(request, env.sandbox);
        auto made = PrivateTemp::make();
        if (!made) return std::unexpected(ToolError::failed(std::generic_category().message(made.error())));
        temp.emplace(std::move(*made));
        // Has to come before the rules are built, because environment_files reads the finished
        // environment.
        use_private_temp(request.environment, temp->path());
        const ConfinedCommand confined{*command.confined_to, temp->path(), env.path,
                                       outside_git_folders(*command.confined_to),
                                       environment_files(request.environment)};
        auto built = core::build_landlock_ruleset(env.sandbox.landlock_abi, command_path_rules(confined, env.sandbox));
        // A ruleset that cannot be built ends the call; the command is not started without it.
        if (!built) {
            return std::unexpected(ToolError::failed(fmt::format("the command could not be kept inside the project: {}",
                                                                 std::generic_category().message(built.error()))));
        }
        ruleset = std::move(*built);
        // Just the number is lent to the request; ruleset owns the descriptor and must stay alive
        // through spawn_process.
        request.landlock_ruleset = ruleset.get();
    }

    // What git runs for the user is put back once the command and all it started have ended.
    std::optional<GitGuard> git_guard;
    // Recorded before the start, so that whatever the command changes can be told from what was
    // there.
    if (command.confined_to) git_guard.emplace(GitGuard::record(*command.confined_to));
    std::vector<std::string> shared_memory_before;
    if (temp) shared_memory_before = owned_shared_memory();

    const auto start = Clock::now();
    auto child = core::spawn_process(request);
    if (!child) return std::unexpected(ToolError::failed(not_started_text(program, child.error())));
    // Called before any waiting, so the caller knows the process id while the command still runs.
    // The path is empty without a private folder.
    if (started) started(child->pid, temp ? temp->path() : fs::path());

    // The reader takes over the descriptor. Both pipes are read while the child runs, since a full
    // one would block it.
    auto out_reader = spawn_pipe_reader(child->stdout_read.release());
    std::expected<PipeReader, int> err_reader = std::unexpected(0);
    if (out_reader) err_reader = spawn_pipe_reader(child->stderr_read.release());
    if (!out_reader || !err_reader) {
        const int error = out_reader ? err_reader.error() : out_reader.error();
        // Without both readers the run cannot go on: the child is ended first, and then the git
        // state is restored, so nothing can change it again.
        core::end_and_reap(child->pid);
        if (git_guard) git_guard->restore();
        // The deadline is already reached, so the reader that did start is not waited for.
        if (out_reader) collect_pipe_output(std::move(*out_reader), Clock::now());
        return std::unexpected(ToolError::failed(std::generic_category().message(error)));
    }

    const auto limit = std::chrono::seconds(command.timeout_seconds);
    Ending ending = Ending::Exited;
    int wait_status = 0;
    Clock::time_point deadline;
    for (;;) {
        // Asked first in each round, so a child that has already ended counts as exited even if a
        // stop or the time limit falls in the same round.
        if (core::has_exited(child->pid)) {
            // Whatever it left running may hold the pipes open; its group id is still ours to kill,
            // since the child is not reaped yet.
            wait_status = core::end_and_reap(child->pid);
            deadline = Clock::now() + kGraceAfterExit;
            break;
        }
        if (stop.load()) {
            ending = Ending::Stopped;
        } else if (Clock::now() - start > limit) {
            ending = Ending::TimedOut;
        }
        if (ending != Ending::Exited) {
            wait_status = core::end_and_reap(child->pid);
            deadline = Clock::now() + kGraceAfterKill;
            break;
        }
        std::this_thread::sleep_for(kWaitPoll);
    }
    // Both streams share one deadline, so together they wait no longer than one grace time, even
    // if a leftover process holds a pipe open.
    const std::string out = collect_pipe_output(std::move(*out_reader), deadline);
    const std::string err = collect_pipe_output(std::move(*err_reader), deadline);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::string notes;
    // A failure under Landlock whose output names the refusal: the folder rules are the likely cause, so
    // the card says where they are set and offers the run outside.
    const bool failed = ending == Ending::Exited && !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    // A ruleset number of 0 or more means the child ran under Landlock. The texts alone prove
    // nothing, so a successful run that prints them gets no note.
    if (request.landlock_ruleset >= 0 && failed && output_shows_refusal(out, err))
        notes += "\n" + std::string(kKeptInsideText);
    // The child's group has ended by now, so a restored file is not changed again behind the
    // report. Each path put back gets its own line.
    if (git_guard)
        for (const auto& path : git_guard->restore()) notes += "\n" + undone_change_text(path);

    const std::string status = status_text(ending, wait_status, command.timeout_seconds);
    // The notes come before the output, which a long run may cut.
    std::string model_result = status + notes + "\n";
    // A stream without output gets no heading, so the status line may stand alone.
    if (!out.empty()) model_result += fmt::format("--- stdout ---\n{}\n", out);
    if (!err.empty()) model_result += fmt::format("--- stderr ---\n{}\n", err);
    std::string result = fmt::format("{} in {:.1f} s{}", status, elapsed, notes);
    if (temp) {
        // Compares with the list taken before the start, and an empty note means there is nothing
        // to report. It follows the output in the model's text, unlike the notes above.
        if (const std::string note = shared_memory_note(shared_memory_before, owned_shared_memory()); !note.empty()) {
            result += "\n" + note;
            model_result += note + "\n";
        }
    }
    // Just the model's text is cut; the short one holds no command output.
    return ToolOutput{std::move(result), cut_tool_text(std::move(model_result))};
}

std::expected<ToolOutput, ToolError> run_command(const CommandAction& command, const std::atomic<bool>& stop) {
    return run_command(command, stop, process_command_environment());
}

}  // namespace tavlen::agent
