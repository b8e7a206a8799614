#pragma once

// What a step's streamed answer sends to the interface as it arrives, and the program's own notices in
// a chat: the stream callback a model turn hands to the provider's streamed request, the callback of the
// think-start probe, the announcer of compaction records, and add_notice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.hpp"
#include "providers/stream_state.hpp"
#include "storage/chats.hpp"

namespace tavlen::app {

class App;
struct AppState;
struct RunContext;

// The stream callback of one step's assistant message. Each piece of text is appended to the step's
// buffer and to the message's stream state, then goes out as chat_delta; "request sent" and prompt
// progress become the message's stage and go out as chat_stage, progress only when its whole percentage
// changes. Runs on the task that reads the stream; takes only the stream-state lock, never across an
// emit. The app (with its registered state) and the two buffers must outlive it.
class StreamCallback {
  public:
    StreamCallback(App& app, std::string session_id, std::string message_id, std::string& content,
                   std::string& reasoning);

    void on_stream_event(const providers::StreamEvent& event);

    // A callback for the streamed request that forwards to this object, which must outlive it.
    providers::EventCallback callback() {
        return [this](const providers::StreamEvent& event) { on_stream_event(event); };
    }

  private:
    void on_text(bool reasoning, std::string_view piece);
    void on_stage(const storage::ChatStage& stage);

    App& app_;
    std::string session_id_;
    std::string message_id_;
    std::string& content_;
    std::string& reasoning_;
    // The last reading stage announced; "sent" leaves it alone.
    std::optional<std::uint64_t> reading_percent_;
};

// The callback of the think-start probe: reasoning sets `thinks` and cancels the probe; answer text
// that is not blank (empty once Unicode white space is trimmed) cancels it without the flag; every
// other event is ignored. So the probe ends at the first sign of how the model begins.
void on_probe_stream_event(const providers::StreamEvent& event, bool& thinks,
                           const core::CancelToken& cancel);

// Stores a notice of the program in the run's chat (storage::insert_notice), then emits chat_finished
// with it (when the run has an application handle) and gives the stored message. On a failure nothing is
// emitted, one line on standard error names the chat and the storage error is given: a caller that goes
// on as before has nothing left to report. Takes the database lock alone and releases it before
// emitting. Any thread.
storage::StoreResult<storage::ChatMessage> add_notice(const RunContext& run, AppState& state, std::string_view text);

// Emits compaction_added with the record.
void announce_compaction(App& app, const storage::Compaction& compaction);

}  // namespace tavlen::app
