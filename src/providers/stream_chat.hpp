#pragma once

#include <expected>
#include <string_view>

#include "core/cancel_token.hpp"
#include "core/runtime.hpp"
#include "providers/chat_request.hpp"
#include "providers/chat_stream.hpp"
#include "providers/endpoint.hpp"
#include "providers/provider_context.hpp"
#include "providers/provider_error.hpp"
#include "providers/stream_state.hpp"

// One chat request against a model server, its answer streamed back as events.
namespace tavlen::providers {

// Sends the request (with the re-sends of send_chat_request) and reads the streamed answer. Events go to
// `on_event` synchronously, in order, on the task that reads the reply: `accepted` once the server took
// the request, then the answer's text, reasoning, progress and tool-call events. The callback must not
// block.
//
// Reading waits for each piece at most the context's first-data limit until a line brings output, and
// at most its line limit from then on. A fired token ends the reply as `cancelled` (it wins over data
// that is ready at the same moment). Once reading has begun, any failure first releases what the think
// splitter held, as events, and then returns the error; nothing is learned of the model then. A caller
// may abandon the call at any await: nothing more is delivered, nothing is learned and the transfer is
// freed. The context, endpoint and request must outlive the call.
core::Task<std::expected<ChatReply, ProviderError>> stream_chat(const ProviderContext& context, const Endpoint& endpoint,
                                                                const ChatRequest& request, core::CancelToken cancel,
                                                                EventCallback on_event);

// False for a cancelled reply and one that ended "length" or "error".
bool reply_completed(const ChatReply& reply);

// Whether a failed request's error text says the prompt did not fit the model's context window.
bool is_context_overflow(std::string_view error_text);

}  // namespace tavlen::providers
