#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

#include "storage/enum_text.hpp"
#include "storage/job_type.hpp"
#include "storage/sqlite.hpp"

namespace tavlen::storage {

enum class ToolCategory { Read, Write, Execute, Vcs };
enum class ActionStatus { Running, AwaitingApproval, Done, Failed, Denied, Cancelled, Interrupted };

template <>
struct EnumNames<ToolCategory> {
    static constexpr std::array<std::string_view, 4> names{"read", "write", "execute", "vcs"};
};
template <>
struct EnumNames<ActionStatus> {
    static constexpr std::array<std::string_view, 7> names{
        "running", "awaiting_approval", "done", "failed", "denied", "cancelled", "interrupted"};
};

// The status whose text is exactly `text`, or none.
constexpr std::optional<ActionStatus> parse_action_status(std::string_view text) {
    return from_text<ActionStatus>(text);
}

// One file of a change-set preview.
struct FileDiff {
    std::string path;
    bool is_new = false;
    std::string diff;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    bool read_only = false;

    bool operator==(const FileDiff&) const = default;
};

// What an action shows for approval; JSON tagged by "kind".
struct ActionPreview {
    struct Patch {
        std::vector<FileDiff> files;
        bool operator==(const Patch&) const = default;
    };
    struct Command {
        std::string program;
        std::vector<std::string> args;
        std::string cwd;
        std::optional<std::string> outside;  // the key is left out of the JSON when none
        bool operator==(const Command&) const = default;
    };
    struct Outside {
        std::string path;
        std::string reason;
        bool operator==(const Outside&) const = default;
    };
    struct Commit {
        std::string message;
        std::vector<std::string> paths;
        bool operator==(const Commit&) const = default;
    };

    std::variant<Patch, Command, Outside, Commit> value;

    bool operator==(const ActionPreview&) const = default;
};

// The delegated team job an action is tied to.
struct Provenance {
    std::string job_id;
    JobType job_type = JobType::SummarizeFile;
    std::string provider_id;
    std::string model_id;

    bool operator==(const Provenance&) const = default;
};

// One tool call. The row's model_result column is not part of the record (replay reads only).
struct ToolAction {
    std::string id;
    std::string session_id;
    std::string message_id;
    std::string call_id;
    std::string tool;
    ToolCategory category = ToolCategory::Read;
    std::string summary;
    std::string arguments;  // JSON text, sent as a JSON string
    std::optional<ActionPreview> preview;
    ActionStatus status = ActionStatus::Running;
    std::optional<std::string> decision;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string created_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::optional<Provenance> provenance;

    bool operator==(const ToolAction&) const = default;
};

struct NewToolAction {
    std::string session_id;
    std::string message_id;
    std::string call_id;
    std::string tool;
    std::string summary;
    std::string arguments;
    std::string provider_id;
    std::string model_id;
    ToolCategory category = ToolCategory::Read;
    ActionStatus status = ActionStatus::Running;
    std::optional<ActionPreview> preview;
    std::optional<Provenance> provenance;
};

struct ActionOutcome {
    ActionStatus status = ActionStatus::Done;
    std::optional<std::string> decision;  // none keeps the stored decision
    std::optional<std::string> result;
    std::string model_result;
    std::optional<std::string> error;
};

// One answered call as the replay reads return it.
struct ToolReplay {
    std::string message_id;
    std::string call_id;
    std::string tool;
    std::string arguments;
    std::string model_result;

    bool operator==(const ToolReplay&) const = default;
};

// The text an interrupted action sends back to the model.
inline constexpr std::string_view kInterruptedModelResult =
    "Interrupted: Tavlen stopped before this finished. Check the workspace before trying again.";

// The *_from_json readers take a record's JSON form back with the strict reader: a missing field or a
// value of the wrong kind is the JSON kind of StoreError, never an exception.
void to_json(Json& j, const FileDiff& d);
void to_json(Json& j, FileDiff&& d);
StoreResult<FileDiff> file_diff_from_json(const Json& j);
void to_json(Json& j, const ActionPreview& p);
StoreResult<ActionPreview> action_preview_from_json(const Json& j);
void to_json(Json& j, const Provenance& p);
StoreResult<Provenance> provenance_from_json(const Json& j);
void to_json(Json& j, const ToolAction& a);
StoreResult<ToolAction> tool_action_from_json(const Json& j);
void to_json(Json& j, const ToolReplay& r);
StoreResult<ToolReplay> tool_replay_from_json(const Json& j);

// The JSON text of an action as the events and command replies carry it.
std::string serialize_tool_action(const ToolAction& a);
// The compact stored forms of the preview and provenance columns; the JSON kind of StoreError when
// a text in them cannot be written.
StoreResult<std::string> write_action_preview(const ActionPreview& p);
StoreResult<std::string> write_provenance(const Provenance& p);
// Read stored column text strictly; anything unreadable gives none, silently.
std::optional<ActionPreview> read_action_preview(std::string_view text);
std::optional<Provenance> read_provenance(std::string_view text);

inline constexpr std::string_view kActionColumns =
    "id, session_id, message_id, call_id, tool, category, summary, arguments, preview, status, decision, result, error, created_at, finished_at, provider_id, model_id, provenance";

// Fails with "unknown tool category {}" (tested first) or "unknown action status {}"; an unreadable
// preview or provenance is left out and the row is still returned.
StoreResult<ToolAction> tool_action_from_row(const Row& row);

// Every write reads its row back and fails with "tool action {} vanished" when it is gone (the write
// itself stands). The caller holds the database lock; nothing here opens a transaction.
StoreResult<ToolAction> insert_tool_action(Connection& c, const NewToolAction& action);
StoreResult<ToolAction> update_action_status(Connection& c, std::string_view id, ActionStatus status,
                                             const std::optional<std::string>& decision);
StoreResult<ToolAction> update_action_outcome(Connection& c, std::string_view id,
                                              const ActionOutcome& outcome);
StoreResult<ToolAction> update_action_result(Connection& c, std::string_view id, ActionStatus status,
                                             const std::optional<std::string>& result,
                                             const std::optional<std::string>& error);
// A finished action waits for the user's answer again, showing `preview`: its decision, result, error
// and end are cleared (the model result stays until the new outcome replaces it).
StoreResult<ToolAction> reopen_action_for_approval(Connection& c, std::string_view id, const ActionPreview& preview);
StoreResult<ToolAction> update_action_provenance(Connection& c, std::string_view id,
                                                 const Provenance& provenance);
// Start-up: every running or awaiting_approval action becomes interrupted with the fixed model result;
// decision, result and error stay.
StoreResult<void> interrupt_running_actions(Connection& c);
// The process group a running command's action started (core::process_group_mark), kept so that a
// start after a crash can end what the command left running.
StoreResult<void> set_action_process_group(Connection& c, std::string_view id, std::string_view mark);
// The marks of the running actions that started a process group.
StoreResult<std::vector<std::string>> running_action_process_groups(Connection& c);

StoreResult<std::optional<ToolAction>> get_tool_action(Connection& c, std::string_view id);
// The text that went back to the model for the action, so the user can read what the model read:
// none for an unknown action, an empty optional inside for one that has no model result yet.
StoreResult<std::optional<std::optional<std::string>>> get_action_model_result(Connection& c, std::string_view id);
// Lists fail as a whole on the first unreadable row.
StoreResult<std::vector<ToolAction>> list_tool_actions(Connection& c, std::string_view session_id);
// The actions of the chat's messages whose rowids lie in [first_rowid, last_rowid], plus every running
// or awaiting_approval action of the chat, once each, in rowid order.
StoreResult<std::vector<ToolAction>> load_page_actions(Connection& c, std::string_view session_id,
                                                       std::int64_t first_rowid, std::int64_t last_rowid);

// The chat's answered calls in rowid order; calls of messages before `boundary_message_id` whose tool is
// not in `keep_whole` are blanked (arguments "{}" unless they mention from_job; empty model result).
StoreResult<std::vector<ToolReplay>> load_tool_replay(Connection& c, std::string_view session_id,
                                                      const std::optional<std::string>& boundary_message_id,
                                                      const std::array<std::string_view, 4>& keep_whole);
StoreResult<std::vector<ToolReplay>> load_tool_history(Connection& c, std::string_view session_id);
StoreResult<std::vector<ToolReplay>> load_message_tool_history(Connection& c, std::string_view message_id);

}  // namespace tavlen::storage
