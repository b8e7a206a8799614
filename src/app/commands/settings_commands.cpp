/*
 * Loads the settings record from the database, changes it on request and replies with it as JSON.
 * An update turns the stored record into JSON, lays the patch over it and parses the result back
 * into a typed record, so one reader checks changed and untouched members alike. Only after the
 * save has succeeded and the database lock is released do the remote server restart and the change
 * event follow; an error on the way returns early, with neither done.
 */
#include "app/commands/settings_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/remote/remote.hpp"
#include "storage/settings.hpp"

namespace tavlen::app {
namespace {

constexpr std::uint16_t kLowestRemotePort = 1024;

// The shared reply writer of both settings commands.
CommandResult settings_reply(const storage::AppSettings& settings) { return storage::settings_to_json(settings); }

}  // namespace

void merge_json(Json& target, const Json& patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    for (const auto& [key, value] : patch.items()) {
        // A key the target lacks starts as null, which is not an object, so the recursive call
        // copies the patch value whole: {"a":1} merged with {"b":{"c":2}} becomes
        // {"a":1,"b":{"c":2}}.
        if (!target.contains(key)) target[key] = nullptr;
        merge_json(target[key], value);
    }
}

CommandResult get_settings(App& app, const Args&) {
    auto settings = [&] {
        auto db = app.state()->db.lock();
        return storage::load_settings(db->connection);
    }();
    if (!settings) return std::unexpected(command_error_from(settings.error()));
    return settings_reply(*settings);
}

CommandResult update_settings(App& app, const Args& args) {
    const Json& patch = args.value("patch");
    storage::AppSettings updated;
    {
        // The whole read-modify-write holds the database lock, so no other change comes in between.
        auto db = app.state()->db.lock();
        auto current = storage::load_settings(db->connection);
        if (!current) return std::unexpected(command_error_from(current.error()));
        if (!patch.is_object())
            return std::unexpected(command_error(ErrorCode::InvalidInput, "settings changes must be an object"));
        Json working = storage::settings_to_json(*current);
        merge_json(working, patch);
        // Members are visited in ascending byte order of their keys, so the first failure is the same
        // whatever order the page sent them in.
        auto tree = core::json::from_json(working);
        auto read = tree ? storage::read_settings(*tree) : std::unexpected(tree.error());
        if (!read)
            return std::unexpected(
                command_error(ErrorCode::InvalidInput, fmt::format("invalid settings: {}", read.error().text())));
        updated = *read;
        // A port below 1024 is refused only when it differs from the stored one, so a record that
        // already holds 80 can still have its other members changed.
        if (updated.remote_port < kLowestRemotePort && updated.remote_port != current->remote_port)
            return std::unexpected(command_error(
                ErrorCode::InvalidInput,
                fmt::format("the remote access port must be between 1024 and 65535, not {}", updated.remote_port)));
        if (auto saved = storage::save_settings(db->connection, updated); !saved)
            return std::unexpected(command_error_from(saved.error()));
    }
    restart_remote_server(app, updated.remote_port, updated.remote_access);
    emit_app_event(app, event::SettingsChanged{RecordJson{storage::serialize_settings(updated)}});
    return settings_reply(updated);
}

}  // namespace tavlen::app
