/*
 * Loads and stores the application settings as one JSON text in a key/value table. Loading fetches
 * the text and first reads it strictly as a whole. If that fails, it starts from a tree of the
 * defaults and lets in one stored value at a time, keeping those that leave the tree readable.
 * Saving runs the other way, from the record to JSON to an upsert. The writer and the reader name
 * the same keys and must change together.
 */
#include "storage/settings.hpp"

#include <iostream>

#include "core/clock.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"

namespace tavlen::storage {

namespace json = core::json;
using json::Presence;

namespace {

// Ties JSON keys to members of d, which arrives holding its defaults, so an absent key needs no
// further work. The struct name is what an error shows as the expected type when v is not an
// object.
json::ReadResult<void> read_discovery(const json::Value& v, DiscoverySettings& d) {
    return json::read_record(v, {"struct DiscoverySettings"},
                             {
                                 json::field("ports", d.ports, Presence::Defaulted),
                                 json::field("lan_enabled", d.lan_enabled, Presence::Defaulted),
                                 json::field("lan_hosts", d.lan_hosts, Presence::Defaulted),
                                 json::field("scan_subnet", d.scan_subnet, Presence::Defaulted),
                                 json::field("tailscale_enabled", d.tailscale_enabled, Presence::Defaulted),
                             });
}

// Works like read_discovery, on the queue object: {"max_running":5} sets that member and leaves
// max_per_provider at 1.
json::ReadResult<void> read_queue(const json::Value& v, QueueSettings& q) {
    return json::read_record(v, {"struct QueueSettings"},
                             {
                                 json::field("max_running", q.max_running, Presence::Defaulted),
                                 json::field("max_per_provider", q.max_per_provider, Presence::Defaulted),
                             });
}

// Walks the working tree along path; the value at its end, or null when a step finds no such key.
nlohmann::json* place_of(nlohmann::json& root, const std::vector<std::string>& path) {
    // An empty path gives the root itself. The result points into the tree, so a caller can
    // replace the value in place.
    nlohmann::json* node = &root;
    for (const auto& key : path) {
        // A path can lead through a number, string or array, which has no keys to step into.
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

// Runs the same strict reading that the final result goes through, so a tree accepted here is also
// accepted at the end of parse_settings.
bool readable(const nlohmann::json& tree) {
    auto v = json::from_json(tree);
    return v && read_settings(*v).has_value();
}

// Puts each stored value into the working tree where the tree stays readable; an object in the place
// of an object is tried key by key. Keys visit in ascending byte order (the order nlohmann keeps).
void merge_stored_settings(nlohmann::json& working, const nlohmann::json& stored, const std::vector<std::string>& path,
                           std::ostream& warnings) {
    for (const auto& [key, value] : stored.items()) {
        // Each key gets its own copy of the path, so siblings and nested calls don't see each
        // other's keys.
        std::vector<std::string> key_path = path;
        key_path.push_back(key);
        nlohmann::json* place = place_of(working, key_path);
        if (place == nullptr) continue;  // a key the record does not have
        // The old value is kept for putting back. The tree is readable before each trial, so a
        // failure right after it can only come from the new value.
        nlohmann::json previous = std::move(*place);
        *place = value;
        if (readable(working)) continue;
        *place = std::move(previous);
        // One bad member makes a whole object fail. For
        // {"queue":{"max_running":-1,"max_per_provider":2}} the default queue is put back, then
        // the nested call takes max_per_provider = 2 and reports only queue.max_running.
        if (place->is_object() && value.is_object()) {
            merge_stored_settings(working, value, key_path, warnings);
            continue;
        }
        std::string dotted;
        for (const auto& k : key_path) {
            if (!dotted.empty()) dotted += '.';
            dotted += k;
        }
        // The value is printed as JSON, so a string keeps its quotes: theme = "blue".
        warnings << "ignoring stored setting " << dotted << " = " << value.dump() << ": this build can't read it\n";
    }
}

}  // namespace

AppSettings default_settings() { return AppSettings{}; }

// A missing row is a success holding no value. A row whose value column is not text is an error,
// because Row::text refuses other types.
StoreResult<std::optional<std::string>> get_setting(Connection& c, std::string_view key) {
    return query_optional<std::string>(
        c, "SELECT value FROM settings WHERE key = ?1", [](const Row& r) { return r.text(0); }, key);
}

// One statement covers both insert and replace; excluded stands for the row that the insert tried
// to add, so its value and time overwrite the old ones.
StoreResult<void> put_setting(Connection& c, std::string_view key, std::string_view value) {
    auto r = c.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<AppSettings> load_settings(Connection& c) {
    auto stored = get_setting(c, kSettingsKey);
    if (!stored) return std::unexpected(stored.error());
    // The outer result tells whether the query worked, the inner optional whether a row exists.
    // Before the first save there is none, which is not an error.
    if (!*stored) return default_settings();
    return parse_settings(**stored);
}

StoreResult<void> save_settings(Connection& c, const AppSettings& s) {
    return put_setting(c, kSettingsKey, serialize_settings(s));
}

AppSettings parse_settings(std::string_view stored) { return parse_settings(stored, std::cerr); }

AppSettings parse_settings(std::string_view stored, std::ostream& warnings) {
    // The usual path: text that reads as a whole returns here without warnings. A repeated key is
    // refused on this path and then resolved by the looser parse below.
    if (auto v = json::parse(stored)) {
        if (auto s = read_settings(*v)) return *s;
    }
    // Not readable as a whole: read it as any JSON (a repeated key keeps its later value) and take what
    // can be taken, key by key.
    auto generic = json::parse_json(stored);
    if (!generic || !generic->is_object()) {
        warnings << "stored settings are not a JSON object; using the defaults\n";
        return default_settings();
    }
    // The tree must start with all the record's keys present, because the merge treats a key it
    // can't find there as unknown and drops it without a warning.
    nlohmann::json working = settings_to_json(default_settings());
    merge_stored_settings(working, *generic, {}, warnings);
    auto v = json::from_json(working);
    if (!v) return default_settings();
    auto s = read_settings(*v);
    return s ? *s : default_settings();
}

// nlohmann turns a braced list of pairs that start with a string into an object. A key added to
// the record has to be added here and in read_settings under the same name, or it won't survive a
// save and load.
Json settings_to_json(const AppSettings& s) {
    Json discovery = {
        {"ports", s.discovery.ports},
        {"lan_enabled", s.discovery.lan_enabled},
        {"lan_hosts", s.discovery.lan_hosts},
        {"scan_subnet", s.discovery.scan_subnet},
        {"tailscale_enabled", s.discovery.tailscale_enabled},
    };
    Json queue = {
        {"max_running", s.queue.max_running},
        {"max_per_provider", s.queue.max_per_provider},
    };
    return Json{
        {"theme", s.theme},
        {"restore_last_workspace", s.restore_last_workspace},
        {"discovery", std::move(discovery)},
        {"queue", std::move(queue)},
        {"github", s.github},
        {"onboarding_dismissed", s.onboarding_dismissed},
        {"agent_max_steps", s.agent_max_steps},
        {"agent_confine_commands", s.agent_confine_commands},
        {"team_max_jobs", s.team_max_jobs},
        {"team_job_timeout_secs", s.team_job_timeout_secs},
        {"team_delegation", s.team_delegation},
        {"expand_auto_applied", s.expand_auto_applied},
        {"skills_catalog", s.skills_catalog},
        {"remote_access", s.remote_access},
        {"remote_port", s.remote_port},
    };
}

std::string serialize_settings(const AppSettings& s) { return settings_to_json(s).dump(); }

json::ReadResult<AppSettings> read_settings(const json::Value& v) {
    // Starts from the member initialisers, which supply the values of absent keys. The field list
    // refers to s, so the reader fills it directly.
    AppSettings s;
    auto r = json::read_record(
        v, {"struct AppSettings"},
        {
            json::variant_field("theme", s.theme, EnumNames<Theme>::names, "enum Theme", Presence::Defaulted),
            json::field("restore_last_workspace", s.restore_last_workspace, Presence::Defaulted),
            json::Field{"discovery", Presence::Defaulted,
                        [&](const json::Value& d) { return read_discovery(d, s.discovery); }},
            json::Field{"queue", Presence::Defaulted, [&](const json::Value& q) { return read_queue(q, s.queue); }},
            json::variant_field("github", s.github, EnumNames<GitHubSource>::names, "enum GitHubSource", Presence::Defaulted),
            json::field("onboarding_dismissed", s.onboarding_dismissed, Presence::Defaulted),
            json::field("agent_max_steps", s.agent_max_steps, Presence::Defaulted),
            json::field("agent_confine_commands", s.agent_confine_commands, Presence::Defaulted),
            json::field("team_max_jobs", s.team_max_jobs, Presence::Defaulted),
            json::field("team_job_timeout_secs", s.team_job_timeout_secs, Presence::Defaulted),
            json::variant_field("team_delegation", s.team_delegation, EnumNames<TeamDelegation>::names, "enum TeamDelegation",
                                Presence::Defaulted),
            json::field("expand_auto_applied", s.expand_auto_applied, Presence::Defaulted),
            json::field("skills_catalog", s.skills_catalog, Presence::Defaulted),
            json::field("remote_access", s.remote_access, Presence::Defaulted),
            json::field("remote_port", s.remote_port, Presence::Defaulted),
        });
    // Members read before the failure are dropped along with s; the caller gets either a full
    // record or an error.
    if (!r) return std::unexpected(std::move(r.error()));
    return s;
}

}  // namespace tavlen::storage
