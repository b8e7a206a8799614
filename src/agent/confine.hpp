#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The rules that keep a run_command program inside the project folder. Every function here is pure:
// no settings, no files, no clock; safe on any thread. A refusal is the text the model reads, returned
// unchanged through every level of nested checks.

namespace tavlen::agent {

using Args = std::span<const std::string>;
using Refusal = std::optional<std::string>;

// Shared by one top-level check and every nested check it makes; dropped afterwards.
struct ConfineContext {
    // Argument counts already checked in this call: every nested check looks at a tail of the one
    // top-level list, so a count names exactly one program and its arguments.
    std::set<std::size_t> seen_arg_counts;
    // Absent: confinement is off, and only the never-run list refuses.
    std::optional<std::filesystem::path> project_folder;
    // Where the command will run; meaningful only with a project folder.
    std::filesystem::path working_folder;
    // True while the inner command of a find -execdir or -okdir is checked.
    bool inside_find_folder_exec = false;
};

// ---- Programs ----

// Decides whether `program` with `args` may run. Without a project folder only a never-run program
// refuses, wherever it hides behind wrappers; with one, every rule refuses.
Refusal check_confined_program(std::string_view program, Args args, ConfineContext& ctx);

// The text every table is looked up under: the stem of the last path component, ASCII lower-cased
// ("/usr/bin/Python3.11" gives "python3").
std::string program_key(std::string_view program);

// The key the tables are consulted with: the key itself when some table knows it, otherwise the key
// without a trailing version ("ruby3" gives "ruby", "gawk-5" gives "gawk") and "nodejs" as "node".
// Refusals still name the key as computed.
std::string lookup_key(std::string_view key);

bool never_run_program(std::string_view key);

// Checks the command that a prefix program or a run-wrapper runs; `args` follow the prefix (or the
// wrapper's subcommand). Each positional is tried as the command until one certainly is.
Refusal check_prefix_program(std::string_view key, Args args, ConfineContext& ctx);

// ---- Inline code of interpreters ----

// Where the interpreter's own options end: 0 to args.size().
std::size_t find_script_position(std::string_view key, Args args);

// Code typed on the command line, before the script position. Refuses only with a project folder.
Refusal check_inline_code(std::string_view key, Args args, const ConfineContext& ctx);

// Whether `arg` is `flag`, has its value attached ("--eval=x", "-ecode"), or is a short cluster
// holding it ("-pe").
bool flag_matches(std::string_view flag, std::string_view arg);

// data: URLs given to node, deno, bun, tsx and ts-node. Answers the text whatever the context.
Refusal check_data_arguments(std::string_view key, Args args);

// deno fetching its program from the internet. Answers the text whatever the context.
Refusal check_deno_remote(Args args);

// ---- Package runners ----

// The first argument x, dlx or exec.
std::optional<std::size_t> runner_subcommand_position(Args args);

// A runner option that runs shell code. Answers the text whatever the context.
Refusal check_runner_code_flag(std::string_view key, std::string_view arg);

// The command a package runner runs, looked for from `start` on (the runner's own words before it).
Refusal check_package_runner(std::string_view key, Args args, std::size_t start, ConfineContext& ctx);

// ---- git ----

// Options and subcommands through which git runs another program. Answers the text whatever the
// context.
Refusal check_git_runs_commands(Args args);

// The first argument that names a protected path inside the repository (a revision:path, a path after
// "--", or any plain argument when `plain_args_are_paths`), with the reason.
std::optional<std::pair<std::string, std::string>> check_git_command(Args args, bool plain_args_are_paths);

// ---- find, sed and awk ----

// The commands of find's -exec, -execdir, -ok and -okdir, each the whole tail after its action.
Refusal check_find_exec(Args args, ConfineContext& ctx);

// What sed is given to run: script texts and script files, as written.
struct ScriptSources {
    std::vector<std::string> texts;
    std::vector<std::string> files;
};

ScriptSources sed_arguments(Args args);

// Whether a sed script can run a command or read or write a file that no argument names.
bool sed_script_reaches_files(std::string_view script);

// The sed rule: script texts, then script files read through read_guarded_script. Refuses only with a
// project folder.
Refusal check_sed_scripts(std::string_view key, Args args, const ConfineContext& ctx);

// What awk is given to run: program texts (every positional counts) and script files.
ScriptSources awk_arguments(Args args);

// The awk code the predicates look at: comments removed, each string and regular-expression literal
// made an empty string literal, backslash-newline joined.
std::string awk_code_only(std::string_view program);

// system( or a pipe in the code.
bool awk_runs_commands(std::string_view program);

// @load, @include, an indirect call, or output redirected by print or printf.
bool awk_reaches_files(std::string_view program);

// The awk rule: program texts, then script files read through read_guarded_script. Refuses only with a
// project folder.
Refusal check_awk_programs(std::string_view key, Args args, const ConfineContext& ctx);

// ---- Scripts read before running ----

// The largest script the guard reads.
inline constexpr std::uint64_t kGuardedScriptLimit = 2097152;

// Reads the script `path` (as written, relative to the working folder) that the program `key` would
// run, so its text can be judged like code on the command line. Without a project folder: an empty
// text, nothing read. The error is the refusal text. Reads at most the limit plus one byte; a FIFO or
// device is never opened. Runs on a blocking thread.
std::expected<std::string, std::string> read_guarded_script(const ConfineContext& ctx, std::string_view key,
                                                            std::string_view path);

// ---- tar and rsync ----

// The first argument that names a program for tar to run.
std::optional<std::string> tar_program_option(Args args);

// The first expression whose replacement copies parts of the old name (\1, & or ~).
std::optional<std::string> tar_name_rewrite(std::span<const std::string> expressions);

// The first argument that makes tar write members to absolute paths (-P, --absolute-names).
std::optional<std::string> tar_absolute_names(Args args);

// The first argument that names a remote shell or remote program.
std::optional<std::string> rsync_program_option(Args args);

// ---- dotnet, cargo and go ----

// The lower-cased name of the first MSBuild property given that is not known to be harmless.
std::optional<std::string> dotnet_unsafe_property(Args args);

// The first argument that loads an MSBuild logger.
std::optional<std::string> dotnet_logger_option(Args args);

// --config with an inline setting rather than a file.
bool cargo_inline_config(Args args);

// The first argument that names a program for go to run (-exec, -toolexec, -vettool, extld, extar).
std::optional<std::string> go_program_option(Args args);

// ---- Texts ----

std::string never_run_text(std::string_view key);
std::string run_anything_text(std::string_view key);
std::string inline_code_text(std::string_view key, std::string_view flag);
std::string git_protected_path_text(std::string_view arg, std::string_view reason);
std::string runs_program_text(std::string_view key, std::string_view arg);
std::string name_rewrite_text(std::string_view key, std::string_view expression);
std::string code_reaches_files_text(std::string_view key);
std::string script_reaches_files_text(std::string_view file, std::string_view key);
std::string guarded_script_text(std::string_view file, std::string_view key, std::string_view reason);
inline constexpr std::string_view kDenoRemoteText =
    "deno would run code from the internet, which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)";

}  // namespace tavlen::agent
