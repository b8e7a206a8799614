#include "discovery/tailscale.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.hpp"

namespace tavlen::discovery {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using tavlen::testing::write_text_file;

// A folder with the stand-in behind a script named "tailscale", and its steering folder.
class TailscaleTest : public ::testing::Test {
protected:
    TailscaleTest() {
        fs::create_directories(steer);
        fs::create_directories(empty_bin);
        write_text_file(bin / "tailscale", "#!/bin/sh\nTAVLEN_STANDIN_DIR='" + steer.string() + "' exec '" +
                                               TAVLEN_TAILSCALE_STANDIN + "' \"$@\"\n");
        fs::permissions(bin / "tailscale", fs::perms::owner_all);
    }

    TailscaleRunner runner(std::vector<std::string> programs, std::string path,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        return TailscaleRunner({std::move(programs), std::move(path), limit});
    }
    TailscaleRunner standin() const { return runner({"tailscale"}, bin.string()); }

    // The file name is the command, for whois also a dash and the peer address, then the kind of
    // answer: answer("status", "exit", "1") writes "1" to steer/status.exit.
    void answer(const std::string& name, const std::string& ext, const std::string& bytes) const {
        write_text_file(steer / (name + "." + ext), bytes);
    }

    // The log gets one line per start. A log that does not exist reads as no calls, which is what
    // the refused-program test expects.
    std::vector<std::string> calls() const {
        std::ifstream in(steer / "calls.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The lambda borrows r and args; both outlive the work because block_on returns only once it
    // has the result.
    static std::expected<core::json::Value, TailscaleError> run(const TailscaleRunner& r, std::vector<std::string> args) {
        return core::block_on<std::expected<core::json::Value, TailscaleError>>(
            [&]() { return r.run_tailscale(args); });
    }

    // A success becomes a text of its own, so a test that expects an error fails with a readable
    // difference instead of reading error() from a result that holds a value.
    static std::string error_of(const std::expected<core::json::Value, TailscaleError>& r) {
        return r ? std::string("(succeeded)") : r.error().text();
    }

    // Members are initialised in the order they are declared, and the three paths below are built
    // from dir, so it has to stay first.
    testing::TempDir dir;
    fs::path steer = dir.path() / "steer";
    fs::path bin = dir.path() / "bin";
    fs::path empty_bin = dir.path() / "empty";
};

TEST_F(TailscaleTest, CandidatesAreTriedInOrderUntilOneExists) {
    answer("status", "stdout", R"({"BackendState":"Running"})");
    // The bare name is looked up in a folder without programs and the second candidate does not
    // exist, so only the third can run. The single logged call shows that the misses started
    // nothing.
    const auto ran = run(runner({"tailscale", "/nonexistent/tailscale", (bin / "tailscale").string()}, empty_bin.string()),
                         {"status", "--json"});
    ASSERT_TRUE(ran.has_value()) << error_of(ran);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_TRUE(calls()[0].starts_with("TAILSCALE_BE_CLI=1 pid=")) << calls()[0];
    EXPECT_TRUE(calls()[0].ends_with(" args=status --json")) << calls()[0];

    const auto none = run(runner({"tailscale", "/nonexistent/tailscale"}, empty_bin.string()), {"status", "--json"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), TailscaleError::not_installed());
    EXPECT_EQ(none.error().text(), "Tailscale is not installed");
}

TEST_F(TailscaleTest, AProgramThatMayNotBeRunEndsTheSearch) {
    const fs::path noexec = dir.path() / "noexec";
    write_text_file(noexec / "tailscale", "#!/bin/sh\n");
    fs::permissions(noexec / "tailscale", fs::perms::owner_read | fs::perms::owner_write);
    // Where the missing execute bit does not stop this user, there is no refusal to observe.
    if (::access((noexec / "tailscale").c_str(), X_OK) == 0) GTEST_SKIP() << "running as a user who may run anything";
    answer("status", "stdout", "{}");
    // The second folder of the search path holds a working script with an answer ready. An empty
    // call log therefore proves that the refusal in the first folder was final and not treated
    // like a missing program.
    const auto refused = run(runner({"tailscale"}, noexec.string() + ":" + bin.string()), {"status", "--json"});
    EXPECT_EQ(error_of(refused), "Permission denied");
    EXPECT_TRUE(calls().empty());
}

TEST_F(TailscaleTest, OutputIsOneJsonDocumentOrTheFirstLineSaid) {
    struct Case {
        const char* what;
        // An unset value writes no answer file, while an empty string writes an empty one.
        std::optional<std::string> out, err, exit;
        std::string want;  // the JSON dumped, or the error text
    };
    const Case cases[] = {
        {"JSON then exit 1", R"( {"a": [1]} )", std::nullopt, "1", R"({"a":[1]})"},
        {"standard error only", std::nullopt, "\n\t tailscaled is not running \r\n", "1", "tailscaled is not running"},
        {"not JSON, silent standard error", R"({"a":1} x)", "", std::nullopt, R"({"a":1} x)"},
        {"no output at all", "", std::nullopt, "1", "unreadable output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty folder keeps the answers of one case from leaking into the next.
        fs::remove_all(steer);
        fs::create_directories(steer);
        if (c.out) answer("status", "stdout", *c.out);
        if (c.err) answer("status", "stderr", *c.err);
        if (c.exit) answer("status", "exit", *c.exit);
        // The cases fix the precedence: parsable JSON wins even with exit status 1, then the first
        // line of standard error that is not blank, then that of standard output, and last a fixed
        // text when both are empty.
        const auto r = run(standin(), {"status", "--json"});
        EXPECT_EQ(r ? core::json::to_json(*r).dump() : r.error().text(), c.want);
    }
}

TEST_F(TailscaleTest, AHungProgramIsKilledAtTheTimeLimit) {
    answer("status", "sleep", "60");
    answer("status", "stdout", "{}");
    const auto r = run(runner({"tailscale"}, bin.string(), std::chrono::milliseconds(1000)), {"status", "--json"});
    EXPECT_EQ(error_of(r), "tailscale status timed out");
    ASSERT_EQ(calls().size(), 1u);
    const std::string line = calls()[0];
    // Skips the four characters of "pid="; stoi then stops at the first character that is not a
    // digit.
    const int pid = std::stoi(line.substr(line.find("pid=") + 4));
    // Signal 0 only asks whether the process exists. ESRCH also shows that it was waited for,
    // since a killed process that nobody has reaped would still be found.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(TailscaleStatus, ReadsAddressUserAndName) {
    struct Case {
        const char* status;
        std::string want;  // "address user dns" or the error
    };
    const Case cases[] = {
        {R"({"BackendState":"NeedsLogin"})", "Tailscale is not connected (NeedsLogin)"},
        {R"({"BackendState":null})", "Tailscale is not connected (Unknown)"},
        {R"({"BackendState":"running"})", "Tailscale is not connected (running)"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::3","100.101.102.103"],"UserID":7}})",
         "100.101.102.103 7 -"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.1.2.3/32","fd7a:115c:a1e0::3"],"UserID":7}})",
         "fd7a:115c:a1e0::3 7 -"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":[],"UserID":7}})", "Tailscale gave this computer no address"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.1.2.3"],"UserID":"42"}})",
         "Tailscale gave no user for this computer"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.1.2.3"],"UserID":-1}})",
         "Tailscale gave no user for this computer"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.1.2.3"],"UserID":18446744073709551615}})",
         "100.1.2.3 18446744073709551615 -"},
        {R"({"BackendState":"Running","CurrentTailnet":{"MagicDNSEnabled":"yes"},
             "Self":{"TailscaleIPs":["100.1.2.3"],"UserID":1,"DNSName":"nas.example.ts.net."}})",
         "100.1.2.3 1 nas.example.ts.net"},
        {R"({"BackendState":"Running","CurrentTailnet":{"MagicDNSEnabled":false},
             "Self":{"TailscaleIPs":["100.1.2.3"],"UserID":1,"DNSName":"nas.example.ts.net."}})",
         "100.1.2.3 1 -"},
        {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.1.2.3"],"UserID":1,"DNSName":".."}})", "100.1.2.3 1 -"},
    };
    for (const auto& c : cases) {
        const auto parsed = core::json::parse(c.status);
        ASSERT_TRUE(parsed.has_value()) << c.status;
        const auto self = read_tailscale_status(*parsed);
        const std::string got = self ? self->address.to_string() + " " + std::to_string(self->user_id) + " " +
                                           self->dns_name.value_or("-")
                                     : self.error();
        EXPECT_EQ(got, c.want) << c.status;
    }
}

TEST_F(TailscaleTest, StatusThroughTheProgram) {
    answer("status", "stdout",
           R"({"Version":"1.80.0","BackendState":"Running","CurrentTailnet":{"Name":"example.ts.net","MagicDNSEnabled":true},
              "Self":{"ID":"n1","TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::3"],"UserID":12345,
                      "DNSName":"box.example.ts.net."},"Peer":{},"User":{"12345":{"LoginName":"me@example.com"}}})");
    const TailscaleRunner r = standin();
    const auto self = core::block_on<std::expected<TailscaleSelf, std::string>>([&]() { return r.tailscale_status(); });
    ASSERT_TRUE(self.has_value()) << self.error();
    EXPECT_EQ(self->address, ip::make_address("100.101.102.103"));
    EXPECT_EQ(self->user_id, 12345u);
    EXPECT_EQ(self->dns_name, "box.example.ts.net");

    // Overwrites the earlier answer with nothing; otherwise its JSON would still win over standard
    // error.
    answer("status", "stdout", "");
    answer("status", "stderr", "failed to connect to local tailscaled\n");
    const auto down = core::block_on<std::expected<TailscaleSelf, std::string>>([&]() { return r.tailscale_status(); });
    EXPECT_EQ(down.error(), "failed to connect to local tailscaled");
}

TEST_F(TailscaleTest, WhoisAnswersSameUserOnlyForUntaggedDevicesAndCachesForAMinute) {
    // Tags are inserted as raw JSON, so that null, an empty list and a filled list can all be
    // tried.
    const auto whois = [](const std::string& tags, std::uint64_t user) {
        return R"({"Node":{"ID":1,"Name":"phone.example.ts.net.","Tags":)" + tags + R"(},"UserProfile":{"ID":)" +
               std::to_string(user) + R"(,"LoginName":"me@example.com"},"CapMap":{}})";
    };
    answer("whois-100.64.0.2", "stdout", whois("null", 42));
    answer("whois-100.64.0.3", "stdout", whois(R"(["tag:ci"])", 42));
    answer("whois-100.64.0.4", "stdout", whois("[]", 43));
    answer("whois-fd7a:115c:a1e0::2", "stdout", whois("[]", 42));

    // The clock moves only when the test moves it. The cache's lambda refers to this variable, so
    // later additions reach it without any waiting.
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    WhoisCache cache(42, [&] { return now; });
    const TailscaleRunner r = standin();
    const auto ask = [&](const char* peer) {
        return core::block_on<bool>([&]() { return r.tailscale_whois(cache, ip::make_address(peer)); });
    };
    // With 42 as the own user, null tags and empty tags both count as untagged. A tag refuses the
    // right user, and user 43 is refused without tags. Four different peers make four calls.
    EXPECT_TRUE(ask("100.64.0.2"));
    EXPECT_FALSE(ask("100.64.0.3"));
    EXPECT_FALSE(ask("100.64.0.4"));
    EXPECT_TRUE(ask("fd7a:115c:a1e0::2"));
    EXPECT_EQ(calls().size(), 4u);

    // A failure is never remembered.
    EXPECT_FALSE(ask("100.64.0.9"));
    EXPECT_FALSE(ask("100.64.0.9"));
    EXPECT_EQ(calls().size(), 6u);

    // After 59.9 seconds the first answer still comes from the cache; another 0.1 second makes its
    // age exactly 60 seconds, which already counts as expired and costs a seventh call.
    now += std::chrono::milliseconds(59900);
    EXPECT_TRUE(ask("100.64.0.2"));
    EXPECT_EQ(calls().size(), 6u);
    now += std::chrono::milliseconds(100);
    EXPECT_TRUE(ask("100.64.0.2"));
    EXPECT_EQ(calls().size(), 7u);
    EXPECT_TRUE(calls().back().ends_with("args=whois --json 100.64.0.2"));
}

// The profile's ID equals the own user here, yet the answer is no: two zeros must not pass for the
// same person.
TEST(TailscaleWhois, UserZeroIsNobody) {
    const auto parsed = core::json::parse(R"({"Node":{},"UserProfile":{"ID":0}})");
    EXPECT_FALSE(read_whois_same_user(*parsed, 0));
}

TEST(FirstOutputLine, SkipsBlankLinesAndTrims) {
    // The first line is empty and the second holds only spaces and a carriage return, so the third
    // is taken. Its outer whitespace goes, the inner space stays.
    EXPECT_EQ(first_output_line("\n  \r\n\t x y \r\nz"), "x y");
    // A byte that is not UTF-8 becomes the replacement character U+FFFD, three bytes long.
    EXPECT_EQ(first_output_line("a\xFF\n"), "a\xEF\xBF\xBD");
    EXPECT_EQ(first_output_line(" \n\r\n"), std::nullopt);
}

}  // namespace
}  // namespace tavlen::discovery
