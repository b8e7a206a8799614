#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/compat_report.hpp"

namespace tavlen::core {
class JsonText;
}

namespace tavlen::app {

class App;

// The twelve checks of a compatibility check, in report order: the stored report's own vocabulary.
using storage::CheckId;

inline constexpr const auto& kCheckIdTexts = storage::EnumNames<CheckId>::names;

constexpr std::string_view serialize_compat_check_id(CheckId id) { return storage::to_text(id); }
// The check whose text is exactly `text`, or none.
inline std::optional<CheckId> parse_check_id(std::string_view text) { return storage::from_text<CheckId>(text); }

// A chat's use of its model's context window, as the interface shows it.
struct ContextState {
    std::string session_id;
    std::uint32_t used = 0;
    std::optional<std::uint32_t> limit;  // none when the window is not known
    bool estimated = false;
    bool compacting = false;
    bool pending = false;
    bool can_compact = false;
    std::optional<std::string> error;  // none when there is no error to show

    bool operator==(const ContextState&) const = default;
};

// Appends the ContextState object, keys in field order, absent values as null.
void serialize_context_state(core::JsonText& out, const ContextState& state);

// A record carried inside an event (a workspace, the settings, a task, a chat message, ...), as the
// compact JSON text its own writer makes, the same text the commands reply. Producers already hold the
// record; keeping its text lets the emitter write the envelope without building a JSON tree.
struct RecordJson {
    std::string text;

    // Writes value as compact JSON; bytes that are not UTF-8 become U+FFFD, as in command replies.
    static RecordJson of(const nlohmann::ordered_json& value);
    bool operator==(const RecordJson&) const = default;
};

// The 20 application events. Each struct's fields are the event's JSON fields after "type", in order.
namespace event {
struct WorkspaceOpened { RecordJson workspace; };
struct WorkspaceClosed { std::string id; };
struct WorkspaceUpdated { RecordJson workspace; };
struct WorkspaceRemoved { std::string id; };
struct SettingsChanged { RecordJson settings; };
struct FilesChanged { std::string workspace_id; std::vector<std::string> paths; };
struct GitChanged { std::string workspace_id; };
struct ProvidersChanged {};
struct CompatProgress { std::string provider_id; std::string model_id; CheckId check; };
struct CompatFinished { std::string provider_id; std::string model_id; };
struct TeamChanged {};
// `stage` is a ChatStage record: {"stage":"sent"} or {"stage":"reading","processed","total","cached"}.
struct ChatStage { std::string session_id; std::string message_id; RecordJson stage; };
// One new piece of a streaming reply: one of content and reasoning is the piece, the other empty; the
// offsets are the UTF-16 lengths of each text streamed before the piece (see StreamState).
struct ChatDelta {
    std::string session_id;
    std::string message_id;
    std::string content;
    std::string reasoning;
    std::uint32_t content_at = 0;
    std::uint32_t reasoning_at = 0;
};
struct ContextChanged { ContextState state; };
struct CompactionAdded { RecordJson compaction; };
struct TaskUpdated { RecordJson task; };
struct TaskDeleted { std::string id; };
struct ToolActionUpdated { RecordJson action; };
struct ChatMessageStarted { RecordJson message; };
struct ChatFinished { RecordJson message; };
}  // namespace event

// In the order of the enumeration; the "type" texts are kAppEventTypes in the same order.
using AppEvent = std::variant<event::WorkspaceOpened, event::WorkspaceClosed, event::WorkspaceUpdated,
                              event::WorkspaceRemoved, event::SettingsChanged, event::FilesChanged, event::GitChanged,
                              event::ProvidersChanged, event::CompatProgress, event::CompatFinished, event::TeamChanged,
                              event::ChatStage, event::ChatDelta, event::ContextChanged, event::CompactionAdded,
                              event::TaskUpdated, event::TaskDeleted, event::ToolActionUpdated,
                              event::ChatMessageStarted, event::ChatFinished>;

inline constexpr std::array<std::string_view, 20> kAppEventTypes = {
    "workspace_opened", "workspace_closed", "workspace_updated", "workspace_removed", "settings_changed",
    "files_changed",    "git_changed",      "providers_changed", "compat_progress",   "compat_finished",
    "team_changed",     "chat_stage",       "chat_delta",        "context_changed",   "compaction_added",
    "task_updated",     "task_deleted",     "tool_action_updated", "chat_message_started", "chat_finished",
};

struct EventEnvelope {
    std::uint32_t version = 1;
    AppEvent event;
};

// Appends the event object: "type" first, then the event's fields.
void serialize_event_body(core::JsonText& out, const AppEvent& event);

// The envelope as compact JSON text, {"version":1,"event":{...}}; the error when a text in it is not
// UTF-8 (the event is then not sent).
std::expected<std::string, std::string> serialize_app_event(const EventEnvelope& envelope);

// Sends one event: as JSON text to the remote subscribers of Remote's broadcast channel while there are
// any, then to the window's page on "tavlen://event". Never fails towards the caller, never waits on the
// main thread and takes no lock of AppState; callers release the database lock before they emit. Any
// thread. Events of one thread arrive in the order of the calls.
void emit_app_event(App& app, AppEvent event);

}  // namespace tavlen::app
