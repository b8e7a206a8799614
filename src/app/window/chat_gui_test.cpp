// The chat view in the program's own window under Xvfb, on the real core and a scripted model server on
// loopback: a chat made from the page streams its reply, an edit and a command wait on their cards
// until the user decides, a declined edit leaves the file alone, a message typed during a reply joins
// it, and Stop ends a reply that hangs. Each state is kept as a picture in the artifacts folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window/gui_page_fixture.hpp"
#include "app/chat/scripted_chat_fixture.hpp"
#include "testing/git_fixture.hpp"
#include "testing/gui.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scripted_chat::call_delta;
using scripted_chat::chunk;
using scripted_chat::kOpenAiChat;
using tavlen::testing::BodyAction;
using tavlen::testing::openai_stream_answer;
using tavlen::testing::ScriptedAnswer;

using gui_page::kPatience;
using gui_page::Page;
using gui_page::read_text;

// A streamed answer of text pieces that stops at `gate` after the first `before_gate` events until the
// test opens it.
ScriptedAnswer chat_gui_gated(std::vector<json> events, std::size_t before_gate, const std::string& gate) {
    ScriptedAnswer answer = openai_stream_answer(events);
    answer.body.insert(answer.body.begin() + static_cast<std::ptrdiff_t>(before_gate),
                       BodyAction::wait_gate(gate));
    return answer;
}

ScriptedAnswer chat_gui_call(const char* id, const char* name, const json& args) {
    return openai_stream_answer(
        {chunk(call_delta(0, id, name, args.dump())), chunk(json::object(), "tool_calls")});
}

ScriptedAnswer chat_gui_text(const std::vector<std::string>& pieces) {
    std::vector<json> events;
    for (const auto& piece : pieces) events.push_back(chunk({{"content", piece}}));
    events.push_back(chunk(json::object(), "stop"));
    return openai_stream_answer(events);
}

// The card of the reply's edit (the one that previews a patch) and of its command.
constexpr const char* kEditCard =
    "[...document.querySelectorAll('.chat-action')].find(c => c.querySelector('.chat-file'))";
constexpr const char* kCommandCard =
    "[...document.querySelectorAll('.chat-action')].find(c => c.querySelector('.chat-command'))";
constexpr const char* kComposerButton = ".chat-composer button[type=submit]";
const std::string kLastReply = "[...document.querySelectorAll('.chat-msg.assistant')].at(-1)";

std::string card_in(const char* card, const std::string& status) {
    return std::string("(") + card + ")?.dataset.status === '" + status + "'";
}

// The composer's button reads `label` (it is disabled while the box is empty).
bool composer_says(const Page& page, const std::string& label) {
    return page.wait_for("find('.chat-composer button[type=submit]', " + Page::quoted(label) + ")");
}

bool send(const Page& page, const std::string& text, const char* button = "Send") {
    return page.type("textarea[aria-label=\"Message to the model\"]", text) &&
           page.click(kComposerButton, button);
}

std::vector<tavlen::testing::RecordedRequest> chat_requests(const tavlen::testing::ScriptedServer& server) {
    std::vector<tavlen::testing::RecordedRequest> out;
    for (auto& r : server.requests())
        if (r.path == kOpenAiChat.path) out.push_back(std::move(r));
    return out;
}

// Waits until the file holds `text`, letting the window run meanwhile.
bool file_becomes(const fs::path& file, const std::string& text) {
    return testing::gui::wait_until([&] { return read_text(file) == text; }, kPatience);
}

// A repository holding the committed notes.txt "alpha\nbeta\n", and a model server that lists the model
// "m"; the program's data folder goes next to the repository.
struct ChatGuiScene {
    explicit ChatGuiScene(const std::string& name) : repo(git.make_repo(name)) {
        git.commit_file(repo, "notes.txt", "alpha\nbeta\n", "Start the notes");
        server.load_script(tavlen::testing::openai_preset(std::vector<std::string>{"m"}));
    }
    tavlen::testing::GitSandbox git;
    fs::path repo;
    tavlen::testing::ScriptedServer server;
};

TEST(ProgramChat, StreamsAReplyAndWaitsOnTheEditAndTheCommandUntilApproved) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    ChatGuiScene scene("project");
    const fs::path& repo = scene.repo;
    tavlen::testing::ScriptedServer& server = scene.server;
    // The first answer holds after its reasoning and its first words, so the page is seen mid-reply.
    server.enqueue(kOpenAiChat,
                   chat_gui_gated({chunk({{"reasoning_content", "The notes need reading first."}}),
                                   chunk({{"content", "Reading "}}), chunk({{"content", "the notes."}}),
                                   chunk(call_delta(0, "c1", "workspace_read", R"({"path":"notes.txt"})")),
                                   chunk(json::object(), "tool_calls")},
                                  3, "first"));
    server.enqueue(kOpenAiChat,
                   chat_gui_call("e1", "edit_file",
                                 {{"path", "notes.txt"}, {"old_text", "beta"}, {"new_text", "BETA"}}));
    server.enqueue(kOpenAiChat,
                   chat_gui_call("r1", "run_command", {{"program", "wc"}, {"args", {"-l", "notes.txt"}}}));
    server.enqueue(kOpenAiChat, chat_gui_text({"Do", "ne."}));

    const int code = gui_page::run_program(scene.git.root() / "data", [&](const Page& page) {
        ASSERT_TRUE(gui_page::add_server(page, "Scripted", server.base_url() + "v1", "OpenAI-compatible"));
        ASSERT_TRUE(page.click(".sidebar a", "Open a folder…"));
        ASSERT_TRUE(gui_page::open_folder(page, repo));
        ASSERT_TRUE(page.click(".ws-head a.button", "Chats"));
        ASSERT_TRUE(page.click(".chat-list-head button", "New chat"));
        ASSERT_TRUE(
            page.choose("form[aria-label=\"New chat\"] select[aria-label=\"Model server\"]", "Scripted"));
        ASSERT_TRUE(page.choose("form[aria-label=\"New chat\"] select[aria-label=\"Model\"]", "m"));
        ASSERT_TRUE(page.click("form[aria-label=\"New chat\"] button[type=submit]", "Create chat"));
        ASSERT_TRUE(page.wait_for_element("select[aria-label=\"Approval\"]"));
        EXPECT_EQ(page.eval("return find('select[aria-label=\"Approval\"]', null).value"), json("manual"));
        EXPECT_EQ(page.eval("return find('select[aria-label=\"Tools\"]', null).value"), json("agent"));

        ASSERT_TRUE(send(page, "Capitalise beta in the notes, then count their lines."));
        // Mid-reply: the words so far and the reasoning block, with the step still streaming.
        ASSERT_TRUE(page.wait_for(kLastReply +
                                  "?.querySelector('.chat-answer')?.textContent === 'Reading the notes.'"));
        EXPECT_TRUE(
            page.wait_for(kLastReply + ".dataset.status === 'streaming' && " + kLastReply +
                          ".querySelector('details.chat-reasoning summary')?.textContent === 'Reasoning'"));
        EXPECT_TRUE(page.wait_for_element(".chat-composer button", "Stop"));
        page.snapshot("window-chat-streaming.png");
        server.open_gate("first");

        // The edit waits with its diff; the reply still runs meanwhile, so the composer queues.
        ASSERT_TRUE(page.wait_for(card_in(kEditCard, "awaiting_approval")));
        ASSERT_TRUE(page.wait_for(std::string(kEditCard) +
                                  ".querySelector('.cm-line.cm-diff-add')?.textContent === '+BETA'"));
        EXPECT_TRUE(page.wait_for_element(".chat-action[data-status=awaiting_approval] button", "Decline"));
        EXPECT_TRUE(composer_says(page, "Queue"));
        EXPECT_EQ(read_text(repo / "notes.txt"), "alpha\nbeta\n");
        page.snapshot("window-chat-edit-card.png");
        ASSERT_TRUE(page.click(".chat-action[data-status=awaiting_approval] button", "Approve"));
        ASSERT_TRUE(page.wait_for(card_in(kEditCard, "done")));
        EXPECT_TRUE(file_becomes(repo / "notes.txt", "alpha\nBETA\n"));

        // The command, as its card shows it, in the workspace's own folder.
        ASSERT_TRUE(page.wait_for(card_in(kCommandCard, "awaiting_approval")));
        EXPECT_EQ(page.eval(std::string("return (") + kCommandCard +
                            ").querySelector('.chat-command').textContent"),
                  json("$ wc -l notes.txt"));
        EXPECT_EQ(page.eval(std::string("return (") + kCommandCard +
                            ").querySelector('.chat-cwd code').textContent"),
                  json("."));
        page.snapshot("window-chat-command-card.png");
        ASSERT_TRUE(page.click(".chat-action[data-status=awaiting_approval] button", "Approve"));
        ASSERT_TRUE(page.wait_for(card_in(kCommandCard, "done")));

        ASSERT_TRUE(page.wait_for(kLastReply + "?.querySelector('.chat-answer')?.textContent === 'Done.'"));
        EXPECT_TRUE(composer_says(page, "Send"));
        EXPECT_EQ(
            page.eval("return [...document.querySelectorAll('.chat-action')].map(c => c.dataset.status)"),
            json({"done", "done", "done"}));
    });
    EXPECT_EQ(code, 0);
}

TEST(ProgramChat, DeclinesAnEditJoinsAMessageToTheReplyAndStopsAHangingOne) {
    ASSERT_TRUE(GtkShell::display_available()) << "run this test under xvfb-run";
    ChatGuiScene scene("orchard");
    const fs::path& repo = scene.repo;
    tavlen::testing::ScriptedServer& server = scene.server;
    server.enqueue(kOpenAiChat,
                   chat_gui_call("e1", "edit_file",
                                 {{"path", "notes.txt"}, {"old_text", "beta"}, {"new_text", "BETA"}}));
    server.enqueue(kOpenAiChat, chat_gui_text({"Left it as it is."}));
    server.enqueue(kOpenAiChat, chat_gui_gated({chunk({{"content", "Counting the apples"}}),
                                                chunk(json::object(), "stop")},
                                               1, "counting"));
    server.enqueue(kOpenAiChat, chat_gui_text({"Pears too."}));
    ScriptedAnswer hanging = openai_stream_answer({chunk({{"content", "Working on it"}})}, false);
    hanging.body.push_back(BodyAction::stall());
    server.enqueue(kOpenAiChat, std::move(hanging));

    const int code = gui_page::run_program(scene.git.root() / "data", [&](const Page& page) {
        // The chat is set up through the page's commands; the other test makes one by hand.
        ASSERT_TRUE(page.wait_for("window.tavlenBridge && document.querySelector('.sidebar')"));
        const json made = page.eval(
            "const b = window.tavlenBridge;"
            "const p = await b.invoke('create_provider', {input: {name: 'Scripted', kind: "
            "'open_ai_compatible', "
            "base_url: " +
            Page::quoted(server.base_url() + "v1") +
            ", allow_public: false}});"
            "const w = await b.invoke('open_workspace_path', {path: " +
            Page::quoted(repo.string()) +
            "});"
            "const c = await b.invoke('create_session', {workspaceId: w.id, providerId: p.id, modelId: 'm', "
            "mode: "
            "'chat', access: 'agent', skills: []});"
            "location.hash = '#/workspace/' + encodeURIComponent(w.id) + '/chats/' + c.id; return c.id");
        ASSERT_TRUE(made.is_string()) << made.dump();
        ASSERT_TRUE(page.wait_for_element("textarea[aria-label=\"Message to the model\"]"));

        // Declined: the card says so, the file stays, and the model hears it and answers.
        ASSERT_TRUE(send(page, "Capitalise beta in the notes."));
        ASSERT_TRUE(page.wait_for(card_in(kEditCard, "awaiting_approval")));
        ASSERT_TRUE(page.click(".chat-action[data-status=awaiting_approval] button", "Decline"));
        ASSERT_TRUE(page.wait_for(card_in(kEditCard, "denied")));
        EXPECT_EQ(page.eval(std::string("return (") + kEditCard +
                            ").querySelector('.chat-action-status').textContent"),
                  json("Declined"));
        ASSERT_TRUE(page.wait_for(kLastReply +
                                  "?.querySelector('.chat-answer')?.textContent === 'Left it as it is.'"));
        EXPECT_EQ(read_text(repo / "notes.txt"), "alpha\nbeta\n");
        page.snapshot("window-chat-declined.png");

        // Typed while the reply streams: the message shows at once and the same reply answers it.
        ASSERT_TRUE(composer_says(page, "Send"));
        ASSERT_TRUE(send(page, "Count the apples."));
        ASSERT_TRUE(page.wait_for(kLastReply +
                                  "?.querySelector('.chat-answer')?.textContent === 'Counting the apples'"));
        ASSERT_TRUE(send(page, "And the pears?", "Queue"));
        ASSERT_TRUE(page.wait_for(
            "[...document.querySelectorAll('.chat-msg')].at(-1).matches('.user') && "
            "[...document.querySelectorAll('.chat-msg')].at(-1).textContent === 'And the pears?'"));
        EXPECT_EQ(chat_requests(server).size(), 3u);
        page.snapshot("window-chat-queued.png");
        server.open_gate("counting");
        ASSERT_TRUE(
            page.wait_for(kLastReply + "?.querySelector('.chat-answer')?.textContent === 'Pears too.'"));
        const auto asked = chat_requests(server);
        ASSERT_EQ(asked.size(), 4u);
        EXPECT_NE(asked.back().body.find("And the pears?"), std::string::npos);
        EXPECT_EQ(
            page.eval("return [...document.querySelectorAll('.chat-msg')].slice(-3).map(m => m.textContent)"),
            json({"Counting the apples", "And the pears?", "Pears too."}));

        // Stopped while it hangs: the step ends cancelled and the composer sends again.
        ASSERT_TRUE(composer_says(page, "Send"));
        ASSERT_TRUE(send(page, "Think it over."));
        ASSERT_TRUE(
            page.wait_for(kLastReply + "?.querySelector('.chat-answer')?.textContent === 'Working on it'"));
        ASSERT_TRUE(page.click(".chat-composer button", "Stop"));
        ASSERT_TRUE(page.wait_for(kLastReply + ".dataset.status === 'cancelled'"));
        EXPECT_EQ(page.eval("return " + kLastReply + ".querySelector('.chat-status').textContent"),
                  json("Stopped"));
        EXPECT_TRUE(composer_says(page, "Send"));
        page.snapshot("window-chat-stopped.png");
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tavlen::app
