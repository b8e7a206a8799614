/*
 * Checks the report's JSON by writing a sample and reading it back, then by feeding the reader
 * handwritten texts. One builder supplies the full report that the writing tests adjust, while the
 * reading test uses its own short texts so that single deviations stand out. The expected strings
 * pin exact bytes and error columns, so a change in key order, number formatting or error wording
 * shows up here.
 */
#include "storage/compat_report.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlen::storage {
namespace {

CompatReport sample() {
    CompatReport r;
    r.server = "llama.cpp";
    // 0.1 has no exact binary form: widened straight to double it would print as
    // 0.10000000149011612, so this value exercises the shortest-text conversion. 42.5 is exact
    // either way.
    r.prompt_tokens_per_s = 0.1f;
    r.output_tokens_per_s = 42.5f;
    // The cast from index to id holds only while the enumerators count up from 0 in the same order
    // as the names.
    for (std::size_t i = 0; i < EnumNames<CheckId>::names.size(); ++i)
        r.checks.push_back({static_cast<CheckId>(i), CheckState::NotRun, "not run", std::nullopt});
    // Index 1 is the ToolCalls entry from the loop. Giving it advice makes the sample cover both a
    // string and a null.
    r.checks[1] = {CheckId::ToolCalls, CheckState::Missing, "no tool calls", "start the server with --jinja"};
    r.tested_at = "2026-03-05T14:07:09.123Z";
    return r;
}

TEST(CompatReportJson, WritesEveryKeyInOrderAndReadsBackEqual) {
    const CompatReport r = sample();
    const std::string text = compat_report_text(r);
    EXPECT_TRUE(text.starts_with(
        R"({"server":"llama.cpp","prompt_tokens_per_s":0.1,"output_tokens_per_s":42.5,"checks":[)"
        R"({"id":"model_listed","state":"not_run","detail":"not run","advice":null},)"
        R"({"id":"tool_calls","state":"missing","detail":"no tool calls","advice":"start the server with --jinja"},)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"({"id":"speed","state":"not_run","detail":"not run","advice":null}],)"
                               R"("tested_at":"2026-03-05T14:07:09.123Z"})"))
        << text;
    auto back = read_compat_report(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);

    // The two speeds reach null by different routes, one because it is absent and the other
    // because infinity has no JSON number.
    CompatReport unmeasured = r;
    unmeasured.prompt_tokens_per_s.reset();
    unmeasured.output_tokens_per_s = std::numeric_limits<float>::infinity();
    const auto j = serialize_compat_report(unmeasured);
    EXPECT_TRUE(j["prompt_tokens_per_s"].is_null());
    EXPECT_TRUE(j["output_tokens_per_s"].is_null());
}

TEST(CompatReportJson, BytesThatAreNotUtf8AreStoredAsReplacementCharacters) {
    CompatReport r = sample();
    r.server = "srv\xff";
    // These are the first two bytes of a three-byte sequence. The cut sequence becomes one U+FFFD,
    // not one for each byte.
    r.checks[0].detail = "cut \xe2\x82";
    const std::string text = compat_report_text(r);
    auto back = read_compat_report(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->server, "srv\uFFFD");
    EXPECT_EQ(back->checks[0].detail, "cut \uFFFD");
}

TEST(CompatReportJson, ReadsLooselyWhereAllowedAndRefusesAnythingElseWhole) {
    const std::string check = R"({"id":"speed","state":"ok","detail":"d"})";
    // The keys are out of order, "extra" is unknown, both speeds are left out and the check has no
    // advice, yet the text must be read.
    auto loose = read_compat_report(R"({"checks":[)" + check + R"(],"tested_at":"t","server":"s","extra":[1]})");
    ASSERT_TRUE(loose) << loose.error().text();
    EXPECT_EQ(loose->prompt_tokens_per_s, std::nullopt);
    EXPECT_EQ(loose->checks.at(0).advice, std::nullopt);
    auto nulls = read_compat_report(R"({"server":"s","prompt_tokens_per_s":null,"checks":[],"tested_at":"t"})");
    ASSERT_TRUE(nulls) << nulls.error().text();

    struct Case {
        std::string text;
        std::string_view error;
    };
    // The columns count from 1 and point at the end of the offending token: in the repeated-key
    // case the second "server" fills columns 43 to 50, so the error says 50. A missing field is
    // reported at the closing brace of its object.
    const Case refused[] = {
        {"{}", "missing field `server` at line 1 column 2"},
        {R"({"server":"s","checks":[],"tested_at":"t","server":"s"})", "duplicate field `server` at line 1 column 50"},
        {R"({"server":1,"checks":[],"tested_at":"t"})",
         "invalid type: integer `1`, expected a string at line 1 column 11"},
        {R"({"server":"s","checks":[{"id":"vision","state":"ok","detail":"d"}],"tested_at":"t"})",
         "unknown variant `vision`, expected one of `model_listed`, `tool_calls`, `tool_results`, "
         "`streamed_tool_calls`, `token_counts`, `json_replies`, `reasoning`, `context_window`, `long_prompt`, "
         "`prefix_cache`, `long_run`, `speed` at line 1 column 38"},
        {R"({"server":"s","checks":[{"id":"speed","state":"great","detail":"d"}],"tested_at":"t"})",
         "unknown variant `great`, expected one of `ok`, `missing`, `unknown`, `not_run` at line 1 column 53"},
        {R"({"server":"s","checks":[{"id":"speed","state":"ok"}],"tested_at":"t"})",
         "missing field `detail` at line 1 column 51"},
        {R"({"server":"s","checks":[],"tested_at":"t","output_tokens_per_s":"fast"})",
         R"(invalid type: string "fast", expected f32 at line 1 column 70)"},
        {"not json", "expected ident at line 1 column 2"},
    };
    for (const auto& c : refused) {
        auto r = read_compat_report(c.text);
        // The assertion must stop the test here, because error() may not be called on a result
        // that holds a report.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace tavlen::storage
