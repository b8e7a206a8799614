// The event stream of remote access: every event envelope the program emits after a remote browser
// subscribed, as server-sent events, for as long as the run serves and the peer stays the user's device.

#include "app/remote/remote_events.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/remote/remote_http.hpp"
#include "core/broadcast.hpp"

namespace tavlen::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Frames gathered into one write when events come faster than the client reads.
constexpr std::size_t kEventsBatchBytes = 64 * 1024;
// After a write the stream lets events gather this long before it reads on: a stream that is woken for
// every single event would cost the emitter a wake-up per event and stream, while a pause this short is
// nothing to a page, and 256 slots hold far more events than a burst of the program brings in it.
constexpr auto kEventsGather = std::chrono::milliseconds(5);

// One data frame: a data line per line of the text, then the empty line.
void append_event_frame(std::string& out, std::string_view text) {
    out += "data: ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\ndata: ";
        } else {
            out += c;
        }
    }
    out += "\n\n";
}

// Adds the frame for one message; false when the stream ends with it.
bool append_event_message(std::string& out, const core::BroadcastMessage& message) {
    switch (message.kind) {
        case core::BroadcastMessage::Kind::Text:
            append_event_frame(out, message.text);
            return true;
        case core::BroadcastMessage::Kind::Lagged:
            // The count of lost events means nothing to the page: it reads its state again either way.
            out += "event: resync\ndata: lagged\n\n";
            return true;
        default:
            return false;
    }
}

}  // namespace

core::Task<void> remote_event_stream(RemoteServerState& state, const Peer& peer, unsigned version,
                                     asio::ip::tcp::socket& socket) {
    using clock = std::chrono::steady_clock;
    // Subscribed before the head goes out: what is emitted from here on is held for this stream.
    core::BroadcastReceiver receiver = state.app->remote()->event_sender.subscribe();
    const RemoteOptions& options = *state.options;

    http::response<http::empty_body> head(http::status::ok, version);
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-cache");
    // No length: the body runs until the stream ends and the connection closes.
    head.keep_alive(false);
    http::response_serializer<http::empty_body> serializer(head);
    const auto [head_error, head_sent] =
        co_await http::async_write_header(socket, serializer, asio::as_tuple(asio::use_awaitable));
    if (head_error) co_return;

    auto next_keep_alive = clock::now() + options.keep_alive_interval;
    auto next_recheck = clock::now() + options.recheck_interval;
    std::string frames;
    bool open = true;
    while (open && !state.shutdown.is_cancelled()) {
        // The wait ends with the run, or at the next keep-alive or re-check.
        core::CancelToken wait = state.shutdown.child();
        asio::steady_timer timer(socket.get_executor());
        timer.expires_at(std::min(next_keep_alive, next_recheck));
        timer.async_wait([wait](const boost::system::error_code& error) {
            if (!error) wait.cancel();
        });
        core::BroadcastMessage message = co_await receiver.receive(wait);
        timer.cancel();

        frames.clear();
        if (message.kind == core::BroadcastMessage::Kind::Cancelled) {
            if (state.shutdown.is_cancelled()) break;
            const auto now = clock::now();
            if (now >= next_recheck) {
                const bool same_user =
                    co_await state.runner.tailscale_whois(state.whois, peer.remote.address(), state.shutdown);
                if (!same_user) break;
                next_recheck = clock::now() + options.recheck_interval;
            }
            if (now >= next_keep_alive) frames = ":\n\n";
        } else {
            open = append_event_message(frames, message);
            // Whatever else is already waiting goes out in the same write.
            while (open && frames.size() < kEventsBatchBytes) {
                auto more = receiver.try_receive();
                if (!more) break;
                open = append_event_message(frames, *more);
            }
        }
        if (frames.empty()) continue;
        const bool events_sent = message.kind != core::BroadcastMessage::Kind::Cancelled;
        const auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
        if (write_error) break;
        next_keep_alive = clock::now() + options.keep_alive_interval;
        if (events_sent) co_await core::sleep_for(kEventsGather, state.shutdown);
    }
}

}  // namespace tavlen::app
