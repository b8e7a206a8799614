#pragma once

// Asking worker models' servers for their model lists: one server always asked within a limit, the same
// behind a per-process cache, and every server of a list of workers at once through the cache.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "providers/model_info.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

struct AppState;

using ProbedModels = std::vector<providers::ModelInfo>;
// The answer of each server asked, by provider id: none when it did not answer.
using ProbeAnswers = std::map<std::string, std::optional<ProbedModels>>;

// The limit, cache age and clock are fixed in the program; tests shrink them or drive the clock.
struct ProbeTimings {
    std::chrono::steady_clock::duration limit = std::chrono::seconds(20);
    std::chrono::seconds cache_age{60};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

class TeamProbes {
  public:
    explicit TeamProbes(ProbeTimings timings = {}) : timings_(std::move(timings)) {}
    TeamProbes(const TeamProbes&) = delete;
    TeamProbes& operator=(const TeamProbes&) = delete;

    // Looks the provider up, lists its models within the limit and adds the stored model facts (a
    // failure to read those leaves the list as it is). Fails with the lookup's text, "its server did not
    // answer in time" or "its server is unavailable ({})". A fired `cancel` drops the request.
    core::Task<std::expected<ProbedModels, std::string>> probe_worker_server(AppState& state,
                                                                             std::string provider_id,
                                                                             core::CancelToken cancel = {});
    // The probe behind the cache: an entry younger than the cache age is handed out, otherwise the
    // server is asked (without the cache lock) and the outcome stored; a failure counts as none. A probe
    // dropped by a fired `cancel` gives none and stores nothing: it says nothing about the server.
    core::Task<std::optional<ProbedModels>> cached_server_probe(AppState& state, std::string provider_id,
                                                                core::CancelToken cancel = {});
    // One cached probe per distinct provider of the workers, all run together.
    core::Task<std::map<std::string, std::optional<ProbedModels>>> probe_worker_servers(
        AppState& state, std::vector<storage::ModelRef> workers, core::CancelToken cancel = {});
    // Drops the provider's cached answer, so that the next cached probe asks its server again.
    void forget(const std::string& provider_id);

  private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::optional<ProbedModels> models;
    };
    ProbeTimings timings_;
    std::mutex mutex_;
    std::map<std::string, Entry> cache_;
};

}  // namespace tavlen::app
