/*
 * Reads and changes the team of models: its leader and workers, the profile of a model (nickname,
 * allowed jobs, direct edits) and the trust records. Changing commands write under the database
 * lock and emit TeamChanged once it is released; an error return on the way skips the event. The
 * plain commands do this on the caller's thread, while the coroutines hand database work to a
 * blocking thread and ask a model server with no lock held. Nicknames and model ids share one
 * namespace, so the checks here look at both.
 */
#include "app/commands/team_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/job_records.hpp"
#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/team/team_roster.hpp"
#include "app/team/team_state.hpp"
#include "core/clock.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "storage/providers.hpp"
#include "storage/team.hpp"
#include "storage/transaction.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;
using storage::ModelRef;

// Counted in code points, not bytes: 32 Cyrillic letters take 64 bytes and still fit. A letter
// written with a separate combining accent counts as two.
constexpr std::size_t kNicknameMaxChars = 32;

// Refusals of a nickname or a job list carry the Storage code, while those of direct edits are
// InvalidInput. Callers that tell errors apart by code see that difference.
CommandError team_storage_refusal(std::string message) {
    return command_error(ErrorCode::Storage, std::move(message));
}

// Fails with not_found "provider not found" for a provider id that names no provider.
std::expected<void, CommandError> require_team_provider(storage::Connection& c,
                                                        const std::string& provider_id) {
    // Runs on a connection the caller has already locked. A failed read is passed on as its own
    // error, so it isn't mistaken for a missing provider.
    auto exists = storage::provider_exists(c, provider_id);
    if (!exists) return std::unexpected(command_error_from(exists.error()));
    if (!*exists) return std::unexpected(command_error(ErrorCode::NotFound, "provider not found"));
    return {};
}

ModelRef model_of(const Args& args) {
    return ModelRef{args.string("providerId"), args.string("modelId")};
}

// ---- nicknames ----

std::vector<char32_t> team_code_points(std::string_view utf8) {
    // Decodes UTF-8 that is taken to be valid. For é, bytes C3 A9: the lead byte gives length 2
    // and the bits 3, and (3 << 6) | 0x29 = 0xE9.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The bound on i + k keeps a sequence cut off at the end from reading past the text. i
        // then steps beyond the size and the loop ends.
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// Characters that change how a name looks or reads without being seen.
constexpr std::array<std::pair<char32_t, char32_t>, 25> kHiddenRanges{{
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
}};

// Both ends of a range count, and a single character is written as a range with equal ends.
// U+200D, which joins emoji, lies in 200B to 200F, so a joined emoji is refused in a nickname.
bool is_hidden_char(char32_t c) {
    return std::any_of(kHiddenRanges.begin(), kHiddenRanges.end(),
                       [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// The refusal of a trimmed, non-empty nickname by its own text, or none.
std::optional<std::string> nickname_text_refusal(std::string_view nickname) {
    // The checks run in order and the first that fails gives the message, so a long name with a
    // control character is refused for its length.
    const auto chars = team_code_points(nickname);
    if (chars.size() > kNicknameMaxChars)
        return fmt::format("a nickname can be at most {} characters", kNicknameMaxChars);
    // Covers the control characters below the space, 0x7F and those up to 0x9F. The caller has
    // trimmed the ends, so a tab found here stands inside the name.
    if (std::any_of(chars.begin(), chars.end(),
                    [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }))
        return "a nickname can't contain control characters";
    if (std::any_of(chars.begin(), chars.end(), is_hidden_char))
        return "a nickname can't contain invisible or text-direction characters";
    return std::nullopt;
}

// The clash of the nickname with another model's nickname or with a team model's id, or none.
std::expected<std::optional<std::string>, CommandError> nickname_clash(storage::Connection& c,
                                                                       const ModelRef& model,
                                                                       const std::string& nickname) {
    // Names are compared in lower case, so "Max" clashes with "max". Nicknames of other models are
    // checked first: even a model's own id is refused as its nickname if another model already
    // uses that name.
    const auto wanted = core::lowercase(nickname);
    auto profiles = storage::load_model_profiles(c);
    if (!profiles) return std::unexpected(command_error_from(profiles.error()));
    for (const auto& p : *profiles) {
        // The model's own profile is skipped, so saving the same nickname again, or changing just
        // its case, is no clash.
        if (p.provider_id == model.provider_id && p.model_id == model.model_id) continue;
        if (!p.nickname || core::lowercase(*p.nickname) != wanted) continue;
        auto provider = storage::get_provider(c, p.provider_id);
        if (!provider) return std::unexpected(command_error_from(provider.error()));
        // A profile can outlast its provider. Its nickname still counts then, and the message uses
        // the general name for a removed server.
        const std::string server =
            *provider ? (*provider)->name : std::string(storage::removed_server_name());
        return fmt::format("{} on {} is already called {}", p.model_id, server, *p.nickname);
    }
    // A model may carry its own id as its nickname.
    if (core::lowercase(model.model_id) == wanted) return std::nullopt;
    // Ids are compared for models on the team, not for others a provider may offer. A model that
    // joins later is checked when it is added.
    auto team = storage::load_team_models(c);
    if (!team) return std::unexpected(command_error_from(team.error()));
    for (const auto& m : *team)
        if (core::lowercase(m.model_id) == wanted) return fmt::format("{} is another model's id", nickname);
    return std::nullopt;
}

// ---- profile writes ----

std::expected<void, CommandError> store_or_refuse(storage::StoreResult<void> r) {
    // Turns a storage error into the command's error, so the callers can return it as it is.
    if (!r) return std::unexpected(command_error_from(r.error()));
    return {};
}

Json team_config_json(const storage::TeamConfig& team) {
    Json out;
    storage::to_json(out, team);
    return out;
}

// An empty array can mean no records or a failed read, so the caller must look at failure before
// using the result. failure is written just when the read fails and has to start out as success.
Json trust_records_json(storage::Connection& c, std::expected<void, CommandError>& failure) {
    Json out = Json::array();
    auto records = storage::load_trust_records(c);
    if (!records) {
        failure = std::unexpected(command_error_from(records.error()));
        return out;
    }
    for (const auto& r : *records) {
        Json item;
        storage::to_json(item, r);
        out.push_back(std::move(item));
    }
    return out;
}

// The provider code writes model lists as text, so the reply is made by parsing that text back. A
// list that can't be written is an Internal error.
std::expected<Json, CommandError> models_reply(std::vector<providers::ModelInfo> models) {
    auto text = providers::model_infos_to_json(std::move(models));
    if (!text) return std::unexpected(command_error(ErrorCode::Internal, text.error()));
    return Json::parse(*text);
}

}  // namespace

// The model that was read is dropped; the result says just whether the value has the right shape.
// set_team_leader picks the fields out with no checks of its own.
json::ReadResult<void> check_model_ref(const json::Value& v) {
    ModelRef m;
    return json::read_record(
        v, json::RecordRules{"struct ModelRef", false, true},
        {json::field("provider_id", m.provider_id), json::field("model_id", m.model_id)});
}

CommandResult team_config(App& app, const Args&) {
    auto db = app.state()->db.lock();
    auto team = storage::load_team_config(db->connection);
    if (!team) return std::unexpected(command_error_from(team.error()));
    return team_config_json(*team);
}

CommandResult set_team_leader(App& app, const Args& args) {
    std::optional<ModelRef> leader;
    // A missing leader and a null one mean the same: the team is to have no leader.
    if (args.has("leader") && !args.value("leader").is_null()) {
        const Json& v = args.value("leader");
        // The leader may come as an array or as an object: ["o", "m"] and {"provider_id": "o",
        // "model_id": "m"} give the same model.
        leader = v.is_array()
                     ? ModelRef{v[0].get<std::string>(), v[1].get<std::string>()}
                     : ModelRef{v.at("provider_id").get<std::string>(), v.at("model_id").get<std::string>()};
    }
    // Declared outside the block so that the reply outlives the lock, which must be gone before
    // the event is emitted.
    std::expected<Json, CommandError> reply;
    {
        auto db = app.state()->db.lock();
        auto& c = db->connection;
        // Clearing the leader names no model, so there is nothing to check.
        if (leader) {
            if (auto r = require_team_provider(c, leader->provider_id); !r) return std::unexpected(r.error());
            // nickname_clash compares a new nickname with the ids on the team at that time, so a
            // clash can also arise when a model joins. It is checked before anything is stored.
            if (auto r = storage::check_nickname_clash(c, *leader); !r)
                return std::unexpected(command_error_from(r.error()));
        }
        if (auto r = store_or_refuse(storage::store_team_leader(c, leader)); !r)
            return std::unexpected(r.error());
        // Read back under the same lock, so the reply shows the team as this call left it.
        auto team = storage::load_team_config(c);
        if (!team) return std::unexpected(command_error_from(team.error()));
        reply = team_config_json(*team);
    }
    // Sent after the lock is released, so that whatever handles the event can read the team again.
    emit_app_event(app, event::TeamChanged{});
    return reply;
}

CommandResult set_team_worker(App& app, const Args& args) {
    const ModelRef model = model_of(args);
    {
        auto db = app.state()->db.lock();
        auto& c = db->connection;
        if (auto r = require_team_provider(c, model.provider_id); !r) return std::unexpected(r.error());
        // The clash check is for joining alone: a model that leaves brings no new name.
        if (args.boolean("available")) {
            if (auto r = storage::check_nickname_clash(c, model); !r)
                return std::unexpected(command_error_from(r.error()));
            // A worker already on the team keeps its place.
            if (auto r = store_or_refuse(storage::add_team_worker(c, model)); !r)
                return std::unexpected(r.error());
        } else if (auto r = store_or_refuse(storage::remove_team_worker(c, model)); !r) {
            return std::unexpected(r.error());
        }
    }
    emit_app_event(app, event::TeamChanged{});
    return Json(nullptr);
}

CommandResult model_profiles(App& app, const Args&) {
    auto db = app.state()->db.lock();
    auto profiles = storage::load_model_profiles(db->connection);
    if (!profiles) return std::unexpected(command_error_from(profiles.error()));
    // Made an array at once so that an empty result is sent as [] and not as null.
    Json out = Json::array();
    for (const auto& p : *profiles) {
        Json item;
        storage::to_json(item, p);
        out.push_back(std::move(item));
    }
    return out;
}

CommandResult set_model_nickname(App& app, const Args& args) {
    const ModelRef model = model_of(args);
    std::optional<std::string> nickname;
    // A nickname that is missing or blank clears the stored one: "  " trims to nothing and leaves
    // no value, while " Max " is stored as "Max".
    if (auto given = args.opt_string("nickname")) {
        const auto trimmed = core::trim_white_space(*given);
        if (!trimmed.empty()) nickname = std::string(trimmed);
    }
    {
        auto db = app.state()->db.lock();
        auto& c = db->connection;
        if (auto r = require_team_provider(c, model.provider_id); !r) return std::unexpected(r.error());
        if (nickname) {
            // The text is checked before the clash because it needs no reading from the database.
            if (auto refusal = nickname_text_refusal(*nickname))
                return std::unexpected(team_storage_refusal(*refusal));
            auto clash = nickname_clash(c, model, *nickname);
            if (!clash) return std::unexpected(clash.error());
            // Two layers: the outer one failed if the database couldn't be read, the inner one
            // holds the clash, if there is one.
            if (*clash) return std::unexpected(team_storage_refusal(**clash));
        }
        if (auto r = store_or_refuse(storage::set_profile_nickname(c, model, nickname)); !r)
            return std::unexpected(r.error());
    }
    emit_app_event(app, event::TeamChanged{});
    return Json(nullptr);
}

CommandResult set_worker_jobs(App& app, const Args& args) {
    const ModelRef model = model_of(args);
    std::optional<std::string> stored;
    if (args.has("jobs") && !args.value("jobs").is_null()) {
        const Json& given = args.value("jobs");
        // No list at all stands for any job, so an empty one can't be taken to mean that and is
        // refused.
        if (given.empty())
            return std::unexpected(team_storage_refusal("choose at least one job, or let it take any job"));
        Json kept = Json::array();
        // Goes through the known job types rather than the given list, so the stored order is
        // fixed, a repeated name is kept once and an unknown one is dropped. ["review_diff",
        // "review_diff"] is stored as ["review_diff"].
        for (const auto type : agent::kAllJobTypes) {
            const auto name = storage::to_text(type);
            if (std::any_of(given.begin(), given.end(),
                            [&](const Json& j) { return j.get<std::string>() == name; }))
                kept.push_back(name);
        }
        stored = kept.dump();
    }
    {
        auto db = app.state()->db.lock();
        auto& c = db->connection;
        if (auto r = require_team_provider(c, model.provider_id); !r) return std::unexpected(r.error());
        if (auto r = store_or_refuse(storage::set_profile_assigned_jobs(c, model, stored)); !r)
            return std::unexpected(r.error());
    }
    emit_app_event(app, event::TeamChanged{});
    return Json(nullptr);
}

// The arguments are taken by value because the coroutine goes on after its first wait, when a
// reference to the caller's might no longer be valid.
core::Task<CommandResult> set_worker_direct(App& app, Args args) {
    AppState& state = *app.state();
    const ModelRef model = model_of(args);
    const bool on = args.boolean("on");
    // Runs on a blocking thread, so waiting for the database lock doesn't hold up the coroutine's
    // own thread. model is captured by copy, as it is needed again below.
    auto check_provider = [&state, model]() -> std::expected<void, CommandError> {
        auto db = state.db.lock();
        return require_team_provider(db->connection, model.provider_id);
    };
    if (auto r = co_await core::run_blocking_within(kDatabaseWorkBound, "checking a team provider", std::move(check_provider)); !r)
        co_return std::unexpected(r.error());
    // Turning direct edits off needs no proof, so it works even when the model's server can't be
    // reached.
    if (on) {
        // No lock is held while the server is asked; the write below is the last word.
        auto listed = co_await team_state(state).probes.probe_worker_server(state, model.provider_id);
        if (!listed) co_return std::unexpected(command_error(ErrorCode::InvalidInput, listed.error()));
        const auto it = std::find_if(listed->begin(), listed->end(),
                                     [&](const providers::ModelInfo& m) { return m.id == model.model_id; });
        // The same refusal covers a model the server doesn't list, one that was not tested and one
        // that failed. The order matters: the test result may be read just after the first two are
        // ruled out.
        if (it == listed->end() || !it->tool_test || !it->tool_test->passed)
            co_return std::unexpected(command_error(
                ErrorCode::InvalidInput, "it can only change files directly after passing the tool test"));
    }
    // Takes the lock anew, since the one from the provider check was released before the server
    // was asked.
    auto write = [&state, model, on]() -> std::expected<void, CommandError> {
        auto db = state.db.lock();
        return store_or_refuse(storage::set_profile_direct_edits(db->connection, model, on));
    };
    if (auto r = co_await core::run_blocking_within(kDatabaseWorkBound, "storing a worker's direct edits", std::move(write)); !r) co_return std::unexpected(r.error());
    emit_app_event(app, event::TeamChanged{});
    co_return Json(nullptr);
}

core::Task<CommandResult> team_models(App& app, Args args) {
    AppState& state = *app.state();
    // A server that can't be listed is reported as InvalidInput with the probe's own text, as in
    // set_worker_direct.
    auto listed = co_await team_state(state).probes.probe_worker_server(state, args.string("providerId"));
    if (!listed) co_return std::unexpected(command_error(ErrorCode::InvalidInput, listed.error()));
    co_return models_reply(std::move(*listed));
}

CommandResult trust_records(App& app, const Args&) {
    auto db = app.state()->db.lock();
    // An expected of void starts out as success, which is what trust_records_json needs.
    std::expected<void, CommandError> failure;
    Json out = trust_records_json(db->connection, failure);
    if (!failure) return std::unexpected(failure.error());
    return out;
}

CommandResult reset_trust(App& app, const Args& args) {
    const ModelRef model = model_of(args);
    Json out;
    {
        auto db = app.state()->db.lock();
        auto& c = db->connection;
        // Unlike the commands above, this one doesn't first ask whether the provider exists.
        if (auto r = store_or_refuse(storage::reset_trust_records(c, model)); !r)
            return std::unexpected(r.error());
        std::expected<void, CommandError> failure;
        // The reply is the full list of records, not just this model's, read under the same lock
        // as the reset.
        out = trust_records_json(c, failure);
        if (!failure) return std::unexpected(failure.error());
    }
    emit_app_event(app, event::TeamChanged{});
    return out;
}

core::Task<CommandResult> team_barriers(App& app, Args) {
    AppState& state = *app.state();
    // The lock lives as long as this read, so it is free again before the barriers are worked out.
    auto read = [&state]() -> std::expected<storage::TeamConfig, CommandError> {
        auto db = state.db.lock();
        auto team = storage::load_team_config(db->connection);
        if (!team) return std::unexpected(command_error_from(team.error()));
        return std::move(*team);
    };
    std::expected<storage::TeamConfig, CommandError> team = co_await core::run_blocking_within(kDatabaseWorkBound, "reading the team", std::move(read));
    if (!team) co_return std::unexpected(std::move(team.error()));
    std::vector<ModelRef> workers;
    // A model can be both leader and worker; it is then left out here. Without a leader, the whole
    // list of workers is kept.
    for (const auto& w : team->workers)
        if (!team->leader || w != *team->leader) workers.push_back(w);
    const std::vector<WorkerBarrier> rows =
        co_await worker_barriers(state, std::move(workers), team->profiles);
    Json out = Json::array();
    // One entry for each barrier, naming the model, the job type and the reason. With no barriers
    // the reply is an empty array.
    for (const auto& row : rows)
        out.push_back(Json{{"provider_id", row.provider_id},
                           {"model_id", row.model_id},
                           {"job_type", storage::to_text(row.job_type)},
                           {"reason", row.reason}});
    co_return out;
}

}  // namespace tavlen::app
