#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tavlen::core {

// A value reachable only while its mutex is held: lock() hands out a guard that derefs to the value.
// The guard must not outlive the Guarded.
template <typename T>
class Guarded {
public:
    class Lock {
    public:
        Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        Lock(std::unique_lock<std::mutex> held, T& v) : lock_(std::move(held)), value_(&v) {}
        T& operator*() { return *value_; }
        T* operator->() { return value_; }
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    template <typename... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : value_(std::move(value)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock() { return Lock(mutex_, value_); }

    // The guard when the mutex is free, else nothing; never waits. For observers (the watchdog) that
    // must not block on the program's own locks.
    std::optional<Lock> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return Lock(std::move(held), value_);
    }

    // Runs fn with the value under the lock and returns what fn returns.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard<std::mutex> g(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace tavlen::core
