#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavlen::testing {

// One run of the headless driver tavlen-invoke: its exit code, its standard output split into lines
// (replies and "event ..." lines in the order they happened) and its standard error.
struct InvokeRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs `program` (the tavlen-invoke binary) on the data folder `dir`, feeding `input` (lines
// "name<TAB>json") on standard input; fails the calling test when it cannot be run.
InvokeRun run_invoke(const std::string& program, const std::filesystem::path& dir, const std::string& input);

}  // namespace tavlen::testing
