#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// ---- Texts ----

std::string never_run_text(std::string_view key);
std::string run_anything_text(std::string_view key);
std::string inline_code_text(std::string_view key, std::string_view flag);
std::string git_protected_path_text(std::string_view arg, std::string_view reason);
inline constexpr std::string_view kDenoRemoteText =
    "deno would run code from the internet, which isn't allowed while commands are kept inside the project "
    "folder (Settings \u2192 Agent)";

}  // namespace tavlen::agent
