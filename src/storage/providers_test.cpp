/*
 * Exercises the provider storage functions against a real SQLite database, reading back through
 * the same functions or through raw SQL where they don't expose a column. A provider row comes
 * first in each test, because the model tables refer to it by a foreign key. Results carry two
 * layers, an outer success or error and often an inner optional, so a missing provider is a
 * success holding none. Time columns are overwritten with a marker such as 'then', so a later
 * write or its absence shows without waiting for the clock.
 */
#include "storage/providers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/test_db.hpp"

namespace tavlen::storage {
namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own TestDb and can
// reuse ids such as "p1" without clashes.
class ProvidersTable : public ::testing::Test {
protected:
    Connection& c() { return db.conn(); }
    // A failed ASSERT_TRUE here returns from add() only. The calling test is marked failed but
    // runs on.
    void add(std::string_view id, std::string_view name) {
        ASSERT_TRUE(insert_provider(c(), id, name, ProviderKind::Ollama, "http://127.0.0.1:11434", ProviderScope::Loopback));
    }
    // One row in each of the four model tables for the provider.
    void learn_everything(std::string_view id) {
        // The provider must already be added, since these rows reference it. All four use model
        // "m", so a second call for the same provider would add no new keys.
        ASSERT_TRUE(upsert_model_check(c(), id, "m", true, "ok"));
        ASSERT_TRUE(insert_reasoning_seen(c(), id, "m"));
        ASSERT_TRUE(save_think_start(c(), id, "m", ThinkStart::Open));
        ASSERT_TRUE(store_compat_report(c(), id, "m", CompatReport{.server = "Ollama"}, false));
    }
    // The four counts are joined as text, not summed, in the order checks, reasoning, compat
    // reports, think starts. One row in each gives "1111", none gives "0000", and a missing think
    // start alone would give "1110", so a failure shows which table is off. The id is pasted into
    // the SQL, so it must hold no quote.
    std::string model_rows(std::string_view id) {
        const std::string p(id);
        return db.one("SELECT (SELECT count(*) FROM model_checks WHERE provider_id = '" + p +
                      "') || (SELECT count(*) FROM model_reasoning_seen WHERE provider_id = '" + p +
                      "') || (SELECT count(*) FROM model_compat_reports WHERE provider_id = '" + p +
                      "') || (SELECT count(*) FROM model_think_start WHERE provider_id = '" + p + "')");
    }

    TestDb db;
};

TEST_F(ProvidersTable, TheKeyFlagFollowsTheCredentialReference) {
    add("p1", "Local");
    auto p = get_provider(c(), "p1");
    // The first test is for a read without error, the second for a row that was found.
    ASSERT_TRUE(p && *p);
    EXPECT_FALSE((*p)->has_api_key);
    EXPECT_EQ((*p)->created_at, (*p)->updated_at);
    // ordered_json keeps the order in which keys were written, so the comparison of the dumped
    // text fixes the key order too. The credential reference does not appear, only the flag
    // derived from it. The two times are taken from the record because they differ on each run.
    nlohmann::ordered_json j = **p;
    EXPECT_EQ(j.dump(), R"({"id":"p1","name":"Local","kind":"ollama","base_url":"http://127.0.0.1:11434",)"
                        R"("scope":"loopback","has_api_key":false,"created_at":")" +
                            (*p)->created_at + R"(","updated_at":")" + (*p)->updated_at + R"("})");

    // With the marker in place, any new timestamp differs from it, even one taken within the same
    // clock tick as the insert.
    db.exec("UPDATE providers SET updated_at = 'then'");
    ASSERT_TRUE(update_credential_ref(c(), "p1", "provider:p1"));
    EXPECT_TRUE((*get_provider(c(), "p1"))->has_api_key);
    EXPECT_NE((*get_provider(c(), "p1"))->updated_at, "then");
    EXPECT_EQ(*get_credential_ref(c(), "p1"), "provider:p1");
    // Passing none clears the reference, and the flag goes back to false with it.
    ASSERT_TRUE(update_credential_ref(c(), "p1", std::nullopt));
    EXPECT_FALSE((*get_provider(c(), "p1"))->has_api_key);
    EXPECT_EQ(*get_credential_ref(c(), "p1"), std::nullopt);

    // The result is the number of rows changed: 1 here, and 0 for the unknown id below, which is
    // not an error.
    EXPECT_EQ(*update_provider_row(c(), "p1", "Renamed", ProviderKind::OpenAiCompatible, "http://10.0.0.2:8000",
                                   ProviderScope::Private),
              1);
    EXPECT_EQ(*provider_name(c(), "p1"), "Renamed");
    EXPECT_EQ((*get_provider(c(), "p1"))->kind, ProviderKind::OpenAiCompatible);
    EXPECT_EQ(*update_provider_row(c(), "nope", "x", ProviderKind::Ollama, "u", ProviderScope::Public), 0);
    EXPECT_EQ(*get_provider(c(), "nope"), std::nullopt);
    EXPECT_EQ(*provider_name(c(), "nope"), std::nullopt);
    EXPECT_EQ(*get_credential_ref(c(), "nope"), std::nullopt);
}

TEST_F(ProvidersTable, ListsByNameWithoutCaseAndFailsWholeOnAnUnknownKindOrScope) {
    // A byte-wise sort would give Beta, Gamma, alpha, beta. Ignoring case gives alpha, the two
    // betas, Gamma, which also differs from the insertion order.
    for (auto [id, name] : {std::pair{"1", "Gamma"}, {"2", "beta"}, {"3", "alpha"}, {"4", "Beta"}}) add(id, name);
    auto list = load_providers(c());
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p.name);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "alpha");
    // "beta" and "Beta" are equal without case, so either may come first. The set accepts both
    // orders.
    EXPECT_EQ((std::set<std::string>{names[1], names[2]}), (std::set<std::string>{"beta", "Beta"}));
    EXPECT_EQ(names[3], "Gamma");

    // The table's CHECK constraints would refuse the bad words below, so they are switched off to
    // get them stored.
    db.exec("PRAGMA ignore_check_constraints = 1");
    db.exec("UPDATE providers SET scope = 'moon' WHERE id = '1'");
    // One bad row fails the whole list, though the other three are readable.
    EXPECT_EQ(load_providers(c()).error().text(), "stored value is invalid: unknown endpoint scope moon");
    // The scope is still 'moon', so the row now has two bad words. The expected error names the
    // kind, which fixes which one is reported.
    db.exec("UPDATE providers SET kind = 'gpt' WHERE id = '1'");
    EXPECT_EQ(get_provider(c(), "1").error().text(), "stored value is invalid: unknown provider kind gpt");
}

TEST_F(ProvidersTable, RemovingTakesTheModelRowsAndHandsBackTheAccount) {
    add("p1", "a");
    add("p2", "b");
    learn_everything("p1");
    learn_everything("p2");
    ASSERT_TRUE(update_credential_ref(c(), "p1", "provider:p1"));

    // Removing an unknown id succeeds with none and leaves both rows in place.
    auto unknown = remove_provider(c(), "nope");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, std::nullopt);
    EXPECT_EQ(db.one("SELECT count(*) FROM providers"), "2");

    auto removed = remove_provider(c(), "p1");
    ASSERT_TRUE(removed && *removed);
    // The reference comes back with the removal because the row that held it is gone afterwards.
    EXPECT_EQ((*removed)->credential_ref, "provider:p1");
    EXPECT_EQ(model_rows("p1"), "0000");
    // The second provider's rows show that the deletion is limited to the given id.
    EXPECT_EQ(model_rows("p2"), "1111");
    // Here the outer optional is set and the reference inside is none, which keeps "removed, had
    // no key" apart from "no such provider".
    auto keyless = remove_provider(c(), "p2");
    ASSERT_TRUE(keyless && *keyless);
    EXPECT_EQ((*keyless)->credential_ref, std::nullopt);
}

TEST_F(ProvidersTable, DeletingModelRowsKeepsTheProvider) {
    add("p1", "a");
    learn_everything("p1");
    ASSERT_TRUE(delete_model_rows(c(), "p1"));
    EXPECT_EQ(model_rows("p1"), "0000");
    EXPECT_TRUE(*get_provider(c(), "p1"));
}

TEST_F(ProvidersTable, AThinkStartChangesItsTimeOnlyWhenItsValueChanges) {
    add("p1", "a");
    ASSERT_TRUE(save_think_start(c(), "p1", "m", ThinkStart::Open));
    db.exec("UPDATE model_think_start SET learned_at = 'then'");
    // Saving the same value again must leave the time alone, so the marker survives. Saving Plain
    // below replaces it.
    ASSERT_TRUE(save_think_start(c(), "p1", "m", ThinkStart::Open));
    EXPECT_EQ(db.one("SELECT start || ' ' || learned_at FROM model_think_start"), "open then");
    ASSERT_TRUE(save_think_start(c(), "p1", "m", ThinkStart::Plain));
    EXPECT_NE(db.one("SELECT learned_at FROM model_think_start"), "then");
    // Added after "m" but expected before it, so the list is ordered by model id and not by
    // insertion.
    ASSERT_TRUE(save_think_start(c(), "p1", "a-model", ThinkStart::Open));
    auto starts = load_think_starts(c(), "p1");
    ASSERT_TRUE(starts);
    EXPECT_EQ(*starts, (std::vector<std::pair<std::string, std::string>>{{"a-model", "open"}, {"m", "plain"}}));
}

TEST_F(ProvidersTable, AReasoningSightingIsAddedOnce) {
    add("p1", "a");
    // The result tells whether a row was added: true the first time, false when the pair is
    // already there. The marker 'first' shows that the repeat does not touch the stored time.
    EXPECT_EQ(*insert_reasoning_seen(c(), "p1", "m"), true);
    db.exec("UPDATE model_reasoning_seen SET seen_at = 'first'");
    EXPECT_EQ(*insert_reasoning_seen(c(), "p1", "m"), false);
    EXPECT_EQ(db.one("SELECT seen_at FROM model_reasoning_seen"), "first");
}

// A minimal model type for the test. The callback given to apply_model_facts writes its fields, so
// the test decides where each fact goes.
struct ListedModel {
    std::string id;
    std::optional<ModelCheck> tool_test;
    std::string reasoning = "no";
};

TEST_F(ProvidersTable, ModelFactsAnnotateTheListedModels) {
    add("p1", "a");
    ASSERT_TRUE(upsert_model_check(c(), "p1", "m1", false, "no tool call"));
    // The second check for the same model overwrites the first, and the returned value is what the
    // listed model must carry later.
    auto stored = upsert_model_check(c(), "p1", "m1", true, "called the tool");
    ASSERT_TRUE(stored);
    // A stored fact for a model that is not in the list, which must not disturb the two that are.
    ASSERT_TRUE(upsert_model_check(c(), "p1", "gone", true, "x"));
    ASSERT_TRUE(insert_reasoning_seen(c(), "p1", "m2"));

    // m2 starts with a check that the database does not have. The callback receives none for it
    // and assigns that, so the stale value is cleared rather than kept.
    std::vector<ListedModel> models{{"m1", std::nullopt, "no"}, {"m2", ModelCheck{true, "stale", "t"}, "no"}};
    auto facts = load_model_facts(c(), "p1");
    ASSERT_TRUE(facts);
    apply_model_facts(std::move(*facts), models, [](ListedModel& m, std::optional<ModelCheck> check, bool seen) {
        m.tool_test = std::move(check);
        if (seen) m.reasoning = "yes";
    });
    EXPECT_EQ(models[0].tool_test, *stored);
    EXPECT_EQ(models[0].reasoning, "no");
    EXPECT_EQ(models[1].tool_test, std::nullopt);
    EXPECT_EQ(models[1].reasoning, "yes");
}

TEST_F(ProvidersTable, ACompatReportIsStoredWithItsToolTestAsOne) {
    add("p1", "a");
    // tested_at is left unset here. Storing fills it in, and the returned report must match both
    // the table column and the report read back.
    CompatReport report{.server = "vLLM", .checks = {{CheckId::ToolCalls, CheckState::Ok, "fine", std::nullopt}}};
    // The last argument says whether to record a passed tool test along with the report.
    auto first = store_compat_report(c(), "p1", "m", report, true);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->tested_at.empty());
    EXPECT_EQ(db.one("SELECT tested_at FROM model_compat_reports"), first->tested_at);
    EXPECT_EQ(*load_compat_report(c(), "p1", "m"), *first);
    EXPECT_EQ(load_model_checks(c(), "p1")->at("m").detail, "passed the compatibility check");

    // A later failed run replaces the report and leaves the tool test alone.
    ASSERT_TRUE(upsert_model_check(c(), "p1", "m", false, "kept"));
    report.server = "llama.cpp";
    ASSERT_TRUE(store_compat_report(c(), "p1", "m", report, false));
    EXPECT_EQ(db.one("SELECT count(*) FROM model_compat_reports"), "1");
    EXPECT_EQ((*load_compat_report(c(), "p1", "m"))->server, "llama.cpp");
    EXPECT_EQ(load_model_checks(c(), "p1")->at("m").detail, "kept");

    // When the tool test cannot be stored, neither is the report.
    db.exec("CREATE TRIGGER no_checks BEFORE UPDATE ON model_checks BEGIN SELECT RAISE(ABORT, 'checks are frozen'); END");
    // The model already has a check row, so storing a passed test becomes an UPDATE and fires the
    // trigger. The new server name makes it visible whether the report was written anyway: it must
    // still read "llama.cpp".
    report.server = "Ollama";
    auto failed = store_compat_report(c(), "p1", "m", report, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "checks are frozen");
    EXPECT_EQ((*load_compat_report(c(), "p1", "m"))->server, "llama.cpp");
}

TEST_F(ProvidersTable, AnUnreadableStoredReportReadsAsNoneAndStays) {
    add("p1", "a");
    EXPECT_EQ(*load_compat_report(c(), "p1", "m"), std::nullopt);
    // Both texts are valid JSON but not acceptable reports: the first has no fields, the second
    // has a check entry that the reader refuses.
    for (const char* text : {"{}", R"({"server":"s","checks":[{"id":"vision","state":"ok","detail":"d"}],"tested_at":"t"})"}) {
        // Provider and model form the key, so the second round replaces the first row and the
        // table holds a single report to compare.
        db.exec(std::string("INSERT OR REPLACE INTO model_compat_reports VALUES ('p1', 'm', '") + text + "', 't')");
        auto r = load_compat_report(c(), "p1", "m");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::nullopt) << text;
        // Reading must not delete or rewrite what it could not understand.
        EXPECT_EQ(db.one("SELECT report FROM model_compat_reports"), text);
    }
}

}  // namespace
}  // namespace tavlen::storage
