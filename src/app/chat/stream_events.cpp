/*
 * Turns a model's stream into live chat state and interface events. on_stream_event() sorts what
 * arrives: text goes through on_text() and stages through on_stage(), and both update the
 * message's live entry before they emit. The probe callback touches no live state and only steers
 * its own token. The last two functions announce whole records, outside any stream.
 */
#include "app/chat/stream_events.hpp"

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/base/write_failure.hpp"
#include "app/chat/run_context.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::app {

using providers::StreamEvent;

StreamCallback::StreamCallback(App& app, std::string session_id, std::string message_id, std::string& content,
                               std::string& reasoning)
    : app_(app),
      session_id_(std::move(session_id)),
      message_id_(std::move(message_id)),
      content_(content),
      reasoning_(reasoning) {}

void StreamCallback::on_stream_event(const StreamEvent& event) {
    switch (event.kind) {
        case StreamEvent::Kind::Content:
            on_text(false, event.text);
            return;
        case StreamEvent::Kind::Reasoning:
            on_text(true, event.text);
            return;
        case StreamEvent::Kind::Accepted:
            on_stage(storage::ChatStage{});
            return;
        case StreamEvent::Kind::PromptProgress: {
            const auto& p = event.progress;
            // Without a total there is no percentage, and the division below would be by zero.
            if (p.total == 0) return;
            // Widening comes first so that the product cannot overflow 32 bits: 50,000,000 tokens
            // times 100 is 5,000,000,000. The division rounds down, so with a total of 4,000 both
            // 1,230 and 1,239 give 30 and the second is dropped, while 1,240 gives 31 and goes
            // out.
            const std::uint64_t percent = std::uint64_t{p.processed} * 100 / p.total;
            if (reading_percent_ == percent) return;
            reading_percent_ = percent;
            on_stage(storage::ChatStage{storage::ChatStage::Kind::Reading, p.processed, p.total, p.cache});
            return;
        }
        case StreamEvent::Kind::ToolCall:
        case StreamEvent::Kind::Deciding:
            return;
    }
}

void StreamCallback::on_text(bool reasoning, std::string_view piece) {
    (reasoning ? reasoning_ : content_).append(piece);
    // The entry is looked up again for each piece, so no reference into the map is held once the
    // lock is released.
    event::ChatDelta delta = app_.state()->live_replies.with([&](StreamStateMap& map) {
        StreamState& entry = stream_state_entry(map, session_id_, message_id_);
        return reasoning ? entry.append_reasoning(message_id_, piece)
                         : entry.append_content(message_id_, piece);
    });
    emit_app_event(app_, std::move(delta));
}

void StreamCallback::on_stage(const storage::ChatStage& stage) {
    app_.state()->live_replies.with(
        [&](StreamStateMap& map) { stream_state_entry(map, session_id_, message_id_).stage = stage; });
    emit_app_event(app_, event::ChatStage{session_id_, message_id_, RecordJson::of(Json(stage))});
}

void on_probe_stream_event(const StreamEvent& event, bool& thinks, const core::CancelToken& cancel) {
    // `thinks` is only ever raised here, so the caller must start it at false. A leading "\n"
    // trims to nothing and lets the probe run on, so reasoning that follows it is still noticed.
    if (event.kind == StreamEvent::Kind::Reasoning) {
        thinks = true;
        cancel.cancel();
    } else if (event.kind == StreamEvent::Kind::Content && !core::trim_white_space(event.text).empty()) {
        cancel.cancel();
    }
}

storage::StoreResult<storage::ChatMessage> add_notice(const RunContext& run, AppState& state, std::string_view text) {
    // `db` is destroyed when the lambda returns, which frees the database before the check and the
    // emit.
    storage::StoreResult<storage::ChatMessage> stored = [&] {
        auto db = state.db.lock();
        return storage::insert_notice(db->connection, run.session_id, text);
    }();
    // Some callers only learn that it failed; the line keeps why.
    if (!check_write(stored, "store a notice in chat {}", run.session_id)) return stored;
    if (run.app)
        emit_app_event(*run.app, event::ChatFinished{RecordJson{storage::serialize_chat_message(*stored)}});
    return stored;
}

void announce_compaction(App& app, const storage::Compaction& compaction) {
    emit_app_event(app, event::CompactionAdded{RecordJson{storage::serialize_compaction(compaction)}});
}

}  // namespace tavlen::app
