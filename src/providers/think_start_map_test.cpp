#include "providers/think_start_map.hpp"

#include <string>

#include <gtest/gtest.h>

#include "storage/providers.hpp"
#include "storage/test_db.hpp"

namespace tavlen::providers {
namespace {

Endpoint think_endpoint(const std::string& base, ProviderKind kind = ProviderKind::OpenAiCompatible) {
    // The parse result is dereferenced unchecked, so base must be a URL that parses.
    return {*core::parse_url(base), std::nullopt, kind};
}

core::Url url(const std::string& text) { return *core::parse_url(text); }

TEST(ThinkStartMap, KeysIgnoreTrailingSlashesAndForgettingKeepsLongerBaseUrls) {
    SharedThinkStarts map;
    EXPECT_EQ(think_start_key(url("http://127.0.0.1:1/v1//"), "m"), "http://127.0.0.1:1/v1/ m");
    remember_think_start(map, url("http://127.0.0.1:1/v1"), "a", ThinkStart::Open);
    remember_think_start(map, url("http://127.0.0.1:1/v1/"), "a", ThinkStart::Plain);  // already known: kept
    remember_think_start(map, url("http://127.0.0.1:1/v1"), "b", ThinkStart::Plain);
    remember_think_start(map, url("http://127.0.0.1:1/v10"), "a", ThinkStart::Plain);
    // Both spellings of the URL give this one key, and Open from the first call outlived the later
    // Plain. The mark is false because a remembered start is already stored.
    EXPECT_EQ(map.lock()->at("http://127.0.0.1:1/v1/ a"), (ThinkStartEntry{false, ThinkStart::Open}));

    forget_think_starts(map, url("http://127.0.0.1:1/v1"));
    EXPECT_EQ(*map.lock(), (ThinkStartMap{{"http://127.0.0.1:1/v10/ a", {false, ThinkStart::Plain}}}));

    // The next reply of a forgotten model starts unknown.
    ChatRequest request;
    request.model = "a";
    EXPECT_EQ(begin_think_split(map, think_endpoint("http://127.0.0.1:1/v1"), request).known_start(), ThinkStart::Unknown);
}

TEST(ThinkStartMap, NoteMarksPendingOnlyWhenTheStartChanges) {
    SharedThinkStarts map;
    const Endpoint ep = think_endpoint("http://127.0.0.1:1/v1");
    remember_think_start(map, ep.base_url, "m", ThinkStart::Plain);
    // Feeds the text to a fresh splitter as one finished reply and hands the splitter back, since
    // that is where note_think_start reads what the reply showed.
    const auto reply_with = [](std::string text, bool json_guard) {
        ThinkSplitter s(ThinkStart::Unknown, json_guard);
        (void)s.split_think(text);
        (void)s.finish_think_split(true);
        return s;
    };
    // The "stop" ending matters: a reply that ended "length" or "error" would be skipped before
    // its text counted.
    const ChatReply done{{}, "stop", {}, {}, false, false};
    note_think_start(map, ep, "m", reply_with("Hello", false), done);
    // "Hello" shows a plain start and the entry is already Plain, so nothing changed and the mark
    // stays false.
    EXPECT_EQ(map.lock()->at(think_start_key(ep.base_url, "m")), (ThinkStartEntry{false, ThinkStart::Plain}));

    // White space only, or a guarded JSON reply, teaches nothing.
    note_think_start(map, ep, "w", reply_with("  \n", false), done);
    note_think_start(map, ep, "j", reply_with("{\"a\":1}", true), done);
    // The one entry is "m"; neither "w" nor "j" was created, not even as Unknown.
    EXPECT_EQ(map.lock()->size(), 1u);

    note_think_start(map, ep, "n", reply_with("Hello", false), done);
    // With no earlier entry for "n", the first plain reply counts as a change and is pending.
    EXPECT_EQ(map.lock()->at(think_start_key(ep.base_url, "n")), (ThinkStartEntry{true, ThinkStart::Plain}));
}

class ThinkStartStore : public ::testing::Test {
protected:
    ThinkStartStore() {
        auto opened = storage::open_database(dir.path() / "tavlen.sqlite");
        // A constructor cannot use the ASSERT macros, which return from the function, so this is
        // an EXPECT.
        EXPECT_TRUE(opened) << opened.error().text();
        db = std::make_unique<core::Guarded<storage::Database>>(std::move(*opened));
        add("p", "open_ai_compatible", "http://127.0.0.1:8080/v1");
    }

    void add(const std::string& id, const std::string& kind, const std::string& base) {
        auto r = db->lock()->connection.execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES (?1, 'p', ?2, ?3, 'loopback', 't', 't')",
            id, kind, base);
        ASSERT_TRUE(r) << r.error().text();
    }

    // Returns the stored start and its time as one text, so comparing two results also shows a row
    // rewritten at another time. "none" stands for no row and for a failed query alike.
    std::string learned_at(const std::string& model) {
        auto st = storage::Statement::prepare(db->lock()->connection,
                                              "SELECT start || ' ' || learned_at FROM model_think_start WHERE model_id = '" + model + "'");
        if (!st || !st->step().value_or(false)) return "none";
        return st->row().text(0).value_or("?");
    }

    // Declared before db, and so destroyed after it: the database is closed before its directory
    // object goes.
    tavlen::testing::TempDir dir;
    std::unique_ptr<core::Guarded<storage::Database>> db;
    SharedThinkStarts map;
};

TEST_F(ThinkStartStore, TheSameServerIsTheSameOriginAndKind) {
    const struct {
        const char* base;
        ProviderKind kind;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8080/api", ProviderKind::OpenAiCompatible, true},
        {"http://127.0.0.1:8080/v1", ProviderKind::OpenAiCompatible, true},
        {"http://127.0.0.1:8081/v1", ProviderKind::OpenAiCompatible, false},
        {"https://127.0.0.1:8080/v1", ProviderKind::OpenAiCompatible, false},
        {"http://127.0.0.2:8080/v1", ProviderKind::OpenAiCompatible, false},
        {"http://127.0.0.1:8080/v1", ProviderKind::Ollama, false},
    };
    for (const auto& c : cases) {
        auto same = same_provider_server(db->lock()->connection, "p", think_endpoint(c.base, c.kind));
        ASSERT_TRUE(same) << same.error().text();
        EXPECT_EQ(*same, c.same) << c.base;
    }
    // A written default port is the default port.
    add("d", "ollama", "http://127.0.0.1/");
    EXPECT_TRUE(same_provider_server(db->lock()->connection, "d", think_endpoint("http://127.0.0.1:80", ProviderKind::Ollama)).value());
    // An unknown provider is the value false, not a storage error, for which value() would throw.
    EXPECT_FALSE(same_provider_server(db->lock()->connection, "gone", think_endpoint("http://127.0.0.1:8080/v1")).value());
}

TEST_F(ThinkStartStore, APendingStartIsStoredOnceAndOnlyForTheSameServer) {
    const Endpoint ep = think_endpoint("http://127.0.0.1:8080/v1");
    // Inserted directly as pending, so this part does not depend on note_think_start.
    map.lock()->insert({think_start_key(ep.base_url, "m"), {true, ThinkStart::Open}});
    learn_think_start(map, *db, "p", ep, "m");
    const std::string first = learned_at("m");
    EXPECT_TRUE(first.starts_with("open ")) << first;
    EXPECT_FALSE(map.lock()->at(think_start_key(ep.base_url, "m")).pending);

    // Learning what the map holds leaves nothing pending, so nothing is written.
    map.lock()->at(think_start_key(ep.base_url, "m")).start = ThinkStart::Plain;
    // Told that replies start open, the splitter takes the text before </think> as reasoning
    // although no opening tag was sent. The entry was just set to Plain, so noting this reply
    // changes it and marks it.
    ThinkSplitter open(ThinkStart::Open, false);
    (void)open.split_think("reasoning</think>answer");
    note_think_start(map, ep, "m", open, ChatReply{{}, "stop", {}, {}, false, false});
    EXPECT_TRUE(map.lock()->at(think_start_key(ep.base_url, "m")).pending);
    // Puts back the stored state, so noting the same reply again finds no change.
    map.lock()->at(think_start_key(ep.base_url, "m")) = {false, ThinkStart::Open};
    note_think_start(map, ep, "m", open, ChatReply{{}, "stop", {}, {}, false, false});
    EXPECT_FALSE(map.lock()->at(think_start_key(ep.base_url, "m")).pending);
    learn_think_start(map, *db, "p", ep, "m");
    // Equal including the time, because without a pending mark the second call had nothing to
    // store.
    EXPECT_EQ(learned_at("m"), first);

    // A provider that moved to another port drops the pending start without storing it.
    const Endpoint moved = think_endpoint("http://127.0.0.1:9090/v1");
    map.lock()->insert({think_start_key(moved.base_url, "x"), {true, ThinkStart::Plain}});
    learn_think_start(map, *db, "p", moved, "x");
    EXPECT_EQ(learned_at("x"), "none");
    // The mark is taken before the server is compared, so a refused start is not tried again on
    // the next call.
    EXPECT_FALSE(map.lock()->at(think_start_key(moved.base_url, "x")).pending);
}

}  // namespace
}  // namespace tavlen::providers
