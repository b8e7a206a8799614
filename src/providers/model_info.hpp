#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

// What the program knows of one model of a model server, in the form the interface receives it, and
// the rule that reads a context window out of an Ollama model description. Pure, safe on any thread.
namespace tavlen::providers {

enum class ModelKind { Chat, Embedding };

// Yes and no only on evidence; a listing starts every capability at unknown.
enum class Capability { Yes, No, Unknown };

struct ModelCapabilities {
    Capability tools = Capability::Unknown;
    Capability vision = Capability::Unknown;
    Capability reasoning = Capability::Unknown;
    bool operator==(const ModelCapabilities&) const = default;
};

// The outcome of the last tool-call test of a model on a server.
struct ToolTest {
    bool passed = false;
    std::string detail;
    std::string tested_at;
    bool operator==(const ToolTest&) const = default;
};

struct ModelInfo {
    std::string id;
    ModelKind kind = ModelKind::Chat;
    std::optional<std::uint32_t> context_length;
    ModelCapabilities capabilities;
    std::optional<ToolTest> tool_test;
    bool operator==(const ModelInfo&) const = default;

    // A model as listed, before anything is learned of it.
    static ModelInfo fresh(std::string id) { return ModelInfo{std::move(id), {}, {}, {}, {}}; }
};

// Appends the records as one compact JSON array, keys in the fixed order id, kind, context_length,
// capabilities (tools, vision, reasoning), tool_test (passed, detail, tested_at).
void write_model_infos(const std::vector<ModelInfo>& models, core::JsonText& out);
// Appends `"name":"yes"` (or "no", "unknown").
void write_capability(const char* name, Capability value, core::JsonText& out);
// Appends the test as an object.
void write_tool_test(const ToolTest& test, core::JsonText& out);
// The JSON array text of the records; fails when a text in them is not well-formed UTF-8.
std::expected<std::string, std::string> model_infos_to_json(std::vector<ModelInfo> models);

// The context window an Ollama api/show reply gives: the first model_info key (in byte order) ending in
// ".context_length", lowered by the first positive num_ctx line of `parameters`; capped at the 32-bit
// maximum. Never fails: a missing or mistyped source is not used.
std::optional<std::uint32_t> read_context_length(const nlohmann::json& show_reply);

}  // namespace tavlen::providers
