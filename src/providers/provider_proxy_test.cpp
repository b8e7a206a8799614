// Runs with http_proxy, https_proxy and ALL_PROXY naming a closed local port, set by CTest for this
// binary alone (see CMakeLists.txt): the client must ignore them.

#include <cstdlib>

#include <gtest/gtest.h>

#include "providers/provider_http.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

TEST(ProviderProxy, EnvironmentProxyIsIgnored) {
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"})
        if (!std::getenv(name)) GTEST_SKIP() << name << " is not set; run this test through CTest";
    tavlen::testing::ScriptedServer server;
    server.set_default({"GET", "/api/tags"}, tavlen::testing::ScriptedAnswer::json(200, nlohmann::json::object()));
    const ProviderContext ctx({}, core::loopback_only_guard());
    const Endpoint endpoint{core::Url{.href = server.base_url()}, std::nullopt, ProviderKind::Ollama};
    auto request = join_base_url(ctx.client, endpoint, "GET", "api/tags");
    const auto r = core::block_on<std::expected<ProviderResponse, ProviderError>>(
        [&] { return send_request(std::move(request), std::chrono::seconds(30), core::CancelToken()); });
    ASSERT_TRUE(r) << describe_provider_error(r.error());
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tavlen::providers
