/*
 * One-way cancellation with callbacks. Tokens share a mutex-guarded state, and a registration
 * refers to it weakly by an id, with 0 meaning that nothing is registered. A child token is built
 * from the same parts: it registers a callback on its parent that cancels the child, so
 * cancellation travels down but not up.
 */
#include "core/cancel_token.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tavlen::core {

struct CancelToken::Registration::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    // A child keeps its link to its parent; dropping the child unregisters it from the parent.
    Registration parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<Registration::State>()) {}

CancelToken CancelToken::child() const {
    auto child_state = std::make_shared<Registration::State>();
    std::weak_ptr<Registration::State> weak = child_state;
    // The weak pointer keeps the parent from holding the child alive. This call must come before
    // the child's mutex is locked: a parent that is already cancelled runs the callback at once,
    // and that callback locks the same mutex.
    auto link = on_cancel([weak] {
        if (auto s = weak.lock()) CancelToken(std::move(s)).cancel();
    });
    std::lock_guard g(child_state->mutex);
    child_state->parent_link = std::move(link);
    return CancelToken(std::move(child_state));
}

void CancelToken::cancel() const {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
        std::lock_guard g(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        // Taking the list under the lock makes each callback run at most once, and running it
        // unlocked lets a callback use this token. A registration reset after this point finds no
        // entry and does not stop or wait for its callback.
        run.swap(state_->callbacks);
    }
    for (auto& [id, fn] : run) fn();
}

bool CancelToken::is_cancelled() const {
    std::lock_guard g(state_->mutex);
    return state_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard g(state_->mutex);
        if (!state_->cancelled) {
            const auto id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    // Already cancelled: the callback runs on the calling thread before this returns, and the
    // empty registration has nothing to undo.
    fn();
    return {};
}

CancelToken::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        // Zeroing the source's id keeps its destructor from removing the callback that now belongs
        // here.
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
    if (id_ == 0) return;
    // If the state is already gone, its callbacks went with it.
    if (auto s = state_.lock()) {
        std::lock_guard g(s->mutex);
        std::erase_if(s->callbacks, [this](const auto& entry) { return entry.first == id_; });
    }
    state_.reset();
    id_ = 0;
}

}  // namespace tavlen::core
