// The chat commands driven through tavlen-invoke, as the window calls them.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "storage/database.hpp"
#include "testing/invoke_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

// Feeds command lines to the program and compares its reply lines. A line is the command name, a
// tab, the JSON arguments and a newline; several joined in one string give one reply each, in the
// same order. Between calls of invoke a test can reach into the same database with sql.
class ChatCommands : public tavlen::testing::InvokeTest<Json> {
protected:
    ChatCommands() {
        // The folder must exist before sql opens the database file in it.
        std::filesystem::create_directories(data());
        // Chats refer to these rows: p1 is the one known provider and w1 the one known workspace.
        // The folder /w1 need not exist, since the chat commands work on rows and do not resolve
        // the root.
        sql("INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
            "('p1', 'local', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't');"
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w1', 'w1', '/w1', 't', 't')");
    }

    // Opens a connection of its own for the call and closes it on return. A failed ASSERT leaves
    // only this function, not the test that called it.
    void sql(const std::string& statements) {
        auto db = storage::open_database(data() / "tavlen.sqlite");
        ASSERT_TRUE(db);
        auto r = db->connection.execute_batch(statements);
        ASSERT_TRUE(r) << r.error().text();
    }
    // workspace and skills go in as raw JSON, so a caller passes null or a name with its own
    // quotes; provider and access get their quotes here.
    static std::string create(std::string_view workspace, std::string_view provider, std::string_view access,
                              std::string_view skills = "[]") {
        return fmt::format(
            "create_session\t{{\"workspaceId\":{},\"providerId\":\"{}\",\"modelId\":\"m\",\"mode\":\"chat\","
            "\"access\":\"{}\",\"skills\":{}}}\n",
            workspace, provider, access, skills);
    }
    static std::vector<std::string> ids(const Json& chats) {
        std::vector<std::string> out;
        for (const auto& c : chats) out.push_back(c["id"]);
        return out;
    }
};

TEST_F(ChatCommands, CreatingAChatChecksTheProviderThenTheWorkspaceRule) {
    // Each line isolates one outcome. The second breaks two rules at once, unknown provider and
    // edit without a workspace, and so fixes which check comes first.
    const auto lines = invoke(create("null", "p1", "edit") + create("null", "nope", "edit") +
                              create("null", "p1", "none", R"(["a/x","a/x"])") + create("\"nope\"", "p1", "edit") +
                              create("\"w1\"", "p1", "agent") + create("null", "p1", "sometimes")).lines;
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], R"({"error":{"code":"invalid_input","message":"tool access needs a workspace"}})");
    EXPECT_EQ(lines[1], R"({"error":{"code":"not_found","message":"provider not found"}})");

    const Json chat = ok(lines[2]);
    std::vector<std::string> keys;
    // items() walks the fields in the order of the reply, so the comparison fixes their order as
    // well as their names.
    for (const auto& [key, value] : chat.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "provider_id", "model_id", "title", "mode", "access",
                                              "approval", "thinking", "skills", "created_at", "updated_at"}));
    EXPECT_EQ(chat["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(chat["workspace_id"], nullptr);
    EXPECT_EQ(chat["provider_id"], "p1");
    EXPECT_EQ(chat["title"], "New chat");
    EXPECT_EQ(chat["access"], "none");
    EXPECT_EQ(chat["approval"], "manual");
    EXPECT_EQ(chat["thinking"], "default");
    // The skill sent twice is stored twice.
    EXPECT_EQ(chat["skills"], Json::parse(R"(["a/x","a/x"])"));
    EXPECT_EQ(chat["created_at"], chat["updated_at"]);

    // A workspace id is present, so the tool access rule is met; the unknown id is then refused at
    // the insert, which gives code storage.
    EXPECT_EQ(error(lines[3])["code"], "storage");
    EXPECT_EQ(ok(lines[4])["workspace_id"], "w1");
    // The router refuses "sometimes" before the command body runs, so the error is a plain string
    // and not an object with code and message. Only its beginning is compared.
    EXPECT_TRUE(lines[5].starts_with(R"({"error":"invalid args `access` for command `create_session`: )")) << lines[5];
}

TEST_F(ChatCommands, RenamingAndSettingsChangeOneChatOrNothing) {
    auto lines = invoke(create("null", "p1", "none") + create("null", "p1", "none") + create("\"w1\"", "p1", "ask")).lines;
    ASSERT_EQ(lines.size(), 3u);
    const std::string first = ok(lines[0])["id"], second = ok(lines[1])["id"], in_workspace = ok(lines[2])["id"];
    // Chats created in quick succession could share a timestamp. Fixed days in the past give a
    // known start, with first older than second, and any later change gets a newer time.
    sql(fmt::format("UPDATE chat_sessions SET updated_at = '2026-01-01T00:00:00.000Z' WHERE id = '{}';"
                    "UPDATE chat_sessions SET updated_at = '2026-01-02T00:00:00.000Z' WHERE id = '{}';"
                    "UPDATE chat_sessions SET updated_at = '2026-01-03T00:00:00.000Z' WHERE id = '{}'",
                    first, second, in_workspace));

    // rest is the inside of a JSON object without braces, appended after sessionId.
    const auto on = [&](std::string_view command, std::string_view id, std::string_view rest) {
        return fmt::format("{}\t{{\"sessionId\":\"{}\",{}}}\n", command, id, rest);
    };
    // The commands run in order on one database, so each list shows the effect of the lines above
    // it. Replies 0 to 6 are changes and refusals, 7 the first list, 8 to 10 changes to second, 11
    // and 12 the closing lists.
    lines = invoke(on("rename_session", first, R"("title":" \t\n")") +
                   on("rename_session", first, R"("title":"\u00a0Plans for Q3\u3000")") +
                   on("rename_session", "nope", R"("title":"x")") +
                   on("set_session_access", first, R"("access":"edit")") +
                   on("set_session_access", "nope", R"("access":"edit")") +
                   on("set_session_model", first, R"("providerId":"gone","modelId":"m2")") +
                   on("set_session_model", first, R"("providerId":"p1","modelId":"any name")") +
                   "list_sessions\t{\"workspaceId\":null}\n" +
                   on("set_session_thinking", second, R"("thinking":"high")") +
                   on("set_session_skills", second, R"("skills":["b/y","a/x","b/y"])") +
                   on("set_session_mode", second, R"("mode":"brainstorm")") +
                   "list_sessions\t{}\n" +
                   "list_sessions\t{\"workspaceId\":\"w1\"}\n").lines;
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], R"({"error":{"code":"invalid_input","message":"the title cannot be empty"}})");
    // The no-break space and the ideographic space around the title are trimmed; the spaces
    // between the words stay.
    EXPECT_EQ(ok(lines[1])["title"], "Plans for Q3");
    EXPECT_EQ(lines[2], R"({"error":{"code":"not_found","message":"chat not found"}})");
    EXPECT_EQ(lines[3], R"({"error":{"code":"invalid_input","message":"tool access needs a workspace"}})");
    EXPECT_EQ(lines[4], R"({"error":{"code":"not_found","message":"chat not found"}})");
    // The provider "gone" has no row, so the database refuses the update.
    EXPECT_EQ(error(lines[5])["code"], "storage");
    EXPECT_EQ(ok(lines[6])["model_id"], "any name");

    // Only chats without a workspace, newest change first; every change moves a chat to the top.
    const Json before = ok(lines[7]);
    // first started a day behind second and leads now because of its rename and model change.
    EXPECT_EQ(ids(before), (std::vector<std::string>{first, second}));
    EXPECT_EQ(before[0]["access"], "none") << "the refused access change left the chat as it was";
    EXPECT_EQ(before[0]["provider_id"], "p1");
    EXPECT_EQ(ok(lines[8])["thinking"], "high");
    // Neither sorted nor made unique: b/y comes back in both places.
    EXPECT_EQ(ok(lines[9])["skills"], Json::parse(R"(["b/y","a/x","b/y"])"));
    EXPECT_EQ(ok(lines[10])["mode"], "brainstorm");
    // The three changes to second put it back on top. This list was asked for with empty arguments
    // and covers the same chats as the one asked for with null.
    EXPECT_EQ(ids(ok(lines[11])), (std::vector<std::string>{second, first}));
    // The chat in w1 appears here alone and was absent from both lists above.
    EXPECT_EQ(ids(ok(lines[12])), std::vector<std::string>{in_workspace});
}

}  // namespace
}  // namespace tavlen::app
