#pragma once

// Test support: a destination guard that remembers every address it was asked about.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "providers/provider_context.hpp"

namespace tavlen::discovery::test_support {

struct GuardRecord {
    std::mutex mutex;
    std::vector<std::string> addresses;
};

// A model-server context whose guard records each address and lets loopback through, as the tests'
// guard does.
inline providers::ProviderContext recording_context(std::shared_ptr<GuardRecord> record) {
    return providers::ProviderContext({}, [record](const core::IpAddress& a) {
        std::lock_guard g(record->mutex);
        record->addresses.push_back(core::address_text(a));
        return core::is_loopback_address(a);
    });
}

}  // namespace tavlen::discovery::test_support
