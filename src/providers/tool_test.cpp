/*
 * Runs two experiments against a chat server, one for tool calling and one for leading reasoning.
 * The tool test builds a single JSON body for either kind of server, walks the answer down to its
 * first tool call and passes the name and arguments to check_tool_call. The probe streams a reply
 * through stream_chat and cancels it from the event callback as soon as the start is known. For
 * Ollama, both first ask for the model's context window and send it as num_ctx when there is one.
 * All that outlasts a call is the per-thread random generator of the reference codes.
 */
#include "providers/tool_test.hpp"

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "providers/chat_request.hpp"
#include "providers/model_info.hpp"
#include "providers/model_listing.hpp"
#include "providers/provider_http.hpp"
#include "providers/stream_chat.hpp"

namespace tavlen::providers {

namespace {

using Clock = std::chrono::steady_clock;

// The limit send_request is given; the request's own total limit ends it long before.
constexpr std::chrono::seconds kSendLimit{300};

// The member of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json* object, const char* key) {
    // Accepting null lets lookups be nested: a level missing anywhere comes out as null at the
    // end. The result points into the given document, which must outlive it.
    if (!object || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// The first element, or null for null, a non-array or an empty array, so it chains with member.
const nlohmann::json* first(const nlohmann::json* array) {
    if (!array || !array->is_array() || array->empty()) return nullptr;
    return &array->front();
}

// Tool-call arguments arrive as JSON text (OpenAI-compatible) or as a value (Ollama).
nlohmann::json arguments_value(const nlohmann::json* arguments) {
    // Returning nullptr here yields a JSON null, which check_tool_call reports as unusable
    // arguments.
    if (!arguments) return nullptr;
    if (!arguments->is_string()) return *arguments;
    // Repeated keys are refused because {"city":"Oslo","city":"Bergen"} has no single answer; such
    // text becomes null like any other unreadable text.
    auto parsed = core::json::parse_json(arguments->get_ref<const std::string&>(), core::json::DuplicateKeys::Refuse);
    if (!parsed) return nullptr;
    return std::move(*parsed);
}

Json user_message(std::string_view text) { return Json{{"role", "user"}, {"content", text}}; }

// Ollama's context window for the model, or none when the server cannot tell.
core::Task<std::optional<std::uint32_t>> ollama_window(const ProviderContext& ctx, const Endpoint& endpoint,
                                                       std::string model, core::CancelToken cancel) {
    auto show = co_await fetch_ollama_show(ctx, endpoint, std::move(model), std::move(cancel));
    // A failed lookup is not an error for the caller, which then sends its request without a
    // window.
    if (!show) co_return std::nullopt;
    co_return read_context_length(*show);
}

}  // namespace

Json get_weather_tool() {
    return Json{{"type", "function"},
                {"function",
                 {{"name", "get_weather"},
                  {"description", "Get the current weather for a city."},
                  {"parameters",
                   {{"type", "object"},
                    {"properties", {{"city", {{"type", "string"}, {"description", "City name"}}}}},
                    {"required", Json::array({"city"})}}}}}};
}

ToolTestOutcome check_tool_call(const std::optional<std::string>& name, const nlohmann::json& arguments) {
    // The checks run from the name to the arguments and the first that fails decides, so a wrong
    // name is reported even when the city is right. Names are compared with case: "Get_weather" is
    // unknown.
    if (!name) return {false, "the model answered in text instead of calling the tool"};
    if (*name != "get_weather") return {false, fmt::format("called an unknown tool \"{}\"", *name)};
    const auto* city = member(&arguments, "city");
    // A missing or non-string city shows the arguments as compact JSON. The replace handler keeps
    // dump from throwing on text that is not valid UTF-8.
    if (!city || !city->is_string())
        return {false, "called get_weather with unusable arguments: " +
                           arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    const auto& text = city->get_ref<const std::string&>();
    // A substring match without regard to ASCII case, so "OSLO" and "Oslo, Norway" both pass.
    if (core::ascii_lowercase(text).find("oslo") != std::string::npos)
        return {true, fmt::format("called get_weather with city \"{}\"", text)};
    return {false, fmt::format("called get_weather but with city \"{}\"", text)};
}

std::string random_reference_code() {
    // One generator per thread, seeded on that thread's first call, so concurrent callers need no
    // lock.
    thread_local std::mt19937 source{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> below_a_million(0, 999999);
    // Padded with zeros to six digits: 42 becomes "000042".
    return fmt::format("{:06}", below_a_million(source));
}

core::Task<std::expected<ToolTestOutcome, ProviderError>> run_tool_test(const ProviderContext& ctx, const Endpoint& endpoint,
                                                                         std::string model,
                                                                         core::CancelToken cancel) {
    const bool ollama = endpoint.kind == ProviderKind::Ollama;
    Json body{{"model", model},
              {"messages", Json::array({user_message(kToolTestQuestion)})},
              {"tools", Json::array({get_weather_tool()})}};
    if (!ollama) body["tool_choice"] = "auto";
    body["stream"] = false;
    if (ollama) {
        const auto window = co_await ollama_window(ctx, endpoint, model, cancel);
        // ollama_window turns a cancelled lookup into "no window", so the token itself has to be
        // asked before going on.
        if (cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
        if (window) body["options"] = Json{{"num_ctx", *window}};
    }

    auto request = join_base_url(ctx.client, endpoint, "POST", ollama ? "api/chat" : "chat/completions");
    request.http.headers.push_back({"Content-Type", "application/json", false});
    request.http.body = body.dump();
    request.http.total_limit = ctx.limits.tool_test_timeout;
    // Taken before sending, so time spent waiting for the response head also counts against
    // reading the body.
    const auto deadline = Clock::now() + kSendLimit;
    auto response = co_await send_request(std::move(request), kSendLimit, cancel);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto reply = co_await read_json_reply(ctx, *response, deadline, cancel);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    // Ollama puts the message at the top level, the other kind under choices[0]. These pointers
    // lead into *reply, which stays alive until the verdict is made.
    const nlohmann::json* message = ollama ? member(&*reply, "message") : member(first(member(&*reply, "choices")), "message");
    const auto* function = member(first(member(message, "tool_calls")), "function");
    std::optional<std::string> name;
    // A name that is no string, such as 7, leaves name empty and is judged as an answer in text.
    if (const auto* n = member(function, "name"); n && n->is_string()) name = n->get<std::string>();
    co_return check_tool_call(name, arguments_value(member(function, "arguments")));
}

core::Task<std::expected<bool, ProviderError>> probe_think_start(const ProviderContext& ctx, const Endpoint& endpoint,
                                                                 std::string model, core::CancelToken cancel) {
    ChatRequest request;
    request.model = model;
    request.messages.push_back(RequestMessage{std::string(kThinkProbeQuestion), {}, std::nullopt, MessageRole::User});
    if (endpoint.kind == ProviderKind::Ollama) {
        const auto window = co_await ollama_window(ctx, endpoint, model, cancel);
        request.num_ctx = window;
    }

    // Cancelled by the caller's token, or here once the reply has shown how it starts.
    const core::CancelToken stop = cancel.child();
    // Shared because the callback is moved into stream_chat while this coroutine still reads the
    // flag at the end.
    auto reasoning_seen = std::make_shared<bool>(false);
    EventCallback on_event = [stop, reasoning_seen](const StreamEvent& event) {
        switch (event.kind) {
            case StreamEvent::Kind::Reasoning:
                *reasoning_seen = true;
                // Fires the child token only; the caller's token stays unfired, which is how the
                // two kinds of stop are told apart below.
                stop.cancel();
                break;
            case StreamEvent::Kind::Content:
                // Blank text does not settle the start, since reasoning may still follow it.
                if (!core::trim_white_space(event.text).empty()) stop.cancel();
                break;
            default: break;
        }
    };
    auto reply = co_await stream_chat(ctx, endpoint, request, stop, std::move(on_event));
    // Must come before the reply is examined: a stop by the caller and one by the callback both
    // surface as the error Cancelled.
    if (cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    // With the caller's token ruled out, Cancelled means that the callback ended the stream, which
    // is success.
    if (!reply && reply.error().kind != ProviderError::Kind::Cancelled) co_return std::unexpected(std::move(reply.error()));
    co_return *reasoning_seen;
}

}  // namespace tavlen::providers
