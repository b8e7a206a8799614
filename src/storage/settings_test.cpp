/*
 * Checks the settings record in memory first and then through a database. The table of stored
 * texts drives the lenient parse and compares both the resulting record and the exact warnings. A
 * second table feeds changed default trees to the strict reading and compares its error text. The
 * fixture tests cover loading, saving and replacing rows in the settings table.
 */
#include "storage/settings.hpp"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/query.hpp"
#include "storage/test_db.hpp"

namespace tavlen::storage {
namespace {

// Pins the exact stored form: key order, spacing and default values. Changing a default or adding
// a field means changing this text too. The adjacent literals join into one line without breaks.
constexpr std::string_view kDefaultText =
    R"({"theme":"system","restore_last_workspace":true,"discovery":{"ports":[11434,1234,8000,8080,1337],)"
    R"("lan_enabled":false,"lan_hosts":[],"scan_subnet":false,"tailscale_enabled":false},)"
    R"("queue":{"max_running":3,"max_per_provider":1},"github":"none","onboarding_dismissed":false,)"
    R"("agent_max_steps":0,"agent_confine_commands":true,"team_max_jobs":3,"team_job_timeout_secs":600,)"
    R"("team_delegation":"balanced","expand_auto_applied":false,"skills_catalog":true,"remote_access":false,)"
    R"("remote_port":7247})";

TEST(Settings, TheDefaultsWriteCompactlyInFieldOrder) { EXPECT_EQ(serialize_settings(default_settings()), kDefaultText); }

// Builds the full warning line, newline included. The value is passed as the JSON dump prints it,
// so strings come with their quotes.
std::string ignoring(std::string_view path, std::string_view value) {
    return "ignoring stored setting " + std::string(path) + " = " + std::string(value) +
           ": this build can't read it\n";
}
const std::string kNotAnObject = "stored settings are not a JSON object; using the defaults\n";

struct StoredCase {
    std::string_view stored;
    std::function<void(AppSettings&)> expect;  // changes from the defaults
    // The whole expected warning output, in order; empty when nothing may be reported.
    std::string lines;
};

// Each case names only its differences from the defaults, so a value that leaks into another
// member also fails the comparison.
TEST(Settings, StoredTextsLoadKeyByKeyWithOneLinePerUnreadableValue) {
    const auto same = [](AppSettings&) {};
    // Some values look close to valid but are refused: 70000 is above the 65535 that a 16-bit port
    // can hold, 12.0 is not written as an integer, and "Dark" differs in case. The unknown key
    // "later" is skipped with no line. 3e0 is reported as 3.0 because the line shows the parsed
    // number, not the stored spelling.
    const StoredCase cases[] = {
        {"{}", same, ""},
        {" {\"theme\":\"dark\"}\n", [](AppSettings& s) { s.theme = Theme::Dark; }, ""},
        {R"({"queue":{"max_running":5}})", [](AppSettings& s) { s.queue.max_running = 5; }, ""},
        {R"({"later":{"x":1},"theme":"light"})", [](AppSettings& s) { s.theme = Theme::Light; }, ""},
        {R"({"theme":"dark","theme":"light"})", [](AppSettings& s) { s.theme = Theme::Light; }, ""},
        {R"({"theme":"blue"})", same, ignoring("theme", R"("blue")")},
        {R"({"theme":"Dark"})", same, ignoring("theme", R"("Dark")")},
        {"5", same, kNotAnObject},
        {"not json", same, kNotAnObject},
        {R"("text")", same, kNotAnObject},
        {"{} x", same, kNotAnObject},
        {"[]", same, kNotAnObject},
        {R"({"queue":{"max_running":-1,"max_per_provider":2}})",
         [](AppSettings& s) { s.queue.max_per_provider = 2; }, ignoring("queue.max_running", "-1")},
        {R"({"discovery":null})", same, ignoring("discovery", "null")},
        {R"({"remote_port":70000})", same, ignoring("remote_port", "70000")},
        {R"({"agent_max_steps":12.0})", same, ignoring("agent_max_steps", "12.0")},
        {R"({"agent_max_steps":12,"team_max_jobs":3e0})", [](AppSettings& s) { s.agent_max_steps = 12; },
         ignoring("team_max_jobs", "3.0")},
        {R"({"discovery":{"ports":[80,70000],"lan_enabled":true,"lan_hosts":["a","b"]}})",
         [](AppSettings& s) {
             // The ports array is taken or refused as a whole, since only objects are merged key
             // by key. The 80 is lost with the 70000, while the other discovery keys still apply.
             s.discovery.lan_enabled = true;
             s.discovery.lan_hosts = {"a", "b"};
         },
         ignoring("discovery.ports", "[80,70000]")},
        // Top-level keys in byte order, a nested object's lines at its parent's place.
        {R"({"theme":"x","queue":{"max_per_provider":"a","max_running":true},"agent_max_steps":-1,)"
         R"("discovery":5,"github":"token"})",
         [](AppSettings& s) { s.github = GitHubSource::Token; },
         ignoring("agent_max_steps", "-1") + ignoring("discovery", "5") + ignoring("queue.max_per_provider", R"("a")") +
             ignoring("queue.max_running", "true") + ignoring("theme", R"("x")")},
    };
    for (const auto& c : cases) {
        // A new stream for each case keeps one case's warnings out of the next comparison.
        std::ostringstream lines;
        AppSettings expected = default_settings();
        c.expect(expected);
        EXPECT_EQ(parse_settings(c.stored, lines), expected) << c.stored;
        EXPECT_EQ(lines.str(), c.lines) << c.stored;
    }
}

// Where parse_settings falls back to defaults, read_settings stops with an error, and these cases
// fix its wording.
TEST(Settings, TheRecordReadingOfAMemoryValueGivesTheReadersMessage) {
    struct Case {
        const char* patch;
        const char* message;
    };
    const Case cases[] = {
        {R"({"remote_port":8080.0})", "invalid type: floating point `8080.0`, expected u16"},
        {R"({"remote_port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"theme":"blue"})", "unknown variant `blue`, expected one of `system`, `light`, `dark`"},
        {R"({"queue":null})", "invalid type: null, expected struct QueueSettings"},
        {R"({"discovery":"x"})", R"(invalid type: string "x", expected struct DiscoverySettings)"},
        // The first failure in byte order of the keys, whatever order the value was built in.
        {R"({"theme":"blue","agent_max_steps":true})", "invalid type: boolean `true`, expected u32"},
    };
    for (const auto& c : cases) {
        auto merged = settings_to_json(default_settings());
        const auto patch = nlohmann::ordered_json::parse(c.patch);
        // Replaces top-level keys whole, without merging below them, so {"queue":null} removes the
        // entire default queue object.
        for (const auto& [key, value] : patch.items()) merged[key] = value;
        auto r = read_settings(*core::json::from_json(merged));
        // Stops here on an unexpected success, because the next line needs an error to read.
        ASSERT_FALSE(r) << c.patch;
        EXPECT_EQ(r.error().text(), c.message) << c.patch;
    }
    // The round trip uses values that could be damaged on the way: a quote that needs escaping, a
    // non-ASCII letter, an enumeration away from its default, and the largest 16-bit port.
    auto written = default_settings();
    written.discovery.lan_hosts = {"h\"1", "ü"};
    written.team_delegation = TeamDelegation::Heavy;
    written.remote_port = 65535;
    auto back = core::json::parse(serialize_settings(written));
    ASSERT_TRUE(back);
    EXPECT_EQ(read_settings(*back), written);
}

// GoogleTest builds a new fixture object for each test, so each one gets its own TestDb and rows
// don't carry over.
class SettingsTable : public ::testing::Test {
protected:
    Connection& c() { return db_.conn(); }

    // Gives value and updated_at for each row, ordered by a key that is not itself returned.
    std::vector<std::pair<std::string, std::string>> rows() {
        auto r = query_all<std::pair<std::string, std::string>>(
            c(), "SELECT value, updated_at FROM settings ORDER BY key",
            [](const Row& row) -> StoreResult<std::pair<std::string, std::string>> {
                ColumnReader r(row);
                std::pair<std::string, std::string> out{r.text(0), r.text(1)};
                // Both columns are read first and checked once afterwards, so a bad column turns
                // into an error of the query.
                if (auto e = r.error()) return std::unexpected(*e);
                return out;
            });
        // EXPECT is used because ASSERT can't appear in a function that returns a value; a failed
        // query is recorded and then yields an empty list.
        EXPECT_TRUE(r);
        return r ? *r : decltype(rows()){};
    }

    TestDb db_;
};

TEST_F(SettingsTable, LoadsDefaultsUntilTheFirstSaveAndReadsBackWhatItSaved) {
    auto none = load_settings(c());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, default_settings());
    EXPECT_TRUE(rows().empty()) << "a load writes nothing";

    // One change in the nested queue, one in a list and one in a plain flag, so the read-back
    // covers each kind.
    AppSettings s;
    s.queue.max_running = 9;
    s.discovery.ports = {8080};
    s.remote_access = true;
    ASSERT_TRUE(save_settings(c(), s));
    auto back = load_settings(c());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    const std::string stored = **get_setting(c(), kSettingsKey);
    // The text starts with the first field and ends with the last, though neither was changed: a
    // save writes the full record, not just the differences.
    EXPECT_TRUE(stored.starts_with(R"({"theme":)")) << stored;
    EXPECT_TRUE(stored.ends_with(R"("remote_port":7247})")) << stored;
}

TEST_F(SettingsTable, ALaterPutReplacesTheValueAndTime) {
    ASSERT_TRUE(put_setting(c(), "k", "one"));
    const auto first = rows();
    ASSERT_TRUE(put_setting(c(), "k", "two"));
    const auto second = rows();
    // A single row shows that the second put updated the first row instead of adding another.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].first, "two");
    // Not strictly greater, because both puts can fall within the same clock reading.
    EXPECT_GE(second[0].second, first[0].second);
    EXPECT_EQ(*get_setting(c(), "k"), std::optional<std::string>("two"));
    EXPECT_EQ(*get_setting(c(), "missing"), std::nullopt);
}

}  // namespace
}  // namespace tavlen::storage
