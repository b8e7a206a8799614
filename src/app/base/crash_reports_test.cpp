/*
 * Checks writing, listing and pruning of reports in temporary folders, with files made by
 * write_report_at or directly by touch. Fixed times and handmade names make the expected order and
 * texts exact, so a change to the file name format fails here. The last two tests cover the name
 * check and the cut of page-error bodies, which need no folder.
 */
#include "app/base/crash_reports.hpp"

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

TEST(CrashReports, SameMillisecondReportsGetNumberedNamesAndListAlike) {
    testing::TempDir dir;
    const auto at = sys_days{2026y / December / 14} + 20h + 33min + 39s + 123ms;
    auto first = write_report_at(dir.path(), at, "ui", "A Tavlen page hit an error", "Error: a\n\nb");
    // The same time and kind again: the first name is taken, so the second attempt adds _1.
    auto second = write_report_at(dir.path(), at, "ui", "A Tavlen page hit an error", "Error: c\n\nd");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "2026-12-14T20-33-39.123Z-ui.log");
    EXPECT_EQ(second->filename(), "2026-12-14T20-33-39.123Z_1-ui.log");

    const auto list = load_crash_reports(dir.path());
    ASSERT_EQ(list.size(), 2u);
    for (const auto& r : list) {
        EXPECT_EQ(r.kind, "ui");
        EXPECT_EQ(r.created_at, "2026-12-14T20:33:39.123Z");
        EXPECT_FALSE(r.seen);
    }
    // The header of every report, then the body and one line feed.
    const auto& text = list[1].text;  // the plain name sorts after the numbered one
    EXPECT_EQ(text.rfind("A Tavlen page hit an error\n\nTime: ", 0), 0u) << text;
    // The version is spelled out here, so this text must follow TAVLEN_VERSION.
    EXPECT_NE(text.find("\nTavlen: 0.3.9\nSystem: linux x86_64\n\nError: a\n\nb\n"), std::string::npos) << text;

    const Json j = list[0];
    // The report text holds the time of the run, so it is taken from the record; the rest, key
    // order included, is fixed.
    EXPECT_EQ(j.dump(), R"({"name":"2026-12-14T20-33-39.123Z_1-ui.log","kind":"ui",)"
                        R"("created_at":"2026-12-14T20:33:39.123Z","text":)" +
                            Json(list[0].text).dump() + R"(,"seen":false})");
}

TEST(CrashReports, PruningKeepsTheHundredGreatestNames) {
    testing::TempDir dir;
    // Numbers 000 to 102, odd ones panic and even ones seen ui reports. Pruning removes 000, 001
    // and 002, which leaves the odd 003 as the oldest.
    for (int i = 0; i < 103; ++i) {
        const auto name = fmt::format("2026-01-01T00-00-00.{:03}Z-{}", i, i % 2 ? "panic.log" : "ui.seen.log");
        touch(dir.path() / name);
    }
    // Without the ".log" ending it is neither counted among the hundred nor removed.
    touch(dir.path() / "keep.txt");
    prune_crash_reports(dir.path());
    const auto names = sorted_report_names(dir.path());
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names.front(), "2026-01-01T00-00-00.102Z-ui.seen.log");
    EXPECT_EQ(names.back(), "2026-01-01T00-00-00.003Z-panic.log");
    EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

TEST(CrashReports, ListingReadsTwentyNamesAndLeavesOutWhatItCannotRead) {
    testing::TempDir dir;
    // With the four names below there are 26 candidates for 20 places, so the hang reports 05 down
    // to 00 are never read.
    for (int i = 0; i < 22; ++i) touch(dir.path() / fmt::format("2026-01-01T00-00-{:02}.000Z-hang.log", i));
    touch(dir.path() / "notes.log");                       // no "-": left out, but takes a place
    touch(dir.path() / "zz-bad.log", "\xff\xfe");          // not UTF-8: left out
    // The dash gives this name a readable kind, so it is the folder itself that must be refused,
    // not the name.
    fs::create_directory(dir.path() / "old-x.log");        // a folder: unreadable
    touch(dir.path() / "2026-05-05T10-11-12.500Z_3-ui.seen.log");
    const auto list = load_crash_reports(dir.path());
    // 20 places: zz-bad, old-x, notes, the seen one, then 16 hang reports.
    ASSERT_EQ(list.size(), 17u);
    EXPECT_EQ(list[0].name, "2026-05-05T10-11-12.500Z_3-ui.seen.log");
    EXPECT_TRUE(list[0].seen);
    EXPECT_EQ(list[0].kind, "ui");
    EXPECT_EQ(list[0].created_at, "2026-05-05T10:11:12.500Z");
    EXPECT_EQ(list[1].name, "2026-01-01T00-00-21.000Z-hang.log");
}

TEST(CrashReports, NameCheck) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The bare ".log" passes, as the rule asks for the ending and not for anything before it. The
    // NUL case needs its length of 7, or the string would end after "a".
    const Case cases[] = {
        {"2026-12-14T20-33-39.123Z-ui.log", true}, {".log", true}, {"x.seen.log", true},
        {"a/b.log", false}, {"a:b.log", false}, {"a\\b.log", false}, {"x.txt", false},
        {"../x.log", false}, {std::string("a\0b.log", 7), false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_report_name(c.name), c.ok) << c.name;
}

TEST(CrashReports, UiBodyIsCutOnACharacterBoundary) {
    // "é" is two bytes: with "Error: " (7 bytes) in front, byte 65,536 falls inside one.
    std::string message;
    while (message.size() < 70000) message += "\xC3\xA9";
    // Each two-byte character starts at an odd offset, the last one before the limit at 65,535. A
    // cut at 65,536 would split it, so the body keeps 65,535 bytes.
    const auto body = ui_error_body(message, "detail");
    const std::string marker = "\n\xE2\x80\xA6 (cut)";
    // Keeps the subtraction in the next check from wrapping below zero.
    ASSERT_GE(body.size(), marker.size());
    EXPECT_EQ(body.substr(body.size() - marker.size()), marker);
    EXPECT_LE(body.size(), 65536u + marker.size());
    EXPECT_EQ(body.size(), 65535u + marker.size());
    EXPECT_TRUE(core::is_valid_utf8(body));
    EXPECT_EQ(ui_error_body("m", "d"), "Error: m\n\nd");
}

}  // namespace
}  // namespace tavlen::app
