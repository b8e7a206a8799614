#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tavlen::app {

// One report as the interface sees it.
struct CrashReport {
    std::string name;
    std::string kind;
    std::string created_at;
    std::string text;
    bool seen = false;
};
void to_json(Json& j, const CrashReport& r);

// The process-wide crash folder. Set at most once, by the set-up step; later calls are ignored.
// Readable from any thread without a lock once set.
void set_crash_dir(std::filesystem::path dir);
// The crash folder, or nullptr before the set-up step has set it.
const std::filesystem::path* crash_dir();

// Writes a report into crash_dir and gives its path, or nothing on any failure (never a word on stderr:
// it runs inside the panic hook and the watchdog). Safe from any thread.
std::optional<std::filesystem::path> write_report(std::string_view kind, std::string_view title,
                                                  std::string_view body);
// The same into a given folder at a given time: the seam tests use.
std::optional<std::filesystem::path> write_report_at(const std::filesystem::path& dir,
                                                     std::chrono::system_clock::time_point stamp_time,
                                                     std::string_view kind, std::string_view title,
                                                     std::string_view body);

// Report names (".log", ".seen.log" included) in the folder, greatest (newest) first; empty when unreadable.
std::vector<std::string> sorted_report_names(const std::filesystem::path& dir);
// Keeps the 100 newest reports of the folder; failed deletions are ignored.
void prune_crash_reports(const std::filesystem::path& dir);
// The newest 20 names read as reports; unreadable ones are left out but use up a place.
std::vector<CrashReport> load_crash_reports(const std::filesystem::path& dir);
std::optional<CrashReport> load_crash_report(const std::filesystem::path& dir, const std::string& name);

// Whether name may be used as a report's file name inside the crash folder.
bool is_report_name(std::string_view name);

// The body of a page-error report, cut to 65,536 bytes on a character boundary with a marker.
std::string ui_error_body(std::string_view message, std::string_view detail);

}  // namespace tavlen::app
