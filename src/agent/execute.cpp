/*
 * Carries out one prepared tool call: the kind of action it holds selects a helper, and the helper
 * returns a short summary with a longer text, or an error. Errors from the workspace and git
 * layers are turned into tool errors on the way out, so callers handle a single error type. Long
 * texts are cut to a limit, while the counts in the summaries are taken from the full results.
 * Only file changes, commits and commands are meant to alter anything. The helpers keep no state
 * between calls, and the slower ones receive the stop flag so they can be cancelled.
 */
#include "agent/execute.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent/git_prep.hpp"
#include "agent/command_run.hpp"
#include "agent/login_path.hpp"
#include "agent/tool_paths.hpp"
#include "agent/workspace_read.hpp"
#include "git/commits.hpp"
#include "git/status.hpp"
#include "skills/catalog.hpp"
#include "workspace/change_preview.hpp"
#include "workspace/change_set.hpp"
#include "workspace/folder_listing.hpp"
#include "workspace/search.hpp"

namespace tavlen::agent {

namespace {

using Outcome = std::expected<ToolOutput, ToolError>;

// Search bodies stay well below the tool text limit, so the notes after them always reach the model.
constexpr std::size_t kSearchBodyLimit = 24576;

ToolError git_failure(const git::GitError& error) { return ToolError::failed(git::git_error_message(error)); }

// The separator goes only between parts, so an empty list gives an empty text and a single part
// comes back as it is.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

Outcome list_folder(const ToolContext& context, const ListAction& list) {
    // A folder outside the workspace is listed as a root of its own with an empty path, because it
    // cannot be expressed relative to the workspace root.
    auto entries = list.outside ? workspace::list_workspace_folder(list.outside->folder, "")
                                : workspace::list_workspace_folder(context.root, list.path);
    if (!entries) return std::unexpected(workspace_failure(entries.error()));
    std::vector<std::string> lines;
    lines.reserve(entries->size());
    // The final slash is what marks a folder, for example "src/" beside "a.txt (12 bytes)".
    for (const auto& entry : *entries)
        lines.push_back(entry.is_dir ? fmt::format("{}/", entry.path) : fmt::format("{} ({} bytes)", entry.path, entry.size));
    return ToolOutput{fmt::format("{} entries", entries->size()), cut_tool_text(join(lines, "\n"))};
}

// A plain-text query that would have meant something as a regular expression.
bool looks_like_regex(std::string_view query) {
    if (query.empty()) return false;
    // "^" counts only at the start and "$" only at the end, where they would be anchors; the
    // others count anywhere. So "foo|bar" and "^main" look like a regex, while "costs $5" and
    // "call(x)" do not.
    return query.find('|') != std::string_view::npos || query.find(".*") != std::string_view::npos ||
           query.find(".+") != std::string_view::npos || query.find('\\') != std::string_view::npos ||
           query.starts_with('^') || query.ends_with('$');
}

std::string search_block(const workspace::SearchMatch& match) {
    if (!match.line) return fmt::format("{} (file name)", match.path);
    std::vector<std::string> lines;
    auto context_line = [&](const workspace::ContextLine& line) {
        lines.push_back(fmt::format("{}-{}- {}", match.path, line.line, line.text));
    };
    // The context is walked twice so that the match lands between its two halves. Both comparisons
    // are strict, so a context line with the match's own number is not printed a second time.
    for (const auto& line : match.context)
        if (line.line < *match.line) context_line(line);
    lines.push_back(fmt::format("{}:{}: {}", match.path, *match.line, match.text));
    for (const auto& line : match.context)
        if (line.line > *match.line) context_line(line);
    return join(lines, "\n");
}

Outcome search(const ToolContext& context, const SearchAction& action, const std::atomic<bool>& stop) {
    workspace::SearchQuery query;
    query.query = action.query;
    query.regex = action.regex;
    query.glob = action.glob;
    // No context is the same as zero lines. The casts to an unsigned size rely on both numbers
    // being non-negative when the action arrives.
    query.context = static_cast<std::size_t>(action.context.value_or(0));
    // Without a limit in the call, the default of SearchQuery stays in force.
    if (action.max_results) query.max_results = static_cast<std::size_t>(*action.max_results);
    // The search borrows the stop flag by address, which is fine because the caller's flag
    // outlives this call.
    auto found = workspace::search_workspace(context.root, query, {.cancel = &stop});
    if (!found) {
        const auto& error = found.error();
        // A query that cannot be searched is reported as bad arguments, which tells the model to
        // correct its call. Other errors are failures of the tool itself.
        if (error.kind == workspace::WorkspaceError::Kind::InvalidSearch)
            return std::unexpected(ToolError::invalid_arguments(workspace::workspace_error_message(error)));
        return std::unexpected(workspace_failure(error));
    }

    std::vector<std::string> blocks;
    blocks.reserve(found->matches.size());
    for (const auto& match : found->matches) blocks.push_back(search_block(match));
    std::string body = join(blocks, "\n");
    // Measured before the body is cut, since afterwards its size would no longer show that it had
    // been too long. A body of exactly 24576 bytes is not long.
    const bool long_result = !blocks.empty() && body.size() > kSearchBodyLimit;

    std::string notes;
    // The hint appears only when a plain search found nothing, because a query such as "foo|bar"
    // may well be meant literally when it does match.
    if (blocks.empty() && !action.regex && looks_like_regex(action.query))
        notes += "\n(nothing matched as plain text; this query looks like a regex, so retry with regex: true)";
    // This note concerns matches the search itself held back, while long_result concerns text cut
    // below. Both can appear together.
    if (found->truncated) notes += "\n(more matches not shown)";
    if (found->too_large == 1) notes += "\n(1 file over 1 MB was not searched)";
    if (found->too_large > 1) notes += fmt::format("\n({} files over 1 MB were not searched)", found->too_large);
    if (long_result) notes += "\n(a long result; narrow it with glob, or a sharper query)";

    // The notes are added after the cut, so they must not be moved into the body before it.
    body = blocks.empty() ? std::string("No matches.") : cut_tool_text(std::move(body), kSearchBodyLimit);
    return ToolOutput{fmt::format("{} matches", found->matches.size()), body + notes};
}

// The switch has no default, which lets compilers warn when a new kind is left out. The last
// return covers a value outside the enum.
std::string_view change_kind_name(git::ChangeKind kind) {
    switch (kind) {
        case git::ChangeKind::Added: return "Added";
        case git::ChangeKind::Modified: return "Modified";
        case git::ChangeKind::Deleted: return "Deleted";
        case git::ChangeKind::Renamed: return "Renamed";
        case git::ChangeKind::Copied: return "Copied";
        case git::ChangeKind::TypeChanged: return "TypeChanged";
    }
    return "Modified";
}

// The order of the checks matters: a conflict hides any staged or unstaged state the entry also
// has. A file that was added and then edited again reads "staged Added, unstaged Modified".
std::string entry_state(const git::StatusEntry& entry) {
    if (entry.conflicted) return "conflicted";
    if (entry.untracked) return "untracked";
    if (entry.staged && entry.unstaged)
        return fmt::format("staged {}, unstaged {}", change_kind_name(*entry.staged), change_kind_name(*entry.unstaged));
    if (entry.staged) return fmt::format("staged {}", change_kind_name(*entry.staged));
    if (entry.unstaged) return fmt::format("unstaged {}", change_kind_name(*entry.unstaged));
    return "changed";
}

Outcome git_status(const ToolContext& context) {
    auto repo = git::open_repository(context.root);
    if (!repo) return std::unexpected(git_failure(repo.error()));
    auto status = git::read_git_status(*repo);
    if (!status) return std::unexpected(git_failure(status.error()));
    // The branch takes the first line, which is why the summary below subtracts one from the
    // number of lines.
    std::vector<std::string> lines{fmt::format("branch: {}", status->branch.value_or("(detached)"))};
    // Entries of the repository outside the workspace folder are none of this chat's business.
    for (const auto& entry : status->files) {
        if (!entry.path.starts_with(repo->prefix)) continue;
        // Paths are shown relative to the workspace: with the prefix "app/", "app/a.txt" becomes
        // "a.txt". An empty prefix matches every entry and removes nothing.
        lines.push_back(fmt::format("{}: {}", std::string_view(entry.path).substr(repo->prefix.size()), entry_state(entry)));
    }
    return ToolOutput{fmt::format("{} changed files", lines.size() - 1), cut_tool_text(join(lines, "\n"))};
}

// Lines end at "\n" (a "\r" before it belongs to the break); a last line without one counts.
std::size_t count_diff_lines(std::string_view diff) {
    // "a\nb" and "a\nb\n" both count as two lines, and an empty diff as none.
    const auto breaks = static_cast<std::size_t>(std::count(diff.begin(), diff.end(), '\n'));
    return breaks + (!diff.empty() && !diff.ends_with('\n') ? 1 : 0);
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

Outcome git_diff(const ToolContext& context, const GitDiffAction& action) {
    auto repo = git::open_repository(context.root);
    if (!repo) return std::unexpected(git_failure(repo.error()));
    auto diff = git_diff_text(*repo, action.path ? normalize_path_text(*action.path) : std::string(), action.staged);
    // This call already fails with a tool error, so it is passed on as it is, unlike the
    // repository error above.
    if (!diff) return std::unexpected(diff.error());
    std::string text = blank(diff->diff) ? std::string("No changes.") : diff->diff;
    // The names of hidden files are added even when the visible diff is empty, so the model learns
    // that something was held back.
    if (!diff->hidden.empty())
        text += fmt::format("\n(Left out because they may contain secrets: {})", join(diff->hidden, ", "));
    // Counts the diff itself and not the text sent, so "No changes." and the note on hidden files
    // do not add to the number.
    return ToolOutput{fmt::format("{} diff lines", count_diff_lines(diff->diff)), cut_tool_text(std::move(text))};
}

Outcome load_skill(const ToolContext& context, const SkillLoadAction& action) {
    // Installed skills are tried first, so one named "brainstorming" takes the place of the
    // built-in guide. The guide is only a fallback and is returned uncut.
    if (auto skill = skills::load_skill(context.skills_dir, action.name))
        return ToolOutput{fmt::format("Loaded {}", skill->id), cut_tool_text(std::move(skill->body))};
    if (action.name == "brainstorming")
        return ToolOutput{"Loaded Tavlen's brainstorming guide", std::string(brainstorming_guide())};
    return std::unexpected(ToolError::failed(fmt::format("no installed skill named {}", action.name)));
}

Outcome apply_file_change(const ToolContext& context, const PreparedCall& call, const FileChangeAction& action) {
    std::vector<storage::FileDiff> previews;
    // A preview already attached to the call is used again, so the reported counts are the ones it
    // held. Other calls, or those with another kind of preview, compute it here.
    const auto* patch = call.preview ? std::get_if<storage::ActionPreview::Patch>(&call.preview->value) : nullptr;
    if (patch) {
        previews = patch->files;
    } else {
        // This has to happen before the changes are applied, because afterwards the files would
        // already hold the new text and the added and removed lines could not be counted.
        auto computed = workspace::preview_change_set(context.root, action.changes, true);
        if (!computed) return std::unexpected(workspace_failure(computed.error()));
        previews = std::move(*computed);
    }
    if (auto applied = workspace::apply_change_set(context.root, action.changes, true); !applied)
        return std::unexpected(workspace_failure(applied.error()));
    std::vector<std::string> files;
    files.reserve(previews.size());
    // Gives one entry per file, for example "Applied: a.rs (+2 −1)", and the same text serves as
    // summary and as full result.
    for (const auto& file : previews)
        files.push_back(fmt::format("{} (+{} −{})", file.path, file.additions, file.deletions));
    std::string text = fmt::format("Applied: {}", join(files, ", "));
    return ToolOutput{text, text};
}

Outcome commit(const ToolContext& context, const CommitAction& action, const std::atomic<bool>& stop) {
    auto repo = git::open_repository(context.root);
    if (!repo) return std::unexpected(git_failure(repo.error()));
    std::vector<std::string> paths;
    paths.reserve(action.paths.size());
    // The action names paths relative to the workspace, while the git calls below run at the top
    // of the repository, so the prefix is put in front: "app/" and "a.txt" give "app/a.txt".
    for (const auto& path : action.paths) paths.push_back(repo->prefix + path);
    // Staging comes first, and if it fails no commit is attempted. The same paths are then given
    // to the commit, and only that step receives the stop flag.
    if (auto staged = git::stage_paths(repo->toplevel, paths); !staged) return std::unexpected(git_failure(staged.error()));
    auto made = git::commit_paths(repo->toplevel, action.message, paths, &stop);
    if (!made) return std::unexpected(git_failure(made.error()));
    std::string text = fmt::format("Committed {} \"{}\"", made->short_hash, made->subject);
    return ToolOutput{text, text};
}

// Answers for the actions that are not carried out here. It does no work and returns an error
// naming the tool.
Outcome orchestrated(Tool tool) {
    return std::unexpected(ToolError::failed(fmt::format("{} is run by Tavlen's orchestrator", tool_name(tool))));
}

}  // namespace

// The text is static, so the returned view stays valid for the whole run. It goes to the model
// word for word, which makes any edit to it a change in behaviour.
std::string_view brainstorming_guide() {
    static constexpr std::string_view kGuide = R"guide(You are Tavlen's brainstorming partner. Your job is to help the user turn a rough idea into a clear, agreed design before anything is built.

How to run the conversation:
- First understand what they have and what they want. Ask one question per message. Prefer open questions that get them describing a real situation; offer a short list of options only when they are stuck.
- Find out why they want it, who it is for, what success looks like, what is out of scope, and any constraints (platforms, tools, deadlines, existing code).
- Say your assumptions out loud so they can correct them. Mark guesses as guesses.
- Once you understand enough, propose two or three approaches with their trade-offs, and say which one you recommend and why.
- Then describe the design in short sections, one at a time, and ask after each one whether it is right or what is missing.
- Keep it as simple as the goal allows; leave out features nobody asked for.
- Do not write implementation code in this mode. If the user wants to skip ahead, summarize what you know so far and list the open assumptions instead.
- When the design is agreed, finish with a complete design summary in Markdown: goal and why, scope and non-goals, the design (components, data, interfaces, user flow), risks and open questions, and a suggested first step.)guide";
    return kGuide;
}

std::expected<ToolOutput, ToolError> execute_tool_call(const ToolContext& context, const PreparedCall& call,
                                                       const std::atomic<bool>& stop, const EnvLookup& env,
                                                       const CommandStarted& started) {
    return std::visit(
        [&](const auto& action) -> Outcome {
            using Action = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<Action, ListAction>) {
                return list_folder(context, action);
            } else if constexpr (std::is_same_v<Action, ReadAction>) {
                return run_workspace_read(context, action, stop);
            } else if constexpr (std::is_same_v<Action, SearchAction>) {
                return search(context, action, stop);
            } else if constexpr (std::is_same_v<Action, GitStatusAction>) {
                return git_status(context);
            } else if constexpr (std::is_same_v<Action, GitDiffAction>) {
                return git_diff(context, action);
            } else if constexpr (std::is_same_v<Action, SkillLoadAction>) {
                return load_skill(context, action);
            } else if constexpr (std::is_same_v<Action, FileChangeAction>) {
                return apply_file_change(context, call, action);
            } else if constexpr (std::is_same_v<Action, CommandAction>) {
                // Commands get the login shell's path, the environment lookup and the sandbox
                // setting together, and the started callback is passed through for this kind of
                // action alone.
                return run_command(action, stop, CommandEnvironment{login_shell_path(), env, context.sandbox}, started);
            } else if constexpr (std::is_same_v<Action, CommitAction>) {
                return commit(context, action, stop);
            } else {
                // Any action type without a branch above ends here. A newly added type therefore
                // still compiles and fails only when it is called, so it needs its own branch if
                // it is to run here.
                return orchestrated(call.tool);
            }
        },
        call.action);
}

}  // namespace tavlen::agent
