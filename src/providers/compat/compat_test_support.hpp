#pragma once

// Test support for the compatibility run: running the capable model of testing/ to its end, and
// reading a check out of the report.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/compat/check_run.hpp"
#include "testing/capable_model.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers::testing {

inline const tavlen::testing::RouteKey kCompatOpenAiChat{"POST", "/v1/chat/completions", std::nullopt};
inline const tavlen::testing::RouteKey kCompatOllamaChat{"POST", "/api/chat", std::nullopt};

inline const storage::CheckResult& check(const CompatOutcome& o, storage::CheckId id) {
    return o.report.checks.at(std::size_t(id));
}

inline Endpoint endpoint_of(const tavlen::testing::ScriptedServer& on, ProviderKind kind) {
    const std::string base = on.base_url() + (kind == ProviderKind::Ollama ? "" : "v1");
    return {*core::parse_url(base), std::nullopt, kind};
}

// One run against `target` with the callbacks given.
inline std::expected<CompatOutcome, ProviderError> run_checks(const Endpoint& target,
                                                              const std::string& model,
                                                              const core::CancelToken& cancel, IsBusy is_busy,
                                                              OnProgress on_progress) {
    const ProviderContext ctx(ProviderLimits{}, core::loopback_only_guard());
    return core::block_on<std::expected<CompatOutcome, ProviderError>>(
        [&] { return run_compat_checks(ctx, target, model, cancel, is_busy, on_progress); });
}

// The capable model served on `on`, run to its end.
inline CompatOutcome run_capable_on(tavlen::testing::ScriptedServer& on,
                                    const tavlen::testing::CapableModel& model,
                                    const core::CancelToken& cancel, IsBusy is_busy, OnProgress on_progress) {
    serve_capable_model(on, model);
    const auto kind = model.flavour == tavlen::testing::CapableFlavour::Ollama
                          ? ProviderKind::Ollama
                          : ProviderKind::OpenAiCompatible;
    auto outcome =
        run_checks(endpoint_of(on, kind), model.model, cancel, std::move(is_busy), std::move(on_progress));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : CompatOutcome{};
}

// The bodies of the server's requests that hold the text.
inline std::vector<tavlen::testing::RecordedRequest> requests_holding(
    const tavlen::testing::ScriptedServer& on, const std::string& text) {
    std::vector<tavlen::testing::RecordedRequest> out;
    for (auto& r : on.requests())
        if (r.body.find(text) != std::string::npos) out.push_back(r);
    return out;
}

}  // namespace tavlen::providers::testing
