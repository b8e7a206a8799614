#include "agent/workspace_read.hpp"

#include <sys/stat.h>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

std::string numbered_lines(int count, std::string_view ending = "\n") {
    std::string out;
    for (int i = 1; i <= count; ++i) out += fmt::format("line{}{}", i, ending);
    return out;
}

// Lines of exactly `width` bytes before their line feed.
std::string fixed_lines(int count, std::size_t width) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        std::string line = fmt::format("{:06}", i);
        line.resize(width, 'x');
        out += line + "\n";
    }
    return out;
}

class WorkspaceReadTest : public ::testing::Test {
protected:
    WorkspaceReadTest() { context.root = dir.path(); }

    void put(std::string_view name, std::string_view bytes) { tavlen::testing::write_text_file(dir.path() / name, bytes); }

    std::expected<ToolOutput, ToolError> read(std::string path, std::optional<std::uint64_t> start = std::nullopt,
                                              std::optional<std::uint64_t> end = std::nullopt) {
        return run_workspace_read(context, ReadAction{std::move(path), start, end, std::nullopt}, stop);
    }

    ToolOutput ok(std::expected<ToolOutput, ToolError> r) {
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        return r ? *r : ToolOutput{};
    }

    tavlen::testing::TempDir dir;
    ToolContext context;
    std::atomic<bool> stop{false};
};

TEST_F(WorkspaceReadTest, HeadersRangesAndFooters) {
    put("many.txt", numbered_lines(5000));
    put("ten.txt", numbered_lines(10));
    put("wide.txt", fixed_lines(2000, 40));
    put("empty.txt", "");
    put("one.txt", "only");
    put("crlf.txt", "a\r\nb\r\nc");

    struct Case {
        std::string path;
        std::optional<std::uint64_t> start, end;
        std::string result;
        std::string model_start;  // the model text begins with this
        std::string model_end;    // and ends with this
    };
    const std::vector<Case> cases{
        {"many.txt", {}, {}, "many.txt (lines 1–2000 of 5000)", "many.txt (lines 1–2000 of 5000)\nline1\n", "\nline2000"},
        {"many.txt", 4990, 6000, "many.txt (lines 4990–5000 of 5000)", "many.txt (lines 4990–5000 of 5000)\nline4990\n",
         "\nline5000"},
        {"ten.txt", 0, 2, "ten.txt (lines 1–2 of 10)", "ten.txt (lines 1–2 of 10)\nline1\nline2", "line2"},
        {"ten.txt", 10, {}, "ten.txt (lines 10–10 of 10)", "ten.txt (lines 10–10 of 10)\nline10", "\nline10"},
        {"ten.txt", {}, {}, "ten.txt (10 lines)", "ten.txt (10 lines)\nline1\n", "\nline10"},
        {"wide.txt", {}, {}, "wide.txt (lines 1–1598 of 2000)", "wide.txt (lines 1–1598 of 2000)\n000001",
         "\n… (truncated at line 1598 of 2000; continue with start_line 1599)"},
        {"empty.txt", {}, {}, "empty.txt (0 lines)", "empty.txt (0 lines)\n", "empty.txt (0 lines)\n"},
        {"empty.txt", 1, {}, "empty.txt (0 lines)", "empty.txt (0 lines)\n", "empty.txt (0 lines)\n"},
        {"one.txt", {}, {}, "one.txt (1 line)", "one.txt (1 line)\nonly", "one.txt (1 line)\nonly"},
        {"crlf.txt", {}, {}, "crlf.txt (3 lines)", "crlf.txt (3 lines)\na\nb\nc", "crlf.txt (3 lines)\na\nb\nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.path, c.start.value_or(0), c.end.value_or(0)));
        auto out = ok(read(c.path, c.start, c.end));
        EXPECT_EQ(out.result, c.result);
        EXPECT_TRUE(out.model_result.starts_with(c.model_start)) << out.model_result.substr(0, 200);
        EXPECT_TRUE(out.model_result.ends_with(c.model_end)) << out.model_result.substr(out.model_result.size() - 200);
        // Only the byte limit adds a footer; the line limit alone does not.
        if (c.path != "wide.txt") EXPECT_EQ(out.model_result.find("…"), std::string::npos);
    }

    EXPECT_EQ(read("ten.txt", 11).error(),
              ToolError::invalid_arguments("start_line 11 is past the end of ten.txt (10 lines)"));
    EXPECT_EQ(read("one.txt", 3).error(),
              ToolError::invalid_arguments("start_line 3 is past the end of one.txt (1 line)"));
    EXPECT_EQ(read("empty.txt", 2).error(),
              ToolError::invalid_arguments("start_line 2 is past the end of empty.txt (0 lines)"));
}

TEST_F(WorkspaceReadTest, ALineTooLongToShowIsCutOnACharacterBoundary) {
    // 100 KB of three-byte characters: 65,536 is no multiple of three, so a byte cut would split one.
    std::string line;
    while (line.size() < 100000) line += "€";
    put("long.txt", "short\n" + line + "\nafter\n");
    auto out = ok(read("long.txt", 2));
    EXPECT_EQ(out.result, "long.txt (line 2 of 3)");
    const std::string footer = "\n… (line 2 is too long to show whole; continue with start_line 3)";
    ASSERT_TRUE(out.model_result.ends_with(footer));
    const std::string shown = out.model_result.substr(0, out.model_result.size() - footer.size());
    EXPECT_TRUE(core::is_valid_utf8(shown));
    EXPECT_EQ(shown, "long.txt (line 2 of 3)\n" + line.substr(0, 65535));
}

TEST_F(WorkspaceReadTest, RefusalsOfWholeReads) {
    put("bin.dat", std::string("ab\0cd", 5));
    put(".env", "KEY=1\n");
    EXPECT_EQ(read("bin.dat").error(), ToolError::failed("bin.dat is not a text file"));
    EXPECT_EQ(read(".env").error(), ToolError::not_allowed(".env may contain secrets, so Tavlen does not read it"));
    EXPECT_EQ(read("missing.txt").error().kind, ToolError::Kind::Failed);
    // A file read whole never looks at the stop flag.
    stop = true;
    put("a.txt", "x\n");
    EXPECT_EQ(ok(read("a.txt")).result, "a.txt (1 line)");
}

TEST_F(WorkspaceReadTest, ReadsAnApprovedFileOutsideUnderItsOwnPath) {
    tavlen::testing::TempDir outside;
    tavlen::testing::write_text_file(outside.path() / "notes.txt", "n1\nn2\n");
    OutsideTarget target;
    target.folder = fs::canonical(outside.path());
    target.name = "notes.txt";
    target.path_text = (target.folder / "notes.txt").string();
    auto out = ok(run_workspace_read(context, ReadAction{"~/notes.txt", std::nullopt, std::nullopt, target}, stop));
    EXPECT_EQ(out.model_result, target.path_text + " (2 lines)\nn1\nn2");
}

// Files over the reader's 2 MiB limit are streamed.
class StreamedReadTest : public WorkspaceReadTest {};

TEST_F(StreamedReadTest, ARangeNearTheEndOfALargeLogIsReturnedExactly) {
    const std::string log = fixed_lines(75000, 40);  // 3,075,000 bytes
    ASSERT_GT(log.size(), 3000000u);
    put("app.log", log);
    auto out = ok(read("app.log", 74990, 74992));
    EXPECT_EQ(out.result, "app.log (lines 74990–74992 of 75000)");
    std::string want = out.result + "\n";
    for (int i = 74990; i <= 74992; ++i) {
        std::string line = fmt::format("{:06}", i);
        line.resize(40, 'x');
        want += line + (i < 74992 ? "\n" : "");
    }
    EXPECT_EQ(out.model_result, want);

    // Without a range the text budget ends the collecting, and counting still reaches the end.
    auto head = ok(read("app.log"));
    EXPECT_EQ(head.result, "app.log (lines 1–1598 of 75000)");
    EXPECT_TRUE(head.model_result.ends_with("\n… (truncated at line 1598 of 75000; continue with start_line 1599)"));
}

TEST_F(StreamedReadTest, StreamedLinesDropCarriageReturnsAndAByteOrderMark) {
    std::string text = "\xEF\xBB\xBF";
    text += numbered_lines(300000, "\r\n");
    ASSERT_GT(text.size(), 2u * 1024 * 1024);
    put("crlf.log", text);
    auto out = ok(read("crlf.log", 1, 2));
    EXPECT_EQ(out.model_result, "crlf.log (lines 1–2 of 300000)\nline1\nline2");
}

TEST_F(StreamedReadTest, AHugeFirstLineIsCutOnACharacterBoundary) {
    std::string line;
    while (line.size() < 3000000) line += "€";
    put("one.log", line + "\nnext\n");
    auto out = ok(read("one.log"));
    EXPECT_EQ(out.result, "one.log (lines 1–1 of 2)");
    EXPECT_TRUE(core::is_valid_utf8(out.model_result));
    EXPECT_TRUE(out.model_result.ends_with("\n… (truncated at line 1 of 2; continue with start_line 2)"));
    EXPECT_LE(out.model_result.size(), 65536u + 200u);
}

TEST_F(StreamedReadTest, RefusalsAndStop) {
    const std::string big = fixed_lines(60000, 40);
    ASSERT_GT(big.size(), 2u * 1024 * 1024);
    put(".env", big);
    // Unreadable to anyone but root: a read that opened it would fail differently.
    ::chmod((dir.path() / ".env").c_str(), 0);
    EXPECT_EQ(read(".env").error(), ToolError::not_allowed(".env may contain secrets, so Tavlen does not read it"));

    std::string binary = big;
    binary[100] = '\0';
    put("big.bin", binary);
    EXPECT_EQ(read("big.bin").error(), ToolError::failed("big.bin is not a text file"));

    put("big.txt", big);
    stop = true;
    EXPECT_EQ(read("big.txt", 59990).error(), ToolError::failed("the read was stopped"));
}

}  // namespace
}  // namespace tavlen::agent
