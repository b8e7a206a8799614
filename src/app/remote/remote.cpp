/*
 * Runs the background server for remote access and decides which peer addresses count as Tailscale
 * ones. A restart swaps the running server's token and port under the server-control lock, then
 * spawns a task that runs the server again and again until that token is cancelled. The token is
 * the link between the two: cancelling it ends the old task's loop and also bars its late status
 * updates. The address checks compare a peer with prefix ranges, by default those of one shared
 * options object.
 */
#include "app/remote/remote.hpp"

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/remote/remote_server.hpp"

namespace tavlen::app {

namespace {

std::shared_ptr<const RemoteOptions> remote_options_of(const Remote& remote) {
    return remote.options ? remote.options : RemoteOptions::defaults();
}

}  // namespace

bool AddressRange::contains(const boost::asio::ip::address& a) const {
    if (a.is_v4() != base.is_v4()) return false;
    std::array<unsigned char, 16> x{}, y{};
    std::size_t size = 4;
    if (a.is_v4()) {
        const auto ab = a.to_v4().to_bytes(), bb = base.to_v4().to_bytes();
        std::copy(ab.begin(), ab.end(), x.begin());
        std::copy(bb.begin(), bb.end(), y.begin());
    } else {
        x = a.to_v6().to_bytes();
        y = base.to_v6().to_bytes();
        size = 16;
    }
    unsigned left = prefix;
    for (std::size_t i = 0; i < size && left > 0; ++i) {
        const unsigned bits = left >= 8 ? 8 : left;
        const unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
        if ((x[i] & mask) != (y[i] & mask)) return false;
        left -= bits;
    }
    return true;
}

std::optional<AddressRange> parse_address_range(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash + 1 >= text.size()) return std::nullopt;
    boost::system::error_code ec;
    const auto base = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    unsigned prefix = 0;
    for (const char c : text.substr(slash + 1)) {
        // Checking the value before each further digit keeps it below 1290, so a long run of
        // digits cannot wrap round to a valid prefix.
        if (c < '0' || c > '9' || prefix > 128) return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > (base.is_v4() ? 32u : 128u)) return std::nullopt;
    return AddressRange{base, prefix};
}

std::shared_ptr<const RemoteOptions> RemoteOptions::defaults() {
    // Built once, on the first call, and shared by all callers. Both literals must parse, since
    // the results are dereferenced unchecked.
    static const auto options = [] {
        auto o = std::make_shared<RemoteOptions>();
        o->tailnet_ranges = {*parse_address_range("100.64.0.0/10"),
                             *parse_address_range("fd7a:115c:a1e0::/48")};
        return std::shared_ptr<const RemoteOptions>(std::move(o));
    }();
    return options;
}

discovery::TailscaleRunner RemoteOptions::runner() const {
    return tailscale ? discovery::TailscaleRunner(*tailscale) : discovery::TailscaleRunner::standard();
}

bool is_tailscale_address(const boost::asio::ip::address& address, const std::vector<AddressRange>& ranges) {
    boost::asio::ip::address judged = address;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        judged = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    for (const auto& range : ranges)
        if (range.contains(judged)) return true;
    return false;
}

bool is_tailscale_address(const boost::asio::ip::address& address) {
    return is_tailscale_address(address, RemoteOptions::defaults()->tailnet_ranges);
}

void set_remote_status(Remote& remote, RemoteStatus status) {
    *remote.current_status.lock() = std::move(status);
}

void set_remote_status_if_current(Remote& remote, const core::CancelToken& token, RemoteStatus status) {
    // A restart cancels the old token under this same lock, so it cannot slip in between the check
    // and the write.
    auto control = remote.server_control.lock();
    if (token.is_cancelled()) return;
    set_remote_status(remote, std::move(status));
}

void restart_remote_server(App& app, std::uint16_t port, bool enabled) {
    Remote* remote = app.remote();
    if (!remote) return;
    auto control = remote->server_control.lock();
    if (*control) {
        if (enabled && (*control)->port == port) return;
        (*control)->cancel.cancel();
        // Nothing here waits for the old task to finish; it may still be winding down when its
        // successor starts.
        control->reset();
        if (!enabled) {
            set_remote_status(*remote, RemoteStatus{});
            return;
        }
    } else if (!enabled) {
        return;
    }
    // A child of the runtime's shutdown token, so stopping the runtime also ends the server.
    core::CancelToken token = app.runtime().shutdown_token().child();
    *control = RunningServer{token, port};
    // Set before the task is spawned, so "starting" cannot replace a status the new task reports.
    set_remote_status(*remote, RemoteStatus{true, true, std::nullopt, std::nullopt});
    app.runtime().spawn_background(remote_server_task(app, std::move(token), port));
}

core::Task<void> remote_server_task(App& app, core::CancelToken token, std::uint16_t port) {
    Remote& remote = *app.remote();
    const auto options = remote_options_of(remote);
    const long retry_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(options->retry_interval).count();
    for (;;) {
        const std::optional<std::string> failure = co_await run_remote_server(app, token, port);
        if (token.is_cancelled()) co_return;
        // An end with neither failure nor cancellation starts the next run at once, with no pause
        // and no status change here.
        if (!failure) continue;
        set_remote_status_if_current(
            remote, token,
            RemoteStatus{true, false, std::nullopt,
                         fmt::format("{}. Trying again every {} s.", *failure, retry_seconds)});
        const core::WaitOutcome waited = co_await core::sleep_for(options->retry_interval, token);
        if (waited == core::WaitOutcome::Cancelled || token.is_cancelled()) co_return;
    }
}

}  // namespace tavlen::app
