/*
 * Serves the window's commands for model servers: listing, creating, changing, deleting and
 * testing them, and listing and testing their models. A provider is spread over a database row, a
 * secret in the credential store and facts learned in memory, and much of the code keeps these in
 * step when one write fails. The coroutines check their input first, then send database and
 * credential calls to the blocking pool, and talk to servers without holding the database lock.
 * Saving stores the secret before its reference, while clearing and deleting remove the secret
 * first. Successful changes announce ProvidersChanged before they reply.
 */
#include "app/commands/provider_commands.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/base/write_failure.hpp"
#include "app/chat/provider_lookup.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/unicode_text.hpp"
#include "providers/model_listing.hpp"
#include "providers/think_start_map.hpp"
#include "providers/tool_test.hpp"
#include "storage/credentials.hpp"
#include "storage/providers.hpp"
#include "storage/team.hpp"

namespace tavlen::app {

namespace {

namespace json = core::json;
using providers::ProviderKind;
using providers::ProviderScope;

CommandError command_error_from_credentials(const storage::CredentialError& error) {
    return command_error(ErrorCode::Credentials, storage::format_credential_error(error));
}

// The argument "input" of create_provider and update_provider.
struct ProviderInput {
    std::string name;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
    std::string base_url;
    // None when left out or null; "" asks for no key.
    std::optional<std::string> api_key;
    // The user's consent to a public address; without it such an address is answered with
    // NeedsConfirmation.
    bool allow_public = false;
};

// The fields are bound to a local record that is handed out only when the whole read succeeds, so
// a caller never sees a half-filled input.
json::ReadResult<ProviderInput> read_provider_input(const json::Value& v) {
    ProviderInput in;
    auto r = json::read_record(
        v, json::RecordRules{"struct ProviderInput", false, false},
        {json::field("name", in.name),
         json::variant_field("kind", in.kind, storage::EnumNames<ProviderKind>::names, "enum ProviderKind"),
         json::field("base_url", in.base_url), json::field("api_key", in.api_key),
         json::field("allow_public", in.allow_public)});
    if (!r) return std::unexpected(std::move(r.error()));
    return in;
}

// Reads in two steps, first the argument into a generic value, then that value into the record.
// Either failure becomes InvalidInput with the reader's own text.
std::expected<ProviderInput, CommandError> input_of(const Args& args) {
    auto value = json::from_json(args.value("input"));
    if (!value) return std::unexpected(command_error(ErrorCode::InvalidInput, value.error().text()));
    auto input = read_provider_input(*value);
    if (!input) return std::unexpected(command_error(ErrorCode::InvalidInput, input.error().text()));
    return std::move(*input);
}

// The casts here and below rely on both enums giving the same number to the same meaning. A value
// added or moved in one of them alone would be stored as something else.
storage::ProviderKind stored_kind(ProviderKind kind) { return static_cast<storage::ProviderKind>(kind); }
storage::ProviderScope stored_scope(ProviderScope scope) { return static_cast<storage::ProviderScope>(scope); }

// Runs fn(connection) on the blocking pool with the database lock held for the call only.
template <typename Fn>
auto with_db(AppState& state, Fn fn) -> core::Task<std::invoke_result_t<Fn&, storage::Connection&>> {
    // fn runs on another thread, so callers capture ids and values by copy. The state is held by
    // reference and must outlive the work. fn gets the connection of the held lock and so has no
    // need to lock the database itself.
    auto work = [&state, fn = std::move(fn)]() mutable {
        auto db = state.db.lock();
        return fn(db->connection);
    };
    co_return co_await core::run_blocking_within(kDatabaseWorkBound, "provider storage", std::move(work));
}

// One credential-store call on the blocking pool; a call that throws is an internal failure.
template <typename Fn>
core::Task<std::expected<void, CommandError>> credential_call(Fn fn) {
    // The exception is caught on the worker and turned into a value, so callers have one kind of
    // failure to handle. The codes still differ: Credentials when the store reports an error,
    // Internal when the call throws.
    auto work = [fn = std::move(fn)]() -> std::expected<void, CommandError> {
        try {
            auto r = fn();
            if (!r) return std::unexpected(command_error_from_credentials(r.error()));
            return {};
        } catch (const std::exception& e) {
            return std::unexpected(command_error(ErrorCode::Internal, e.what()));
        }
    };
    co_return co_await core::run_blocking_left("a credential-store call", std::move(work));
}

// What validation worked out: the trimmed name, the parsed address and its scope. The kind and the
// key are not part of it; callers take those from the ProviderInput.
struct CheckedInput {
    std::string name;
    core::Url url;
    ProviderScope scope = ProviderScope::Loopback;
};

// The checks of a provider's input, in order; nothing is changed by them.
std::expected<CheckedInput, CommandError> validate_provider_input(const ProviderInput& input) {
    // A name of nothing but white space trims to empty and is refused, and the trimmed form is the
    // one stored.
    const auto name = core::trim_white_space(input.name);
    if (name.empty()) return std::unexpected(command_error(ErrorCode::InvalidInput, "give the provider a name"));
    auto url = providers::validate_base_url(input.base_url);
    if (!url) return std::unexpected(command_error_from_provider(url.error()));
    const auto scope = providers::classify_host_scope(*url);
    // This check comes last, so confirmation is asked only for input that is otherwise acceptable.
    // The same input sent again with allow_public set passes. For the other scopes the flag has no
    // effect.
    if (scope == ProviderScope::Public && !input.allow_public)
        return std::unexpected(command_error(ErrorCode::NeedsConfirmation,
                                             "this address is not on this computer, your network or your tailnet"));
    return CheckedInput{std::string(name), std::move(*url), scope};
}

// Keeps two failures apart: a read that went wrong gives the storage error, a read that found no
// row gives NotFound.
std::expected<storage::Provider, CommandError> require_provider(storage::Connection& c, const std::string& id) {
    auto row = storage::get_provider(c, id);
    if (!row) return std::unexpected(command_error_from(row.error()));
    if (!*row) return std::unexpected(command_error(ErrorCode::NotFound, "provider not found"));
    return std::move(**row);
}

// The list and the single replies both go through here, so a provider looks the same in each.
Json provider_reply(const storage::Provider& p) { return storage::serialize_provider(p); }

core::Task<std::expected<void, CommandError>> delete_stored_key(std::string account) {
    auto remove = [account] { return storage::delete_credential(account); };
    co_return co_await credential_call(std::move(remove));
}

// The secret first, then the reference to it.
core::Task<std::expected<void, CommandError>> save_provider_key(AppState& state, std::string id, std::string key) {
    // The account name is derived from the id alone, so each save for one provider addresses the
    // same entry.
    const std::string account = storage::provider_credential_account(id);
    auto store = [account, key] { return storage::set_credential(account, key); };
    auto stored = co_await credential_call(std::move(store));
    // When the store refuses the secret, the reference is not written, so the row does not start
    // pointing at a key that was never saved.
    if (!stored) co_return stored;
    auto write = [id, account](storage::Connection& c) -> std::expected<void, CommandError> {
        if (auto r = storage::update_credential_ref(c, id, account); !r) return std::unexpected(command_error_from(r.error()));
        return {};
    };
    auto written = co_await with_db(state, std::move(write));
    if (!written) {
        // A secret no row points at would stay in the store for good; its undo failing too is written where it
        // can be found, the write's failure stays the reply.
        if (auto deleted = co_await delete_stored_key(account); !deleted)
            std::fprintf(stderr, "could not delete the key of model server %s: %s\n", id.c_str(),
                         deleted.error().message.c_str());
    }
    co_return written;
}

// The account of the provider's stored key, or none.
core::Task<std::expected<std::optional<std::string>, CommandError>> read_credential_ref(AppState& state, std::string id) {
    auto read = [id](storage::Connection& c) -> std::expected<std::optional<std::string>, CommandError> {
        auto r = storage::get_credential_ref(c, id);
        if (!r) return std::unexpected(command_error_from(r.error()));
        return std::move(*r);
    };
    co_return co_await with_db(state, std::move(read));
}

// The secret is deleted before the reference is cleared.
core::Task<std::expected<void, CommandError>> clear_provider_key(AppState& state, std::string id) {
    // The account is taken from the row, not derived from the id, so the entry deleted is the one
    // the row points at.
    auto ref = co_await read_credential_ref(state, id);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    // Without a reference there is nothing to do and this succeeds, so clearing twice does no
    // harm. update_provider can come here twice in one call.
    if (!*ref) co_return std::expected<void, CommandError>{};
    auto deleted = co_await delete_stored_key(**ref);
    // When deleting fails, the reference stays in the row and a later attempt can still find the
    // secret.
    if (!deleted) co_return deleted;
    auto clear = [id](storage::Connection& c) -> std::expected<void, CommandError> {
        if (auto r = storage::update_credential_ref(c, id, std::nullopt); !r) return std::unexpected(command_error_from(r.error()));
        return {};
    };
    co_return co_await with_db(state, std::move(clear));
}

// Reads the row again after the writes, so the reply shows what is stored and not what was asked
// for. A provider removed in the meantime gives NotFound.
core::Task<CommandResult> reply_provider(App& app, std::string id) {
    auto read = [id](storage::Connection& c) { return require_provider(c, id); };
    auto provider = co_await with_db(*app.state(), std::move(read));
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    co_return provider_reply(*provider);
}

// Annotates the models with their stored tool tests and the reasoning seen in replies.
core::Task<std::expected<void, CommandError>> add_model_facts(AppState& state, std::string provider_id,
                                                              std::vector<providers::ModelInfo>& models) {
    // The facts are loaded under the lock and applied after it is released. The models are changed
    // in place, so the caller's vector has to live until this finishes.
    auto load = [provider_id](storage::Connection& c) { return storage::load_model_facts(c, provider_id); };
    auto facts = co_await with_db(state, std::move(load));
    if (!facts) co_return std::unexpected(command_error_from(facts.error()));
    storage::apply_model_facts(std::move(*facts), models,
                               [](providers::ModelInfo& m, std::optional<storage::ModelCheck> check, bool seen) {
                                   // A model without a stored check keeps the tool_test it came
                                   // with.
                                   if (check) m.tool_test = providers::ToolTest{check->tools_passed, check->detail, check->tested_at};
                                   // Reasoning seen in a reply can only raise the capability to
                                   // Yes; not having seen it proves nothing, so the listed value
                                   // stays.
                                   if (seen) m.capabilities.reasoning = providers::Capability::Yes;
                               });
    co_return std::expected<void, CommandError>{};
}

std::expected<Json, CommandError> models_json(std::vector<providers::ModelInfo> models) {
    // The models pass through text because their writer returns a string; parsing it makes a value
    // that fits into a reply.
    auto text = providers::model_infos_to_json(std::move(models));
    if (!text) return std::unexpected(command_error(ErrorCode::Internal, text.error()));
    return Json::parse(*text);
}

// Ends a listing that outlives its limit: sets `timed_out` and cancels `stop`, unless `done` fires first.
struct Deadline {
    // Needed beside the cancelled token because a listing that was cancelled fails like one that
    // broke for another reason; this flag tells the two apart.
    bool timed_out = false;
};

// Runs detached and may finish after the command that started it, so it takes the tokens by value
// and shares ownership of the deadline.
core::Task<void> cancel_after(std::chrono::milliseconds limit, core::CancelToken done, core::CancelToken stop,
                              std::shared_ptr<Deadline> deadline) {
    const std::chrono::steady_clock::duration wait = limit;
    const core::WaitOutcome outcome = co_await core::sleep_for(wait, done);
    // Ready means the whole time ran out. A sleep ended by `done` takes no action, because the
    // listing is already over.
    if (outcome == core::WaitOutcome::Ready) {
        // Set before the cancel, so that the listing's caller finds it set once the cancelled
        // listing returns.
        deadline->timed_out = true;
        stop.cancel();
    }
}

}  // namespace

// Context windows read from the server's model information carry no time and stay.
void forget_learned_context_windows(AppState& state, const std::string& provider_id) {
    auto windows = state.context_windows.lock();
    // erase() returns the next entry, so the iterator advances only when nothing was removed;
    // advancing in both cases would skip entries.
    for (auto it = windows->begin(); it != windows->end();) {
        if (it->first.first == provider_id && it->second.learned_at) it = windows->erase(it);
        else ++it;
    }
}

// Applies the same reader as the commands and drops the record, so input that passes here has a
// shape that create and update can read. Empty names and public addresses are not looked at.
json::ReadResult<void> check_provider_input(const json::Value& v) {
    auto r = read_provider_input(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Runs on the calling thread and keeps the lock until the reply is built, unlike the coroutines
// below.
CommandResult list_providers(App& app, const Args&) {
    auto db = app.state()->db.lock();
    auto providers = storage::load_providers(db->connection);
    if (!providers) return std::unexpected(command_error_from(providers.error()));
    // Starts as an array so that a database without providers answers [] and not null.
    Json out = Json::array();
    for (const auto& p : *providers) out.push_back(provider_reply(p));
    return out;
}

core::Task<CommandResult> create_provider(App& app, Args args) {
    AppState& state = *app.state();
    auto input = input_of(args);
    if (!input) co_return std::unexpected(std::move(input.error()));
    auto checked = validate_provider_input(*input);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The id is made here because the row and the credential account both depend on it.
    const std::string id = core::new_id();
    auto insert = [id, checked = *checked, kind = input->kind](storage::Connection& c) -> std::expected<void, CommandError> {
        if (auto r = storage::insert_provider(c, id, checked.name, stored_kind(kind), checked.url.text(), stored_scope(checked.scope)); !r)
            return std::unexpected(command_error_from(r.error()));
        // The row is read back under the same hold of the lock, so an insert that reported success
        // but left no row is caught before a key is saved for it.
        auto row = storage::get_provider(c, id);
        if (!row) return std::unexpected(command_error_from(row.error()));
        if (!*row) return std::unexpected(command_error(ErrorCode::Storage, "provider " + id + " vanished"));
        return {};
    };
    if (auto inserted = co_await with_db(state, std::move(insert)); !inserted) co_return std::unexpected(std::move(inserted.error()));
    // A new provider has no key to remove, so a missing key and an empty one mean the same here,
    // unlike in update_provider.
    if (input->api_key && !input->api_key->empty()) {
        auto saved = co_await save_provider_key(state, id, *input->api_key);
        if (!saved) {
            // The key left nothing in the store (saving takes back its own secret); the row goes too. The key's
            // failure is the reply; a row that cannot be removed is written where it can be found.
            auto remove = [id](storage::Connection& c) {
                check_write(storage::remove_provider(c, id), "remove provider {} after its key was not saved", id);
            };
            co_await with_db(state, std::move(remove));
            co_return std::unexpected(std::move(saved.error()));
        }
    }
    // Sent once the row and the key are both stored, so a listener that reloads finds the finished
    // provider. A failed creation returns earlier and sends nothing.
    emit_app_event(app, event::ProvidersChanged{});
    co_return co_await reply_provider(app, id);
}

// The steps run in a fixed order: check the input, read the old row, drop the key if the server
// changed, write the row with its purge, then apply the new key. Each failure ends the command
// before the next step.
core::Task<CommandResult> update_provider(App& app, Args args) {
    AppState& state = *app.state();
    const std::string id = args.string("id");
    auto input = input_of(args);
    if (!input) co_return std::unexpected(std::move(input.error()));
    auto checked = validate_provider_input(*input);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto read = [id](storage::Connection& c) { return require_provider(c, id); };
    auto stored = co_await with_db(state, std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));

    // Only the origin names the server: a new path (such as /v1 added) is the same server.
    const auto old_url = core::parse_url(stored->base_url);
    const bool server_changed = !old_url || old_url->origin() != checked->url.origin();
    // Another kind at the same origin makes the learned facts stale, but the key still belongs to
    // that server and stays.
    const bool kind_changed = stored_kind(input->kind) != stored->kind;
    if (server_changed) {
        // The key never reaches the new server: it goes before anything else changes.
        if (auto cleared = co_await clear_provider_key(state, id); !cleared) co_return std::unexpected(std::move(cleared.error()));
    }
    // The row and the purge of what was learned about the old server happen under one hold of the lock.
    auto update = [&state, id, checked = *checked, kind = input->kind, old = *stored,
                   purge = server_changed || kind_changed](storage::Connection& c) -> std::expected<void, CommandError> {
        if (auto r = storage::update_provider_row(c, id, checked.name, stored_kind(kind), checked.url.text(), stored_scope(checked.scope)); !r)
            return std::unexpected(command_error_from(r.error()));
        // A new name or path alone stops here and keeps the model rows, the trust records and the
        // learned facts.
        if (!purge) return {};
        if (auto r = storage::delete_model_rows(c, id); !r) return std::unexpected(command_error_from(r.error()));
        if (auto r = storage::delete_provider_trust_records(c, id); !r)
            return std::unexpected(command_error_from(r.error()));
        // Think starts are filed under the endpoint's base address, which can differ from the text
        // in the row, so the old address goes through make_endpoint first. No key is needed for
        // that. If no endpoint can be made, this step is skipped.
        if (auto old_endpoint = providers::make_endpoint(static_cast<ProviderKind>(old.kind), old.base_url, std::nullopt))
            providers::forget_think_starts(*state.think_starts, old_endpoint->base_url);
        // Takes the context_windows lock while the database lock is held. Code that needs both has
        // to take them in this order or risk a deadlock.
        forget_learned_context_windows(state, id);
        return {};
    };
    if (auto updated = co_await with_db(state, std::move(update)); !updated) co_return std::unexpected(std::move(updated.error()));
    // The key has three forms: left out keeps what is stored, "" clears it, other text replaces
    // it. After a change of server the old key is already gone, so leaving it out means the
    // provider now has none.
    if (input->api_key) {
        std::expected<void, CommandError> keyed;
        if (input->api_key->empty()) keyed = co_await clear_provider_key(state, id);
        else keyed = co_await save_provider_key(state, id, *input->api_key);
        if (!keyed) co_return std::unexpected(std::move(keyed.error()));
    }
    emit_app_event(app, event::ProvidersChanged{});
    co_return co_await reply_provider(app, id);
}

core::Task<CommandResult> delete_provider(App& app, Args args) {
    AppState& state = *app.state();
    const std::string id = args.string("id");
    // The account name is held in the row, so it has to be read before the row is removed.
    auto ref = co_await read_credential_ref(state, id);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    if (*ref) {
        // When the secret cannot be deleted, the row stays and the command can be tried again;
        // removing the row first would lose the way to the secret.
        if (auto deleted = co_await delete_stored_key(**ref); !deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    auto remove = [id](storage::Connection& c) -> std::expected<void, CommandError> {
        if (auto r = storage::remove_provider(c, id); !r) return std::unexpected(command_error_from(r.error()));
        return {};
    };
    if (auto removed = co_await with_db(state, std::move(remove)); !removed) co_return std::unexpected(std::move(removed.error()));
    emit_app_event(app, event::ProvidersChanged{});
    co_return Json(nullptr);
}

// A server that fails or stays silent is a result here, with ok false and an error text. Command
// errors are left for a provider that cannot be resolved and for facts or models that cannot be
// read or written out.
core::Task<CommandResult> test_provider(App& app, Args args) {
    AppState& state = *app.state();
    const std::string id = args.string("id");
    auto endpoint = co_await resolve_provider(state, id);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    // Happens before the server is asked, so the learned sizes are dropped even when the test then
    // fails.
    forget_learned_context_windows(state, id);

    const ProviderContext& ctx = state.provider_context;
    const auto started = std::chrono::steady_clock::now();
    // Two tokens work in opposite directions: `stop` lets the timer end the listing, and `done`
    // lets the listing end the timer. Their copies share one state, which is why the timer can be
    // given them by value.
    const core::CancelToken stop;
    const core::CancelToken done;
    auto deadline = std::make_shared<Deadline>();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, cancel_after(ctx.limits.server_test_timeout, done, stop, deadline), boost::asio::detached);
    auto listing = co_await providers::fetch_model_list(ctx, *endpoint, stop);
    // Wakes the timer right away so that it does not sleep out the rest of its limit. If it has
    // already fired, this changes nothing.
    done.cancel();

    Json result = Json::object();
    std::vector<providers::ModelInfo> models;
    // Looked at before the listing's own result, because a cancelled listing also reports an error
    // and would hide the real cause. A listing that succeeds just as the limit fires counts as
    // timed out too.
    if (deadline->timed_out) {
        result = {{"ok", false}, {"latency_ms", nullptr}, {"models", Json::array()},
                  {"error", "the server did not respond in time"}};
    } else if (!listing) {
        result = {{"ok", false}, {"latency_ms", nullptr}, {"models", Json::array()},
                  {"error", providers::describe_provider_error(listing.error())}};
    } else {
        // Measured before the details are fetched, so the latency covers the listing and not the
        // requests that follow it.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Held at the largest 32-bit value, 4294967295 ms or about 49 days, so a longer time
        // cannot wrap round to a small number.
        const auto latency = std::min<std::uint64_t>(std::uint64_t(elapsed.count()), std::numeric_limits<std::uint32_t>::max());
        models = std::move(listing->models);
        // The timer has been ended by now, so the time limit above does not cover these requests.
        co_await providers::fetch_model_details(ctx, *endpoint, models);
        result = {{"ok", true}, {"latency_ms", latency}, {"models", Json::array()}, {"error", nullptr}};
    }
    // After a failed test the list is empty, and the reply's models stay an empty array.
    if (auto facts = co_await add_model_facts(state, id, models); !facts) co_return std::unexpected(std::move(facts.error()));
    auto listed = models_json(std::move(models));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    result["models"] = std::move(*listed);
    co_return result;
}

// Here a failed listing is the command's error, where test_provider puts it into the result.
core::Task<CommandResult> list_models(App& app, Args args) {
    AppState& state = *app.state();
    const std::string id = args.string("providerId");
    auto endpoint = co_await resolve_provider(state, id);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    auto listing = co_await providers::list_provider_models(state.provider_context, *endpoint);
    if (!listing) co_return std::unexpected(command_error_from_provider(listing.error()));
    if (auto facts = co_await add_model_facts(state, id, listing->models); !facts) co_return std::unexpected(std::move(facts.error()));
    co_return models_json(std::move(listing->models));
}

core::Task<CommandResult> test_model_tools(App& app, Args args) {
    AppState& state = *app.state();
    const std::string provider_id = args.string("providerId");
    const std::string model_id = args.string("modelId");
    auto endpoint = co_await resolve_provider(state, provider_id);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    // The server is asked without the lock, so the provider can be changed meanwhile; that is why
    // the endpoint used here is kept and compared later.
    auto outcome = co_await providers::run_tool_test(state.provider_context, *endpoint, model_id);

    // The verdict is kept only when the provider still points at the server that gave it; the check and
    // the store share one hold of the lock, taken after the network part.
    auto settle = [&state, provider_id, model_id, endpoint = std::move(*endpoint),
                   outcome = std::move(outcome)]() mutable -> CommandResult {
        // Runs whether or not the test succeeded, and before this function takes the database
        // lock.
        learn_think_start(state, provider_id, endpoint, model_id);
        if (!outcome) {
            const auto kind = outcome.error().kind;
            // With these two kinds the server did answer and turned the request down, which is a
            // verdict on the model. Other kinds, such as a failed connection, say nothing about
            // its tools, so they return an error and leave an earlier check untouched.
            if (kind != providers::ProviderError::Kind::Status && kind != providers::ProviderError::Kind::ServerError)
                return std::unexpected(command_error_from_provider(outcome.error()));
            // The refusal becomes a failed test with its reason as the detail. From here on the
            // outcome holds a value, so the code below can read it without another check.
            outcome = providers::ToolTestOutcome{false, "the server refused: " + providers::describe_provider_error(outcome.error())};
        }
        auto db = state.db.lock();
        // Compares the endpoint that was tested with what the row says now. An address changed
        // during the test ends in Conflict, and the verdict is not filed under the new server.
        auto same = providers::same_provider_server(db->connection, provider_id, endpoint);
        if (!same) return std::unexpected(command_error_from(same.error()));
        if (!*same)
            return std::unexpected(command_error(ErrorCode::Conflict,
                                                 "the provider moved to another server during the check, so its results were dropped"));
        // An upsert, so testing the same model again replaces its earlier verdict.
        auto stored = storage::upsert_model_check(db->connection, provider_id, model_id, outcome->passed, outcome->detail);
        if (!stored) return std::unexpected(command_error_from(stored.error()));
        // Built from the stored row, so the reply carries the time that later listings will show.
        return Json{{"passed", stored->tools_passed}, {"detail", stored->detail}, {"tested_at", stored->tested_at}};
    };
    co_return co_await core::run_blocking_within(kDatabaseWorkBound, "storing a model check", std::move(settle));
}

}  // namespace tavlen::app
