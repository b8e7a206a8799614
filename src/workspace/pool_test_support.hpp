#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "workspace/ordered_pool.hpp"

namespace tavlen::workspace {

// A thread start that gives `allowed` threads and then fails as std::thread does when the system has
// none left to give (a process or pids limit).
inline ThreadStart starting_only(int allowed) {
    auto left = std::make_shared<std::atomic<int>>(allowed);
    return [left](std::function<void()> body) {
        if (left->fetch_sub(1) <= 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
        return std::thread(std::move(body));
    };
}

// Runs fn on a thread of its own and gives its answer, or "hung" when it has not returned in time (the
// thread is then left behind, so that a test fails instead of hanging).
inline std::string within_time(std::function<std::string()> fn,
                               std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::thread([answer, fn = std::move(fn)] { answer->set_value(fn()); }).detach();
    return future.wait_for(limit) == std::future_status::ready ? future.get() : "hung";
}

}  // namespace tavlen::workspace
