/*
 * Answers the interface's crash-report commands from plain files in the folder crash_dir() names,
 * and replies with an error when a command needs that folder and there is none. A name sent by the
 * caller must pass is_report_name before it is joined to the folder. Deleting and clearing reply
 * with a list loaded afresh, so the caller sees what is on disk now. Whether a report was seen is
 * kept in its file name alone.
 */
#include "app/commands/crash_commands.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/base/crash_reports.hpp"
#include "app/window/main_thread_ask.hpp"
#include "core/utf8.hpp"

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

std::unexpected<CommandError> not_set_up() {
    return std::unexpected(command_error(ErrorCode::Internal, "crash logging is not set up"));
}

std::unexpected<CommandError> os_error(const std::error_code& ec) {
    return std::unexpected(command_error(ErrorCode::Internal, ec.message()));
}

std::expected<void, CommandError> check_report_name(std::string_view name) {
    if (!is_report_name(name)) return std::unexpected(command_error(ErrorCode::InvalidInput, "not a crash report"));
    return {};
}

Json report_list(const fs::path& dir) {
    Json list = Json::array();
    for (const auto& r : load_crash_reports(dir)) list.push_back(r);
    return list;
}

}  // namespace

CommandResult list_crash_reports(App&, const Args&) {
    const fs::path* dir = crash_dir();
    if (!dir) return not_set_up();
    return report_list(*dir);
}

CommandResult delete_crash_report(App&, const Args& args) {
    const std::string& name = args.string("name");
    if (auto ok = check_report_name(name); !ok) return std::unexpected(ok.error());
    const fs::path* dir = crash_dir();
    if (!dir) return not_set_up();
    std::error_code ec;
    fs::remove(*dir / name, ec);  // a missing file counts as deleted
    if (ec) return os_error(ec);
    return report_list(*dir);
}

CommandResult clear_crash_reports(App&, const Args&) {
    const fs::path* dir = crash_dir();
    if (!dir) return not_set_up();
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return os_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return os_error(ec);
        const std::string name = it->path().filename().string();
        // Files that do not end in .log share the folder untouched, and so do names that are not
        // valid UTF-8.
        if (!core::is_valid_utf8(name) || !name.ends_with(".log")) continue;
        // symlink_status looks at the entry itself, so a link named like a report is not a regular
        // file here and stays.
        const auto status = it->symlink_status(ec);
        if (ec) return os_error(ec);
        if (!fs::is_regular_file(status)) continue;
        // remove gives false without an error when the file is already gone, so only a real
        // failure stops the clearing.
        if (!fs::remove(it->path(), ec) && ec) return os_error(ec);
    }
    // A failed increment makes the iterator equal to the end, which leaves the loop just as a full
    // pass does; this check tells the two apart.
    if (ec) return os_error(ec);
    return report_list(*dir);
}

CommandResult report_ui_error(App&, const Args& args) {
    if (!crash_dir()) return not_set_up();
    const auto written = write_report("ui", "A Tavlen page hit an error", ui_error_body(args.string("message"), args.string("detail")));
    if (!written) return std::unexpected(command_error(ErrorCode::Internal, "could not write the report"));
    std::string name = written->filename().string();
    if (!core::is_valid_utf8(name)) name.clear();
    // The new file is found again through the loader, so the reply has the same form as an entry
    // of the list.
    for (const auto& r : load_crash_reports(*crash_dir()))
        if (r.name == name) return Json(r);
    return std::unexpected(command_error(ErrorCode::Internal, "could not read the report back"));
}

CommandResult mark_crash_report_seen(App&, const Args& args) {
    const std::string& name = args.string("name");
    if (auto ok = check_report_name(name); !ok) return std::unexpected(ok.error());
    // Marking a report twice is no error and adds no second ".seen" to its name.
    if (name.ends_with(".seen.log")) return Json(nullptr);
    const fs::path* dir = crash_dir();
    if (!dir) return not_set_up();
    // Every trailing .log goes before the new ending is added: a.log becomes a.seen.log, and so
    // does a.log.log.
    std::string_view stem = name;
    while (stem.ends_with(".log")) stem.remove_suffix(4);
    std::error_code ec;
    // Unlike in a delete, a missing file is an error here.
    fs::rename(*dir / name, *dir / (std::string(stem) + ".seen.log"), ec);
    if (ec) return os_error(ec);
    return Json(nullptr);
}

core::Task<CommandResult> reveal_crash_logs(App& app, Args) {
    const fs::path* dir = crash_dir();
    if (!dir) co_return not_set_up();
    auto ask = [folder = *dir](Shell& shell, auto answer) { shell.open_folder(folder, std::move(answer)); };
    auto opened = co_await ask_main_thread<OpenResult>(app, std::move(ask));
    co_return opener_reply(opened);
}

}  // namespace tavlen::app
