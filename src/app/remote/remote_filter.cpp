/*
 * Sorts accepted connections into let in or closed without making the accept loop wait. `submit`
 * settles at once what a stored answer, a remembered refusal or a reached limit can settle, and
 * parks the rest under their address. A background `check` decides an address's whole batch with
 * one answer, then reuses its slot for the next queued address. An address has an entry in
 * `waiting_` just as long as its check is queued or running.
 */
#include "app/remote/remote_filter.hpp"

#include <utility>

#include "app/base/app.hpp"
#include "app/remote/remote_http.hpp"

namespace tavlen::app {

RemoteFilter::RemoteFilter(std::shared_ptr<RemoteServerState> state, Admit admit, Closed closed,
                           RemoteFilterLimits limits)
    : state_(std::move(state)), admit_(std::move(admit)), closed_(std::move(closed)), limits_(limits) {}

// The server counts a connection as open before `submit`, so skipping `closed_` would leave its
// accept loop waiting forever at shutdown.
void RemoteFilter::refuse(Socket& socket) {
    remote_close(socket);
    closed_();
}

// The caller holds `mutex_`. An expired entry counts as no refusal, even before it is pruned.
bool RemoteFilter::remembered_refusal(const Address& address, TimePoint now) const {
    const auto it = refused_until_.find(address);
    return it != refused_until_.end() && now < it->second;
}

void RemoteFilter::remember_refusal(const Address& address, TimePoint now) {
    // Entries outlive their time only until the map has doubled since it was last cleared of them.
    if (refused_until_.size() >= prune_at_) {
        std::erase_if(refused_until_, [now](const auto& entry) { return entry.second <= now; });
        // With 600 refusals still in force the next sweep comes at 1200 entries; with 100 it comes
        // at 1024.
        prune_at_ = std::max<std::size_t>(1024, 2 * refused_until_.size());
    }
    refused_until_[address] = now + state_->options->refusal_memory;
}

void RemoteFilter::submit(Socket socket, Endpoint peer) {
    const Address address = peer.address();
    if (state_->shutdown.is_cancelled()) return refuse(socket);
    if (const auto known = state_->whois.fresh_answer(address)) {
        if (!*known) return refuse(socket);
        return admit_(std::move(socket), peer);
    }
    const TimePoint now = state_->options->clock();
    std::unique_lock lock(mutex_);
    if (remembered_refusal(address, now) || waiting_connections_ >= limits_.waiting) {
        lock.unlock();
        return refuse(socket);
    }
    const auto it = waiting_.find(address);
    if (it != waiting_.end()) {
        // A check of this address is under way or queued: the connection waits for its answer.
        if (it->second.connections.size() >= limits_.waiting_per_address) {
            lock.unlock();
            return refuse(socket);
        }
        it->second.connections.emplace_back(std::move(socket), peer);
        ++waiting_connections_;
        return;
    }
    waiting_[address].connections.emplace_back(std::move(socket), peer);
    ++waiting_connections_;
    if (running_ >= limits_.checks) {
        queued_.push_back(address);
        return;
    }
    ++running_;
    lock.unlock();
    // The shared pointer lives in the coroutine's frame and keeps the filter alive until the check
    // ends.
    state_->app->runtime().spawn_background(check(shared_from_this(), address), "a remote peer check");
}

core::Task<void> RemoteFilter::check(std::shared_ptr<RemoteFilter> self, Address address) {
    RemoteServerState& state = *self->state_;
    // Shutdown doesn't end this loop early: queued addresses still need their sockets closed and
    // reported.
    for (;;) {
        const bool same_user = co_await state.runner.tailscale_whois(state.whois, address, state.shutdown);
        std::vector<std::pair<Socket, Endpoint>> decided;
        bool more = false;
        {
            std::lock_guard lock(self->mutex_);
            auto node = self->waiting_.extract(address);
            decided = std::move(node.mapped().connections);
            self->waiting_connections_ -= decided.size();
            if (!same_user) self->remember_refusal(address, state.options->clock());
            more = !self->queued_.empty();
            if (more) {
                address = self->queued_.front();
                self->queued_.pop_front();
            } else {
                // Freed under the same lock that saw the queue empty; otherwise `submit` could
                // queue an address that no check would pick up.
                --self->running_;
            }
        }
        const bool admit = same_user && !state.shutdown.is_cancelled();
        for (auto& [socket, peer] : decided) {
            if (admit) {
                self->admit_(std::move(socket), peer);
            } else {
                self->refuse(socket);
            }
        }
        if (!more) co_return;
    }
}

}  // namespace tavlen::app
