/*
 * Runs git as a child process under a controlled config and environment, and turns the way the
 * process ended into output or an error. run_git first collects config pairs for the folder and
 * the options, passes them to the child as numbered environment variables, runs it, and then sorts
 * the result: not started, ended early, code not accepted, or success. The order of the pairs
 * carries meaning, because git lets the last value of a key win. The path check and the work tree
 * lookup serve callers before they start a run.
 */
#include "git/runner.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "git/config_readers.hpp"
#include "git/git_child.hpp"
#include "git/repo_config.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;

// For a key with a single value git uses the last one given, so the pairs added here win over
// equal keys from inspect_repo_config. New pairs that must win belong after that call.
ConfigPairs override_list(const fs::path& folder, const GitRunOptions& options) {
    ConfigPairs pairs = inspect_repo_config(folder, {}, options.require_filters, options.run_hooks);
    if (!options.run_hooks) pairs.push_back({"core.hooksPath", "/dev/null"});
    // A specific color key beats color.ui, so the color.ui=false on the command line would not
    // stop a repository that sets one of these.
    for (const char* key : {"color.diff", "color.status", "color.branch", "color.grep", "color.decorate", "color.showBranch"})
        pairs.push_back({key, "false"});
    // Without network, the empty credential.helper clears the helper list, and an ssh transport
    // would start the program false, which fails at once.
    if (!options.network) {
        pairs.push_back({"credential.helper", ""});
        pairs.push_back({"core.askPass", ""});
        pairs.push_back({"core.sshCommand", "false"});
    } else {
        auto repository = locate_git_dir(folder);
        auto global = dangerous_global_config(repository);
        pairs.insert(pairs.end(), global->transport_pairs.begin(), global->transport_pairs.end());
        // Outside a repository, as with a clone, the transport pairs above still apply; only the
        // overrides for the repository's own http settings are left out.
        if (repository) {
            auto network = network_overrides(folder);
            pairs.insert(pairs.end(), network.begin(), network.end());
        }
    }
    return pairs;
}

std::vector<std::string> child_environment(const ConfigPairs& pairs, const GitRunOptions& options) {
    std::vector<std::string> env = detail::base_environment(options.network);
    // Git reads the indexes 0 to count - 1 and fails if one is absent, so this number and the loop
    // below must cover the same list. Two pairs give a count of 2 with KEY_0, VALUE_0, KEY_1 and
    // VALUE_1.
    env.push_back(fmt::format("GIT_CONFIG_COUNT={}", pairs.size()));
    if (options.skip_lfs_smudge) env.push_back("GIT_LFS_SKIP_SMUDGE=1");
    if (options.work_tree) env.push_back("GIT_WORK_TREE=" + options.work_tree->string());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, pairs[i].key));
        env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, pairs[i].value));
    }
    return env;
}

}  // namespace

std::string git_subcommand(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (!a.starts_with("-")) return a;
    return {};
}

std::string git_failure_message(std::string_view stderr_bytes, std::string_view stdout_bytes, int exit_code) {
    std::string err = core::utf8_lossy(stderr_bytes);
    std::string message;
    for (std::string_view line : core::text_lines(err)) {
        // Trimming comes before the tests, so an indented hint or a line of blanks is dropped as
        // well. The lines "error: a", "hint: b", "" and "fatal: c" give "error: a fatal: c".
        line = detail::trim(line);
        if (!line.empty() && !line.starts_with("hint:")) {
            if (!message.empty()) message += ' ';
            message += line;
        }
    }
    if (!message.empty()) return message;
    std::string out = core::utf8_lossy(stdout_bytes);
    if (auto trimmed = detail::trim(out); !trimmed.empty()) return std::string(trimmed);
    return fmt::format("git exited with code {}", exit_code);
}

std::expected<GitOutput, GitError> run_git(const fs::path& folder, const std::vector<std::string>& args,
                                           const std::optional<std::string>& stdin_data, unsigned timeout_secs,
                                           const std::vector<int>& accepted_codes, const GitRunOptions& options) {
    const ConfigPairs pairs = override_list(folder, options);

    core::ProcessRequest request;
    request.program = "git";
    request.search_path = detail::program_search_path();
    // Git accepts -c only before the subcommand, so the fixed options go in front of the caller's
    // arguments.
    request.args = {"-c", "core.quotepath=false", "-c", "color.ui=false", "-c", "core.pager=cat"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.working_dir = folder;
    request.environment = child_environment(pairs, options);
    request.stdin_data = stdin_data;
    request.output_cap = git_output_cap;
    request.time_limit = std::chrono::seconds(timeout_secs);
    request.stop = options.stop;

    auto run = core::run_process(request);
    if (!run) {
        if (run.error().error_number == ENOENT) return std::unexpected(GitError::not_installed());
        return std::unexpected(GitError::failed(run.error().message));
    }
    // Checked before the exit code, since a run that was ended from here has no answer of its own
    // to judge.
    if (run->end != core::ProcessEnd::Exited) {
        const char* how = run->end == core::ProcessEnd::TimedOut ? "timed out" : "was stopped";
        // Uses the caller's args and not request.args, where the first argument without a dash
        // would be core.quotepath=false.
        return std::unexpected(GitError::failed(fmt::format("git {} {}", git_subcommand(args), how)));
    }
    // A process killed by a signal has a nonzero wait status and an exit code of -1, so the test
    // for 0 or more keeps it a failure whatever accepted_codes holds.
    bool accepted = run->wait_status == 0 ||
                    (run->exit_code >= 0 &&
                     std::find(accepted_codes.begin(), accepted_codes.end(), run->exit_code) != accepted_codes.end());
    if (!accepted)
        return std::unexpected(GitError::failed(git_failure_message(run->stderr_data, run->stdout_data, run->exit_code)));
    return GitOutput{std::move(run->stdout_data), run->stdout_over_cap, run->exit_code, std::move(run->stderr_data)};
}

std::expected<GitOutput, GitError> run_git_plain(const fs::path& folder, const std::vector<std::string>& args) {
    return run_git(folder, args, std::nullopt, 30, {}, GitRunOptions{});
}

std::expected<void, GitError> check_git_relative_path(std::string_view path) {
    auto refuse = [&] { return std::unexpected(GitError::invalid(fmt::format("invalid path {}", path))); };
    if (path.empty() || path.front() == '/') return refuse();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find_first_of("/\\", start);
        // The component is compared as a whole: in "a/../b" the second one is cut from 2 to 4 and
        // refused, while "..a" passes. The test stands before the break so that a final ".." as in
        // "a/.." is caught too.
        if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return refuse();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

std::optional<fs::path> repository_toplevel(const fs::path& folder) {
    auto root = locate_git_dir(folder);
    if (!root) return std::nullopt;
    // Asks git where the work tree is instead of reading core.worktree. A bare repository has
    // none, so git fails and the result is empty.
    auto run = detail::run_git_direct({"-C", root->string(), "rev-parse", "--show-toplevel"}, {});
    if (!run || run->end != core::ProcessEnd::Exited || run->wait_status != 0) return std::nullopt;
    std::string top = core::utf8_lossy(run->stdout_data);
    while (!top.empty() && (top.back() == '\n' || top.back() == '\r')) top.pop_back();
    std::error_code ec;
    // Both paths are made canonical before the comparison; otherwise a symbolic link on the way to
    // the repository could make its own work tree look like an outside one.
    auto canonical_top = fs::canonical(top, ec);
    if (ec) return std::nullopt;
    auto canonical_root = fs::canonical(*root, ec);
    if (ec) return std::nullopt;
    // A work tree equal to the root counts as within it, which is the ordinary case. With the root
    // /r and the work tree /elsewhere the function goes on and returns /r.
    if (detail::is_within(canonical_top, canonical_root)) return std::nullopt;
    return root;
}

}  // namespace tavlen::git
