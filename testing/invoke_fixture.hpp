#pragma once

// The set-up the command tests share: a data folder of their own, tavlen-invoke run on it, and readers
// of its reply and event lines. Header only: the test binary that includes it defines TAVLEN_INVOKE, the
// path of the driver it runs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "testing/invoke_driver.hpp"
#include "testing/temp_dir.hpp"

#ifndef TAVLEN_INVOKE
#error "a test using the invoke fixture defines TAVLEN_INVOKE"
#endif

namespace tavlen::testing {

// J is the JSON type the test reads replies into (tavlen::Json keeps the keys in the order written).
template <typename J = tavlen::Json>
class InvokeTest : public ::testing::Test {
  protected:
    // The data folder tavlen-invoke runs on; made by its first run.
    std::filesystem::path data() const { return dir_.path() / "data"; }

    // One run of tavlen-invoke on data() with these input lines; a run that does not exit 0 fails the test.
    InvokeRun invoke(const std::string& input) {
        auto r = run_invoke(TAVLEN_INVOKE, data(), input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }

    // An input line: the command, a tab and the arguments' JSON text.
    static std::string call(std::string_view command, const J& args) {
        return fmt::format("{}\t{}\n", command, args.dump());
    }

    // The value of a reply line {"ok": …}; anything else fails the test and gives null.
    static J ok(const std::string& line) { return member(line, "ok"); }
    // The value of a reply line {"error": …}; anything else fails the test and gives null.
    static J error(const std::string& line) { return member(line, "error"); }

    // The reply lines of a run, and the events of its "event …" lines, each in the order printed.
    static std::vector<std::string> replies(const InvokeRun& r) {
        std::vector<std::string> out;
        for (const auto& line : r.lines)
            if (!line.starts_with("event ")) out.push_back(line);
        return out;
    }
    static std::vector<J> events(const InvokeRun& r) {
        std::vector<J> out;
        for (const auto& line : r.lines)
            if (line.starts_with("event ")) out.push_back(J::parse(line.substr(6))["event"]);
        return out;
    }

    TempDir dir_;

  private:
    static J member(const std::string& line, const char* key) {
        const J reply = J::parse(line);
        EXPECT_TRUE(reply.contains(key)) << line;
        return reply.contains(key) ? reply[key] : J();
    }
};

}  // namespace tavlen::testing
