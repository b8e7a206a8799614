/*
 * Reads and writes the rows for model servers and for what was learned about each server's models.
 * Provider queries select one shared column list and pass each row through a single mapper, which
 * turns stored texts into enum values and refuses unknown ones. Writes go the other way through
 * to_text and bind their values as parameters. Per-model facts are keyed by provider and model id,
 * so saving one again updates or keeps the existing row instead of adding a second. Database
 * errors travel back to the caller as the unexpected side of each result.
 */
#include "storage/providers.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/transaction.hpp"

namespace tavlen::storage {

namespace {

// Drops the changed-row count and keeps only success or error. A statement that matched no row
// therefore looks the same as one that changed a row; functions that must tell the two apart use
// the count from execute directly.
StoreResult<void> done(StoreResult<int> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<std::string> first_text(const Row& row) { return row.text(0); }

}  // namespace

// Columns are read by position, so the indexes here must move together with kProviderColumns. Kind
// and scope are fetched ahead of the rest because they must become enum values before the record
// can be built: "ollama" is at index 1 of its names and so gives ProviderKind::Ollama.
StoreResult<Provider> provider_from_row(const Row& row) {
    auto kind_text = row.text(2);
    if (!kind_text) return std::unexpected(kind_text.error());
    auto scope_text = row.text(4);
    if (!scope_text) return std::unexpected(scope_text.error());
    const auto kind = from_text<ProviderKind>(*kind_text);
    if (!kind) return std::unexpected(StoreError::invalid(fmt::format("unknown provider kind {}", *kind_text)));
    const auto scope = from_text<ProviderScope>(*scope_text);
    if (!scope) return std::unexpected(StoreError::invalid(fmt::format("unknown endpoint scope {}", *scope_text)));
    ColumnReader r(row);
    Provider p{
        .id = r.text(0),
        .name = r.text(1),
        .kind = *kind,
        .base_url = r.text(3),
        .scope = *scope,
        .has_api_key = r.flag(5),
        .created_at = r.text(6),
        .updated_at = r.text(7),
    };
    // The reads above hand back plain values, so this one check after the last of them covers the
    // whole record; p must not be used before it.
    if (auto e = r.error()) return std::unexpected(*e);
    return p;
}

Json serialize_provider(const Provider& p) {
    return Json{
        {"id", p.id},         {"name", p.name},
        {"kind", p.kind},     {"base_url", p.base_url},
        {"scope", p.scope},   {"has_api_key", p.has_api_key},
        {"created_at", p.created_at}, {"updated_at", p.updated_at},
    };
}

void to_json(Json& j, const Provider& p) { j = serialize_provider(p); }

// Leaves credential_ref out, so it starts as NULL and the new provider reads back with has_api_key
// false until update_credential_ref sets an account.
StoreResult<void> insert_provider(Connection& c, std::string_view id, std::string_view name, ProviderKind kind,
                                  std::string_view base_url, ProviderScope scope) {
    // One clock reading serves both columns, so a new row has equal created_at and updated_at.
    const std::string now = core::now_text();
    return done(c.execute(
        "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, name, to_text(kind), base_url, to_text(scope), now, now));
}

// Only the constant column list is formatted into the SQL; the id is bound as ?1.
StoreResult<std::optional<Provider>> get_provider(Connection& c, std::string_view id) {
    return query_optional<Provider>(c, fmt::format("SELECT {} FROM providers WHERE id = ?1", kProviderColumns),
                                    provider_from_row, id);
}

StoreResult<std::vector<Provider>> load_providers(Connection& c) {
    return query_all<Provider>(c, fmt::format("SELECT {} FROM providers ORDER BY name COLLATE NOCASE", kProviderColumns),
                               provider_from_row);
}

// Leaves created_at and credential_ref as they are, so editing a provider keeps its key. The id is
// bound first, as ?1, although the statement uses it last.
StoreResult<int> update_provider_row(Connection& c, std::string_view id, std::string_view name, ProviderKind kind,
                                     std::string_view base_url, ProviderScope scope) {
    return c.execute(
        "UPDATE providers SET name = ?2, kind = ?3, base_url = ?4, scope = ?5, updated_at = ?6 WHERE id = ?1", id, name,
        to_text(kind), base_url, to_text(scope), core::now_text());
}

StoreResult<std::optional<std::string>> get_credential_ref(Connection& c, std::string_view id) {
    auto r = query_optional<std::optional<std::string>>(
        c, "SELECT credential_ref FROM providers WHERE id = ?1", [](const Row& row) { return row.opt_text(0); }, id);
    if (!r) return std::unexpected(r.error());
    // Two levels of optional come back: the outer is empty when no row matched, the inner when the
    // column is NULL. Both collapse to none here; remove_provider keeps them apart.
    return r->value_or(std::nullopt);
}

StoreResult<void> update_credential_ref(Connection& c, std::string_view id, std::optional<std::string_view> account) {
    return done(c.execute("UPDATE providers SET credential_ref = ?2, updated_at = ?3 WHERE id = ?1", id, account,
                          core::now_text()));
}

// The account has to be read before the DELETE, since it disappears with the row. An empty result
// means there was no such provider, while a RemovedProvider with an empty credential_ref means one
// was deleted that had no key.
StoreResult<std::optional<RemovedProvider>> remove_provider(Connection& c, std::string_view id) {
    auto found = query_optional<std::optional<std::string>>(
        c, "SELECT credential_ref FROM providers WHERE id = ?1", [](const Row& row) { return row.opt_text(0); }, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<RemovedProvider>();
    if (auto d = c.execute("DELETE FROM providers WHERE id = ?1", id); !d) return std::unexpected(d.error());
    return std::optional<RemovedProvider>(RemovedProvider{std::move(**found)});
}

StoreResult<std::optional<std::string>> provider_name(Connection& c, std::string_view id) {
    return query_optional<std::string>(c, "SELECT name FROM providers WHERE id = ?1", first_text, id);
}

StoreResult<std::map<std::string, ModelCheck>> load_model_checks(Connection& c, std::string_view provider_id) {
    using Entry = std::pair<std::string, ModelCheck>;
    auto rows = query_all<Entry>(
        c, "SELECT model_id, tools_passed, detail, tested_at FROM model_checks WHERE provider_id = ?1",
        [](const Row& row) -> StoreResult<Entry> {
            ColumnReader r(row);
            Entry e{r.text(0), ModelCheck{r.flag(1), r.text(2), r.text(3)}};
            if (auto err = r.error()) return std::unexpected(*err);
            return e;
        },
        provider_id);
    if (!rows) return std::unexpected(rows.error());
    std::map<std::string, ModelCheck> out;
    // The table's primary key allows one row per provider and model, so no entry overwrites
    // another here.
    for (auto& [model, check] : *rows) out.insert_or_assign(std::move(model), std::move(check));
    return out;
}

StoreResult<ModelCheck> upsert_model_check(Connection& c, std::string_view provider_id, std::string_view model_id,
                                           bool tools_passed, std::string_view detail) {
    // The time is taken once and bound from this record, so the returned check matches the row.
    // The newest result wins: a failed test replaces an earlier pass.
    ModelCheck check{tools_passed, std::string(detail), core::now_text()};
    auto r = c.execute(
        "INSERT INTO model_checks (provider_id, model_id, tools_passed, detail, tested_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET tools_passed = excluded.tools_passed, "
        "detail = excluded.detail, tested_at = excluded.tested_at",
        provider_id, model_id, tools_passed, detail, check.tested_at);
    if (!r) return std::unexpected(r.error());
    return check;
}

StoreResult<ModelFacts> load_model_facts(Connection& c, std::string_view provider_id) {
    auto checks = load_model_checks(c, provider_id);
    if (!checks) return std::unexpected(checks.error());
    auto seen = query_all<std::string>(c, "SELECT model_id FROM model_reasoning_seen WHERE provider_id = ?1",
                                       first_text, provider_id);
    if (!seen) return std::unexpected(seen.error());
    return ModelFacts{std::move(*checks), std::set<std::string>(seen->begin(), seen->end())};
}

// The start stays as text instead of going through from_text, so one unknown value does not fail
// the whole list.
StoreResult<std::vector<std::pair<std::string, std::string>>> load_think_starts(Connection& c,
                                                                                std::string_view provider_id) {
    using Entry = std::pair<std::string, std::string>;
    return query_all<Entry>(
        c, "SELECT model_id, start FROM model_think_start WHERE provider_id = ?1 ORDER BY model_id",
        [](const Row& row) -> StoreResult<Entry> {
            ColumnReader r(row);
            Entry e{r.text(0), r.text(1)};
            if (auto err = r.error()) return std::unexpected(*err);
            return e;
        },
        provider_id);
}

// The WHERE on the upsert skips the update when the stored start is the same. With "open" stored,
// saving Open changes nothing and keeps learned_at, while saving Plain rewrites both columns.
// Either way the result is success.
StoreResult<void> save_think_start(Connection& c, std::string_view provider_id, std::string_view model_id,
                                   ThinkStart start) {
    return done(c.execute(
        "INSERT INTO model_think_start (provider_id, model_id, start, learned_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET start = excluded.start, learned_at = excluded.learned_at "
        "WHERE start <> excluded.start",
        provider_id, model_id, to_text(start), core::now_text()));
}

// An existing row makes the insert a no-op with a count of 0, so the result is false and seen_at
// keeps the time of the first sighting.
StoreResult<bool> insert_reasoning_seen(Connection& c, std::string_view provider_id, std::string_view model_id) {
    auto r = c.execute(
        "INSERT OR IGNORE INTO model_reasoning_seen (provider_id, model_id, seen_at) VALUES (?1, ?2, ?3)", provider_id,
        model_id, core::now_text());
    if (!r) return std::unexpected(r.error());
    return *r > 0;
}

StoreResult<CompatReport> store_compat_report(Connection& c, std::string_view provider_id, std::string_view model_id,
                                              CompatReport report, bool passed_tool_test) {
    // Stamped before the report is turned into text, so the column and the returned report carry
    // the same time.
    report.tested_at = core::now_text();
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto stored = c.execute(
        "INSERT INTO model_compat_reports (provider_id, model_id, report, tested_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET report = excluded.report, tested_at = excluded.tested_at",
        provider_id, model_id, compat_report_text(report), report.tested_at);
    if (!stored) return std::unexpected(stored.error());
    // A run that did not pass writes no check at all, so an earlier stored check stays as it was.
    if (passed_tool_test) {
        // Joins the open transaction, because upsert_model_check begins none of its own. Returning
        // before the commit below abandons the report row as well.
        if (auto check = upsert_model_check(c, provider_id, model_id, true, "passed the compatibility check"); !check)
            return std::unexpected(check.error());
    }
    if (auto cm = tx->commit(); !cm) return std::unexpected(cm.error());
    return report;
}

StoreResult<std::optional<CompatReport>> load_compat_report(Connection& c, std::string_view provider_id,
                                                            std::string_view model_id) {
    auto text = query_optional<std::string>(
        c, "SELECT report FROM model_compat_reports WHERE provider_id = ?1 AND model_id = ?2", first_text, provider_id,
        model_id);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<CompatReport>();
    // A report this build cannot read counts as none; the next stored report replaces it.
    auto report = read_compat_report(**text);
    if (!report) return std::optional<CompatReport>();
    return std::optional<CompatReport>(std::move(*report));
}

// Clears what was learned about the models but keeps the provider row and its key. Each statement
// takes the provider id as its only parameter, so a table added to the list needs a provider_id
// column and the same ?1. A caller that needs all or nothing must hold a transaction around the
// call.
StoreResult<void> delete_model_rows(Connection& c, std::string_view provider_id) {
    for (const char* sql : {"DELETE FROM model_checks WHERE provider_id = ?1",
                            "DELETE FROM model_reasoning_seen WHERE provider_id = ?1",
                            "DELETE FROM model_compat_reports WHERE provider_id = ?1",
                            "DELETE FROM model_think_start WHERE provider_id = ?1"}) {
        if (auto r = c.execute(sql, provider_id); !r) return std::unexpected(r.error());
    }
    return {};
}

}  // namespace tavlen::storage
