#pragma once

#include <string_view>

namespace tavlen::app {

struct AppState;

// Stops what runs in a chat: its compaction when one is registered, else its running reply. Cancels the
// token and returns at once (the entry stays until the work ends); whether anything was cancelled. Takes
// the running compactions' lock and then the run registry's lock, never both at once. Any thread.
bool cancel_session_run(AppState& state, std::string_view session_id);

}  // namespace tavlen::app
