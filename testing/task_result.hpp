#pragma once

// Test support: a core task started on a runtime from a test's own thread, its result handed back
// through a future, so the test can wait for it or look at what happens meanwhile.

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace tavlen::testing {

template <typename T>
std::future<T> start_task(core::Runtime& runtime, core::Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    runtime.spawn([](core::Task<T> t, std::shared_ptr<std::promise<T>> out) -> core::Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            out->set_value();
        } else {
            out->set_value(co_await std::move(t));
        }
    }(std::move(task), done));
    return result;
}

template <typename T>
T finish_task(core::Runtime& runtime, core::Task<T> task) {
    return start_task(runtime, std::move(task)).get();
}

}  // namespace tavlen::testing
