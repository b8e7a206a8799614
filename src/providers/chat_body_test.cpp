/*
 * Pins the chat bodies of both protocols as exact text, along with the reading of refusals. Bodies
 * are compared through dump(), so the order of the keys counts as much as their values. Nothing is
 * sent: the endpoints only supply a protocol and a base URL, and the server sets are filled by
 * hand where a test needs them.
 */
#include "providers/chat_body.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/provider_http.hpp"

namespace tavlen::providers {
namespace {

// The base has to be a URL that parses, since the result is dereferenced at once.
Endpoint endpoint(ProviderKind kind, std::string base = "http://127.0.0.1:9/v1") {
    return Endpoint{*core::parse_url(base), std::nullopt, kind};
}

RequestMessage message(MessageRole role, std::string content) {
    RequestMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// The model "m" and the single user message "hi" are spelled out again in kHead, so the two must
// change together.
ChatRequest request(ThinkingLevel thinking = ThinkingLevel::Default) {
    ChatRequest r;
    r.model = "m";
    r.messages = {message(MessageRole::User, "hi")};
    r.thinking = thinking;
    return r;
}

// The closing brace is left off so that a case can append its own members, each with a leading
// comma, and then close the object.
const std::string kHead = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true)";
// A member without a comma on either side; in the expected bodies it comes last, because the
// builder adds it after the other options.
const std::string kUsage = R"("stream_options":{"include_usage":true})";

// Each row gives the whole expected body, so an option that slips into the wrong protocol fails
// too. "openai sized" shows this: num_ctx is set to 8192, yet only max_tokens appears.
TEST(ChatBody, EachOptionIsWrittenAsItsProtocolSpellsIt) {
    using K = ProviderKind;
    using T = ThinkingLevel;
    ChatRequest with_tools = request();
    with_tools.tools = {Json{{"type", "function"}, {"function", {{"name", "t"}}}}};
    // Set together with the tools to show that they win: neither "response_format" nor "format" is
    // in the expected bodies.
    with_tools.json = true;
    ChatRequest json_only = request();
    json_only.json = true;
    ChatRequest sized = request();
    sized.num_ctx = 8192;
    sized.max_tokens = 100;

    const struct {
        const char* name;
        K kind;
        ChatRequest request;
        std::string body;
    } cases[] = {
        {"openai off", K::OpenAiCompatible, request(T::Off),
         kHead + R"(,"chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"low",)" + kUsage + "}"},
        {"openai high", K::OpenAiCompatible, request(T::High), kHead + R"(,"reasoning_effort":"high",)" + kUsage + "}"},
        {"openai default", K::OpenAiCompatible, request(), kHead + "," + kUsage + "}"},
        {"openai tools and json", K::OpenAiCompatible, with_tools,
         kHead + R"(,"tools":[{"type":"function","function":{"name":"t"}}],"tool_choice":"auto",)" + kUsage + "}"},
        {"openai json", K::OpenAiCompatible, json_only,
         kHead + R"(,"response_format":{"type":"json_object"},)" + kUsage + "}"},
        {"openai sized", K::OpenAiCompatible, sized, kHead + R"(,"max_tokens":100,)" + kUsage + "}"},
        {"ollama off", K::Ollama, request(T::Off), kHead + R"(,"think":false})"},
        {"ollama medium", K::Ollama, request(T::Medium), kHead + R"(,"think":"medium"})"},
        {"ollama default", K::Ollama, request(), kHead + "}"},
        {"ollama tools and json", K::Ollama, with_tools, kHead + R"(,"tools":[{"type":"function","function":{"name":"t"}}]})"},
        {"ollama json", K::Ollama, json_only, kHead + R"(,"format":"json"})"},
        {"ollama sized", K::Ollama, sized, kHead + R"(,"options":{"num_ctx":8192,"num_predict":100}})"},
    };
    // Both server sets start empty, so every OpenAI-compatible row carries stream_options and none
    // asks for progress. Building only reads the sets, which lets all rows share one context.
    const ProviderContext context;
    for (const auto& c : cases) {
        const ChatBody built = build_chat_body(context, endpoint(c.kind), c.request);
        EXPECT_EQ(built.body.dump(), c.body) << c.name;
        EXPECT_EQ(built.stream_options_sent, c.kind == K::OpenAiCompatible) << c.name;
    }
}

TEST(ChatBody, TheServerSetsDropStreamOptionsAndAskForProgressWhateverTheTrailingSlashes) {
    const ProviderContext context;
    // The keys are inserted as literal text with one trailing slash. The lookup succeeds only if
    // server_key brings both bases below, with no slash and with two, to this same form.
    context.stream_options_refused->with([](auto& s) { s.insert("http://127.0.0.1:9/v1/"); });
    context.llama_cpp_servers->with([](auto& s) { s.insert("http://127.0.0.1:9/v1/"); });
    for (const char* base : {"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1//"}) {
        const ChatBody built = build_chat_body(context, endpoint(ProviderKind::OpenAiCompatible, base), request());
        // stream_options is gone and return_progress takes its place at the end, so one comparison
        // covers both sets.
        EXPECT_EQ(built.body.dump(), kHead + R"(,"return_progress":true})") << base;
        EXPECT_FALSE(built.stream_options_sent);
    }
    // Another path is another server.
    EXPECT_EQ(build_chat_body(context, endpoint(ProviderKind::OpenAiCompatible, "http://127.0.0.1:9/"), request()).body.dump(),
              kHead + "," + kUsage + "}");
}

TEST(ChatBody, MessagesCarryToolCallsAndResultsInEachProtocolsShape) {
    RequestMessage call = message(MessageRole::Assistant, "");
    // "x" and the empty string are not JSON and become empty arguments. The second call is valid
    // and has b before a, which shows that members are not sorted.
    call.tool_calls = {{"c1", "read", "x"}, {"c2", "list", R"({"b":1,"a":[2]})"}, {"c3", "grep", ""}};
    RequestMessage matched = message(MessageRole::Tool, "r1");
    matched.tool_call_id = "c2";
    // No call in the list has the id "zz", so the Ollama form keeps the id but has no tool_name.
    RequestMessage unmatched = message(MessageRole::Tool, "r2");
    unmatched.tool_call_id = "zz";
    const RequestMessage no_id = message(MessageRole::Tool, "r3");
    const std::vector<RequestMessage> messages = {message(MessageRole::System, "s"), call, matched, unmatched, no_id};

    // Arguments are JSON inside a string here, hence the escaped quotes, and a result without an
    // id gets an empty one.
    EXPECT_EQ(messages_to_json(ProviderKind::OpenAiCompatible, messages).dump(),
              R"([{"role":"system","content":"s"},)"
              R"({"role":"assistant","content":"","tool_calls":[)"
              R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}},)"
              R"({"id":"c2","type":"function","function":{"name":"list","arguments":"{\"b\":1,\"a\":[2]}"}},)"
              R"({"id":"c3","type":"function","function":{"name":"grep","arguments":"{}"}}]},)"
              R"({"role":"tool","tool_call_id":"c2","content":"r1"},)"
              R"({"role":"tool","tool_call_id":"zz","content":"r2"},)"
              R"({"role":"tool","tool_call_id":"","content":"r3"}])");
    // Arguments are plain JSON values here. Only the result for c2 finds its call and is named
    // "list"; the one without an id carries nothing but its role and content.
    EXPECT_EQ(messages_to_json(ProviderKind::Ollama, messages).dump(),
              R"([{"role":"system","content":"s"},)"
              R"({"role":"assistant","content":"","tool_calls":[)"
              R"({"id":"c1","function":{"name":"read","arguments":{}}},)"
              R"({"id":"c2","function":{"name":"list","arguments":{"b":1,"a":[2]}}},)"
              R"({"id":"c3","function":{"name":"grep","arguments":{}}}]},)"
              R"({"role":"tool","content":"r1","tool_call_id":"c2","tool_name":"list"},)"
              R"({"role":"tool","content":"r2","tool_call_id":"zz"},)"
              R"({"role":"tool","content":"r3"}])");
}

// Two rows match neither test. "stream options" with a space fails because only the thinking test
// turns underscores into spaces, and "thinking is not supported" names none of the parameters.
TEST(ChatBody, RefusalsAreReadWithoutCaseAndWithUnderscoresAsSpaces) {
    const struct {
        const char* body;
        bool stream_options;
        bool thinking;
    } cases[] = {
        {"Unknown field: Stream_Options", true, false},
        {"INCLUDE_USAGE is not supported", true, false},
        {"stream options are not supported", false, false},
        {"extra field enable_thinking not permitted", false, true},
        {"Reasoning Effort must be one of", false, true},
        {"chat_template_kwargs: unexpected", false, true},
        {"thinking is not supported", false, false},
    };
    // Every text goes through both tests, so a row also shows that a refusal of one kind is not
    // taken for the other.
    for (const auto& c : cases) {
        EXPECT_EQ(rejects_stream_options(c.body), c.stream_options) << c.body;
        EXPECT_EQ(rejects_thinking_setting(c.body), c.thinking) << c.body;
    }
}

}  // namespace
}  // namespace tavlen::providers
