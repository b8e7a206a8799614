/*
 * Answers chat requests the way a configured model would, in OpenAI or Ollama form, so a check can
 * be run against known abilities and faults. serve_capable_model sets up the listing and installs
 * one responder for the chat route. For each request the responder finds the kind from the first
 * user message, lets said_for decide the reply as a protocol-neutral Said, and has openai_answer
 * or ollama_answer write it at that kind's Pace. How far a conversation has come is read from the
 * tool messages in its body; the responder itself remembers only which long prompts it has seen.
 */
#include "testing/capable_model.hpp"

#include <array>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testing/model_server_presets.hpp"

namespace tavlen::testing {

namespace {

using nlohmann::json;

// said_for uses the number of tool results so far as the index here, so this order is the order of
// the calls. Its closing text says "ten" in words and has to follow a change of length.
constexpr std::array<const char*, 10> kLongRunCities = {"Oslo",   "Bergen",     "Trondheim",    "Stavanger",
                                                        "Tromso", "Drammen",    "Kristiansand", "Alesund",
                                                        "Bodo",   "Lillehammer"};
// Compared with the whole first user message, so a change of wording in the check's question has
// to be made here too.
constexpr const char* kToolQuestion =
    "What is the weather in Oslo right now? Use the get_weather tool to find out.";

struct Call {
    std::string name;
    // JSON text rather than a JSON value, because the cut_arguments fault needs a text that does
    // not parse.
    std::string arguments;
};

// What the model says, before it is written in a protocol.
struct Said {
    std::string reasoning;
    std::string text;
    std::vector<Call> calls;
    std::string finish = "stop";
};

// A conversation that grows by tool calls and results keeps its first user message, so each of its
// turns is recognised as the same kind. The result is empty when no user message has string
// content, and check_request_of then gives Other.
std::string first_user_text(const json& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return {};
    for (const auto& m : *messages)
        if (m.value("role", "") == "user" && m.contains("content") && m.at("content").is_string())
            return m.at("content").get<std::string>();
    return {};
}

// Keeps the order of the messages, so size() is the number of results returned so far and back()
// is the latest.
std::vector<json> tool_messages(const json& body) {
    std::vector<json> out;
    if (const auto messages = body.find("messages"); messages != body.end() && messages->is_array())
        for (const auto& m : *messages)
            if (m.value("role", "") == "tool") out.push_back(m);
    return out;
}

std::size_t message_chars(const json& body) {
    std::size_t n = 0;
    if (const auto messages = body.find("messages"); messages != body.end() && messages->is_array())
        for (const auto& m : *messages)
            if (m.contains("content") && m.at("content").is_string())
                n += m.at("content").get_ref<const std::string&>().size();
    return n;
}

Call weather_call(const std::string& city) {
    return {"get_weather", json{{"city", city}}.dump()};
}

// An entry in model.pace replaces the built-in pace as a whole. The essay takes its length from
// the pace: the built-in 3 characters by 300 pieces give 900 characters, while an entry that
// leaves pieces at 0 gives an empty essay.
Pace pace_of(const CapableModel& model, CheckRequest kind) {
    if (const auto it = model.pace.find(kind); it != model.pace.end()) return it->second;
    if (kind == CheckRequest::Essay) return Pace{{}, 3, {}, 300};
    return Pace{};
}

// Knows nothing of the protocol and keeps no state, so both writers get the same reply for the
// same conversation.
Said said_for(const CapableModel& model, CheckRequest kind, const json& body) {
    Said s;
    if (model.reasoning && kind != CheckRequest::ToolTest) s.reasoning = "Let me think this through briefly.";
    const auto tools = tool_messages(body);
    switch (kind) {
        case CheckRequest::ToolTest:
        case CheckRequest::StreamedTool:
        case CheckRequest::ToolResults:
            // Only the question that asks for the reference code reads a result back. Until its
            // first result arrives it is handled like the other two tool questions.
            if (kind == CheckRequest::ToolResults && !tools.empty()) {
                const std::string result = tools.back().value("content", "");
                const auto at = result.find("Reference code: ");
                // The marker is 16 characters long and the code is the 6 after it: "Reference
                // code: AB12CD" gives AB12CD. Without the marker the code is empty and the
                // sentence is still sent.
                const std::string code = at == std::string::npos ? "" : result.substr(at + 16, 6);
                s.text = "It is 7 C with light rain in Oslo right now (reference code " + code + ").";
            } else if (!model.calls_tool) {
                s.text = "I cannot look up the weather, but Oslo is often rainy.";
            } else {
                s.calls.push_back(weather_call(model.city));
                // The unstreamed question keeps whole arguments; this text stops inside a string,
                // so it does not parse.
                if (kind == CheckRequest::StreamedTool && model.cut_arguments)
                    s.calls.back().arguments = R"({"city":"Os)";
            }
            break;
        case CheckRequest::JsonReply:
            s.text = model.json_text;
            break;
        case CheckRequest::Reasoning:
            if (model.reasoning) s.reasoning = "17 times 20 is 340 and 17 times 3 is 51, so 391.";
            s.text = "391";
            break;
        case CheckRequest::LongRun: {
            // One tool message stands for one finished city. With two results back, done is 2,
            // step is 3 and the next city is kLongRunCities[2], Trondheim. The calls_tool option
            // has no effect on this kind.
            const std::size_t done = tools.size();
            const int step = int(done) + 1;
            if (done >= kLongRunCities.size()) {
                s.text = "All ten cities are mild, wet and windy today.";
            } else if (model.length_at_step && *model.length_at_step == step) {
                // A length_at_step of 3 cuts the reply that follows the second result. No call is
                // added, so finish is still "length" when the function returns.
                s.text = "Let me look up";
                s.finish = "length";
            } else {
                // Starting at done keeps answered cities from being asked for again: with 4
                // results back and all_cities_at_once set, the reply calls for indexes 4 to 9.
                const std::size_t until = model.all_cities_at_once ? kLongRunCities.size() : done + 1;
                for (std::size_t i = done; i < until; ++i) s.calls.push_back(weather_call(kLongRunCities[i]));
            }
            break;
        }
        case CheckRequest::Essay: {
            const Pace pace = pace_of(model, kind);
            const std::string words = "The printing press changed how books were made. ";
            // Repeats the sentence character by character and may stop in its middle, so that
            // pieces_of later cuts the text into exactly pace.pieces pieces.
            for (std::size_t i = 0; s.text.size() < pace.piece_chars * pace.pieces; ++i)
                s.text += words[i % words.size()];
            break;
        }
        default:
            s.text = "ok";
            break;
    }
    // Has to come after the switch, which adds the calls; a finish of "length" is kept.
    if (!s.calls.empty() && s.finish == "stop") s.finish = "tool_calls";
    return s;
}

// The last piece holds what is left: "391" with size 2 gives "39" and "1". An empty text gives no
// pieces, so nothing is streamed for it.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    // With a size of 0 the loop would never advance.
    if (size == 0) size = 1;
    for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
    return out;
}

std::uint32_t prompt_tokens(const CapableModel& model, const json& body) {
    return model.prompt_tokens.value_or(std::uint32_t(message_chars(body) / 3));
}

// Writes the pieces with the pace's waits around them.
template <typename WritePiece>
void paced(ScriptedAnswer& a, const Pace& pace, const Said& s, WritePiece write) {
    // Added even when there are no pieces, so a reply made only of tool calls is also delayed
    // before the call is written.
    if (pace.first_output.count() > 0) a.body.push_back(BodyAction::sleep(pace.first_output));
    bool first = true;
    // Both loops share this flag, so the step from reasoning to text waits too: two reasoning
    // pieces and one text piece give two waits, with none before the first piece.
    auto gap = [&] {
        if (!first && pace.between.count() > 0) a.body.push_back(BodyAction::sleep(pace.between));
        first = false;
    };
    for (const auto& p : pieces_of(s.reasoning, pace.piece_chars)) {
        gap();
        write(p, true);
    }
    for (const auto& p : pieces_of(s.text, pace.piece_chars)) {
        gap();
        write(p, false);
    }
}

ScriptedAnswer openai_answer(const CapableModel& model, const Pace& pace, const Said& s, const json& body,
                             bool stream) {
    const auto prompt = prompt_tokens(model, body);
    // Each text piece counts as one token. Reasoning and calls are not counted, so a reply that
    // only calls a tool reports 0.
    const auto completion = std::uint32_t(pieces_of(s.text, pace.piece_chars).size());
    const json usage{
        {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
    json calls = json::array();
    for (std::size_t i = 0; i < s.calls.size(); ++i)
        calls.push_back({{"index", i},
                         {"id", "call_" + std::to_string(i + 1)},
                         {"type", "function"},
                         {"function", {{"name", s.calls[i].name}, {"arguments", s.calls[i].arguments}}}});
    // An unstreamed reply is returned whole, with neither the reasoning nor the waits of the pace.
    if (!stream) {
        json message{{"role", "assistant"}, {"content", s.text}};
        if (!calls.empty()) message["tool_calls"] = calls;
        json reply{
            {"id", "chatcmpl-capable"},
            {"object", "chat.completion"},
            {"model", model.model},
            {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", s.finish}}})}};
        if (model.reports_usage) reply["usage"] = usage;
        return ScriptedAnswer::json(200, reply);
    }
    ScriptedAnswer a;
    a.headers.emplace_back("Content-Type", "text/event-stream");
    a.framing = ScriptedAnswer::Framing::Chunked;
    auto event = [&](const json& e) { a.body.push_back(BodyAction::write("data: " + e.dump() + "\n\n")); };
    auto delta = [](const json& d) {
        return json{{"object", "chat.completion.chunk"},
                    {"choices", json::array({{{"index", 0}, {"delta", d}}})}};
    };
    // Comes before the first_output wait that paced adds, so this empty role event precedes the
    // wait and the first real output follows it.
    event(delta({{"role", "assistant"}, {"content", ""}}));
    paced(a, pace, s, [&](const std::string& piece, bool reasoning) {
        event(delta({{reasoning ? "reasoning_content" : "content", piece}}));
    });
    if (!calls.empty()) event(delta({{"tool_calls", calls}}));
    json finish{
        {"object", "chat.completion.chunk"},
        {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", s.finish}}})}};
    if (model.reports_usage) finish["usage"] = usage;
    if (model.flavour == CapableFlavour::LlamaCpp && (model.prompt_rate || model.output_rate)) {
        json timings = json::object();
        if (model.prompt_rate) timings["prompt_per_second"] = *model.prompt_rate;
        if (model.output_rate) timings["predicted_per_second"] = *model.output_rate;
        finish["timings"] = timings;
    }
    event(finish);
    a.body.push_back(BodyAction::write("data: [DONE]\n\n"));
    return a;
}

ScriptedAnswer ollama_answer(const CapableModel& model, const Pace& pace, const Said& s, const json& body,
                             bool stream) {
    json calls = json::array();
    for (const auto& c : s.calls) {
        // Ollama carries arguments as an object, not as text. Parsing with exceptions off turns a
        // cut text into a discarded value, which is then sent as an empty object.
        json arguments = json::parse(c.arguments, nullptr, false);
        if (arguments.is_discarded()) arguments = json::object();
        calls.push_back({{"function", {{"name", c.name}, {"arguments", arguments}}}});
    }
    // Closes a stream, or is the whole reply when nothing is streamed. A finish of "tool_calls" is
    // reported as "stop", while "length" passes through.
    json done{{"model", model.model},
              {"done", true},
              {"done_reason", s.finish == "tool_calls" ? "stop" : s.finish}};
    if (model.reports_usage) {
        done["prompt_eval_count"] = prompt_tokens(model, body);
        done["eval_count"] = pieces_of(s.text, pace.piece_chars).size();
    }
    if (!stream) {
        json message{{"role", "assistant"}, {"content", s.text}};
        if (!calls.empty()) message["tool_calls"] = calls;
        done["message"] = message;
        return ScriptedAnswer::json(200, done);
    }
    ScriptedAnswer a;
    a.headers.emplace_back("Content-Type", "application/x-ndjson");
    a.framing = ScriptedAnswer::Framing::Chunked;
    auto line = [&](const json& message) {
        a.body.push_back(BodyAction::write(
            json{{"model", model.model}, {"message", message}, {"done", false}}.dump() + "\n"));
    };
    paced(a, pace, s, [&](const std::string& piece, bool reasoning) {
        if (reasoning)
            line({{"role", "assistant"}, {"content", ""}, {"thinking", piece}});
        else
            line({{"role", "assistant"}, {"content", piece}});
    });
    if (!calls.empty()) line({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}});
    // The text has already gone out line by line; repeating it here would double it for a client
    // that joins the lines.
    done["message"] = {{"role", "assistant"}, {"content", ""}};
    a.body.push_back(BodyAction::write(done.dump() + "\n"));
    return a;
}

// The window stands under a different key for each kind of server. The OpenAI flavour lists none,
// so model.window has no effect there, and Ollama is described by its preset instead of by this
// entry.
json listing_entry(const CapableModel& model) {
    json entry{{"id", model.model}, {"object", "model"}, {"created", 1735142223}};
    switch (model.flavour) {
        case CapableFlavour::LlamaCpp:
            entry["owned_by"] = "llamacpp";
            entry["meta"] = {{"n_ctx", model.window}};
            break;
        case CapableFlavour::Vllm:
            entry["owned_by"] = "vllm";
            entry["max_model_len"] = model.window;
            break;
        default:
            entry["owned_by"] = "organization-owner";
            break;
    }
    return entry;
}

// Throws std::runtime_error, which the json::exception handler in capable_model_from_json does not
// catch, so the caller gets this message unchanged.
template <typename E>
E enum_value(const std::string& text, const std::vector<std::pair<std::string, E>>& names) {
    for (const auto& [name, value] : names)
        if (name == text) return value;
    throw std::runtime_error("bad capable model option: " + text);
}

const std::vector<std::pair<std::string, CapableFlavour>> kFlavourNames = {
    {"llama-cpp", CapableFlavour::LlamaCpp},
    {"vllm", CapableFlavour::Vllm},
    {"ollama", CapableFlavour::Ollama},
    {"openai", CapableFlavour::OpenAi}};

// These are the keys accepted under "pace". Other has no name here, so options cannot set its
// pace.
const std::vector<std::pair<std::string, CheckRequest>> kRequestNames = {
    {"tool_test", CheckRequest::ToolTest},         {"tool_results", CheckRequest::ToolResults},
    {"streamed_tool", CheckRequest::StreamedTool}, {"token_counts", CheckRequest::TokenCounts},
    {"json_reply", CheckRequest::JsonReply},       {"reasoning", CheckRequest::Reasoning},
    {"long_prompt", CheckRequest::LongPrompt},     {"long_prompt_repeat", CheckRequest::LongPromptRepeat},
    {"long_run", CheckRequest::LongRun},           {"essay", CheckRequest::Essay},
};

}  // namespace

// The order of the tests matters: a long prompt is known by its opening before "printing press" is
// searched for anywhere, so one that mentions the press is not taken for the essay. The body has
// to be an object, and one without "stream" counts as streamed, the same default the responder
// uses.
CheckRequest check_request_of(const json& body, bool seen_long_prompt) {
    const std::string first = first_user_text(body);
    if (first.starts_with("Look up the weather in each of these cities")) return CheckRequest::LongRun;
    if (first.find("Then repeat the reference code") != std::string::npos) return CheckRequest::ToolResults;
    if (first == kToolQuestion)
        return body.value("stream", true) ? CheckRequest::StreamedTool : CheckRequest::ToolTest;
    if (first == "Reply with the word ok.") return CheckRequest::TokenCounts;
    if (first.starts_with("Answer with one JSON object")) return CheckRequest::JsonReply;
    if (first == "What is 17 * 23?") return CheckRequest::Reasoning;
    if (first.starts_with("Reference "))
        return seen_long_prompt ? CheckRequest::LongPromptRepeat : CheckRequest::LongPrompt;
    if (first.find("printing press") != std::string::npos) return CheckRequest::Essay;
    return CheckRequest::Other;
}

void serve_capable_model(ScriptedServer& server, const CapableModel& model) {
    const bool ollama = model.flavour == CapableFlavour::Ollama;
    if (ollama) {
        json capabilities = json::array({"completion", "tools"});
        if (model.reasoning || model.lists_thinking) capabilities.push_back("thinking");
        const json show{
            {"model_info", {{"general.architecture", "llama"}, {"llama.context_length", model.window}}},
            {"capabilities", capabilities},
            {"parameters", ""}};
        server.load_script(
            ollama_preset({OllamaModel{model.model, json{{"format", "gguf"}, {"family", "llama"}}, show}}));
    } else {
        server.load_script(openai_preset(std::vector<json>{listing_entry(model)}));
        if (model.flavour == CapableFlavour::LlamaCpp)
            server.set_default(
                {"GET", "/props", std::nullopt},
                ScriptedAnswer::json(200, json{{"default_generation_settings", {{"n_ctx", model.window}}}}));
    }
    // Held through a shared pointer so that copies of the responder share one set. The model is
    // captured by value and need not outlive this call.
    auto prompts_seen = std::make_shared<std::set<std::string>>();
    Responder respond = [model, ollama,
                         prompts_seen](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
        if (!request.json || !request.json->is_object()) return std::nullopt;
        const json& body = *request.json;
        const std::string first = first_user_text(body);
        // Looked up before the insert below, so the first sending of a long prompt is LongPrompt
        // and the next LongPromptRepeat, while a different long prompt starts again as LongPrompt.
        const auto kind = check_request_of(body, prompts_seen->contains(first));
        if (kind == CheckRequest::LongPrompt) prompts_seen->insert(first);
        const Pace pace = pace_of(model, kind);
        const Said said = said_for(model, kind, body);
        const bool stream = body.value("stream", true);
        return ollama ? ollama_answer(model, pace, said, body, stream)
                      : openai_answer(model, pace, said, body, stream);
    };
    server.set_responder({"POST", ollama ? "/api/chat" : "/v1/chat/completions", std::nullopt},
                         std::move(respond));
}

// Starts from the defaults and changes only what the options name. Options that are not a JSON
// object are refused, because value() throws on them.
CapableModel capable_model_from_json(const json& o) {
    CapableModel m;
    try {
        if (o.contains("flavour")) m.flavour = enum_value(o.at("flavour").get<std::string>(), kFlavourNames);
        m.model = o.value("model", m.model);
        m.window = o.value("window", m.window);
        m.city = o.value("city", m.city);
        m.calls_tool = o.value("calls_tool", m.calls_tool);
        m.cut_arguments = o.value("cut_arguments", m.cut_arguments);
        m.json_text = o.value("json_text", m.json_text);
        m.all_cities_at_once = o.value("all_cities_at_once", m.all_cities_at_once);
        if (o.contains("length_at_step")) m.length_at_step = o.at("length_at_step").get<int>();
        m.reasoning = o.value("reasoning", m.reasoning);
        m.lists_thinking = o.value("lists_thinking", m.lists_thinking);
        if (o.contains("prompt_tokens")) m.prompt_tokens = o.at("prompt_tokens").get<std::uint32_t>();
        m.reports_usage = o.value("reports_usage", m.reports_usage);
        if (o.contains("prompt_rate")) m.prompt_rate = o.at("prompt_rate").get<float>();
        if (o.contains("output_rate")) m.output_rate = o.at("output_rate").get<float>();
        if (o.contains("pace")) {
            // Each entry starts from a fresh Pace, so keys left out take the general defaults, not
            // the essay's built-in ones.
            for (const auto& [key, p] : o.at("pace").items()) {
                Pace pace;
                pace.first_output = std::chrono::milliseconds(p.value("first_output_ms", 0));
                pace.piece_chars = p.value("piece_chars", pace.piece_chars);
                pace.between = std::chrono::milliseconds(p.value("between_ms", 0));
                pace.pieces = p.value("pieces", pace.pieces);
                m.pace[enum_value(key, kRequestNames)] = pace;
            }
        }
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("bad capable model options: ") + e.what());
    }
    return m;
}

}  // namespace tavlen::testing
