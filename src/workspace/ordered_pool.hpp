#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "workspace/work_signal.hpp"

namespace tavlen::workspace {

// How a pool thread is started: std::thread unless the caller stands in another way (which must
// either start a thread running `body` or throw as std::thread does when the system has none to give).
using ThreadStart = std::function<std::thread(std::function<void()> body)>;

// Work handed out in batches to a few threads and taken back in the order it was handed in.
//
// The caller hands batches in with push() and takes them back done with take(). A thread is started
// when a batch waits and no thread is idle, up to the most allowed; a thread that cannot be started is
// not tried again, and while the caller waits for its oldest batch it does waiting batches itself, so the
// work finishes with however many threads there are, none included. An exception thrown by a thread's
// work stops the pool and is thrown again to the caller by take(). The destructor stops the threads and
// joins them on every path out of the caller's scope; a thread finishes the batch it holds first.
//
// The lock is taken a few times per batch, never per item of a batch: a batch is the unit of handing out,
// of results and of waking. A thread that runs out of batches looks for more for a short while before it
// sleeps (see WorkSignal), so the caller seldom pays for waking one.
template <class Batch>
class OrderedPool {
public:
    // The work done to one batch, on the thread that took it.
    using Worker = std::function<void(Batch&)>;

    // Each pool thread calls make_worker once when it starts, so that a worker's buffers belong to its
    // thread; `caller` is the worker the caller's own thread uses.
    OrderedPool(unsigned most_threads, std::function<Worker()> make_worker, Worker caller, ThreadStart start = {})
        : most_(most_threads), make_worker_(std::move(make_worker)), caller_(std::move(caller)),
          start_(std::move(start)) {
        // Reserved, so that keeping a thread that has started cannot fail.
        threads_.reserve(most_);
    }

    ~OrderedPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    void push(Batch batch) {
        std::unique_lock guard(lock_);
        slots_.push_back({std::move(batch)});
        if (signal_.handed_in()) return;
        if (idle_ > 0) {
            guard.unlock();
            work_ready_.notify_one();
            return;
        }
        if (threads_.size() >= most_ || stopping_) return;
        guard.unlock();
        // A thread that cannot be made is not tried again: the threads that run, or the caller, do the work.
        try {
            auto body = [this] { thread_loop(); };
            std::thread thread = start_ ? start_(body) : std::thread(body);
            if (thread.joinable()) {
                threads_.push_back(std::move(thread));
                return;
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        most_ = static_cast<unsigned>(threads_.size());
    }

    // Batches handed in and not yet taken back.
    // Only the caller's thread changes either count, so it reads them without the lock.
    std::size_t pending() const { return signal_.count() - first_; }

    // The oldest batch, done; none when no batch is pending, or when it is not done and `wait` is false.
    // With `wait`, the caller does waiting batches while the oldest is in a thread's hands.
    std::optional<Batch> take(bool wait) {
        // Nothing done beyond what was taken: no need of the lock the threads are busy with.
        if (!wait && done_.load(std::memory_order_acquire) == first_ && !failed_.load()) return std::nullopt;
        std::unique_lock guard(lock_);
        for (;;) {
            if (failure_) std::rethrow_exception(failure_);
            if (slots_.empty()) return std::nullopt;
            Slot& oldest = slots_.front();
            if (oldest.done) {
                std::optional<Batch> out(std::move(oldest.batch));
                slots_.pop_front();
                ++first_;
                return out;
            }
            if (!wait) return std::nullopt;
            if (Slot* slot = claim()) {
                guard.unlock();
                caller_(slot->batch);
                guard.lock();
                slot->done = true;
                done_.fetch_add(1, std::memory_order_release);
                continue;
            }
            caller_waits_ = true;
            done_ready_.wait(guard, [&] { return failure_ || oldest.done; });
            caller_waits_ = false;
        }
    }

    // The threads started so far.
    std::size_t threads() const { return threads_.size(); }

private:
    struct Slot {
        Batch batch;
        bool done = false;
    };

    // The oldest batch nobody holds yet, now held by the calling thread. Under the lock.
    Slot* claim() {
        if (next_ >= first_ + slots_.size()) return nullptr;
        return &slots_[next_++ - first_];  // a deque's elements stay where they are while it grows
    }

    void fail(std::exception_ptr error) {
        {
            std::lock_guard guard(lock_);
            if (!failure_) failure_ = std::move(error);
            stopping_ = true;
            failed_.store(true);
        }
        work_ready_.notify_all();
        done_ready_.notify_all();
    }

    void thread_loop() {
        Worker work;
        try {
            work = make_worker_();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        std::unique_lock guard(lock_);
        for (;;) {
            if (!stopping_ && next_ >= first_ + slots_.size()) {
                const std::size_t seen = signal_.count();
                guard.unlock();
                signal_.look(seen, [this] { return failed_.load(std::memory_order_relaxed); });
                guard.lock();
            }
            ++idle_;
            work_ready_.wait(guard, [&] { return stopping_ || next_ < first_ + slots_.size(); });
            --idle_;
            if (stopping_) return;
            Slot* slot = claim();
            guard.unlock();
            try {
                work(slot->batch);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            guard.lock();
            slot->done = true;
            done_.fetch_add(1, std::memory_order_release);
            // Waking costs a system call: only a caller waiting for this very batch is woken.
            if (caller_waits_ && slot == &slots_.front()) done_ready_.notify_one();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable work_ready_, done_ready_;
    std::deque<Slot> slots_;  // the batches from `first_` on, in the order handed in
    std::size_t first_ = 0;   // the place of slots_.front() among all batches handed in
    std::size_t next_ = 0;    // the place of the oldest batch nobody holds
    unsigned most_;
    unsigned idle_ = 0;
    bool stopping_ = false;
    bool caller_waits_ = false;
    std::exception_ptr failure_;
    WorkSignal signal_;                 // counts the batches handed in; written by the caller alone
    std::atomic<std::size_t> done_{0};  // batches done so far
    std::atomic<bool> failed_{false};
    std::function<Worker()> make_worker_;
    Worker caller_;
    ThreadStart start_;
    std::vector<std::thread> threads_;  // touched by the caller's thread alone
};

}  // namespace tavlen::workspace
