#include "workspace/search.hpp"

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "workspace/pool_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::workspace {
namespace {

namespace fs = std::filesystem;

class SearchTest : public ::testing::Test {
protected:
    void write(const std::string& relative, const std::string& bytes) {
        fs::create_directories((root() / relative).parent_path());
        std::ofstream(root() / relative, std::ios::binary) << bytes;
    }
    const fs::path& root() const { return tmp_.path(); }

    SearchResult search(SearchQuery q) {
        auto r = search_workspace(root(), q);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : SearchResult{};
    }
    SearchResult literal(const std::string& text) { return search({text}); }
    std::string error(SearchQuery q) {
        auto r = search_workspace(root(), q);
        return r ? "(no error)" : r.error().message();
    }

    testing::TempDir tmp_;
};

TEST_F(SearchTest, CaretOverManyFilesFillsTheLimitWithPathHitsFirst) {
    for (int i = 0; i < 250; ++i) write(fmt::format("f{:03}.txt", i), "line\n");
    SearchResult r = search({"^", true});
    ASSERT_EQ(r.matches.size(), 200u);
    EXPECT_TRUE(r.truncated);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_FALSE(r.matches[i].line);
        EXPECT_EQ(r.matches[i].text, r.matches[i].path);
        // The content hits belong to the same first hundred files, in the same walk order.
        EXPECT_EQ(r.matches[100 + i].path, r.matches[i].path);
        EXPECT_EQ(r.matches[100 + i].line, 1u);
    }
}

TEST_F(SearchTest, GlobFiltersPathsAndReportsFaultsEvenForAnEmptyQuery) {
    write("main.rs", "x"), write("src/lib.rs", "x"), write("main.RS", "x"), write("src/a/b.rs", "x");
    auto paths = [&](const char* glob) {
        std::set<std::string> out;
        for (const auto& m : search({"x", false, std::string(glob)}).matches) out.insert(m.path);
        return out;
    };
    EXPECT_EQ(paths("*.rs"), (std::set<std::string>{"main.rs", "src/lib.rs", "src/a/b.rs"}));
    EXPECT_EQ(paths("src/*"), (std::set<std::string>{"src/lib.rs", "src/a/b.rs"}));
    EXPECT_EQ(paths("  "), (std::set<std::string>{"main.rs", "src/lib.rs", "main.RS", "src/a/b.rs"}));
    EXPECT_EQ(error({"x", false, std::string("a**")}),
              "invalid search: error parsing glob 'a**': invalid use of **; must be one path component");
    EXPECT_EQ(error({"", false, std::string(" {a ")}),
              "invalid search: error parsing glob '{a': unclosed alternate group; missing '}' (maybe escape "
              "'{' with '[{]'?)");
    EXPECT_EQ(error({"", false, std::string("a\\")}), "invalid search: error parsing glob 'a\\': dangling '\\'");
}

TEST_F(SearchTest, LiteralIsTrimmedCaseBlindAndPathsComeFirst) {
    write("docs/README.md", "Read the README first\nnothing\n  readme\tlast  \n");
    write("notes.txt", "see ReadMe\n");
    SearchResult r = literal(" Readme ");
    ASSERT_GE(r.matches.size(), 4u);
    EXPECT_EQ(r.matches[0].path, "docs/README.md");
    EXPECT_FALSE(r.matches[0].line);
    std::map<std::pair<std::string, std::uint32_t>, std::string> content;
    for (std::size_t i = 1; i < r.matches.size(); ++i) {
        ASSERT_TRUE(r.matches[i].line) << "a path hit after a content hit";
        content[{r.matches[i].path, *r.matches[i].line}] = r.matches[i].text;
    }
    EXPECT_EQ(content, (std::map<std::pair<std::string, std::uint32_t>, std::string>{
                           {{"docs/README.md", 1}, "Read the README first"},
                           {{"docs/README.md", 3}, "readme\tlast"},
                           {{"notes.txt", 1}, "see ReadMe"}}));
    EXPECT_TRUE(literal("   ").matches.empty());
    EXPECT_TRUE(search({"", true}).matches.empty());
}

TEST_F(SearchTest, SizeLimitSecretFilesBinaryFilesAndLinks) {
    write("big.txt", std::string(1048576, 'a') + "b");
    write("edge.txt", std::string(1048575, 'a') + "b");
    write(".env", "TOKEN=needle\n");
    write("bin.dat", std::string("needle\0", 7));
    write("late.dat", std::string(8192, 'x') + std::string("\0\nneedle\n", 9));
    write("target.txt", "needle\n");
    fs::create_symlink("target.txt", root() / "link-needle.txt");

    SearchResult r = literal("b");
    EXPECT_EQ(r.too_large, 1u);
    bool edge_hit = false;
    for (const auto& m : r.matches) edge_hit |= m.path == "edge.txt" && m.line == 1u;
    EXPECT_TRUE(edge_hit);

    std::set<std::pair<std::string, std::uint32_t>> needle;
    for (const auto& m : literal("needle").matches) needle.insert({m.path, m.line.value_or(0)});
    EXPECT_EQ(needle, (std::set<std::pair<std::string, std::uint32_t>>{{"late.dat", 2}, {"target.txt", 1}}));

    std::set<std::string> env;
    for (const auto& m : literal("env").matches) env.insert(m.path + (m.line ? ":content" : ""));
    EXPECT_EQ(env, (std::set<std::string>{".env"}));
}

TEST_F(SearchTest, LinesAreRepairedSplitTrimmedAndCut) {
    write("latin1.txt", "caf\xE9 hit\n");
    write("bom.txt", "\xEF\xBB\xBFhit first\r\nsecond\r\n");
    write("long.txt", "\t" + std::string(300, 'x') + " hit\n");
    SearchResult r = literal("hit");
    std::map<std::string, SearchMatch> by_path;
    for (const auto& m : r.matches) by_path[m.path] = m;
    EXPECT_EQ(by_path.at("latin1.txt").text, "caf\xEF\xBF\xBD hit");
    EXPECT_EQ(by_path.at("bom.txt").text, "hit first");
    EXPECT_EQ(by_path.at("long.txt").text, std::string(200, 'x'));
    // Only ICU's lower-casing finds this one: the Kelvin sign lowers to an ASCII "k".
    write("k.txt", "ascii line\n\xE2\x84\xAA" "elvin here\nKELVIN\n\xC3\xA9 kelvin\n");
    r = literal("kelvin");
    std::vector<std::uint32_t> lines;
    for (const auto& m : r.matches) lines.push_back(m.line.value_or(0));
    EXPECT_EQ(lines, (std::vector<std::uint32_t>{2, 3, 4}));
    // The dotted capital I lowers to "i" and a combining dot.
    write("i.txt", "X\xC4\xB0\n");
    r = literal("xi");
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].path, "i.txt");
}

TEST_F(SearchTest, ContextLinesLimitsAndTruncation) {
    write("f.txt", "hit one\n2\n3\n4\nhit five\n6\n7\n8\n9\n10\n11\nhit twelve\n");
    SearchQuery q{"hit", false, std::nullopt, 2};
    SearchResult r = search(q);
    ASSERT_EQ(r.matches.size(), 3u);
    auto lines = [](const SearchMatch& m) {
        std::vector<std::uint32_t> out;
        for (const auto& c : m.context) out.push_back(c.line);
        return out;
    };
    EXPECT_EQ(lines(r.matches[0]), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(lines(r.matches[1]), (std::vector<std::uint32_t>{3, 4, 6, 7}));
    EXPECT_EQ(lines(r.matches[2]), (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(r.matches[2].context[0].text, "10");
    EXPECT_FALSE(r.truncated);

    q.context = 9;
    EXPECT_EQ(lines(search(q).matches[1]), (std::vector<std::uint32_t>{1, 2, 3, 4, 6, 7, 8, 9, 10}));

    // Exactly filling the limit with the last matching line is not a truncation; one more line is.
    q.context = 0;
    q.max_results = 3;
    EXPECT_FALSE(search(q).truncated);
    q.max_results = 2;
    r = search(q);
    EXPECT_EQ(r.matches.size(), 2u);
    EXPECT_TRUE(r.truncated);
    q.max_results = 0;
    EXPECT_EQ(search(q).matches.size(), 1u);
}

TEST_F(SearchTest, RegexIsCaseBlindUnicodeAwareAndReportsFaults) {
    write("a.txt", "caf\xC3\xA9\nCAFE\n\xD9\xA3\n\xC2\xA0\n");
    auto lines = [&](const char* pattern) {
        std::vector<std::uint32_t> out;
        for (const auto& m : search({pattern, true}).matches)
            if (m.line) out.push_back(*m.line);
        return out;
    };
    EXPECT_EQ(lines("^\\w+$"), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(lines("^cafe$"), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(lines("^\\d$"), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(lines("^\\s$"), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(lines("^[\\W\\d]$"), (std::vector<std::uint32_t>{3, 4}));
    // Anchors work per line, also before a "\r\n" line end.
    write("crlf.txt", "ax\r\nb y\r\n");
    std::set<std::pair<std::string, std::uint32_t>> anchored;
    for (const char* pattern : {"x$", "^b", "\\by$"})
        for (const auto& m : search({pattern, true}).matches)
            if (m.line) anchored.insert({m.path + " " + pattern, *m.line});
    EXPECT_EQ(anchored, (std::set<std::pair<std::string, std::uint32_t>>{
                            {"crlf.txt x$", 1}, {"crlf.txt ^b", 2}, {"crlf.txt \\by$", 2}}));
    EXPECT_EQ(error({"(", true}), "invalid search: regex parse error:\n    (\n    ^\nerror: unclosed group");
    EXPECT_TRUE(error({"a{2,1}", true}).starts_with("invalid search: regex parse error:\n    a{2,1}\n"));
    EXPECT_EQ(error({"\\pL{1000}", true}),
              "invalid search: Compiled regex exceeds size limit of 8388608 bytes.");
}

// The same hits as ripgrep with the same rules, on a corpus without binary or secret files.
TEST_F(SearchTest, ContentHitsEqualRipgrep) {
    const std::vector<std::string> words = {"alpha", "Beta", "GAMMA", "delta", "include", "Hello World",
                                            "return x;", "\xC3\x84rger", "\xC3\xA4RGER", "naive", "TODO:"};
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int f = 0; f < 40; ++f) {
        std::string text;
        const bool crlf = f % 5 == 0;
        for (int l = 0, n = 1 + static_cast<int>(pick(30)); l < n; ++l) {
            for (int w = 0, k = static_cast<int>(pick(5)); w < k; ++w) text += words[pick(words.size())] + " ";
            text += crlf ? "\r\n" : "\n";
        }
        write(fmt::format("d{}/sub{}/file{}.txt", f % 3, f % 2, f), text);
    }
    const char* path = std::getenv("PATH");
    for (const char* needle : {"alpha", "beta", "hello world", "RETURN X;", "\xC3\xA4rger", "todo", "lta"}) {
        core::ProcessRequest request;
        request.program = "rg";
        request.search_path = path ? path : "/usr/bin:/bin";
        request.args = {"--no-config", "--hidden", "-g", "!.git", "-F", "-i", "--max-filesize", "1M",
                     "-n", "--no-heading", "--with-filename", "--", needle, "./"};
        request.working_dir = root();
        request.environment = {"LC_ALL=C.UTF-8"};
        auto rg = core::run_process(request);
        ASSERT_TRUE(rg) << "ripgrep could not start: " << rg.error().message;
        std::set<std::pair<std::string, std::uint32_t>> theirs, ours;
        std::istringstream in(rg->stdout_data);
        for (std::string line; std::getline(in, line);) {
            std::size_t a = line.find(':'), b = line.find(':', a + 1);
            theirs.insert({line.substr(2, a - 2), static_cast<std::uint32_t>(std::stoul(line.substr(a + 1, b - a - 1)))});
        }
        SearchResult r = literal(needle);
        ASSERT_FALSE(r.truncated) << needle;
        for (const auto& m : r.matches)
            if (m.line) ours.insert({m.path, *m.line});
        EXPECT_EQ(ours, theirs) << needle;
        EXPECT_FALSE(theirs.empty()) << needle;
    }
}

// Everything a result says, hit by hit, for comparing whole results.
std::string rendered(const SearchResult& r) {
    std::string out = fmt::format("truncated {} too_large {}\n", r.truncated, r.too_large);
    for (const auto& m : r.matches) {
        out += fmt::format("{}:{}: {}\n", m.path, m.line ? std::to_string(*m.line) : "-", m.text);
        for (const auto& c : m.context) out += fmt::format("  {}: {}\n", c.line, c.text);
    }
    return out;
}

// The scanners finish files in any order; the result is still that of reading the files one after the
// other: the same hits in walk order, the limit met at the same line, the same counts. The tree holds
// more files than are ever in flight at once, large, binary and secret files among them.
TEST_F(SearchTest, ManyScannersGiveTheResultOfOne) {
    const std::vector<std::string> words = {"alpha", "Beta", "GAMMA", "return x;", "Hello World", "\xC3\x84rger",
                                            "\xC3\xA4RGER", "stra\xC3\x9F" "e", "TODO:", "filler"};
    std::mt19937 rng(11);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int f = 0; f < 1200; ++f) {
        std::string text;
        for (int l = 0, n = 1 + static_cast<int>(pick(40)); l < n; ++l) {
            for (int w = 0, k = static_cast<int>(pick(4)); w < k; ++w) text += words[pick(words.size())] + " ";
            text += f % 7 == 0 ? "\r\n" : "\n";
        }
        if (f % 97 == 0) text = std::string(1048577, 'a') + "alpha\n";  // too large
        if (f % 89 == 0) text.insert(0, 1, '\0');                        // binary
        write(fmt::format("d{}/s{}/alpha{}.txt", f % 5, f % 3, f), text);
    }
    write("d1/.env", "alpha=1\n");

    struct Case {
        const char* name;
        SearchQuery query;
    };
    const Case cases[] = {
        {"literal", {"alpha"}},
        {"mixed case", {"hELLO wORLD", false, std::nullopt, 1, 200}},
        {"non-ASCII", {"\xC3\xA4rger", false, std::nullopt, 0, 200}},
        {"regex", {"ret[a-z]+n\\s+x|STRASSE", true, std::nullopt, 2, 200}},
        {"limit met inside a file", {"todo", false, std::nullopt, 1, 37}},
        {"path hits only", {"alpha1", false}},
        {"glob", {"beta", false, std::string("d2/**"), 0, 200}},
        {"one hit", {"gamma", false, std::nullopt, 0, 0}},
    };
    for (const auto& c : cases) {
        auto one = search_workspace(root(), c.query, {.scanners = 1});
        ASSERT_TRUE(one) << c.name;
        EXPECT_FALSE(one->matches.empty()) << c.name;
        for (unsigned scanners : {2u, 8u}) {
            auto many = search_workspace(root(), c.query, {.scanners = scanners});
            ASSERT_TRUE(many) << c.name;
            EXPECT_EQ(rendered(*many), rendered(*one)) << c.name << " with " << scanners << " scanners";
        }
    }
}

// The files handed out in batches come back in walk order even when the scanners race ahead: slow
// files (large, without a hit) lead each stretch of the walk, files full of hits with context lines follow
// them, so that finished batches wait behind unfinished ones and the hits held for them meet their budget.
// The same hits as one reader alone (no scanner thread could start), the hit limit met at the same line.
TEST_F(SearchTest, BatchesKeepTheWalkOrderAndTheLimitOfOneReader) {
    const std::string slow = [] {
        std::string text;
        while (text.size() < 900000) text += "nothing to see on this line at all, move along please\n";
        return text;
    }();
    for (int f = 0; f < 1200; ++f) {
        std::string text;
        if (f % 40 == 0) {
            text = slow;
        } else {
            for (int l = 0; l < 300; ++l) text += fmt::format("line {} {}\n", l, (l + f) % 3 == 0 ? "needle here" : "hay");
        }
        write(fmt::format("d{:02}/f{:03}.txt", f / 40, f), text);
    }
    struct Case {
        const char* name;
        SearchQuery query;
    };
    const Case cases[] = {
        {"the limit met in the first batch", {"needle", false, std::nullopt, 5, 200}},
        {"one hit", {"needle", false, std::nullopt, 2, 1}},
        {"a regex, the limit met late", {"l[a-z]ne 29[0-9] needle", true, std::nullopt, 3, 150}},
        {"no hit, every file read", {"no such text", false, std::nullopt, 5, 200}},
        {"path hits only", {"f5", false, std::nullopt, 0, 200}},
    };
    for (const auto& c : cases) {
        auto alone = search_workspace(root(), c.query, {.scanners = 8, .start_scanner = starting_only(0)});
        ASSERT_TRUE(alone) << c.name;
        for (unsigned scanners : {1u, 2u, 8u}) {
            auto many = search_workspace(root(), c.query, {.scanners = scanners});
            ASSERT_TRUE(many) << c.name;
            EXPECT_EQ(rendered(*many), rendered(*alone)) << c.name << " with " << scanners << " scanners";
        }
    }
    auto late = search_workspace(root(), cases[2].query, {.scanners = 1, .start_scanner = starting_only(0)});
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->truncated);
}

// A scanner thread that cannot be made (a process or pids limit) leaves its share to the scanners that
// started and to the walking thread: the search returns the result of one reader, and a runtime whose
// blocking thread ran it stops at once.
TEST_F(SearchTest, ScannersThatCannotStartLeaveTheWorkToTheOthers) {
    for (int f = 0; f < 400; ++f) write(fmt::format("d{}/f{}.txt", f % 9, f), f % 3 ? "hay\nneedle\nhay\n" : "hay\n");
    const SearchQuery query{"needle", false, std::nullopt, 1, 200};
    auto one = search_workspace(root(), query, {.scanners = 1});
    ASSERT_TRUE(one);
    for (int allowed : {0, 1, 3}) {
        const std::string got = within_time([&] {
            core::Runtime runtime(1, 1);
            std::promise<std::string> answer;
            auto future = answer.get_future();
            runtime.spawn([](core::Runtime&, const fs::path& root, const SearchQuery& query, int allowed,
                             std::promise<std::string>& answer) -> core::Task<void> {
                auto r = co_await core::run_blocking_within(std::chrono::seconds(30), "a search", [&] {
                    return search_workspace(root, query, {.scanners = 8, .start_scanner = starting_only(allowed)});
                });
                answer.set_value(r ? rendered(*r) : r.error().message());
            }(runtime, root(), query, allowed, answer));
            std::string result = future.get();
            runtime.stop();
            return result;
        });
        EXPECT_EQ(got, rendered(*one)) << allowed << " scanners could start";
    }
}

// The same under a real limit: a child process allowed no further thread (RLIMIT_NPROC, as an ordinary
// user, since the limit does not bind root) searches with eight scanners wanted and answers within time.
// The child first checks that std::thread does fail there, so the search did meet the limit.
TEST_F(SearchTest, ASearchUnderAProcessLimitReturnsTheResultOfOneReader) {
    for (int f = 0; f < 300; ++f) write(fmt::format("d{}/f{}.txt", f % 7, f), f % 4 ? "needle\n" : "hay\n");
    // The child reads the tree as another user, whatever the umask made of it.
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(root(), readable);
    for (const auto& entry : fs::recursive_directory_iterator(root())) fs::permissions(entry.path(), readable);
    auto expected = search_workspace(root(), {"needle"}, {.scanners = 1});
    ASSERT_TRUE(expected);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        auto say = [&](const std::string& text) {
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            say("could not become an ordinary user");
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) say("could not set the limit");
        try {
            std::thread([] {}).join();
            say("a thread could still start");
        } catch (const std::system_error&) {
        }
        auto r = search_workspace(root(), {"needle"}, {.scanners = 8});
        say(r ? rendered(*r) : r.error().message());
    }
    ::close(pipe_fds[1]);
    std::string answer;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    for (char buffer[4096];;) {
        if (::poll(&ready, 1, 20000) <= 0) {
            answer += "(hung)";
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(answer, rendered(*expected));
}

// A program pinned to fewer cores than the machine has starts only as many scanners as it may use,
// leaving one core to the walk.
TEST(SearchScanners, FollowTheCoresThisThreadMayRunOn) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = default_search_scanners();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(pinned, 1u);
    const unsigned cores = static_cast<unsigned>(CPU_COUNT(&before));
    EXPECT_EQ(default_search_scanners(), std::clamp(cores - 1, 1u, 8u));
}

// At most 20000 files are looked at: meeting one more ends the search as truncated.
TEST_F(SearchTest, TheFileLimitTruncatesAtTheFileAfterIt) {
    for (int f = 0; f < 20000; ++f) write(fmt::format("d{}/f{}.txt", f % 100, f), "x\n");
    for (unsigned scanners : {1u, 4u}) {
        auto all = search_workspace(root(), {"f1999"}, {.scanners = scanners});
        ASSERT_TRUE(all);
        EXPECT_FALSE(all->truncated);
        EXPECT_EQ(all->matches.size(), 11u);  // f1999 and f19990 to f19999, by path
    }
    write("d0/extra.txt", "x\n");
    auto over = search_workspace(root(), {"zzz"}, {.scanners = 4});
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->truncated);
    EXPECT_TRUE(over->matches.empty());
}

// A search whose caller has moved on (a newer query) scans no further file and says it stopped early.
TEST_F(SearchTest, ACancelledSearchStopsBeforeItsNextFile) {
    for (int f = 0; f < 50; ++f) write(fmt::format("f{}.txt", f), "needle\n");
    std::atomic<bool> cancel{true};
    auto r = search_workspace(root(), {"needle"}, {.scanners = 4, .cancel = &cancel});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->truncated);
    EXPECT_TRUE(r->matches.empty());
}

}  // namespace
}  // namespace tavlen::workspace
