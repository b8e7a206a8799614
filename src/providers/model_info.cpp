/*
 * Writes model records as JSON and reads a context window out of an Ollama show reply. On the
 * writing side, model_infos_to_json creates one JsonText that passes down through the smaller
 * writers; they append without reporting errors, and validity is tested once at the end. On the
 * reading side, read_context_length combines a model_info number with a num_ctx line. Both helpers
 * return nothing when their source is missing or mistyped, so the caller needs no error path.
 */
#include "providers/model_info.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/limits.hpp"
#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::providers {

namespace {

const char* capability_text(Capability c) {
    switch (c) {
        case Capability::Yes: return "yes";
        case Capability::No: return "no";
        case Capability::Unknown: break;
    }
    return "unknown";
}

// A decimal integer of 64 bits with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    // One plus sign is dropped, so "+8192" gives 8192, while "+" alone is left empty and "++8"
    // stops at the second sign; both give no value.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = std::uint64_t(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. At value
        // 1844674407370955161 a digit of 5 still fits and gives the 64-bit maximum; a digit of 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The line's key (up to its first white space) and its value (the rest), the line already trimmed.
std::pair<std::string_view, std::string_view> split_setting(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Skips UTF-8 continuation bytes, so the white space test starts at the first byte of a
        // character and the cut cannot fall inside one.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (core::starts_with_white_space(line.substr(i)))
            return {line.substr(0, i), core::trim_white_space(line.substr(i))};
    }
    return {line, {}};
}

std::optional<std::uint64_t> model_info_candidate(const nlohmann::json& reply) {
    const auto info = reply.find("model_info");
    if (info == reply.end() || !info->is_object()) return std::nullopt;
    // nlohmann's object keeps its keys sorted by bytes, which is the order that decides.
    for (const auto& [key, value] : info->items()) {
        if (!key.ends_with(".context_length")) continue;
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        // nlohmann stores a parsed non-negative integer as unsigned, but one built from a C++ int
        // as signed, so both forms are accepted.
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::uint64_t(value.get<std::int64_t>());
        // The first matching key decides even when its value is unusable; later keys are not
        // tried.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> num_ctx_setting(const nlohmann::json& reply) {
    const auto parameters = reply.find("parameters");
    if (parameters == reply.end() || !parameters->is_string()) return std::nullopt;
    for (const std::string_view line : core::text_lines(parameters->get_ref<const std::string&>())) {
        const auto [key, value] = split_setting(core::trim_white_space(line));
        if (key != "num_ctx") continue;
        // A zero or unreadable value does not end the search: "num_ctx 0" followed by "num_ctx
        // 4096" gives 4096.
        if (const auto n = parse_count(value); n && *n > 0) return n;
    }
    return std::nullopt;
}

}  // namespace

void write_capability(const char* name, Capability value, core::JsonText& out) {
    out.string(name).raw(":").string(capability_text(value));
}

void write_tool_test(const ToolTest& test, core::JsonText& out) {
    out.raw("{\"passed\":").boolean(test.passed);
    out.raw(",\"detail\":").string(test.detail);
    out.raw(",\"tested_at\":").string(test.tested_at).raw("}");
}

void write_model_infos(const std::vector<ModelInfo>& models, core::JsonText& out) {
    out.raw("[");
    bool first = true;
    for (const auto& m : models) {
        if (!first) out.raw(",");
        first = false;
        out.raw("{\"id\":").string(m.id);
        out.raw(",\"kind\":").string(m.kind == ModelKind::Embedding ? "embedding" : "chat");
        out.raw(",\"context_length\":");
        // An unknown window becomes null, which keeps it apart from a window of 0.
        if (m.context_length) out.number(std::uint64_t(*m.context_length));
        else out.null();
        out.raw(",\"capabilities\":{");
        write_capability("tools", m.capabilities.tools, out);
        out.raw(",");
        write_capability("vision", m.capabilities.vision, out);
        out.raw(",");
        write_capability("reasoning", m.capabilities.reasoning, out);
        out.raw("},\"tool_test\":");
        if (m.tool_test) write_tool_test(*m.tool_test, out);
        else out.null();
        out.raw("}");
    }
    out.raw("]");
}

std::expected<std::string, std::string> model_infos_to_json(std::vector<ModelInfo> models) {
    core::JsonText out(64 + models.size() * 160);
    write_model_infos(models, out);
    // Checked after all the writing because the writers return no status; one malformed text fails
    // the whole array.
    if (!out.valid()) return std::unexpected(std::string("a model's text is not valid UTF-8"));
    return std::move(out).take();
}

std::optional<std::uint32_t> read_context_length(const nlohmann::json& show_reply) {
    if (!show_reply.is_object()) return std::nullopt;
    const auto candidate = model_info_candidate(show_reply);
    std::optional<std::uint64_t> result = candidate;
    if (const auto num_ctx = num_ctx_setting(show_reply)) result = candidate ? std::min(*candidate, *num_ctx) : *num_ctx;
    if (!result) return std::nullopt;
    // The cap comes before the narrowing cast: 5000000000 would otherwise wrap to 705032704.
    return std::uint32_t(std::min(*result, core::kU32Max));
}

}  // namespace tavlen::providers
