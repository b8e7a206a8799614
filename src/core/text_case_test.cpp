#include "core/text_case.hpp"

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

TEST(Lowercase, UsesFullUnicodeMappings) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Qwen-Coder", "qwen-coder"},
        {"ÄÖÜ", "äöü"},
        {"İstanbul", "i\xCC\x87stanbul"},  // one letter becomes two code points
        {"ΟΔΟΣ", "οδος"},                  // final sigma
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavlen::core
