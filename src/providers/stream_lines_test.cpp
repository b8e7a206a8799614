/*
 * Checks the line splitter by feeding it pieces and comparing the lines, the error texts and, in
 * the last test, the buffer it keeps. Most cases go through split(), which plays a whole reply
 * from first piece to end of body; those that need the state between two pieces hold a StreamLines
 * of their own.
 */
#include "providers/stream_lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlen::providers {
namespace {

using Lines = std::vector<std::string>;

// The default limits of StreamLines written out again, so that a changed default makes the limit
// tests fail.
constexpr std::size_t kMaxLine = 4194304;
constexpr std::uint64_t kMaxReply = 134217728;

std::string error_text(const ProviderError& e) { return describe_provider_error(e); }

// Feeds the pieces in order and then ends the body; the lines, with the rest last, or the first error.
std::expected<Lines, std::string> split(const std::vector<std::string>& pieces) {
    StreamLines lines;
    Lines out;
    for (const auto& p : pieces) {
        auto got = push_stream_bytes(lines, p);
        if (!got) return std::unexpected(error_text(got.error()));
        out.insert(out.end(), got->begin(), got->end());
    }
    auto rest = finish_stream_lines(lines);
    if (!rest) return std::unexpected(error_text(rest.error()));
    // The outer value is the success of the call, the inner one the optional rest: a body that
    // ends in a line feed adds no line.
    if (*rest) out.push_back(**rest);
    return out;
}

TEST(StreamLines, SplitsPiecesIntoLines) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        Lines lines;
    } cases[] = {
        {"cut between CR and LF", {"ab\r", "\ncd\n"}, {"ab", "cd"}},
        {"cut inside a line", {"da", "ta: 1\nda", "ta: 2\n"}, {"data: 1", "data: 2"}},
        {"CR LF alone", {"\r\n"}, {""}},
        {"blank lines kept", {"a\n\n\nb\n"}, {"a", "", "", "b"}},
        {"only one CR dropped", {"a\r\r\n"}, {"a\r"}},
        {"CR inside a line kept", {"a\rb\n"}, {"a\rb"}},
        {"character split across pieces", {"\xe2\x82", "\xac\n"}, {"\xe2\x82\xac"}},
        {"rest keeps its CR", {"a\nx\r"}, {"a", "x\r"}},
        {"no rest", {"a\n"}, {"a"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        const auto got = split(c.pieces);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.lines) << c.name;
    }
}

TEST(StreamLines, RefusesWhatBreaksItsLimits) {
    const std::string invalid = "unexpected response from the server: server sent invalid UTF-8";
    const std::string over_long = "unexpected response from the server: server sent an over-long line";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string error;
    } cases[] = {
        {"byte 0xFF", {"ok\n", "a\xff\n"}, invalid},
        {"cut character at the end", {"\xe2\x82"}, invalid},
        {"surrogate", {"\xed\xa0\x80\n"}, invalid},
        {"line one byte too long", {std::string(kMaxLine + 1, 'a') + "\n"}, over_long},
        {"rest one byte too long", {std::string(kMaxLine, 'a'), "b"}, over_long},
    };
    // The cut character has no line feed and fails only when the body ends, whereas the over-long
    // rest already fails on its second piece, when the buffer holds one byte more than the limit.
    for (const auto& c : cases) {
        const auto got = split(c.pieces);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(StreamLines, LineOfTheLimitPassesAndOneMoreFailsBeforeItsLineFeed) {
    const std::string full(kMaxLine, 'a');
    // The line feed comes in a piece of its own, after the carriage return, so neither may count
    // towards the length of a line that is exactly at the limit.
    auto exact = split({full.substr(0, 1000), full.substr(1000), "\r", "\n"});
    ASSERT_TRUE(exact) << exact.error();
    ASSERT_EQ(exact->size(), 1u);
    EXPECT_EQ((*exact)[0].size(), kMaxLine);

    // A carriage return that may still be followed by its line feed does not count yet.
    StreamLines lines;
    ASSERT_TRUE(push_stream_bytes(lines, full + "\r"));
    // Now the carriage return lies inside the line and counts: the limit plus two bytes are
    // waiting.
    const auto over = push_stream_bytes(lines, "a");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "unexpected response from the server: server sent an over-long line");
}

TEST(StreamLines, ReplyOfTheLimitPassesAndOneMoreByteFails) {
    StreamLines lines;
    // 1048576 bytes with the line feed, so 128 pieces give exactly 134217728. The line feeds count
    // towards the reply, and each line stays well below the line limit.
    const std::string piece = std::string(1024 * 1024 - 1, 'a') + "\n";
    for (std::uint64_t sent = 0; sent < kMaxReply; sent += piece.size()) {
        auto got = push_stream_bytes(lines, piece);
        ASSERT_TRUE(got) << error_text(got.error());
        ASSERT_EQ(got->size(), 1u);
    }
    EXPECT_EQ(lines.total, kMaxReply);
    const auto over = push_stream_bytes(lines, "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "unexpected response from the server: the reply is too long");
}

// Each byte is examined once: the buffer keeps only the unfinished line, and the search resumes after
// what was already searched.
TEST(StreamLines, KeepsOnlyTheUnfinishedLine) {
    StreamLines lines;
    ASSERT_TRUE(push_stream_bytes(lines, "one\ntw"));
    EXPECT_EQ(lines.buffer, "tw");
    // Counted from the start of the shortened buffer: "one\n" is gone and both bytes of "tw" have
    // been searched.
    EXPECT_EQ(lines.scan_from, 2u);
    auto got = push_stream_bytes(lines, "o\nthr");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Lines{"two"});
    EXPECT_EQ(lines.buffer, "thr");
    EXPECT_EQ(lines.scan_from, 3u);
}

}  // namespace
}  // namespace tavlen::providers
