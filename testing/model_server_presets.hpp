#pragma once

// Whole scripts (see scripted_server.md) that make a scripted server look like one kind of model server
// to the listing requests: its model list and the side requests that kind of server answers. Each
// answer repeats, so a script serves any number of listings. Built from the recorded replies in
// testing/fixtures/model-servers unless the test names its own models.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlen::testing {

// The text of a recorded reply in testing/fixtures/model-servers.
std::string fixture_text(const std::string& name);

// One model of an Ollama server: its api/tags entry and, when set, its api/show reply (else api/show
// answers 404 "model not found" for it).
struct OllamaModel {
    std::string name;
    nlohmann::json details = nlohmann::json{{"format", "gguf"}, {"family", "llama"}, {"families", nullptr}};
    std::optional<nlohmann::json> show;
};

// Ollama: GET / and api/version, api/tags listing the models, its OpenAI-compatible /v1/models listing
// the same models (owned by "library"), POST api/show per model.
nlohmann::json ollama_preset(const std::vector<OllamaModel>& models);
// The recorded api/tags reply, each of its models described by the recorded api/show reply.
nlohmann::json ollama_preset();

// A generic OpenAI-compatible server at /v1: GET /v1/models with these `data` entries (objects or any
// values, sent as they are), and nothing at api/v0/models.
nlohmann::json openai_preset(const std::vector<nlohmann::json>& data);
// The same with the models named, each owned by "organization-owner".
nlohmann::json openai_preset(const std::vector<std::string>& ids);

// vLLM: the recorded /v1/models reply.
nlohmann::json vllm_preset();

// llama.cpp serving one model: the recorded /v1/models and /props replies.
nlohmann::json llama_cpp_preset();

// A llama.cpp router: /v1/models lists the entries (id and status value); GET /props with the query
// "model=<id>&autoload=false" answers the props given for that id (others answer 404).
struct RouterEntry {
    std::string id;
    std::string status = "loaded";
    std::optional<nlohmann::json> props;
};
nlohmann::json llama_cpp_router_preset(const std::vector<RouterEntry>& entries);

// LM Studio: /v1/models names the models of its api/v0/models reply, which is the recorded one unless
// given.
nlohmann::json lm_studio_preset(std::optional<nlohmann::json> v0_models = std::nullopt);

}  // namespace tavlen::testing
