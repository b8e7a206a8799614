/*
 * Runs the model listing against a scripted HTTP server and checks the models, the reported server
 * name, the error text and the requests that reached the server. Most tests load a script or set
 * single routes, then go through the fixture's list(), which blocks on list_provider_models; a few
 * call fetch_model_list, fetch_context_window or form_encode directly. Limits have to be changed
 * before list() is called, because the context is built from them there. Table tests that need
 * different answers on one route start a new server per case, so neither routes nor recorded
 * requests carry over.
 */
#include "providers/model_listing.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavlen::testing::BodyAction;
using tavlen::testing::OllamaModel;
using tavlen::testing::RouteKey;
using tavlen::testing::ScriptedAnswer;
using tavlen::testing::ScriptedServer;

// Short forms for the rows of expected capabilities, which are ordered tools, vision, thinking. No
// means the server described the model and left the ability out; Unknown means nothing usable was
// said about it.
constexpr auto Y = Capability::Yes;
constexpr auto N = Capability::No;
constexpr auto U = Capability::Unknown;

using Listed = std::expected<ModelListing, ProviderError>;

// GoogleTest builds a new fixture for each test, so changed limits and scripted routes end with
// the test that made them.
class ModelListingTest : public ::testing::Test {
protected:
    // Left at the defaults unless a test changes them, so the bounds checked below (40 models, 4
    // at a time, 8 MiB) are the defaults of ProviderLimits.
    ProviderLimits limits;
    ScriptedServer server;

    // The base URL already ends in a slash, so `path` is given without a leading one: "v1" leads
    // to requests for /v1/models. No API key is set; the test that needs one builds its own
    // Endpoint.
    Endpoint endpoint(ProviderKind kind, const std::string& path = "") const {
        return Endpoint{*core::parse_url(server.base_url() + path), std::nullopt, kind};
    }
    Endpoint ollama() const { return endpoint(ProviderKind::Ollama); }
    Endpoint openai() const { return endpoint(ProviderKind::OpenAiCompatible, "v1"); }

    // The lambda may capture by reference because block_on returns after the coroutine has
    // finished, which keeps ctx and ep alive for the whole call, as the listing functions demand.
    // Use this overload when the context is to be inspected afterwards.
    Listed list(const ProviderContext& ctx, const Endpoint& ep) {
        return core::block_on<Listed>([&] { return list_provider_models(ctx, ep); });
    }
    // The temporary context lives until the end of the full expression, hence past the blocking
    // call.
    Listed list(const Endpoint& ep) { return list(ProviderContext(limits, core::loopback_only_guard()), ep); }

    // Matches the path without its query, so "/props" also finds the requests for
    // "/props?model=...". The order is the one in which the server recorded them, which for
    // parallel requests is not the order of the models.
    std::vector<tavlen::testing::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<tavlen::testing::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};


// An api/show reply with a window of 8192. A null argument leaves the `capabilities` key out
// altogether, whereas an empty array is sent as such; the listing reads the first as Unknown and
// the second as No.
json show_with(json capabilities) {
    json reply{{"model_info", {{"llama.context_length", 8192}}}};
    if (!capabilities.is_null()) reply["capabilities"] = std::move(capabilities);
    return reply;
}

// With 50 models, m1 to m40 are described and m41 to m50 must still be listed, with unknown
// capabilities and no window.
TEST_F(ModelListingTest, OllamaDetailsStopAtFortyModelsFourAtATime) {
    std::vector<OllamaModel> models;
    for (int i = 1; i <= 50; ++i)
        models.push_back({"m" + std::to_string(i), json::object(), show_with(json::array({"completion", "tools"}))});
    server.load_script(tavlen::testing::ollama_preset(models));

    const auto listed = list(ollama());
    ASSERT_TRUE(listed) << describe_provider_error(listed.error());
    EXPECT_EQ(listed->server, "Ollama");
    ASSERT_EQ(listed->models.size(), 50u);
    EXPECT_EQ(requests_to("/api/show").size(), 40u);
    // An upper bound only: how many requests really overlap depends on timing, so demanding
    // exactly four could fail on a slow machine.
    EXPECT_LE(server.max_in_flight({"POST", "/api/show"}), 4);
    for (std::size_t i = 0; i < 50; ++i) {
        const auto& m = listed->models[i];
        EXPECT_EQ(m.id, "m" + std::to_string(i + 1));
        if (i < 40) {
            EXPECT_EQ(m.capabilities, (ModelCapabilities{Y, N, N})) << m.id;
            EXPECT_EQ(m.context_length, 8192u) << m.id;
        } else {
            EXPECT_EQ(m.capabilities, (ModelCapabilities{U, U, U})) << m.id;
            EXPECT_EQ(m.context_length, std::nullopt) << m.id;
        }
    }
}

// Rounds end at about 1.5, 3 and 4.5 s, giving 3 x 4 = 12 described models; the fourth would need
// until 6 s.
TEST_F(ModelListingTest, OllamaDetailsDeadlineKeepsWhatArrived) {
    // Four requests at a time, each answered after 1.5 s: three rounds end before the 5 s deadline,
    // the fourth is cut off by it. (The margins leave room for a loaded machine.)
    limits.show_timeout = 2s;
    // The limit per request, 2 s, lies above the 1.5 s delay, so that it is the overall deadline
    // and not the single time-out that stops the work.
    limits.details_deadline = 5s;
    std::vector<OllamaModel> models;
    for (int i = 1; i <= 20; ++i) models.push_back({"m" + std::to_string(i), json::object(), std::nullopt});
    server.load_script(tavlen::testing::ollama_preset(models));
    auto slow = ScriptedAnswer::json(200, show_with(json::array({"completion"})));
    // Put in front of the body's other actions, so the wait comes before the JSON is sent.
    slow.body.insert(slow.body.begin(), BodyAction::sleep(1500ms));
    // One queued answer has to serve all the requests of this route, not just the first.
    slow.repeat = true;
    server.enqueue({"POST", "/api/show"}, slow);

    const auto listed = list(ollama());
    ASSERT_TRUE(listed);
    std::size_t detailed = 0;
    for (const auto& m : listed->models) detailed += m.context_length.has_value();
    EXPECT_EQ(detailed, 12u);
    // Counting alone would not show which models were described: requests start in list order, so
    // it must be the first twelve.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(listed->models[i].context_length, 8192u) << i;
    // The requests cut off by the deadline must come to an end as well, rather than linger on the
    // server after the listing has returned.
    EXPECT_TRUE(server.wait_for_idle());
}

// Without a capability list the kind comes from the name, in any letter case, or from the
// families: "nomic-bert" and "bert-ish" match, while "BERT" does not, so that check is
// case-sensitive. With a list, "embedding" makes an embedding model unless "completion" stands
// beside it.
TEST_F(ModelListingTest, OllamaKindsAndCapabilities) {
    const struct {
        const char* name;
        json details;
        // In nlohmann::json a braced list of strings becomes an array and a bare string stays a
        // string. The "not-a-list" row relies on this: a string is no list, so its capabilities
        // stay Unknown instead of turning to No.
        json capabilities;  // null: the api/show reply has no such key
        ModelKind kind;
        ModelCapabilities caps;
    } cases[] = {
        {"Nomic-Embed-Text", json::object(), nullptr, ModelKind::Embedding, {U, U, U}},
        {"nomic-v1", {{"family", "nomic-bert"}}, nullptr, ModelKind::Embedding, {U, U, U}},
        {"fam-list", {{"family", "llama"}, {"families", {"llama", "bert-ish"}}}, nullptr, ModelKind::Embedding, {U, U, U}},
        {"capital-bert", {{"family", "BERT"}}, nullptr, ModelKind::Chat, {U, U, U}},
        {"tools", json::object(), {"completion", "tools"}, ModelKind::Chat, {Y, N, N}},
        {"all", json::object(), {"completion", "tools", "vision", "thinking"}, ModelKind::Chat, {Y, Y, Y}},
        {"e-only", json::object(), {"embedding"}, ModelKind::Embedding, {N, N, N}},
        {"e-and-c", json::object(), {"embedding", "completion"}, ModelKind::Chat, {N, N, N}},
        {"empty", json::object(), json::array(), ModelKind::Chat, {N, N, N}},
        {"not-a-list", json::object(), "tools", ModelKind::Chat, {U, U, U}},
    };
    std::vector<OllamaModel> models;
    for (const auto& c : cases) models.push_back({c.name, c.details, show_with(c.capabilities)});
    server.load_script(tavlen::testing::ollama_preset(models));

    const auto listed = list(ollama());
    ASSERT_TRUE(listed);
    // Fatal on a mismatch, since the loop below indexes the models by the row number of the table.
    ASSERT_EQ(listed->models.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(listed->models[i].kind, cases[i].kind) << cases[i].name;
        EXPECT_EQ(listed->models[i].capabilities, cases[i].caps) << cases[i].name;
    }
}

// Uses the preset's own recorded models. The num_ctx parameter wins over the length in model_info,
// because it is the window the model is set to run with: 2048, not 131072.
TEST_F(ModelListingTest, OllamaRecordedServer) {
    server.load_script(tavlen::testing::ollama_preset());
    const auto listed = list(ollama());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->models.size(), 2u);
    EXPECT_EQ(listed->models[0].id, "codellama:13b");
    // The recorded description: 131072 in model_info, num_ctx 2048 in the parameters.
    EXPECT_EQ(listed->models[1].context_length, 2048u);
    EXPECT_EQ(listed->models[1].capabilities, (ModelCapabilities{N, Y, Y}));
    // The descriptions are asked for side by side, so they may arrive in either order.
    std::vector<json> shown;
    // A request without a JSON body becomes null here and so fails the comparison below instead of
    // throwing.
    for (const auto& show : requests_to("/api/show")) shown.push_back(show.json.value_or(nullptr));
    std::ranges::sort(shown);
    EXPECT_EQ(shown, (std::vector<json>{{{"model", "codellama:13b"}}, {{"model", "llama3:latest"}}}));
}

// Replies are matched to models by id, and the first entry with that id takes them. Code using the
// listing must therefore expect a repeated entry to stay undescribed.
TEST_F(ModelListingTest, OllamaDuplicateIdsStayAndRepliesLandOnTheFirst) {
    server.load_script(tavlen::testing::ollama_preset({{"a", json::object(), show_with(json::array({"tools"}))},
                                               {"a", json::object(), std::nullopt}}));
    const auto listed = list(ollama());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->models.size(), 2u);
    EXPECT_EQ(listed->models[0].capabilities.tools, Y);
    EXPECT_EQ(listed->models[1].capabilities.tools, U);
}

// The first entry's owner names the server: any letter case will do, but the whole word must
// match, so "vllm-x" is generic. The server then decides where the window is read: llama.cpp uses
// meta.n_ctx and ignores context_length (8192, then none), vLLM prefers max_model_len (32768 over
// 8192), and a generic server gives context_length. An entry may also be an array of its values by
// position, and an empty list is a valid listing.
TEST_F(ModelListingTest, OpenAiCompatibleEntries) {
    const struct {
        const char* name;
        std::vector<json> data;
        std::string server;
        // One expected window per model, so the length of this list is also the expected number of
        // models.
        std::vector<std::optional<std::uint32_t>> windows;
    } cases[] = {
        {"llama.cpp in any case", {{{"id", "a"}, {"owned_by", "LlamaCpp"}, {"context_length", 4096}, {"meta", {{"n_ctx", 8192}}}},
                                   {{"id", "b"}, {"owned_by", "llamacpp"}, {"context_length", 4096}}},
         "llama.cpp", {8192, std::nullopt}},
        {"vLLM decided by the first entry", {{{"id", "a"}, {"owned_by", "VLLM"}, {"max_model_len", 32768}, {"context_length", 8192}},
                                             {{"id", "b"}, {"owned_by", "llamacpp"}}},
         "vLLM", {32768, std::nullopt}},
        {"others", {{{"id", "a"}, {"owned_by", "vllm-x"}, {"context_length", 8192}}, {{"id", "b"}, {"owned_by", nullptr}}},
         "OpenAI-compatible", {8192, std::nullopt}},
        {"an entry as an array of its values", {{{"id", "a"}, {"owned_by", "vllm"}}, json::array({"b", 2048, nullptr, "vllm", nullptr, nullptr})},
         "vLLM", {std::nullopt, 2048}},
        {"no entries", {}, "OpenAI-compatible", {}},
    };
    for (const auto& c : cases) {
        ScriptedServer s;
        s.load_script(tavlen::testing::openai_preset(c.data));
        // Kept in a variable because its llama_cpp_servers is read after the listing.
        const ProviderContext ctx(limits, core::loopback_only_guard());
        const Endpoint ep{*core::parse_url(s.base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible};
        const auto listed = list(ctx, ep);
        ASSERT_TRUE(listed) << c.name << ": " << describe_provider_error(listed.error());
        EXPECT_EQ(listed->server, c.server) << c.name;
        ASSERT_EQ(listed->models.size(), c.windows.size()) << c.name;
        for (std::size_t i = 0; i < c.windows.size(); ++i) EXPECT_EQ(listed->models[i].context_length, c.windows[i]) << c.name;
        const bool llama = c.server == "llama.cpp";
        // The key is the endpoint's URL with a trailing slash, although the endpoint was given
        // without one. A lookup that leaves the slash out would miss the server.
        EXPECT_EQ(ctx.llama_cpp_servers->lock()->contains(s.base_url() + "v1/"), llama) << c.name;
        // The size shows that nothing else was added, and that other kinds of server leave the set
        // empty.
        EXPECT_EQ(ctx.llama_cpp_servers->lock()->size(), llama ? 1u : 0u) << c.name;
    }
}

// One bad entry fails the entire listing. Windows are not clamped here: 5000000000 exceeds the
// 32-bit maximum of 4294967295 and is an error, while the LM Studio side reply further down is cut
// to that maximum.
TEST_F(ModelListingTest, UnreadableListingsFail) {
    const struct {
        const char* name;
        // Raw text rather than a json value, since a json object cannot hold the same key twice
        // and some bodies are not JSON at all.
        std::string body;
        std::string text;  // the beginning of the error text
    } cases[] = {
        {"empty object", "{}", "unexpected response from the server: missing field `data`"},
        {"window beyond 32 bits", R"({"data":[{"id":"a","context_length":5000000000}]})", "unexpected response from the server: "},
        {"negative window", R"({"data":[{"id":"a","context_length":-1}]})", "unexpected response from the server: "},
        {"fractional window", R"({"data":[{"id":"a","max_model_len":1.5}]})", "unexpected response from the server: "},
        {"a field twice", R"({"data":[{"id":"a","id":"b"}]})", "unexpected response from the server: duplicate field `id`"},
        {"an entry without id", R"({"data":[{"owned_by":"x"}]})", "unexpected response from the server: missing field `id`"},
        {"not JSON", "<html><body>Welcome to nginx!</body></html>",
         "unexpected response from the server: the server sent this instead of JSON: <html><body>Welcome to nginx!</body></html>"},
        {"an empty body", " \n", "unexpected response from the server: the server sent an empty answer instead of JSON"},
    };
    for (const auto& c : cases) {
        ScriptedServer s;
        // Even the HTML page is sent as application/json, so the failure has to come from parsing
        // the body and not from its content type.
        s.set_default({"GET", "/v1/models"}, ScriptedAnswer::text(200, c.body, "application/json"));
        const Endpoint ep{*core::parse_url(s.base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible};
        const auto listed = list(ep);
        ASSERT_FALSE(listed) << c.name;
        // Only the beginning is compared; for the window rows it fixes the kind of error and
        // leaves the parser's own wording open.
        EXPECT_TRUE(describe_provider_error(listed.error()).starts_with(c.text))
            << c.name << ": " << describe_provider_error(listed.error());
    }
}

// Servers may repeat the key in their error message. Both ways of reading an error, the JSON error
// object and the plain body, must replace each occurrence with [key]; the second row has two of
// them.
TEST_F(ModelListingTest, AnEchoedApiKeyNeverReachesTheErrorText) {
    const std::string key = "sk-live-4f9a";
    const struct {
        const char* name;
        ProviderKind kind;
        RouteKey route;
        ScriptedAnswer answer;
        std::string text;
    } cases[] = {
        {"OpenAI-compatible error object", ProviderKind::OpenAiCompatible, {"GET", "/v1/models"},
         ScriptedAnswer::json(401, json{{"error", {{"message", "bad key Bearer " + key}}}}),
         "the server answered 401: bad key Bearer [key]"},
        {"plain body", ProviderKind::Ollama, {"GET", "/api/tags"},
         ScriptedAnswer::text(401, "bad key Bearer " + key + " (" + key + ")"),
         "the server answered 401: bad key Bearer [key] ([key])"},
    };
    for (const auto& c : cases) {
        ScriptedServer s;
        s.set_default(c.route, c.answer);
        // Ollama's API hangs off the server's root, the OpenAI-compatible one off v1.
        const std::string path = c.kind == ProviderKind::Ollama ? "" : "v1";
        const Endpoint ep{*core::parse_url(s.base_url() + path), key, c.kind};
        const auto listed = list(ep);
        ASSERT_FALSE(listed) << c.name;
        const std::string text = describe_provider_error(listed.error());
        EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
        // The check above covers just the beginning of the text; this one makes sure that the key
        // does not turn up later in it.
        EXPECT_EQ(text.find(key), std::string::npos) << c.name << ": " << text;
        // Shows that the error came from a server that was really asked, not from a failure before
        // the request.
        ASSERT_FALSE(s.requests().empty());
    }
}

// The cap is inclusive: 8 x 1024 x 1024 = 8388608 bytes are accepted, one more is refused.
TEST_F(ModelListingTest, ReplyBodyCapIsEightMebibytes) {
    const std::string head = R"({"models":[{"name":"a"}]})";
    for (const std::size_t size : {std::size_t(8388608), std::size_t(8388609)}) {
        ScriptedServer s;
        auto a = ScriptedAnswer::text(200, head, "application/json");
        // The head is 25 bytes long, so 8388583 spaces fill it up to the cap. Whitespace after a
        // JSON document is valid, which leaves the size as the only difference between the two
        // replies.
        a.body.push_back(BodyAction::generate(size - head.size(), " "));
        s.set_default({"GET", "/api/tags"}, a);
        const Endpoint ep{*core::parse_url(s.base_url()), std::nullopt, ProviderKind::Ollama};
        const ProviderContext ctx(limits, core::loopback_only_guard());
        // Calls the plain listing, because list_provider_models would go on to ask api/show, for
        // which this server has no answer set.
        const auto listed = core::block_on<Listed>([&] { return fetch_model_list(ctx, ep); });
        if (size == 8388608) {
            ASSERT_TRUE(listed) << describe_provider_error(listed.error());
            EXPECT_EQ(listed->models.size(), 1u);
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(describe_provider_error(listed.error()),
                      "unexpected response from the server: the server's answer is too large");
        }
    }
}

// The loaded window wins over the maximum (4096, not 32768); a null one falls back to the maximum
// (32768); 10000000000 is cut to 4294967295. The type tells vision: "vlm" is Yes, "llm" is No.
// Tools are Yes with "tool_use" and stay Unknown without a capability list.
TEST_F(ModelListingTest, LmStudioIsAskedAfterAGenericListing) {
    const json v0{{"data",
                   {{{"id", "vis"}, {"type", "vlm"}, {"loaded_context_length", 4096}, {"max_context_length", 32768},
                     {"capabilities", {"tool_use"}}},
                    {{"id", "txt"}, {"type", "llm"}, {"loaded_context_length", nullptr}, {"max_context_length", 32768}},
                    {{"id", "emb"}, {"type", "embeddings"}, {"max_context_length", 10000000000}},
                    {{"id", "unlisted"}, {"type", "vlm"}},
                    "not an object"}}};
    server.set_default({"GET", "/api/v0/models"}, ScriptedAnswer::json(200, v0));
    // No entry names an owner, so the listing is generic at first, and that is what leads to the
    // LM Studio question.
    server.set_default({"GET", "/v1/models"},
                   ScriptedAnswer::json(200, {{"data", {{{"id", "vis"}}, {{"id", "txt"}}, {{"id", "emb"}}, {{"id", "vis"}}}}}));
    const auto listed = list(openai());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->server, "LM Studio");
    // The side reply only updates models: its "unlisted" entry adds none, the entry that is no
    // object is passed over, and the repeated "vis" stays.
    ASSERT_EQ(listed->models.size(), 4u);
    EXPECT_EQ(listed->models[0].context_length, 4096u);
    EXPECT_EQ(listed->models[0].capabilities, (ModelCapabilities{Y, Y, U}));
    EXPECT_EQ(listed->models[1].context_length, 32768u);
    EXPECT_EQ(listed->models[1].capabilities, (ModelCapabilities{U, N, U}));
    EXPECT_EQ(listed->models[2].kind, ModelKind::Embedding);
    EXPECT_EQ(listed->models[2].context_length, 4294967295u);
    // A repeated id: the updates land on its first entry.
    EXPECT_EQ(listed->models[3].capabilities, (ModelCapabilities{U, U, U}));
    // A single question covers all the models, unlike Ollama's one request per model.
    EXPECT_EQ(requests_to("/api/v0/models").size(), 1u);
}

TEST_F(ModelListingTest, RecordedServersOfEachKind) {
    {
        server.load_script(tavlen::testing::lm_studio_preset());
        const auto listed = list(openai());
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->server, "LM Studio");
        ASSERT_EQ(listed->models.size(), 3u);
        EXPECT_EQ(listed->models[2].kind, ModelKind::Embedding);
        EXPECT_EQ(listed->models[1].context_length, 131072u);
    }
    {
        ScriptedServer s;
        s.load_script(tavlen::testing::vllm_preset());
        const auto listed = list(Endpoint{*core::parse_url(s.base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible});
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->server, "vLLM");
        // at() throws on an empty list and so fails the test, where operator[] would be undefined
        // behaviour.
        EXPECT_EQ(listed->models.at(0).context_length, 40960u);
        // vLLM is not asked whether it is LM Studio.
        for (const auto& r : s.requests()) EXPECT_EQ(r.path, "/v1/models");
    }
    {
        ScriptedServer s;
        s.load_script(tavlen::testing::llama_cpp_preset());
        const auto listed = list(Endpoint{*core::parse_url(s.base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible});
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->server, "llama.cpp");
        EXPECT_EQ(listed->models.at(0).context_length, 1024u);
        EXPECT_EQ(listed->models.at(0).capabilities, (ModelCapabilities{N, N, U}));
        const auto requests = s.requests();
        ASSERT_EQ(requests.size(), 2u);
        // This server is not a router, so props is asked once and without a model query; compare
        // the router test below.
        EXPECT_EQ(requests[1].target, "/props");
    }
}

// The first eight loaded models are "org/model a" and m2 to m8. "asleep" is passed over without
// using up one of the eight places, and m9 and m10 come too late.
TEST_F(ModelListingTest, LlamaCppRouterAsksPropsOfTheFirstEightLoaded) {
    std::vector<tavlen::testing::RouterEntry> entries;
    const json props{{"default_generation_settings", {{"n_ctx", 16384}}},
                     {"chat_template_caps", {{"supports_tools", true}}},
                     {"modalities", {{"vision", false}}}};
    entries.push_back({"org/model a", "loaded", props});
    entries.push_back({"asleep", "unloaded", props});
    for (int i = 2; i <= 10; ++i) entries.push_back({"m" + std::to_string(i), "loaded", props});
    entries.push_back({"capital", "Loaded", props});
    server.load_script(tavlen::testing::llama_cpp_router_preset(entries));

    const auto listed = list(openai());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->server, "llama.cpp");
    const auto asked = requests_to("/props");
    std::vector<std::string> queries;
    for (const auto& r : asked) queries.push_back(r.query);
    // Both lists are sorted because the order in which the requests arrive is not part of the
    // contract.
    std::sort(queries.begin(), queries.end());
    // Form encoding turns the slash into %2F and the space into +. Each query also carries
    // autoload=false, so that asking about a model does not ask the router to load it.
    std::vector<std::string> expected{"model=org%2Fmodel+a&autoload=false"};
    for (int i = 2; i <= 8; ++i) expected.push_back("model=m" + std::to_string(i) + "&autoload=false");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(queries, expected);
    for (const auto& m : listed->models) {
        // The length check keeps out "m10", whose second character '1' would pass the comparison;
        // the comparison itself keeps out "m9".
        const bool asked_for = m.id == "org/model a" || (m.id.size() == 2 && m.id[0] == 'm' && m.id[1] <= '8');
        EXPECT_EQ(m.context_length, asked_for ? std::optional<std::uint32_t>(16384) : std::nullopt) << m.id;
        EXPECT_EQ(m.capabilities.tools, asked_for ? Y : U) << m.id;
        EXPECT_EQ(m.capabilities.vision, asked_for ? N : U) << m.id;
    }
}

// Whatever goes wrong with the side request, the listing succeeds with what it knew before. An
// n_ctx of 0 counts as no answer, so the 512 from the listing's meta stays.
TEST_F(ModelListingTest, FailingSideRequestsLeaveTheListingWhole) {
    const struct {
        const char* name;
        json data;
        RouteKey side;
        ScriptedAnswer answer;
        std::optional<std::uint32_t> window;
    } cases[] = {
        {"props with n_ctx 0", json::array({{{"id", "a"}, {"owned_by", "llamacpp"}, {"meta", {{"n_ctx", 512}}}}}),
         {"GET", "/props"}, ScriptedAnswer::json(200, {{"default_generation_settings", {{"n_ctx", 0}}}}), 512},
        {"props failing", json::array({{{"id", "a"}, {"owned_by", "llamacpp"}}}), {"GET", "/props"},
         ScriptedAnswer::text(500, "boom"), std::nullopt},
        {"props cut off", json::array({{{"id", "a"}, {"owned_by", "llamacpp"}}}), {"GET", "/props"},
         ScriptedAnswer::close_after_request(), std::nullopt},
        {"props not JSON", json::array({{{"id", "a"}, {"owned_by", "llamacpp"}}}), {"GET", "/props"},
         ScriptedAnswer::text(200, "{"), std::nullopt},
        {"LM Studio failing", json::array({{{"id", "a"}, {"context_length", 100}}}), {"GET", "/api/v0/models"},
         ScriptedAnswer::text(500, "boom"), 100},
        {"LM Studio without data", json::array({{{"id", "a"}, {"context_length", 100}}}), {"GET", "/api/v0/models"},
         ScriptedAnswer::json(200, {{"data", "x"}}), 100},
    };
    for (const auto& c : cases) {
        ScriptedServer s;
        s.set_default({"GET", "/v1/models"}, ScriptedAnswer::json(200, {{"data", c.data}}));
        s.set_default(c.side, c.answer);
        const auto listed = list(Endpoint{*core::parse_url(s.base_url() + "v1"), std::nullopt, ProviderKind::OpenAiCompatible});
        ASSERT_TRUE(listed) << c.name;
        ASSERT_EQ(listed->models.size(), 1u) << c.name;
        EXPECT_EQ(listed->models[0].context_length, c.window) << c.name;
        // A failed or malformed LM Studio reply must not rename the server either; it remains what
        // the listing made it.
        EXPECT_NE(listed->server, "LM Studio") << c.name;
    }
}

TEST_F(ModelListingTest, ListingFailuresAreReturned) {
    server.set_default({"GET", "/api/tags"}, ScriptedAnswer::text(404, "404 page not found"));
    const auto listed = list(ollama());
    ASSERT_FALSE(listed);
    EXPECT_EQ(describe_provider_error(listed.error()), "the server answered 404: 404 page not found");
    // When the listing itself fails there are no models to describe, so no further request may go
    // out.
    EXPECT_TRUE(requests_to("/api/show").empty());
}

// The two kinds differ for an unknown model: the OpenAI-compatible path searches the listing and
// succeeds with none, whereas Ollama is asked about the model directly and its 404 is returned as
// an error.
TEST_F(ModelListingTest, ContextWindowOfOneModel) {
    using Window = std::expected<std::optional<std::uint32_t>, ProviderError>;
    const ProviderContext ctx(limits, core::loopback_only_guard());
    const auto window = [&](const Endpoint& ep, const std::string& id) {
        return core::block_on<Window>([&] { return fetch_context_window(ctx, ep, id); });
    };
    server.load_script(tavlen::testing::openai_preset(std::vector<json>{{{"id", "Model-A"}, {"max_model_len", 4096}}}));
    EXPECT_EQ(window(openai(), "Model-A"), Window(4096u));
    // Ids are compared byte for byte, so a different letter case counts as not listed.
    EXPECT_EQ(window(openai(), "model-a"), Window(std::nullopt));

    ScriptedServer o;
    // The description holds nothing but the parameter text, so 3000 must be read out of "num_ctx
    // 3000" without any model_info.
    o.load_script(tavlen::testing::ollama_preset({{"q", json::object(), json{{"parameters", "num_ctx 3000"}}}}));
    const Endpoint ep{*core::parse_url(o.base_url()), std::nullopt, ProviderKind::Ollama};
    EXPECT_EQ(window(ep, "q"), Window(3000u));
    const auto missing = window(ep, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
}

// Form encoding is not the usual percent-encoding of URLs: a space becomes +, a real + must
// therefore become %2B, and ~ is escaped too. Other characters are escaped byte by byte in UTF-8,
// so é gives %C3%A9.
TEST(FormEncoding, EncodesLikeABrowserForm) {
    EXPECT_EQ(form_encode({{"model", "org/a b+c~é"}, {"autoload", "false"}}),
              "model=org%2Fa+b%2Bc%7E%C3%A9&autoload=false");
    EXPECT_EQ(form_encode({}), "");
}

}  // namespace
}  // namespace tavlen::providers
