/*
 * Pins the exact JSON text of the model writer and the choices made when a context window is read.
 * The writer tests compare whole strings, so a change in key order, spacing or escaping fails
 * them. The window cases are rows of one table, run through read_context_length by a single loop.
 */
#include "providers/model_info.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tavlen::providers {
namespace {

TEST(ModelInfoWriter, FixedKeyOrder) {
    EXPECT_EQ(*model_infos_to_json({}), "[]");
    EXPECT_EQ(*model_infos_to_json({ModelInfo::fresh("m")}),
              R"([{"id":"m","kind":"chat","context_length":null,)"
              R"("capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null}])");
    // The quote in the id exercises escaping, and the three capabilities hold three different
    // values, so swapping two of them in the output would show.
    ModelInfo full{"e\"1", ModelKind::Embedding, 8192, {Capability::Yes, Capability::No, Capability::Unknown},
                   ToolTest{true, "called the tool", "2026-01-02T03:04:05.006Z"}};
    EXPECT_EQ(*model_infos_to_json({full, ModelInfo::fresh("m")}),
              R"([{"id":"e\"1","kind":"embedding","context_length":8192,)"
              R"("capabilities":{"tools":"yes","vision":"no","reasoning":"unknown"},)"
              R"("tool_test":{"passed":true,"detail":"called the tool","tested_at":"2026-01-02T03:04:05.006Z"}},)"
              R"({"id":"m","kind":"chat","context_length":null,)"
              R"("capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null}])");
    // The byte 0xFF cannot occur in UTF-8, so the conversion must return an error instead of text.
    EXPECT_FALSE(model_infos_to_json({ModelInfo::fresh("bad\xff")}));
}

TEST(ContextLength, ReadsModelInfoAndNumCtx) {
    // The numbers under model_info are int literals, which nlohmann stores as signed, so these
    // rows reach the signed branch of the reader rather than the unsigned one used for parsed
    // replies. A row that omits a key also tests its absence.
    const struct {
        const char* name;
        nlohmann::json reply;
        std::optional<std::uint32_t> window;
    } cases[] = {
        {"num_ctx lowers the window", {{"model_info", {{"llama.context_length", 131072}}}, {"parameters", "num_ctx 8192"}}, 8192},
        {"num_ctx never raises it", {{"model_info", {{"llama.context_length", 131072}}}, {"parameters", "num_ctx 262144"}}, 131072},
        {"the first key in byte order decides, a string gives no candidate",
         {{"model_info", {{"a.context_length", "big"}, {"b.context_length", 4096}}}}, std::nullopt},
        {"byte order puts capitals first", {{"model_info", {{"B.context_length", 2048}, {"a.context_length", 4096}}}}, 2048},
        {"a bare key is no candidate", {{"model_info", {{"context_length", 4096}}}}, std::nullopt},
        {"a candidate of 0", {{"model_info", {{"x.context_length", 0}}}}, 0},
        {"a negative candidate", {{"model_info", {{"x.context_length", -1}}}, {"parameters", "num_ctx 512"}}, 512},
        {"CRLF lines, a plus sign and tabs",
         {{"parameters", "temperature 0.7\r\nnum_ctx\t\t+8192\r\nstop x"}}, 8192},
        {"0, negatives and words are passed over",
         {{"parameters", "num_ctx 0\nnum_ctx -5\nnum_ctx many\nnum_ctx   4096\nnum_ctx 100"}}, 4096},
        {"beyond 32 bits is capped", {{"parameters", "num_ctx 5000000000"}}, 4294967295u},
        {"beyond 64 bits is no value", {{"parameters", "num_ctx 99999999999999999999\nnum_ctx 7"}}, 7},
        {"a key without a value", {{"parameters", "num_ctx"}}, std::nullopt},
        {"leading blanks on a line", {{"parameters", "  num_ctx 300  "}}, 300},
        {"neither source", {{"license", "x"}}, std::nullopt},
        {"mistyped sources", {{"model_info", "x"}, {"parameters", 5}}, std::nullopt},
    };
    // The row's name is printed on a mismatch, since the line number is the same for all rows.
    for (const auto& c : cases) EXPECT_EQ(read_context_length(c.reply), c.window) << c.name;
}

}  // namespace
}  // namespace tavlen::providers
