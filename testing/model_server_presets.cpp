/*
 * Builds scripts in the JSON form that the scripted server loads: a "routes" array in which each
 * route has a method, a path, an optional query and its answers. The presets assemble their routes
 * from the same two helpers, one wrapping a body as a repeating answer and one wrapping answers as
 * a route, with bodies taken from recorded replies or made from the caller's models. Nothing here
 * starts a server; the caller loads the result.
 */
#include "testing/model_server_presets.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "providers/model_listing.hpp"

namespace tavlen::testing {

namespace {

using nlohmann::json;

// A string body goes out byte for byte, which suits recorded replies and plain text; anything else
// is sent as compact JSON text.
json answer(const json& body, int status = 200, const char* type = "application/json; charset=utf-8") {
    return json{{"status", status},
                {"headers", {{"Content-Type", type}}},
                {"body", body.is_string() ? body : json(body.dump())},
                {"repeat", true}};
}

// A null query lets the route match whatever the query is.
json route(const std::string& method, const std::string& path, json answers, json query = nullptr) {
    return json{{"method", method}, {"path", path}, {"query", std::move(query)}, {"answers", std::move(answers)}};
}

json recorded(const std::string& name) { return json::parse(fixture_text(name)); }

}  // namespace

std::string fixture_text(const std::string& name) {
    std::ifstream in(std::string(TAVLEN_TESTING_FIXTURES) + "/" + name, std::ios::binary);
    // A missing recording stops the test here instead of becoming an empty reply.
    if (!in) throw std::runtime_error("no fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json ollama_preset(const std::vector<OllamaModel>& models) {
    json tags = json::array();
    json listed = json::array();
    json shows = json::array();
    for (const auto& m : models) {
        tags.push_back({{"name", m.name}, {"model", m.name}, {"size", 1000}, {"details", m.details}});
        listed.push_back({{"id", m.name}, {"object", "model"}, {"created", 1735142223}, {"owned_by", "library"}});
        // A model without `show` still appears in both lists, but asking for it falls through to
        // the 404 default below.
        if (!m.show) continue;
        // The closing quote and brace take part in the match, so the answer for "a" is not given
        // for "a:7b".
        auto a = answer(*m.show);
        // The body Ollama is asked with, exactly as the listing writes it.
        a["when_body_contains"] = json{{"model", m.name}}.dump();
        shows.push_back(std::move(a));
    }
    auto show_route = route("POST", "/api/show", shows);
    show_route["default"] = answer(fixture_text("ollama-error-model-not-found.json"), 404);
    return json{{"routes",
                 {route("GET", "/", json::array({answer(json("Ollama is running"), 200, "text/plain; charset=utf-8")})),
                  route("GET", "/api/version", json::array({answer(fixture_text("ollama-version.json"))})),
                  route("GET", "/api/tags", json::array({answer(json{{"models", tags}})})),
                  route("GET", "/v1/models", json::array({answer(json{{"object", "list"}, {"data", listed}})})),
                  show_route}}};
}

json ollama_preset() {
    std::vector<OllamaModel> models;
    const json show = recorded("ollama-show.json");
    const json tags = recorded("ollama-tags.json");
    for (const auto& m : tags.at("models"))
        models.push_back({m.at("name").get<std::string>(), m.at("details"), show});
    return ollama_preset(models);
}

json openai_preset(const std::vector<json>& data) {
    return json{{"routes", {route("GET", "/v1/models", json::array({answer(json{{"object", "list"}, {"data", data}})}))}}};
}

json openai_preset(const std::vector<std::string>& ids) {
    std::vector<json> data;
    for (const auto& id : ids)
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1735142223}, {"owned_by", "organization-owner"}});
    return openai_preset(data);
}

json vllm_preset() {
    return json{{"routes", {route("GET", "/v1/models", json::array({answer(fixture_text("vllm-models.json"))}))}}};
}

json llama_cpp_preset() {
    return json{{"routes",
                 {route("GET", "/v1/models", json::array({answer(fixture_text("llamacpp-v1-models.json"))})),
                  route("GET", "/props", json::array({answer(fixture_text("llamacpp-props.json"))}))}}};
}

json llama_cpp_router_preset(const std::vector<RouterEntry>& entries) {
    json data = json::array();
    json routes = json::array();
    for (const auto& e : entries) {
        data.push_back({{"id", e.id}, {"object", "model"}, {"owned_by", "llamacpp"}, {"status", {{"value", e.status}}}});
        // The server compares the raw query text, so the id is encoded here as it stands in the
        // request. Without props no route is added, and the request gets the server's 404.
        if (e.props)
            routes.push_back(route("GET", "/props", json::array({answer(*e.props)}),
                                   providers::form_encode({{"model", e.id}, {"autoload", "false"}})));
    }
    routes.push_back(route("GET", "/v1/models", json::array({answer(json{{"object", "list"}, {"data", data}})})));
    return json{{"routes", routes}};
}

json lm_studio_preset(std::optional<json> v0_models) {
    const json v0 = v0_models ? *v0_models : recorded("lmstudio-models.json");
    json data = json::array();
    // Entries that are no objects or have no id are skipped here but still go out in the
    // api/v0/models reply, so odd entries do not break this list.
    for (const auto& m : v0.at("data"))
        if (m.is_object() && m.contains("id")) data.push_back({{"id", m.at("id")}, {"object", "model"}, {"owned_by", "organization_owner"}});
    return json{{"routes",
                 {route("GET", "/v1/models", json::array({answer(json{{"object", "list"}, {"data", data}})})),
                  route("GET", "/api/v0/models", json::array({answer(v0)}))}}};
}

}  // namespace tavlen::testing
