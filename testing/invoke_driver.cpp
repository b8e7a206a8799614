#include "testing/invoke_driver.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace tavlen::testing {

InvokeRun run_invoke(const std::string& program, const std::filesystem::path& dir, const std::string& input) {
    core::ProcessRequest request;
    request.program = program;
    request.args = {"--data-dir", dir.string()};
    request.environment = core::copy_environment({"HOME", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"});
    request.stdin_data = input;
    request.time_limit = std::chrono::minutes(2);
    auto r = core::run_process(request);
    EXPECT_TRUE(r) << r.error().message;
    InvokeRun out;
    if (!r) return out;
    out.exit_code = r->exit_code;
    out.err = r->stderr_data;
    std::string_view rest = r->stdout_data;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        out.lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
}

}  // namespace tavlen::testing
