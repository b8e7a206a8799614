/*
 * Holds the fixed list of commands, finds a row by name and turns the payload of a call into
 * checked arguments. The table is built on the first call of command_table, and the name index on
 * the first lookup that needs it; the index keeps pointers into the table, so rows must stay where
 * they are. read_args walks the argument specs of the row in order and stops at the first fault. A
 * value either passes check_arg and is stored as JSON, or goes through the row's record reader and
 * is stored as a typed value, and Args keeps the two apart.
 */
#include "app/commands/command_table.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/app_commands.hpp"
#include "app/commands/chat_commands.hpp"
#include "app/commands/compat_commands.hpp"
#include "app/commands/reply_commands.hpp"
#include "app/commands/compaction_commands.hpp"
#include "app/commands/crash_commands.hpp"
#include "app/commands/discovery_commands.hpp"
#include "app/commands/git_commands.hpp"
#include "app/commands/github_commands.hpp"
#include "app/commands/github_link_commands.hpp"
#include "app/commands/issue_start_commands.hpp"
#include "app/commands/message_commands.hpp"
#include "app/commands/provider_commands.hpp"
#include "app/commands/pull_commands.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/commands/skill_commands.hpp"
#include "app/commands/task_commands.hpp"
#include "app/commands/task_status_commands.hpp"
#include "app/commands/team_commands.hpp"
#include "app/commands/team_job_commands.hpp"
#include "app/commands/workspace_commands.hpp"
#include "app/commands/file_commands.hpp"
#include "app/queue/tasks.hpp"
#include "storage/chats.hpp"
#include "storage/job_type.hpp"
#include "storage/settings.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;

// Gives the bare bool in the rows a readable name. It goes in the optional parameter of str,
// boolean, enumerations and the checked form of record.
constexpr bool kOptional = true;
// A body must ask Args for exactly the type named here, because the value travels inside std::any.
// Asking for another type makes std::any_cast throw.
constexpr RecordRead kReadFileChange = read_into_any<workspace::FileChange, read_file_change>;
constexpr RecordRead kReadTaskInput = read_into_any<TaskInput, read_task_input>;
constexpr RecordRead kReadPullInput = read_into_any<PullInput, read_pull_input>;

// Both members are views that the table copies as views, so what they point to must live as long
// as the program: string literals and the arrays of EnumNames do.
struct EnumArg {
    std::span<const std::string_view> names;
    std::string_view expected;
};

// Takes the accepted texts straight from the storage enum, so a name added there is accepted by
// the commands without a change to the table.
template <typename E>
constexpr EnumArg enum_arg(std::string_view expected) {
    return {storage::EnumNames<E>::names, expected};
}

constexpr EnumArg kAccessMode = enum_arg<storage::AccessMode>("enum AccessMode");
constexpr EnumArg kApprovalMode = enum_arg<storage::ApprovalMode>("enum ApprovalMode");
constexpr EnumArg kThinkingLevel = enum_arg<storage::ThinkingLevel>("enum ThinkingLevel");
constexpr EnumArg kChatMode = enum_arg<storage::ChatMode>("enum ChatMode");
constexpr EnumArg kGitHubSource = enum_arg<storage::GitHubSource>("enum GitHubSource");
constexpr EnumArg kJobType = enum_arg<storage::JobType>("enum JobType");

// These helpers fill ArgSpec by position: key, type, optional, names, expected, check, read. A
// field inserted in the middle of ArgSpec shifts the values of the helpers that set the later
// ones, so a new field belongs at the end. The key is kept as a view, so pass a literal.
ArgSpec str(std::string_view key, bool optional = false) { return {key, ArgType::String, optional}; }
ArgSpec boolean(std::string_view key, bool optional = false) { return {key, ArgType::Bool, optional}; }
ArgSpec strings(std::string_view key) { return {key, ArgType::StringList}; }
ArgSpec u8(std::string_view key) { return {key, ArgType::U8}; }
ArgSpec u32(std::string_view key) { return {key, ArgType::U32}; }
ArgSpec u64(std::string_view key) { return {key, ArgType::U64}; }
ArgSpec any(std::string_view key) { return {key, ArgType::Any}; }
// names and expected are passed on together because read_variant needs both: the texts to match
// and the wording for a mismatch.
ArgSpec enumeration(std::string_view key, EnumArg e) { return {key, ArgType::Enum, false, e.names, e.expected}; }
ArgSpec enumerations(std::string_view key, EnumArg e, bool optional = false) {
    return {key, ArgType::EnumList, optional, e.names, e.expected};
}
// A record argument; its family gives `check` when it reads the record (until then: any JSON object).
ArgSpec record(std::string_view key, std::string_view expected, bool optional = false, RecordCheck check = nullptr) {
    // read stays null, which sends the argument through check_arg and leaves the JSON value for
    // the body to take with Args::value.
    return {key, ArgType::Record, optional, {}, expected, check};
}
// A record argument built once by its family's reader; the body takes it with Args::record.
ArgSpec record(std::string_view key, std::string_view expected, RecordRead read) {
    // A RecordRead as third argument matches this overload exactly. A RecordCheck in that place
    // would convert to bool and pick the other overload as optional = true, with no check at all,
    // so a check has to come fourth, after the optional flag.
    return {key, ArgType::Record, false, {}, expected, nullptr, read};
}
// The check runs on one element at a time, not on the array; check_arg tests that the value is an
// array before it calls the check.
ArgSpec records(std::string_view key, std::string_view expected, RecordCheck check = nullptr) {
    return {key, ArgType::RecordList, false, {}, expected, check};
}
ArgSpec records(std::string_view key, std::string_view expected, RecordRead read) {
    return {key, ArgType::RecordList, false, {}, expected, nullptr, read};
}

// Sets runs and sync_body together and leaves async_body null, so the kind of a row and its body
// cannot disagree. The type of the parameter also keeps a coroutine from being listed as a sync
// command.
CommandRow sync(std::string_view name, std::vector<ArgSpec> args, SyncBody body = nullptr) {
    return {name, std::move(args), Runs::Sync, false, body, nullptr};
}
// An async body takes Args by value where a sync one takes a reference: a coroutine can still be
// suspended after its caller has moved on, and a by-value parameter lives in its own frame.
CommandRow async(std::string_view name, std::vector<ArgSpec> args, AsyncBody body = nullptr) {
    return {name, std::move(args), Runs::Async, false, nullptr, body};
}
// Refused by remote access without running; the router runs it like any other.
CommandRow desktop_only(CommandRow request) {
    // The row arrives by value, so only this copy is marked. That lets the call wrap sync or async
    // inside the table.
    request.desktop_only = true;
    return request;
}

// Called once, by command_table. The order of the arguments in a row decides which fault is
// reported first: a git_log call with neither key fails on workspaceId, not on limit. Names must
// be unique, since find_command returns the first match, and no longer than Index::kMaxLength.
std::vector<CommandRow> build_table() {
    // One row per command, in the order of the command interface. A command's family fills in its body
    // here (the last argument of sync/async); a row without one answers "{name} is not available yet".
    return {
        sync("app_info", {}, app_info),
        sync("get_settings", {}, get_settings),
        sync("update_settings", {any("patch")}, update_settings),
        sync("list_workspaces", {}, list_workspaces),
        sync("open_workspaces", {}, open_workspaces),
        sync("find_workspaces", {strings("ids")}, find_workspaces),
        sync("open_workspace", {str("id")}, open_workspace),
        sync("open_workspace_path", {str("path")}, open_workspace_path),
        sync("close_workspace", {str("id")}, close_workspace),
        sync("set_workspace_git", {str("id"), boolean("enabled")}, set_workspace_git),
        async("remove_workspace", {str("id")}, remove_workspace),
        desktop_only(async("pick_workspace", {}, pick_workspace)),
        desktop_only(async("reveal_path", {str("workspaceId"), str("path")}, reveal_path)),
        async("list_dir", {str("workspaceId"), str("path")}, list_dir),
        async("read_file", {str("workspaceId"), str("path")}, read_file),
        async("search_files", {str("workspaceId"), str("query")}, search_files),
        async("preview_patch", {str("workspaceId"), records("changes", "struct FileChange", kReadFileChange), boolean("createFolders", kOptional)}, preview_patch),
        async("apply_patch", {str("workspaceId"), records("changes", "struct FileChange", kReadFileChange), boolean("createFolders", kOptional)}, apply_patch),
        async("git_status", {str("workspaceId")}, git_status),
        async("git_branches", {str("workspaceId")}, git_branches),
        async("git_log", {str("workspaceId"), u32("limit")}, git_log),
        async("git_diff", {str("workspaceId"), str("path"), boolean("staged"), boolean("untracked")}, git_diff),
        async("git_stage", {str("workspaceId"), strings("paths"), boolean("allowProtected", kOptional)}, git_stage),
        async("git_unstage", {str("workspaceId"), strings("paths")}, git_unstage),
        async("git_commit", {str("workspaceId"), str("message"), boolean("allowProtected", kOptional)}, git_commit),
        async("git_switch_branch", {str("workspaceId"), str("name"), boolean("create")}, git_switch_branch),
        sync("list_providers", {}, list_providers),
        async("create_provider", {record("input", "struct ProviderInput", false, check_provider_input)}, create_provider),
        async("update_provider", {str("id"), record("input", "struct ProviderInput", false, check_provider_input)}, update_provider),
        async("delete_provider", {str("id")}, delete_provider),
        async("test_provider", {str("id")}, test_provider),
        async("list_models", {str("providerId")}, list_models),
        async("test_model_tools", {str("providerId"), str("modelId")}, test_model_tools),
        sync("list_sessions", {str("workspaceId", kOptional)}, list_sessions),
        sync("create_session", {str("workspaceId", kOptional), str("providerId"), str("modelId"), enumeration("mode", kChatMode), enumeration("access", kAccessMode), strings("skills")}, create_session),
        sync("set_session_model", {str("sessionId"), str("providerId"), str("modelId")}, set_session_model),
        sync("rename_session", {str("sessionId"), str("title")}, rename_session),
        sync("set_session_mode", {str("sessionId"), enumeration("mode", kChatMode)}, set_session_mode),
        sync("set_session_skills", {str("sessionId"), strings("skills")}, set_session_skills),
        sync("set_session_access", {str("sessionId"), enumeration("access", kAccessMode)}, set_session_access),
        sync("set_session_approval", {str("sessionId"), enumeration("approval", kApprovalMode)}, set_session_approval),
        sync("set_session_thinking", {str("sessionId"), enumeration("thinking", kThinkingLevel)}, set_session_thinking),
        async("delete_session", {str("sessionId")}, delete_session),
        async("list_messages", {str("sessionId")}, list_messages),
        async("list_message_page", {str("sessionId"), str("before", kOptional), str("from", kOptional)}, list_message_page),
        sync("send_message", {str("sessionId"), str("content")}, send_message),
        sync("queue_message", {str("sessionId"), str("content")}, queue_message),
        sync("cancel_generation", {str("sessionId")}, cancel_generation),
        async("compact_session", {str("sessionId")}, compact_session),
        async("context_state", {str("sessionId")}, context_state),
        sync("list_compactions", {str("sessionId")}, list_compactions),
        async("list_actions", {str("sessionId")}, list_actions),
        async("action_output", {str("actionId")}, action_output),
        sync("decide_action", {str("actionId"), boolean("approve")}, decide_action),
        async("run_outside_once", {str("actionId")}, run_outside_once),
        sync("list_tasks", {}, list_tasks),
        sync("create_task", {record("input", "struct TaskInput", kReadTaskInput)}, create_task),
        sync("set_task_priority", {str("id"), u8("priority")}, set_task_priority),
        sync("move_task", {str("id"), boolean("up")}, move_task),
        sync("reorder_tasks", {str("workspaceId"), strings("ids")}, reorder_tasks),
        sync("pin_task", {str("id"), boolean("pinned")}, pin_task),
        sync("workspace_busy", {str("workspaceId")}, workspace_busy),
        sync("pause_task", {str("id")}, pause_task),
        sync("resume_task", {str("id")}, resume_task),
        sync("cancel_task", {str("id")}, cancel_task),
        sync("retry_task", {str("id")}, retry_task),
        sync("delete_task", {str("id")}, delete_task),
        sync("task_events", {str("id")}, task_events),
        async("list_skills", {}, list_skills),
        async("read_skill", {str("id")}, read_skill),
        async("install_skill_pack", {str("url")}, install_skill_pack),
        async("install_essentials", {}, install_essentials),
        async("essentials_current", {}, essentials_current),
        async("check_skill_updates", {}, check_skill_updates),
        async("update_skill_pack", {str("name")}, update_skill_pack),
        async("remove_skill_pack", {str("name")}, remove_skill_pack),
        sync("team_config", {}, team_config),
        sync("set_team_leader", {record("leader", "struct ModelRef", kOptional, check_model_ref)}, set_team_leader),
        sync("set_team_worker", {str("providerId"), str("modelId"), boolean("available")}, set_team_worker),
        sync("trust_records", {}, trust_records),
        sync("reset_trust", {str("providerId"), str("modelId")}, reset_trust),
        sync("model_profiles", {}, model_profiles),
        sync("set_model_nickname", {str("providerId"), str("modelId"), str("nickname", kOptional)}, set_model_nickname),
        sync("set_worker_jobs", {str("providerId"), str("modelId"), enumerations("jobs", kJobType, kOptional)}, set_worker_jobs),
        async("set_worker_direct", {str("providerId"), str("modelId"), boolean("on")}, set_worker_direct),
        async("team_models", {str("providerId")}, team_models),
        async("team_barriers", {}, team_barriers),
        sync("team_activity", {str("workspaceId")}, team_activity),
        sync("team_job_result", {str("jobId")}, team_job_result),
        sync("team_job_error", {str("jobId")}, team_job_error),
        sync("team_job_info", {str("jobId")}, team_job_info),
        async("github_status", {}, github_status),
        async("github_connect", {enumeration("source", kGitHubSource), str("token", kOptional)}, github_connect),
        async("github_disconnect", {}, github_disconnect),
        async("github_repos", {}, github_repos),
        async("github_workspace_repo", {str("workspaceId")}, github_workspace_repo),
        async("github_link_repo", {str("workspaceId"), str("repo", kOptional), boolean("init", kOptional)}, github_link_repo),
        async("github_issues", {str("owner"), str("name")}, github_issues),
        async("github_issue", {str("owner"), str("name"), u64("number")}, github_issue),
        async("github_pulls", {str("owner"), str("name")}, github_pulls),
        async("github_start_issue", {str("workspaceId"), str("owner"), str("name"), u64("number"), str("providerId"), str("modelId"), enumeration("access", kAccessMode), boolean("queue")}, github_start_issue),
        async("github_create_pull", {str("workspaceId"), record("input", "struct PullInput", kReadPullInput)}, github_create_pull),
        async("discover_endpoints", {}, discover_endpoints),
        sync("subnet_ranges", {}, subnet_ranges),
        async("run_compat_check", {str("providerId"), str("modelId")}, run_compat_check),
        sync("cancel_compat_check", {str("providerId")}, cancel_compat_check),
        sync("compat_report", {str("providerId"), str("modelId")}, compat_report),
        sync("running_compat_check", {str("providerId")}, running_compat_check),
        sync("remote_status", {}, remote_status),
        sync("list_crash_reports", {}, list_crash_reports),
        sync("delete_crash_report", {str("name")}, delete_crash_report),
        sync("clear_crash_reports", {}, clear_crash_reports),
        sync("report_ui_error", {str("message"), str("detail")}, report_ui_error),
        desktop_only(async("reveal_crash_logs", {}, reveal_crash_logs)),
        sync("mark_crash_report_seen", {str("name")}, mark_crash_report_seen),
    };
}

// Commands grouped by name length, so a name is compared only with names of its own length.
struct Index {
    // The length of the longest name, "mark_crash_report_seen". A longer command name needs this
    // raised, or the process ends when the index is first built.
    static constexpr std::size_t kMaxLength = 22;
    // The extra slot lets a length be used directly as the subscript. For example "app_info",
    // "list_dir", "git_diff" and "pin_task" share slot 8, and slot 0 stays empty because no
    // command has an empty name.
    std::array<std::vector<const CommandRow*>, kMaxLength + 1> by_length;
};

// A function-local static, so it is built once even when several threads make the first lookup
// together. Building it calls command_table, so the table is complete before the index and is
// destroyed after it; the stored pointers stay valid throughout.
const Index& index() {
    static const Index idx = [] {
        Index i;
        for (const auto& request : command_table()) {
            // Invariant: every command name fits the index.
            if (request.name.size() > Index::kMaxLength) std::terminate();
            // request is a reference to the element in the table. Iterating by value would store
            // the address of a loop variable that is gone after the pass.
            i.by_length[request.name.size()].push_back(&request);
        }
        return i;
    }();
    return idx;
}

// A family's check replaces the object test instead of adding to it, so such a check has to refuse
// arrays, texts and numbers itself.
json::ReadResult<void> check_record(const ArgSpec& arg, const json::Value& v) {
    if (arg.check) return arg.check(v);
    if (v.kind != json::Kind::Object) return std::unexpected(json::invalid_type(v, arg.expected));
    return {};
}

// Checks one present, non-null-or-required value against its type.
json::ReadResult<void> check_arg(const ArgSpec& arg, const json::Value& v) {
    // The readers return different types, but here only success or the error matters. The value
    // read is dropped, since read_args stores the JSON and the body converts it again through
    // Args.
    const auto done = [](const auto& r) -> json::ReadResult<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    switch (arg.type) {
        case ArgType::String: return done(json::read_string(v));
        case ArgType::Bool: return done(json::read_bool(v));
        case ArgType::StringList: return done(json::read_string_list(v));
        // The width counts only for this check. The value is stored as JSON and Args::number
        // returns 64 bits for U8, U32 and U64 alike.
        case ArgType::U8: return done(json::read_uint<std::uint8_t>(v));
        case ArgType::U32: return done(json::read_uint<std::uint32_t>(v));
        case ArgType::U64: return done(json::read_uint<std::uint64_t>(v));
        // The match result is dropped, and the body receives the enum value as the text that was
        // sent.
        case ArgType::Enum: return done(json::read_variant(v, arg.names, arg.expected));
        case ArgType::EnumList:
            return done(json::read_list<std::size_t>(
                v, [&](const json::Value& item) { return json::read_variant(item, arg.names, arg.expected); }));
        case ArgType::Record: return check_record(arg, v);
        case ArgType::RecordList:
            // The kind is tested before the elements are walked, so an object or a text is refused
            // instead of passing as a list with no elements. An empty array passes. The first bad
            // element ends the loop, and no element index is added to its error.
            if (v.kind != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
            for (const auto& item : v.items)
                if (auto r = check_record(arg, item); !r) return r;
            return {};
        // Used by the patch of update_settings. As that argument is required, {"patch": null} gets
        // this far and is accepted, while a missing patch has already failed in read_args.
        case ArgType::Any: return {};
    }
    // Each ArgType returns inside the switch, so this is reached only with a value outside the
    // enum.
    return {};
}

// The typed values of a record argument whose row reads it: one for a record, one per element for a list.
json::ReadResult<std::vector<std::any>> read_records(const ArgSpec& arg, const json::Value& v) {
    // A single record also comes back as a vector, with exactly one element. Args::record depends
    // on that, because it takes front() without testing for an empty vector.
    std::vector<std::any> out;
    // Shared by the single record and the list, so both pass on the reader's error unchanged.
    auto add = [&](const json::Value& item) -> json::ReadResult<void> {
        auto r = arg.read(item);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
        return {};
    };
    // No kind test here: for a single record the reader itself has to refuse a value that is not
    // an object.
    if (arg.type == ArgType::Record) {
        if (auto r = add(v); !r) return std::unexpected(std::move(r.error()));
        return out;
    }
    if (v.kind != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
    // Each element yields one value or ends the call, so the size is known exactly. An empty array
    // gives an empty vector, which a body calling take_records cannot tell from an absent
    // argument.
    out.reserve(v.items.size());
    // One bad element discards the values already built. read_args stores records only after this
    // function succeeds, so a partly read list never reaches Args.
    for (const auto& item : v.items)
        if (auto r = add(item); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::string arg_error(const ArgSpec& arg, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command, reason);
}

}  // namespace

// Built on the first call and never changed afterwards. Callers may keep pointers to its rows for
// as long as the program runs, as the index does.
const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = build_table();
    return table;
}

const CommandRow* find_command(std::string_view name) {
    // This test has to come before the subscript, because std::array does not check its bounds: a
    // name of 23 bytes would read past the last slot. Such a name is answered without building the
    // index.
    if (name.size() > Index::kMaxLength) return nullptr;
    for (const CommandRow* request : index().by_length[name.size()])
        if (request->name == name) return request;
    return nullptr;
}

// The row's specs drive the reading, not the keys of the payload, so a top-level key that the row
// does not name is passed over without an error. On a fault the arguments gathered so far are
// dropped and only the message is returned.
std::expected<Args, std::string> read_args(const CommandRow& request, const CallPayload& payload) {
    // A bytes payload carries no keys. A command without arguments accepts and ignores it; any
    // other fails on its first argument even when that one is optional, so list_sessions refuses
    // bytes although it could run without workspaceId.
    if (std::holds_alternative<BytesPayload>(payload)) {
        if (request.args.empty()) return Args();
        const ArgSpec& first = request.args.front();
        return std::unexpected(arg_error(
            first, request.name,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", request.name,
                        first.key)));
    }
    // Both payload forms become the same kind of tree, so the loop below treats them alike. Bytes
    // have already returned, so a payload that is not text must hold Json; a new alternative in
    // CallPayload needs its own branch, or std::get throws here.
    const auto* text = std::get_if<ArgsText>(&payload);
    auto tree = text ? json::parse(text->text) : json::from_json(std::get<Json>(payload));
    if (!tree) {
        // With no argument to blame, the message names the command alone. Such a command thus
        // still refuses broken text, although it reads no value from it.
        if (request.args.empty())
            return std::unexpected(
                fmt::format("the arguments of {} are not JSON: {}", request.name, tree.error().text()));
        return std::unexpected(arg_error(request.args.front(), request.name, tree.error().text()));
    }
    Args args;
    // Faults come out in table order, whatever order the caller sent the keys in.
    for (const ArgSpec& arg : request.args) {
        // A payload that is not an object has no keys.
        const json::Value* value = nullptr;
        if (tree->kind == json::Kind::Object) {
            // Goes on after a match instead of stopping, because only a full pass can find the
            // same key a second time.
            for (const json::Member& m : tree->members) {
                if (m.key != arg.key) continue;
                if (value)
                    return std::unexpected(arg_error(arg, request.name, fmt::format("duplicate field `{}`", m.key)));
                value = &m.value;
            }
        }
        // An optional null is treated as missing, so the body cannot tell the two apart. A
        // required null is not: {"id": null} for open_workspace goes on to the type check, so its
        // error is about the value and not about a missing key.
        if (!value || (arg.optional && value->is_null())) {
            if (arg.optional) continue;
            // For open_workspace called with {} the whole text is: invalid args `id` for command
            // `open_workspace`: command open_workspace missing required key id.
            return std::unexpected(
                arg_error(arg, request.name, fmt::format("command {} missing required key {}", request.name, arg.key)));
        }
        // A value's fault reads the same whether it came as text or as a value: without a position.
        auto ok = json::refuse_duplicates(*value);
        // Duplicates are refused before the reader or the check runs, so neither has to decide
        // which of two equal keys counts.
        if (ok && arg.read) {
            auto built = read_records(arg, *value);
            if (!built) return std::unexpected(arg_error(arg, request.name, built.error().message));
            // Built records go only into the typed store. Args::has and Args::value look at the
            // JSON values alone, so for this key they answer false and null even though the
            // argument was sent.
            args.set_records(arg.key, std::move(*built));
            continue;
        }
        // Runs only when no duplicate was found, so the duplicate error is not overwritten by a
        // later result.
        if (ok) ok = check_arg(arg, *value);
        if (!ok) return std::unexpected(arg_error(arg, request.name, ok.error().message));
        // Reached only after the check passed. The typed getters of Args depend on this: they
        // convert without testing the type again.
        args.set(arg.key, json::to_json(*value));
    }
    return args;
}

// Sees JSON values only; an argument built by a RecordRead is not found here.
bool Args::has(std::string_view key) const { return values_.contains(key); }

// Throws when the key is absent, so an optional argument needs has or opt_string first. The
// reference points into this Args and ends with it. Enum values can be read this way too, as they
// are stored as text.
const std::string& Args::string(std::string_view key) const {
    return values_.at(std::string(key)).get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_string(std::string_view key) const {
    // Testing for the key is enough, since read_args never stores a null for an optional argument.
    if (!has(key)) return std::nullopt;
    return string(key);
}

// Throws for an absent key, as string does.
bool Args::boolean(std::string_view key) const { return values_.at(std::string(key)).get<bool>(); }

// Keeps "not sent" apart from false, so the body can choose its own default.
std::optional<bool> Args::opt_boolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

// Builds a new vector on each call, so a body that needs the list more than once should keep the
// result.
std::vector<std::string> Args::strings(std::string_view key) const {
    return values_.at(std::string(key)).get<std::vector<std::string>>();
}

// The range was settled by check_arg: a U8 argument comes out as 64 bits but has already been read
// as 8.
std::uint64_t Args::number(std::string_view key) const { return values_.at(std::string(key)).get<std::uint64_t>(); }

const Json& Args::value(std::string_view key) const {
    // One shared null for all absent keys. It is static because the function returns a reference,
    // which could not point to a local. This getter therefore does not throw on a missing key.
    static const Json null_value;
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? null_value : *it;
}

}  // namespace tavlen::app
