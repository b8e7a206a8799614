/*
 * Checks that new_id gives well-formed version-4 UUID text and does not repeat, first over 1000
 * calls on one thread, then over four threads of 500 calls each whose results are merged into one
 * set.
 */
#include "core/ids.hpp"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavlen::core {
namespace {

TEST(Ids, AreLowerCaseVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = new_id();
        ASSERT_EQ(id.size(), 36u);
        for (size_t j = 0; j < id.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                ASSERT_EQ(id[j], '-');
            } else {
                ASSERT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group; the two top bits of its digit are fixed at 10, which
        // leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, ThreadsDoNotRepeatEachOther) {
    std::vector<std::vector<std::string>> per(4);
    std::vector<std::thread> threads;
    for (auto& v : per)
        threads.emplace_back([&v] {
            for (int i = 0; i < 500; ++i) v.push_back(new_id());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& v : per) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace tavlen::core
