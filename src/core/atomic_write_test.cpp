/*
 * Checks the atomic write on a real temporary folder, both for a successful create and replace and
 * for a target that cannot be created.
 */
#include "core/atomic_write.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::core {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AtomicWrite, CreatesReplacesAndKeepsTheMode) {
    testing::TempDir dir;
    const auto file = dir.path() / "a.txt";
    ASSERT_TRUE(write_file_atomic(file, "one"));
    EXPECT_EQ(slurp(file), "one");

    // 0600 differs from the default mode argument of 0666, so finding it after the next write
    // shows that it came from the replaced file.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomic(file, std::string(100000, 'x')));
    EXPECT_EQ(slurp(file).size(), 100000u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, AFailureLeavesTheTargetAlone) {
    testing::TempDir dir;
    // The temporary file goes into the target's parent, so a missing parent already fails at the
    // open step, which the error text must name.
    const auto missing = dir.path() / "no-such-folder" / "a.txt";
    const auto r = write_file_atomic(missing, "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("could not create"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace tavlen::core
