// The parser against node's WHATWG URL implementation, over a generated table of inputs.

#include "core/process.hpp"
#include "core/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavlen::core {
namespace {

const std::vector<std::string> kHosts = {
    // IPv4 in short, hex, octal and overflowing forms.
    "127.1", "0x7f.1", "0X7F.0.0.1", "0177.0.0.1", "017700000001", "4294967295", "4294967296", "1.2.3.256",
    "1.2.3.4.", "1.2.3.4..", "1.2.3.4.5", "1..2", "0x", "0x.0x", "09.1", "08", "1.0x100", "256.0.0.1", "1.256",
    "1.65536", "1.2.65536", "1.16777216", "0.0.0.0", "1.2.3.09", "1e.2", "x.0x10", "a.1", "1.a", "0x1g",
    "0xffffffff", "0x100000000", "00000000000000000001", "1.2.3.4%2e", "%31.2.3.4",
    // IPv6 with zero runs, embedded IPv4 and mistakes.
    "[::1]", "[::]", "[1:0:0:2::3:0]", "[0:0:1:0:0:0:0:0]", "[1:0:0:0:1:0:0:0]", "[::ffff:192.168.1.2]",
    "[::ffff:1.2.3]", "[::1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7::]",
    "[1:2:3:4:5:6::1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]", "[1::2::3]", "[:1]", "[1:]", "[::ffff:1.2.3.04]",
    "[FFFF::A]", "[::1", "::1]", "[12345::]", "[0001:0002::0003]", "[::1.2.3.4.5]", "[::1.256.3.4]", "[::%31]",
    "[ ::1]", "[::1]x", "[]",
    // Names: case, percent escapes, forbidden characters, IDNA.
    "EXAMPLE.com", "ExAmPlE.CoM.", "a%41.com", "%41%42.com", "a%2Eb", "%zz.com", "a b", "a<b", "a^b", "a|b",
    "a%00b", "a%25b", "a%", "a*b", "a$b", "a_b", "-a.b", "a-.b", "ab--c.d", "a..b", "...", ".", "bücher.de",
    "BÜCHER.DE", "xn--bcher-kva.de", "xn--", "faß.de", "ｅｘａｍｐｌｅ.com", "１２７.０.０.１", "a\xC2\xAD" "b", "%C2%AD",
    "日本.jp", "ΟΔΟΣ.gr", "a\xE3\x80\x82" "b", "localhost", "LOCALHOST.", "a.b.c.d", "xn--a.b", "%E2%80%AE",
    // Userinfo before the host.
    "u@h", "u:p@h", "@h", ":@h", "a@b@h", "u:p:q@h", "%40@h", "a b@h", "u@", "u:p@[::1]", "u@1.2.3.4",
    // Nothing at all, or only a port.
    "", ":80", "h:", "h:0", "h:80",
};

const std::vector<std::string> kPorts = {"",       ":",    ":0",    ":080",   ":80",  ":443",   ":21",
                                         ":65535", ":65536", ":99999", ":8a",  ":-1",  ": 80",  ":0000000000443"};

const std::vector<std::string> kPaths = {
    "", "/", "//", "/./", "/a/./b", "/a/../b", "/a/%2e%2E/b", "/a/.%2e", "/a/%2e", "\\a\\b", "/a b",
    "/ä", "/%7e", "/{}|`", "/a\"<>", "/a/..", "/c|/x", "/a/./", "/%2e/", "/.../", "/a?b/../c",
    "/x#y/../z", "/%", "/%zz", "/a\\..\\b",
};

// Paths whose ".." climb above the root. Node's parser leaves the root's empty segment out for
// non-special schemes ("foo://h/.." gives "foo://h"), against the standard ("foo://h/"), so these go
// with special schemes only; the parser's own tests hold the standard's result.
const std::vector<std::string> kClimbingPaths = {"/../..", "/C:/../..", "/..", "/a/../../b"};

const std::vector<std::string> kTails = {"", "?", "#", "?a b", "?'\"<>`#", "#a b\"<>`{}", "?q#f", "?%zz", "#ä",
                                         "?ä", "??#?#"};

const std::vector<std::string> kPrefixes = {
    "http://", "HTTPS://", "http:", "http:/", "http:\\\\", "https:///", "ws://", "wss://", "ftp://", "file://",
    "file:", "file:///", "foo://", "foo:", "foo:/", "Web+Demo://", "blob:http://", "1x://",
};

// Not "file:" without slashes: there node also keeps a first segment that merely starts like a drive
// letter ("file:h:80/.." gives "file:///h:80/"), where the standard keeps only a segment that is one.
const std::vector<std::string> kSpecialPrefixes = {"http://", "HTTPS:", "ws:\\", "ftp:/", "file://"};

const std::vector<std::string> kWhole = {
    "  http://h/ ", "\thttp://h/\n", "ht\ttp://h", "http://h/a\nb", "\x01http://h\x1f", "javascript:alert(1)",
    "mailto:a@b", "data:text/plain,hi", "foo:", "foo:/", "foo://", "foo:///x", "foo://h:99/", "foo:/.//p",
    "foo:/..//p", "foo:/a/..//p", "file:///C:/x", "file://localhost/x", "file://C:/x", "file:c:\\x", "FILE://HOST/x",
    "file://h/C|/x", "file:/C|/../..", "file:..", "localhost:11434", "192.168.1.20:11434", "", " ", "http",
    "http:", "http:/", "http://", "http:///", "http:\\", "sc:\\../", "a:\t\n", "nonspecial:/.//", "http:/:@/x",
};

// Mixes the parts with a fixed linear congruential generator, so the table is the same on every run.
std::vector<std::string> generated_inputs() {
    std::vector<std::string> inputs = kWhole;
    for (const auto& host : kHosts)
        for (const char* prefix : {"http://", "foo://", "file://", "wss:\\\\"}) inputs.push_back(prefix + host + "/p");
    for (const auto& port : kPorts)
        for (const char* head : {"http://h", "https://h", "foo://h", "http://[::1]", "ws://1.2.3.4", "ftp://h"})
            inputs.push_back(head + port + "/x");
    for (const auto& path : kPaths)
        for (const char* head : {"http://h", "foo://h", "foo:", "file://", "file:"}) inputs.push_back(head + path);
    for (const auto& path : kClimbingPaths)
        for (const char* head : {"http://h", "wss:h", "file://", "file:///C:", "file:c|"}) inputs.push_back(head + path);
    for (const auto& tail : kTails)
        for (const char* head : {"http://h/p", "foo://h", "foo:x", "http://h"}) inputs.push_back(head + tail);

    std::uint64_t state = 0x5EED;
    const auto pick = [&state](const std::vector<std::string>& from) -> const std::string& {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return from[(state >> 33) % from.size()];
    };
    for (int i = 0; i < 3000; ++i)
        inputs.push_back(pick(kPrefixes) + pick(kHosts) + pick(kPorts) + pick(kPaths) + pick(kTails));
    for (int i = 0; i < 300; ++i)
        inputs.push_back(pick(kSpecialPrefixes) + pick(kHosts) + pick(kPorts) + pick(kClimbingPaths) + pick(kTails));
    return inputs;
}

// What node makes of each input: the href, or null when it refuses. One node process for the whole table.
std::vector<std::optional<std::string>> node_hrefs(const std::vector<std::string>& inputs) {
    constexpr std::string_view script = R"js(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(inputs.map((t) => { try { return new URL(t).href; } catch { return null; } })));
)js";
    ProcessRequest request;
    request.program = "node";
    const char* path = std::getenv("PATH");
    request.search_path = path ? path : "/usr/bin:/bin";
    request.args = {"-e", std::string(script)};
    request.stdin_data = nlohmann::json(inputs).dump();
    request.output_cap = 64 * 1024 * 1024;
    const auto run = run_process(request);
    if (!run) {
        ADD_FAILURE() << "node could not start (scripts/install-deps.sh installs it): " << run.error().message;
        return {};
    }
    if (run->exit_code != 0) {
        ADD_FAILURE() << "node failed: " << run->stderr_data;
        return {};
    }
    std::vector<std::optional<std::string>> hrefs;
    for (const auto& item : nlohmann::json::parse(run->stdout_data)) {
        if (item.is_null())
            hrefs.emplace_back();
        else
            hrefs.emplace_back(item.get<std::string>());
    }
    return hrefs;
}

TEST(ParseUrlAgainstNode, AgreesOnEveryGeneratedInput) {
    const auto inputs = generated_inputs();
    const auto expected = node_hrefs(inputs);
    ASSERT_EQ(expected.size(), inputs.size());
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto ours = parse_url(inputs[i]);
        if (!expected[i]) {
            EXPECT_FALSE(ours.has_value()) << "node refuses " << nlohmann::json(inputs[i]) << " but we give "
                                           << ours->text();
            continue;
        }
        ++accepted;
        if (!ours) {
            ADD_FAILURE() << "node accepts " << nlohmann::json(inputs[i]) << " as " << *expected[i] << " but we refuse: "
                          << ours.error();
            continue;
        }
        EXPECT_EQ(ours->text(), *expected[i]) << nlohmann::json(inputs[i]);
    }
    // A table that node mostly refuses would show little; keep both outcomes well represented.
    EXPECT_GT(accepted, inputs.size() / 4);
    EXPECT_LT(accepted, inputs.size() * 9 / 10);
}

}  // namespace
}  // namespace tavlen::core
