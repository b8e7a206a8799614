/*
 * Turns a tool name and its raw arguments into a PreparedCall with a title and an action, or into
 * an error that says why the call is refused. prepare_tool_call first checks that the tool exists
 * and may be used here, then parses the arguments, and prepare_own passes them to the code for
 * their type. That code checks the values and fills in the title, the action and, where there is
 * one, the preview. Command flags, category and tool are added at the end, once nothing can fail.
 * Titles are built before the arguments they read are moved into the action.
 */
#include "agent/prepare_call.hpp"

#include "agent/command_prep.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/delegate_check.hpp"
#include "agent/file_change.hpp"
#include "agent/git_prep.hpp"
#include "agent/tool_args.hpp"
#include "agent/tool_paths.hpp"
#include "core/display_text.hpp"
#include "core/unicode_text.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

// Counted in characters and used for job ids in titles, whereas the feedback limit below counts
// bytes.
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kFeedbackBytes = 8192;

// A call's own preparation; the flags, category and tool are added afterwards.
using Prepared = std::expected<PreparedCall, PrepareError>;

PreparedCall call(std::string title, PreparedAction action) {
    PreparedCall out{.title = std::move(title), .action = std::move(action)};
    return out;
}

// Copies both parts, because the target is const here and the action holds it as well.
void take_outside(PreparedCall& out, const OutsideTarget& target) {
    out.preview = target.preview;
    out.outside = target.reason;
}

Prepared prepare_list(const ToolContext& context, ListArgs args) {
    // Three outcomes: an error, which ends the preparation; an empty optional, where the title
    // uses the path as given; or a target, whose path_text goes into the title and which also
    // supplies the preview and the reason.
    auto target = resolve_tool_path(context, args.path, true);
    if (!target) return std::unexpected(target.error());
    if (!*target) {
        // The label is a copy of its own. The order in which the arguments of call are evaluated
        // is not fixed, so a title reading args.path there could find it already moved from.
        const std::string label = args.path.empty() ? std::string("the workspace root") : args.path;
        return call(fmt::format("List {}", label), ListAction{std::move(args.path), std::nullopt});
    }
    auto out = call(fmt::format("List {}", (*target)->path_text), ListAction{std::move(args.path), **target});
    take_outside(out, **target);
    return out;
}

Prepared prepare_read(const ToolContext& context, ReadArgs args) {
    std::string suffix;
    if (args.start_line && args.end_line) {
        if (*args.end_line < *args.start_line)
            return std::unexpected(PrepareError::invalid_arguments(
                fmt::format("end_line {} is before start_line {}", *args.end_line, *args.start_line)));
        suffix = fmt::format(" (lines {}\u2013{})", *args.start_line, *args.end_line);
    } else if (args.start_line) {
        suffix = fmt::format(" (from line {})", *args.start_line);
    }
    auto target = resolve_tool_path(context, args.path, false);
    if (!target) return std::unexpected(target.error());
    if (!*target) {
        // A statement of its own, so that args.path is read before the next line moves it.
        std::string title = fmt::format("Read {}{}", args.path, suffix);
        return call(std::move(title), ReadAction{std::move(args.path), args.start_line, args.end_line, std::nullopt});
    }
    auto out = call(fmt::format("Read {}{}", (*target)->path_text, suffix),
                    ReadAction{std::move(args.path), args.start_line, args.end_line, **target});
    take_outside(out, **target);
    return out;
}

Prepared prepare_diff(DiffArgs args) {
    // The rule judges the normalized path, while the message repeats the path as it was given.
    // Without a path there is nothing to judge here.
    if (args.path)
        if (auto reason = workspace::protected_path_reason(normalize_path_text(*args.path)))
            return std::unexpected(
                PrepareError::not_allowed(fmt::format("{}: {}, so Tavlen does not show its diff", *args.path, *reason)));
    // The views point into args.path, so the title must be finished before the path moves into the
    // action. Both branches are string_view to give the conditional one type.
    std::string title = fmt::format("Git {} of {}", args.staged ? "staged diff" : "diff",
                                    args.path ? std::string_view(*args.path) : std::string_view("all files"));
    return call(std::move(title), GitDiffAction{std::move(args.path), args.staged});
}

// Shared by edit and write: an error from either passes through unchanged, and the parts of a good
// change are moved out one by one.
Prepared prepare_file_change(std::expected<PreparedFileChange, PrepareError> change) {
    if (!change) return std::unexpected(change.error());
    auto out = call(std::move(change->title), FileChangeAction{{std::move(change->change)}});
    out.preview = std::move(change->preview);
    out.provenance = std::move(change->provenance);
    return out;
}

Prepared prepare_command(const ToolContext& context, CommandArgs args) {
    auto command = prepare_run_command(context, std::move(args));
    if (!command) return std::unexpected(command.error());
    auto out = call(std::move(command->title), command->action());
    out.outside = std::move(command->outside);
    out.preview = std::move(command->preview);
    return out;
}

Prepared prepare_commit(const ToolContext& context, CommitArgs args) {
    // Checked before the message and the paths, so a busy workspace is reported first even when
    // the arguments are wrong too.
    if (context.busy_job)
        return std::unexpected(PrepareError::not_allowed(fmt::format(
            "a worker is changing files in this workspace (job {}); collect it with team_wait before committing",
            *context.busy_job)));
    // A message of white space alone counts as empty, but trimming serves this test only: the
    // action and the preview hold the message as given.
    if (core::trim_white_space(args.message).empty())
        return std::unexpected(PrepareError::invalid_arguments("the commit message is empty"));
    if (args.paths.empty()) return std::unexpected(PrepareError::invalid_arguments("list the files to commit in paths"));
    for (const auto& path : args.paths)
        if (auto ok = check_commit_path(context, path); !ok) return std::unexpected(ok.error());

    // Without a newline find returns npos and substr takes the whole message. A "\r" is dropped
    // only when a newline followed it: "Fix\r\nmore" gives "Fix". The view points into
    // args.message, which must stay in place until the title is built.
    std::string_view first_line = std::string_view(args.message).substr(0, args.message.find('\n'));
    if (first_line.size() < args.message.size() && first_line.ends_with('\r')) first_line.remove_suffix(1);
    std::string title =
        fmt::format("Commit {} file{}: {}", args.paths.size(), args.paths.size() == 1 ? "" : "s", first_line);
    // The action gets copies because the preview on the next line takes the originals; swapping
    // the two would leave the action empty.
    auto out = call(std::move(title), CommitAction{args.message, args.paths});
    out.preview = storage::ActionPreview{storage::ActionPreview::Commit{std::move(args.message), std::move(args.paths)}};
    return out;
}

Prepared prepare_delegate(const ToolContext& context, const DelegateArgs& args, AccessMode access) {
    // The inputs are read afresh on every preparation, so the request holds the files as they are now.
    auto checked = check_delegate_call(context.root, context.git_enabled, args, access);
    if (!checked) return std::unexpected(checked.error());
    // Copied, not moved, because the whole checked request, title included, goes into the action.
    std::string title = checked->title;
    return call(std::move(title), DelegateAction{std::move(*checked)});
}

Prepared prepare_wait(WaitArgs args) {
    // No timeout means 120 seconds, 0 becomes 1, and larger values stop at 600: 45 stays 45, 3600
    // becomes 600.
    const std::uint64_t limit = !args.timeout_s ? 120 : *args.timeout_s == 0 ? 1 : std::min<std::uint64_t>(*args.timeout_s, 600);
    // Only the title is shortened; the action keeps the full list of ids.
    std::string title = args.job_ids.empty()
                            ? std::string("Wait for the team's jobs")
                            : "Wait for " + core::truncate_chars(fmt::format("{}", fmt::join(args.job_ids, ", ")), kTitleChars);
    return call(std::move(title), WaitAction{std::move(args.job_ids), limit});
}

Prepared prepare_review(ReviewArgs args) {
    // A reference into args, so the title below has to be formatted before the decision is moved
    // into the action.
    const auto& d = args.decision;
    if (d != "accept" && d != "rework" && d != "reject" && d != "tests_failed")
        return std::unexpected(PrepareError::invalid_arguments(fmt::format(
            "unknown decision {}; use accept, rework, reject or tests_failed", core::debug_quoted(d))));
    // Blank feedback becomes none, so a rework with nothing but spaces is refused like one without
    // feedback.
    auto feedback = core::non_blank(args.feedback);
    if (d == "rework" && !feedback)
        return std::unexpected(PrepareError::invalid_arguments("rework needs feedback: say what the worker must change"));
    // size() counts bytes: 8192 pass and 8193 do not, and text outside ASCII reaches the limit
    // with fewer characters.
    if (feedback && feedback->size() > kFeedbackBytes)
        return std::unexpected(PrepareError::invalid_arguments(
            fmt::format("feedback is longer than {} bytes; say it shorter", kFeedbackBytes)));
    std::string title = fmt::format("Review {}: {}", core::truncate_chars(args.job_id, kTitleChars), d);
    return call(std::move(title), ReviewAction{std::move(args.job_id), std::move(args.decision), std::move(feedback)});
}

Prepared prepare_own(const ToolContext& context, ToolArgs args, AccessMode access) {
    // The variant is moved in, so each branch may move from its alternative. The return type is
    // spelled out because some branches give a PreparedCall and others a Prepared, and visit needs
    // one type for all.
    return std::visit(
        [&](auto&& a) -> Prepared {
            using A = std::decay_t<decltype(a)>;
            // The type alone picks the branch: NoArgs means git status, so a second tool without
            // arguments would need a type of its own. The last else takes whatever is left, which
            // must be ReviewArgs.
            if constexpr (std::is_same_v<A, ListArgs>) return prepare_list(context, std::move(a));
            else if constexpr (std::is_same_v<A, ReadArgs>) return prepare_read(context, std::move(a));
            else if constexpr (std::is_same_v<A, SearchArgs>)
                return call(fmt::format("Search for \"{}\"", a.query),
                            SearchAction{a.query, a.regex, a.glob, a.context, a.max_results});
            else if constexpr (std::is_same_v<A, NoArgs>) return call("Git status", GitStatusAction{});
            else if constexpr (std::is_same_v<A, DiffArgs>) return prepare_diff(std::move(a));
            else if constexpr (std::is_same_v<A, SkillArgs>)
                return call(fmt::format("Load skill {}", a.name), SkillLoadAction{a.name});
            else if constexpr (std::is_same_v<A, EditArgs>) return prepare_file_change(prepare_edit(context, a));
            else if constexpr (std::is_same_v<A, WriteArgs>) return prepare_file_change(prepare_write(context, a));
            else if constexpr (std::is_same_v<A, CommandArgs>) return prepare_command(context, std::move(a));
            else if constexpr (std::is_same_v<A, CommitArgs>) return prepare_commit(context, std::move(a));
            else if constexpr (std::is_same_v<A, DelegateArgs>) return prepare_delegate(context, a, access);
            else if constexpr (std::is_same_v<A, WaitArgs>) return prepare_wait(std::move(a));
            else return prepare_review(std::move(a));
        },
        std::move(args));
}

// The folder as a path relative to the root when it lies under it, else the whole path.
std::string relative_to_root(const fs::path& root, const fs::path& folder) {
    // Compares whole path components, so /w/app2 is not under /w/app. When the root is used up, f
    // stands at the rest: /w/app/src/lib gives "src/lib", and the root itself gives an empty text.
    // Nothing is looked up on disk.
    auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    if (r != root.end()) return folder.string();
    std::string out;
    for (; f != folder.end(); ++f) {
        // A trailing slash yields an empty last component, which would otherwise leave a "/" at
        // the end.
        if (f->empty()) continue;
        if (!out.empty()) out += '/';
        out += f->string();
    }
    return out;
}

}  // namespace

CommandFlags command_flags(const ToolContext& context, std::string_view program, const std::vector<std::string>& args,
                           const fs::path& cwd, ApprovalMode approval) {
    CommandFlags flags;
    // The arguments are examined just for git read commands in Auto mode; otherwise the flag keeps
    // its default.
    if (approval == ApprovalMode::Auto && is_git_read_command(program, args))
        flags.git_secrets_risk = git_output_may_show_secrets(cwd, args);
    // A made-up file name makes the rule judge the folder as the place of a file: inside .git or a key
    // folder counts, the project root does not.
    const std::string place = relative_to_root(context.root, cwd);
    // The root gives "x" and src gives "src/x". A folder outside the root is judged by its whole
    // path.
    flags.cwd_protected = workspace::protected_path_reason(place.empty() ? "x" : place + "/x").has_value();
    return flags;
}

std::expected<PreparedCall, PrepareError> prepare_tool_call(const ToolContext& context, std::string_view name,
                                                            std::string_view arguments, AccessMode access,
                                                            ApprovalMode approval) {
    const auto tool = tool_from_name(name);
    if (!tool) return std::unexpected(PrepareError::unknown_tool(std::string(name)));
    // Access modes are compared by order, so their values must run from the least access to the
    // most.
    if (access < tool_level(*tool))
        return std::unexpected(PrepareError::not_allowed(
            fmt::format("{} is not available in this chat's access mode ({})", name, storage::to_text(access))));
    if (is_git_tool(*tool) && !context.git_enabled)
        return std::unexpected(
            PrepareError::not_allowed(fmt::format("Git is turned off for this workspace, so {} isn't available", name)));
    if (is_team_tool(*tool) && !context.leads_team)
        return std::unexpected(PrepareError::not_allowed(
            fmt::format("{} needs this chat's model to be the team's leader, with at least one worker", name)));

    // Parsed after the checks above, so a tool that is not available is reported as such even when
    // its arguments are malformed.
    auto args = parse_tool_args(*tool, arguments);
    if (!args) return std::unexpected(PrepareError::invalid_arguments(std::move(args.error())));
    auto prepared = prepare_own(context, std::move(*args), access);
    if (!prepared) return prepared;

    // get_if gives null for other actions, whose two flags keep their defaults. The flags are
    // worked out from the prepared program, arguments and folder, not from the raw text.
    if (const auto* command = std::get_if<CommandAction>(&prepared->action)) {
        const auto flags = command_flags(context, command->program, command->args, command->cwd, approval);
        prepared->git_secrets_risk = flags.git_secrets_risk;
        prepared->cwd_protected = flags.cwd_protected;
    }
    prepared->category = tool_category(*tool);
    prepared->tool = *tool;
    return prepared;
}

}  // namespace tavlen::agent
