#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/compat_report.hpp"
#include "storage/enum_text.hpp"
#include "storage/sqlite.hpp"

// The model servers the user added and what was learned about their models: tool-call tests,
// compatibility reports, where replies start (inside a think block or not) and reasoning sightings.
// Every function takes the connection from a caller that holds the database lock. None opens a
// transaction except store_compat_report, so each statement commits by itself.

namespace tavlen::storage {

enum class ProviderKind { OpenAiCompatible, Ollama };
template <>
struct EnumNames<ProviderKind> {
    static constexpr std::array<std::string_view, 2> names = {"open_ai_compatible", "ollama"};
};

enum class ProviderScope { Loopback, Private, Tailscale, Public };
template <>
struct EnumNames<ProviderScope> {
    static constexpr std::array<std::string_view, 4> names = {"loopback", "private", "tailscale", "public"};
};

// A model server. The credential-store account of its API key is never part of the record: only
// get_credential_ref reads it, and has_api_key tells whether there is one.
struct Provider {
    std::string id;
    std::string name;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
    std::string base_url;
    ProviderScope scope = ProviderScope::Loopback;
    bool has_api_key = false;
    std::string created_at;
    std::string updated_at;
    bool operator==(const Provider&) const = default;
};

// The select list of every query that builds Provider records, read by position.
inline constexpr std::string_view kProviderColumns =
    "id, name, kind, base_url, scope, credential_ref IS NOT NULL, created_at, updated_at";

// An unknown kind ("unknown provider kind {}", checked first) or scope ("unknown endpoint scope {}") is
// StoreError::invalid.
StoreResult<Provider> provider_from_row(const Row& row);

// {"id","name","kind","base_url","scope","has_api_key","created_at","updated_at"}.
nlohmann::ordered_json serialize_provider(const Provider& p);
void to_json(nlohmann::ordered_json& j, const Provider& p);

StoreResult<void> insert_provider(Connection& c, std::string_view id, std::string_view name, ProviderKind kind,
                                  std::string_view base_url, ProviderScope scope);
StoreResult<std::optional<Provider>> get_provider(Connection& c, std::string_view id);
// Ordered by name with ASCII letters compared without case; the first unreadable row fails the list.
StoreResult<std::vector<Provider>> load_providers(Connection& c);
// The number of rows changed: 0 when no provider has that id.
StoreResult<int> update_provider_row(Connection& c, std::string_view id, std::string_view name, ProviderKind kind,
                                     std::string_view base_url, ProviderScope scope);
// The account of the provider's API key; none without a key and for an unknown provider.
StoreResult<std::optional<std::string>> get_credential_ref(Connection& c, std::string_view id);
// Sets or clears the account; an unknown provider is not reported.
StoreResult<void> update_credential_ref(Connection& c, std::string_view id, std::optional<std::string_view> account);

struct RemovedProvider {
    std::optional<std::string> credential_ref;  // the account whose secret the caller deletes next
};
// Deletes the provider (its model rows and team rows go by cascade): none when it did not exist.
StoreResult<std::optional<RemovedProvider>> remove_provider(Connection& c, std::string_view id);
StoreResult<std::optional<std::string>> provider_name(Connection& c, std::string_view id);

// The last tool-call test of a model.
struct ModelCheck {
    bool tools_passed = false;
    std::string detail;
    std::string tested_at;
    bool operator==(const ModelCheck&) const = default;
};

StoreResult<std::map<std::string, ModelCheck>> load_model_checks(Connection& c, std::string_view provider_id);
// Stores the test with the current time, replacing an earlier one, and returns it as stored.
StoreResult<ModelCheck> upsert_model_check(Connection& c, std::string_view provider_id, std::string_view model_id,
                                           bool tools_passed, std::string_view detail);

// What load_model_facts annotates a server's model list with.
struct ModelFacts {
    std::map<std::string, ModelCheck> checks;
    std::set<std::string> reasoning_seen;
};
StoreResult<ModelFacts> load_model_facts(Connection& c, std::string_view provider_id);

// Annotates the listed models in list order: annotate(model, check, seen) gets the model's stored check
// (taken out of the facts, so a repeated id gets none the second time) or none, and whether the model
// was seen sending reasoning (then its reasoning capability is yes; otherwise it keeps what the server
// reported). Checks of models not in the list are dropped.
template <typename Model, typename Annotate>
void apply_model_facts(ModelFacts facts, std::vector<Model>& models, Annotate&& annotate) {
    for (Model& m : models) {
        std::optional<ModelCheck> check;
        if (auto it = facts.checks.find(m.id); it != facts.checks.end()) {
            check = std::move(it->second);
            facts.checks.erase(it);
        }
        annotate(m, std::move(check), facts.reasoning_seen.contains(m.id));
    }
}

// Where a model's replies were learned to start: already inside a think block, or as plain content.
enum class ThinkStart { Open, Plain };
template <>
struct EnumNames<ThinkStart> {
    static constexpr std::array<std::string_view, 2> names = {"open", "plain"};
};

// (model id, stored start text) in model-id order; the caller skips texts it does not know.
StoreResult<std::vector<std::pair<std::string, std::string>>> load_think_starts(Connection& c,
                                                                                std::string_view provider_id);
// Stores the start; learned_at changes only when the start does.
StoreResult<void> save_think_start(Connection& c, std::string_view provider_id, std::string_view model_id,
                                   ThinkStart start);
// Records the first sighting of reasoning text; true when this call added the row.
StoreResult<bool> insert_reasoning_seen(Connection& c, std::string_view provider_id, std::string_view model_id);

// Stores the report with tested_at set to now (the row's tested_at is the same text) and, when the run
// passed the tool test, the model check "passed the compatibility check", both in one transaction:
// on failure nothing of the check is stored. Returns the report as stored.
StoreResult<CompatReport> store_compat_report(Connection& c, std::string_view provider_id, std::string_view model_id,
                                              CompatReport report, bool passed_tool_test);
// The stored report; none without a row and for a text that does not read as a report (the row stays).
StoreResult<std::optional<CompatReport>> load_compat_report(Connection& c, std::string_view provider_id,
                                                            std::string_view model_id);
// Deletes the provider's checks, sightings, reports and think starts, in that order, stopping at the
// first failure (earlier deletions stay done).
StoreResult<void> delete_model_rows(Connection& c, std::string_view provider_id);

}  // namespace tavlen::storage
