#pragma once

#include "agent/confine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavlen::agent::testing {

// The refusals' fixed tails, written out here so the tests hold the texts byte for byte.
inline const std::string kNeverRun = " is never run by Tavlen";
inline const std::string kRunAnything =
    " can run anything on this computer, so it isn't allowed while commands are kept inside the project folder "
    "(Settings \u2192 Agent)";
inline const std::string kConfinedTail =
    ", which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)";
inline const std::string kInlineCode =
    " runs code given on the command line, which isn't allowed while commands are kept inside the project folder "
    "(Settings \u2192 Agent); put the code in a file in the project instead";

// The argument list of a command line written with single spaces between its words.
inline std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        out.emplace_back(line.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

inline ConfineContext context(bool confined) {
    ConfineContext ctx;
    if (confined) {
        ctx.project_folder = "/home/dev/project";
        ctx.working_folder = "/home/dev/project";
    }
    return ctx;
}

// One command line and the whole check's answer, "" for no objection.
struct LineCase {
    std::string_view line;
    std::string expected;
};

// The whole check of one program and its arguments, as the run_command preparation makes it; ""
// stands for no objection.
inline std::string check_command(std::string_view program, const std::vector<std::string>& args, bool confined) {
    ConfineContext ctx = context(confined);
    return check_confined_program(program, args, ctx).value_or("");
}

// check_command for a command line written with single spaces between its words.
inline std::string check_line(std::string_view line, bool confined) {
    std::vector<std::string> all = words(line);
    return check_command(all.front(), {all.begin() + 1, all.end()}, confined);
}

// Each line refuses as expected while confined and passes without a project folder.
inline void expect_confined_only(std::span<const LineCase> cases) {
    for (const LineCase& c : cases) {
        EXPECT_EQ(check_line(c.line, true), c.expected) << c.line;
        EXPECT_EQ(check_line(c.line, false), "") << c.line;
    }
}

}  // namespace tavlen::agent::testing
