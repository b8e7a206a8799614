#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "storage/enum_text.hpp"
#include "storage/sqlite.hpp"

// The settings table: key/value access, and the settings record `AppSettings` stored under
// "app.settings". The record is never kept in memory: whoever needs a setting loads it, under the
// database lock, at that moment. None of these functions locks; the caller holds the database lock for
// the whole call, and for a change from its load through its save.

namespace tavlen::storage {

inline constexpr std::string_view kSettingsKey = "app.settings";

enum class Theme { System, Light, Dark };
enum class GitHubSource { None, GhCli, Token };
enum class TeamDelegation { Light, Balanced, Heavy };

template <>
struct EnumNames<Theme> {
    static constexpr std::array<std::string_view, 3> names = {"system", "light", "dark"};
};
template <>
struct EnumNames<GitHubSource> {
    static constexpr std::array<std::string_view, 3> names = {"none", "gh_cli", "token"};
};
template <>
struct EnumNames<TeamDelegation> {
    static constexpr std::array<std::string_view, 3> names = {"light", "balanced", "heavy"};
};

struct DiscoverySettings {
    std::vector<std::uint16_t> ports = {11434, 1234, 8000, 8080, 1337};
    bool lan_enabled = false;
    std::vector<std::string> lan_hosts;
    bool scan_subnet = false;
    bool tailscale_enabled = false;
    bool operator==(const DiscoverySettings&) const = default;
};

struct QueueSettings {
    std::uint32_t max_running = 3;
    std::uint32_t max_per_provider = 1;
    bool operator==(const QueueSettings&) const = default;
};

// Fields in the order of their JSON keys. No ranges are enforced here: every user applies its own.
struct AppSettings {
    Theme theme = Theme::System;
    bool restore_last_workspace = true;
    DiscoverySettings discovery;
    QueueSettings queue;
    GitHubSource github = GitHubSource::None;
    bool onboarding_dismissed = false;
    std::uint32_t agent_max_steps = 0;
    bool agent_confine_commands = true;
    std::uint32_t team_max_jobs = 3;
    std::uint32_t team_job_timeout_secs = 600;
    TeamDelegation team_delegation = TeamDelegation::Balanced;
    bool expand_auto_applied = false;
    bool skills_catalog = true;
    bool remote_access = false;
    std::uint16_t remote_port = 7247;
    bool operator==(const AppSettings&) const = default;
};

AppSettings default_settings();

// The stored text of key, or none when there is no row.
StoreResult<std::optional<std::string>> get_setting(Connection& c, std::string_view key);
// Inserts or replaces key's value, with the current time as updated_at.
StoreResult<void> put_setting(Connection& c, std::string_view key, std::string_view value);

// The stored record, the defaults when there is none. Fails only when the database does; a stored text
// that cannot be read gives defaults (whole or key by key) with lines on standard error. Writes nothing.
StoreResult<AppSettings> load_settings(Connection& c);
// Stores the record as serialize_settings writes it.
StoreResult<void> save_settings(Connection& c, const AppSettings& s);

// Reads stored text; never fails. Unreadable parts keep their defaults and are reported on warnings,
// one line each: "stored settings are not a JSON object; using the defaults", or
// "ignoring stored setting {path} = {value}: this build can't read it".
AppSettings parse_settings(std::string_view stored);
AppSettings parse_settings(std::string_view stored, std::ostream& warnings);

// Compact JSON, keys in field order, every key present.
std::string serialize_settings(const AppSettings& s);
// The same record as a JSON object (the update command merges its changes into it).
nlohmann::ordered_json settings_to_json(const AppSettings& s);

// The record reading: an object whose keys may come in any order, absent keys at their defaults, keys
// the record does not have skipped at every level, a repeated key refused, every value of its exact type
// (integers without fraction or exponent within their width, enumerations by exact name, never null).
// A value read from memory gives the reader's message without a position.
core::json::ReadResult<AppSettings> read_settings(const core::json::Value& v);

}  // namespace tavlen::storage
