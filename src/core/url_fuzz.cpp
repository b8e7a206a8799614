// libFuzzer target for the URL parser. The test build links it with the standalone driver
// (testing/fuzz_main.cpp), which replays the files named on its command line under the sanitizers;
// linked with -fsanitize=fuzzer by a clang that compiles libstdc++'s std::expected (Debian 12's
// clang 14 does not), the same entry point fuzzes.

#include "core/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = tavlen::core::parse_url(input);
    if (!url) return 0;
    // Invariant: a serialised URL parses back to exactly itself.
    const auto again = tavlen::core::parse_url(url->text());
    if (!again || again->text() != url->text()) std::abort();
    (void)url->origin();
    return 0;
}
