#pragma once

// Where the agent tools meet git: the paths a commit may take, whether a git command's output could
// print a file that may hold secrets, and the diff text the git_diff tool shows with such files left
// out. Every git process starts through the one runner of the git library. Synchronous and blocking:
// run on the blocking thread of the call's preparation (or of the job).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare_error.hpp"
#include "agent/tool_context.hpp"
#include "git/status.hpp"

namespace tavlen::agent {

// One path of a git_commit call: passes when it names one file of the workspace that may be committed
// (also a deleted file, which commits as a deletion). Refuses a path that is empty, absolute or climbs
// with "..", a file that may hold secrets, and a folder, also a deleted folder git still tracks files in.
std::expected<void, PrepareError> check_commit_path(const ToolContext& context, std::string_view path);

// Whether the command is git log, diff or show, or git status with more arguments than the bare
// subcommand (which prints names only). The program's last path component without its extension is
// compared in any letter case; options before the subcommand are not looked at. Pure.
bool is_git_read_command(std::string_view program, const std::vector<std::string>& args);

// Whether the output of a git read command run in `folder` could show the content of a file that may
// hold secrets, because a tracked attributes file of the repository gives such a file its diff back.
// False only when git says so for every tracked secret-looking file and a sample name of each pattern
// in every folder with an attributes file, or when the folder is in no repository; any failure on the
// way answers true, so the user is asked. `args` are the command's arguments from its subcommand on:
// log, show and diff can print any commit's files, so the secret-looking files of every commit that a
// ref, the reflog or a revision named in `args` reaches are judged too (a file removed long ago, or one
// in a commit only its hash reaches, still counts); a named tree or blob, or a name git finds
// ambiguous, answers true, since its content is shown without a file name to judge. Starts up to six
// git processes.
bool git_output_may_show_secrets(const std::filesystem::path& folder, const std::vector<std::string>& args = {});

// The revision words of a git command's arguments (from its subcommand on): every argument after the
// subcommand and before "--" that is not an option, split at ".." and "...", without a leading "^" and
// a trailing "^!", "^@" or "^-N". An option's separate value is among them too; it names no object.
std::vector<std::string> git_revision_words(const std::vector<std::string>& args);

// The diff of the working tree (or with `staged` of the index) and the changed files left out of it.
struct GitDiffText {
    std::string diff;                 // at most 1 MiB and the truncation note
    std::vector<std::string> hidden;  // relative to the workspace root: files that may hold secrets
};

// The diff below `path` (workspace-relative, taken literally: "*" is a plain character; empty for the
// whole workspace's repository) with every changed file that may hold secrets excluded by name. No
// external diff program, text conversion or rename detection runs.
std::expected<GitDiffText, PrepareError> git_diff_text(const git::Repo& repo, std::string_view path, bool staged);

}  // namespace tavlen::agent
