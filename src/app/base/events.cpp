/*
 * Turns an application event into one JSON envelope and delivers that text to the remote
 * subscribers and to the window's page. emit_app_event asks serialize_app_event for the text,
 * which writes the version and has serialize_event_body add the type name and, through std::visit,
 * the fields of the event held. Records arrive as finished JSON and are appended raw, while plain
 * texts are written as JSON strings. An event with text that is not UTF-8 reaches neither side,
 * and the caller is not told.
 */
#include "app/base/events.hpp"

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/shell.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"

namespace tavlen::app {
namespace {

using core::JsonText;

// The leading comma is always right because "type" is written before any field. The name goes out
// as it is, so it must need no escaping.
void key(JsonText& out, std::string_view name) {
    out.raw(",\"").raw(name).raw("\":");
}

// The record's text must be one complete JSON value: an empty text would give "workspace":} and
// break the whole envelope.
void write_fields(JsonText& out, const event::WorkspaceOpened& e) { key(out, "workspace"); out.raw(e.workspace.text); }
void write_fields(JsonText& out, const event::WorkspaceClosed& e) { key(out, "id"); out.string(e.id); }
void write_fields(JsonText& out, const event::WorkspaceUpdated& e) { key(out, "workspace"); out.raw(e.workspace.text); }
void write_fields(JsonText& out, const event::WorkspaceRemoved& e) { key(out, "id"); out.string(e.id); }
void write_fields(JsonText& out, const event::SettingsChanged& e) { key(out, "settings"); out.raw(e.settings.text); }
void write_fields(JsonText& out, const event::FilesChanged& e) {
    key(out, "workspace_id"); out.string(e.workspace_id);
    key(out, "paths");
    // No paths gives [], and a comma goes before each path except the first.
    out.raw("[");
    for (std::size_t i = 0; i < e.paths.size(); ++i) {
        if (i) out.raw(",");
        out.string(e.paths[i]);
    }
    out.raw("]");
}
void write_fields(JsonText& out, const event::GitChanged& e) { key(out, "workspace_id"); out.string(e.workspace_id); }
// Writes nothing, but std::visit needs an overload for every alternative. The body is then just
// {"type":"providers_changed"}.
void write_fields(JsonText&, const event::ProvidersChanged&) {}
void write_fields(JsonText& out, const event::CompatProgress& e) {
    key(out, "provider_id"); out.string(e.provider_id);
    key(out, "model_id"); out.string(e.model_id);
    key(out, "check"); out.string(serialize_compat_check_id(e.check));
}
void write_fields(JsonText& out, const event::CompatFinished& e) {
    key(out, "provider_id"); out.string(e.provider_id);
    key(out, "model_id"); out.string(e.model_id);
}
void write_fields(JsonText&, const event::TeamChanged&) {}
void write_fields(JsonText& out, const event::ChatStage& e) {
    key(out, "session_id"); out.string(e.session_id);
    key(out, "message_id"); out.string(e.message_id);
    key(out, "stage"); out.raw(e.stage.text);
}
void write_fields(JsonText& out, const event::ChatDelta& e) {
    key(out, "session_id"); out.string(e.session_id);
    key(out, "message_id"); out.string(e.message_id);
    key(out, "content"); out.string(e.content);
    key(out, "reasoning"); out.string(e.reasoning);
    key(out, "content_at"); out.number(std::uint64_t{e.content_at});
    // Both offsets are written even when one of the two texts is empty, so the receiver finds the
    // same keys in every piece.
    key(out, "reasoning_at"); out.number(std::uint64_t{e.reasoning_at});
}
void write_fields(JsonText& out, const event::ContextChanged& e) {
    key(out, "state");
    serialize_context_state(out, e.state);
}
void write_fields(JsonText& out, const event::CompactionAdded& e) { key(out, "compaction"); out.raw(e.compaction.text); }
void write_fields(JsonText& out, const event::TaskUpdated& e) { key(out, "task"); out.raw(e.task.text); }
void write_fields(JsonText& out, const event::TaskDeleted& e) { key(out, "id"); out.string(e.id); }
void write_fields(JsonText& out, const event::ToolActionUpdated& e) { key(out, "action"); out.raw(e.action.text); }
void write_fields(JsonText& out, const event::ChatMessageStarted& e) { key(out, "message"); out.raw(e.message.text); }
void write_fields(JsonText& out, const event::ChatFinished& e) { key(out, "message"); out.raw(e.message.text); }

}  // namespace

void serialize_context_state(JsonText& out, const ContextState& s) {
    // The first key has no comma before it, so key() cannot be used here.
    out.raw("{\"session_id\":").string(s.session_id);
    out.raw(",\"used\":").number(std::uint64_t{s.used});
    out.raw(",\"limit\":");
    // The test is on the optional, not its value: a limit of 0 is written as 0, and only an absent
    // one as null.
    s.limit ? out.number(std::uint64_t{*s.limit}) : out.null();
    out.raw(",\"estimated\":").boolean(s.estimated);
    out.raw(",\"compacting\":").boolean(s.compacting);
    out.raw(",\"pending\":").boolean(s.pending);
    out.raw(",\"can_compact\":").boolean(s.can_compact);
    out.raw(",\"error\":");
    s.error ? out.string(*s.error) : out.null();
    out.raw("}");
}

RecordJson RecordJson::of(const nlohmann::ordered_json& value) {
    return {dump_text(value)};
}

void serialize_event_body(JsonText& out, const AppEvent& event) {
    // The variant's index picks the name by position, 7 giving "providers_changed". A new event
    // must take the same place in AppEvent and kAppEventTypes, or later events go out under wrong
    // names.
    out.raw("{\"type\":\"").raw(kAppEventTypes[event.index()]).raw("\"");
    std::visit([&](const auto& e) { write_fields(out, e); }, event);
    out.raw("}");
}

std::expected<std::string, std::string> serialize_app_event(const EventEnvelope& envelope) {
    JsonText out(256);
    out.raw("{\"version\":").number(std::uint64_t{envelope.version}).raw(",\"event\":");
    serialize_event_body(out, envelope.event);
    out.raw("}");
    // Validity is asked once, after the last append, so it covers every text in the envelope.
    if (!out.valid()) return std::unexpected(std::string("the event holds text that is not UTF-8"));
    return std::move(out).take();
}

void emit_app_event(App& app, AppEvent event) {
    const EventEnvelope envelope{1, std::move(event)};
    std::optional<std::string> text;
    // Without a remote side or a receiver this step is skipped, and the text is made once, further
    // down.
    if (Remote* remote = app.remote(); remote && remote->event_sender.receiver_count() > 0) {
        if (auto t = serialize_app_event(envelope)) {
            text = std::move(*t);
            // The channel checks again under its lock; a subscriber that just left drops the text.
            remote->event_sender.send(*text);
        }
    }
    // Both sides carry the same JSON: the window reuses the remote side's text when there is one.
    if (!text) {
        // Also reached when the remote side's attempt failed; the same event fails again here and
        // is dropped for the window too.
        auto t = serialize_app_event(envelope);
        if (!t) return;
        text = std::move(*t);
    }
    // Last use of the text, so it can be moved. The remote send above must leave it whole for this
    // call.
    app.shell().emit_to_page(kEventName, std::move(*text));
}

}  // namespace tavlen::app
