/*
 * Turns crashes and page errors into text files in one folder and reads those files back as
 * records for the interface. The file name carries the time and the kind: writing builds it from a
 * stamp, an optional number and the kind, and loading takes it apart again, so both sides must
 * change together. Sorting the names in descending order stands in for sorting by time, and both
 * listing and pruning rely on it. The folder path is shared by the whole process through one
 * atomic pointer, and write_report gives nothing until it is set.
 */
#include "app/base/crash_reports.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd_io.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace tavlen::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeepReports = 100;
// Listing shows fewer than pruning keeps: of 103 reports, 100 survive a prune and the first 20
// names are read.
constexpr std::size_t kListedReports = 20;
constexpr std::size_t kUiBodyLimit = 65536;

// Set once, then only read: the atomic pointer publishes the path to every thread.
std::atomic<const fs::path*> g_crash_dir{nullptr};

// Colons become dashes because is_report_name refuses them, so 20:33:39.123Z is stored as
// 20-33-39.123Z. The fields keep their width, so text order stays time order.
std::string stamp_of(std::chrono::system_clock::time_point t) {
    auto text = core::format_time(t);  // 2026-12-14T20:33:39.123Z
    std::replace(text.begin(), text.end(), ':', '-');
    return text;
}

}  // namespace

void to_json(Json& j, const CrashReport& r) {
    j = Json{{"name", r.name}, {"kind", r.kind}, {"created_at", r.created_at}, {"text", r.text},
                       {"seen", r.seen}};
}

void set_crash_dir(fs::path dir) {
    const fs::path* expected = nullptr;
    // Only the call that still finds a null pointer installs its path. That path is never freed,
    // so a pointer from crash_dir stays good until the process ends.
    auto* fresh = new fs::path(std::move(dir));
    // Invariant: the folder never changes once set, so readers may keep the pointer.
    if (!g_crash_dir.compare_exchange_strong(expected, fresh)) delete fresh;
}

// The acquire pairs with the exchange in set_crash_dir: a thread that sees the pointer also sees
// the finished path.
const fs::path* crash_dir() { return g_crash_dir.load(std::memory_order_acquire); }

std::optional<fs::path> write_report(std::string_view kind, std::string_view title, std::string_view body) {
    const auto* dir = crash_dir();
    if (dir == nullptr) return std::nullopt;
    return write_report_at(*dir, std::chrono::system_clock::now(), kind, title, body);
}

std::optional<fs::path> write_report_at(const fs::path& dir, std::chrono::system_clock::time_point stamp_time,
                                        std::string_view kind, std::string_view title, std::string_view body) {
    try {
        const auto stamp = stamp_of(stamp_time);
        // The Time line comes from the clock at writing; stamp_time shapes only the file name.
        const auto text = fmt::format("{}\n\nTime: {}\nTavlen: {}\nSystem: linux x86_64\n\n{}\n", title,
                                      core::now_text(), TAVLEN_VERSION, body);
        // The plain name is tried first, then _1 to _99. When all hundred are taken, the result is
        // nothing.
        for (int attempt = 0; attempt <= 99; ++attempt) {
            const auto name = attempt == 0 ? fmt::format("{}-{}.log", stamp, kind)
                                           : fmt::format("{}_{}-{}.log", stamp, attempt, kind);
            const auto path = dir / name;
            // O_EXCL makes the open fail with EEXIST on a taken name, so two writers with the same
            // stamp cannot overwrite each other. Any other error ends the attempts.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return std::nullopt;
            }
            const bool ok = core::write_all(fd, text);
            ::close(fd);
            if (!ok) return std::nullopt;
            return path;
        }
    } catch (...) {
        // Out of memory inside the panic hook: nothing better can be done.
    }
    return std::nullopt;
}

std::vector<std::string> sorted_report_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        if (!core::is_valid_utf8(name) || !name.ends_with(".log")) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

void prune_crash_reports(const fs::path& dir) {
    const auto names = sorted_report_names(dir);
    // Names come greatest first, so index 100 onward holds the oldest: of 103 names, 100 to 102
    // are removed.
    for (std::size_t i = kKeepReports; i < names.size(); ++i) {
        std::error_code ec;
        fs::remove(dir / names[i], ec);
    }
}

std::optional<CrashReport> load_crash_report(const fs::path& dir, const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    // The text ends up in JSON, and nlohmann's dump throws by default on bytes that are not UTF-8.
    if (!core::is_valid_utf8(text)) return std::nullopt;
    // A folder named x.log opens but reads as nothing useful; treat a failed read as unreadable.
    std::error_code ec;
    if (fs::is_directory(dir / name, ec)) return std::nullopt;

    CrashReport r;
    r.name = name;
    r.seen = name.ends_with(".seen.log");
    // The longer suffix goes first; taking ".log" off first would leave "ui.seen" as the kind.
    std::string_view stem = name;
    while (stem.ends_with(".seen.log")) stem.remove_suffix(9);
    while (stem.ends_with(".log")) stem.remove_suffix(4);
    // The last dash starts the kind, so a kind must hold no dash itself to be read back whole.
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    r.kind = std::string(stem.substr(dash + 1));
    std::string stamp(stem.substr(0, dash));
    if (const auto us = stamp.find('_'); us != std::string::npos) stamp.resize(us);
    if (const auto t = stamp.find('T'); t != std::string::npos) {
        std::string time_part = stamp.substr(t + 1);
        // Only the first two dashes after the T were colons: 10-11-12.500Z becomes 10:11:12.500Z.
        // The dashes of the date lie before the T and stay.
        for (int replaced = 0, i = 0; i < static_cast<int>(time_part.size()) && replaced < 2; ++i) {
            if (time_part[i] == '-') {
                time_part[i] = ':';
                ++replaced;
            }
        }
        r.created_at = stamp.substr(0, t) + "T" + time_part;
    } else {
        r.created_at = stamp;
    }
    r.text = std::move(text);
    return r;
}

std::vector<CrashReport> load_crash_reports(const fs::path& dir) {
    std::vector<CrashReport> out;
    auto names = sorted_report_names(dir);
    if (names.size() > kListedReports) names.resize(kListedReports);
    for (const auto& n : names)
        if (auto r = load_crash_report(dir, n)) out.push_back(std::move(*r));
    return out;
}

// The explicit length 4 keeps the NUL in the refused set; built from the bare literal, the view
// would end before it.
bool is_report_name(std::string_view name) {
    if (!name.ends_with(".log")) return false;
    // A NUL would cut the name short at the OS and reach a file outside the ".log" rule.
    if (name.find_first_of(std::string_view(":\\/\0", 4)) != std::string_view::npos) return false;
    return name != "." && name != "..";
}

std::string ui_error_body(std::string_view message, std::string_view detail) {
    std::string body = fmt::format("Error: {}\n\n{}", message, detail);
    // The marker's 10 bytes come on top of the limit, so a cut body can reach 65,546 bytes.
    if (body.size() > kUiBodyLimit) {
        body.resize(core::floor_char_boundary(body, kUiBodyLimit));
        body += "\n\xE2\x80\xA6 (cut)";
    }
    return body;
}

}  // namespace tavlen::app
