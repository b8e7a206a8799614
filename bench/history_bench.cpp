// Shaping a long chat's history into one request, against the time nlohmann needs to write that
// request as JSON: shaping should cost no more than serialising, and grow linearly with the chat.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/history_shaping.hpp"
#include "providers/chat_body.hpp"
#include "bench_timing.hpp"

namespace {

using namespace tavlen;

struct Chat {
    std::vector<storage::ChatMessage> messages;
    std::vector<storage::ToolReplay> replays;
};

// `n` messages, alternating user questions and answers that each made two tool calls.
Chat make_chat(std::size_t n) {
    Chat chat;
    for (std::size_t i = 0; i < n; ++i) {
        storage::ChatMessage m;
        m.id = "m" + std::to_string(i);
        m.session_id = "s";
        m.role = i % 2 == 0 ? storage::MessageRole::User : storage::MessageRole::Assistant;
        m.content = std::string(120, 'a' + static_cast<char>(i % 26));
        m.created_at = "2026-01-01T00:00:00Z";
        if (i % 50 == 49) m.prompt_tokens = static_cast<std::uint32_t>(i * 40);
        chat.messages.push_back(std::move(m));
        if (i % 2 == 1) {
            for (int k = 0; k < 4; ++k) {
                chat.replays.push_back({chat.messages.back().id, "c" + std::to_string(i) + "_" + std::to_string(k),
                                        "workspace_read", R"({"path":"src/main.cpp"})", std::string(200, 'r')});
            }
        }
    }
    return chat;
}

nlohmann::json request_json(const providers::ChatRequest& request) {
    return {{"model", request.model},
            {"messages", providers::messages_to_json(providers::ProviderKind::OpenAiCompatible, request.messages)},
            {"stream", true}};
}

}  // namespace

int main() {
    app::ShapeInputs inputs;
    inputs.session_id = "s";
    inputs.model_id = "m";
    app::PromptFrame frame;
    frame.system = std::string(4000, 's');
    std::printf("%10s %10s %12s %14s   %s\n", "messages", "replays", "shape ms", "serialise ms", "ratio (spread)");
    for (std::size_t n : {5000u, 10000u, 20000u}) {
        const Chat chat = make_chat(n);
        app::ShapedHistory shaped;
        // A window large enough to send everything, so both sides handle the whole chat.
        shaped = app::shape_history_rows(inputs, chat.messages, chat.replays, "", frame, 4'000'000u);
        std::string text;
        const bench::PairedRatio r = bench::paired_calls(
            7,
            [&] { shaped = app::shape_history_rows(inputs, chat.messages, chat.replays, "", frame, 4'000'000u); },
            [&] { text = request_json(shaped.request).dump(); });
        std::printf("%10zu %10zu %12.2f %14.2f   %s\n", n, chat.replays.size(), r.a_ms, r.b_ms,
                    bench::ratio_text(r).c_str());
    }
    return 0;
}
