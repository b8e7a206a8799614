/*
 * Remembers for each server and model how replies start, so that the next splitter need not find
 * out again. begin_think_split reads the shared map; after the reply, note_think_start records
 * what the splitter showed and marks a change as pending, and learn_think_start takes that mark
 * and saves the value to the database. Calling them in that order matters, as only a pending entry
 * is saved.
 */
#include "providers/think_start_map.hpp"

#include <cstdio>

#include "providers/provider_http.hpp"
#include "storage/providers.hpp"

namespace tavlen::providers {

namespace {

// The prefix every key of the server begins with.
std::string server_prefix(const core::Url& base_url) { return server_key(base_url) + " "; }

}  // namespace

std::string think_start_key(const core::Url& base_url, std::string_view model) {
    return server_prefix(base_url) + std::string(model);
}

std::optional<ThinkStart> think_start_from_text(std::string_view text) {
    if (text == "open") return ThinkStart::Open;
    if (text == "plain") return ThinkStart::Plain;
    return std::nullopt;
}

ThinkSplitter begin_think_split(SharedThinkStarts& map, const Endpoint& endpoint, const ChatRequest& request) {
    const std::string key = think_start_key(endpoint.base_url, request.model);
    // A model without an entry counts as Unknown, which makes the splitter hold text back.
    const ThinkStart known = map.with([&](const ThinkStartMap& m) {
        const auto it = m.find(key);
        return it == m.end() ? ThinkStart::Unknown : it->second.start;
    });
    return ThinkSplitter(known, request.json && request.tools.empty());
}

void note_think_start(SharedThinkStarts& map, const Endpoint& endpoint, std::string_view model,
                      const ThinkSplitter& splitter, const ChatReply& reply) {
    // A reply that was cut short may have ended before its closing tag, so it is no evidence of a
    // plain start.
    if (reply.cancelled || reply.finish_reason == "length" || reply.finish_reason == "error") return;
    std::optional<ThinkStart> learned = splitter.learned();
    // Visible text with no sign of a think block counts as Plain, which also corrects an entry
    // wrongly set to Open. With the JSON guard on, that silence proves nothing.
    if (!learned && splitter.saw_text() && !splitter.json_guard()) learned = ThinkStart::Plain;
    if (!learned) return;
    const std::string key = think_start_key(endpoint.base_url, model);
    map.with([&](ThinkStartMap& m) {
        ThinkStartEntry& entry = m[key];
        // Compared before the new value overwrites the old. An equal value leaves the mark as it
        // is, so an earlier unsaved change stays pending.
        if (*learned != entry.start) entry.pending = true;
        entry.start = *learned;
    });
}

void remember_think_start(SharedThinkStarts& map, const core::Url& base_url, std::string_view model, ThinkStart start) {
    const std::string key = think_start_key(base_url, model);
    // try_emplace leaves an existing entry alone, so what a reply taught in the meantime wins. The
    // new entry is not pending and will not be saved again.
    map.with([&](ThinkStartMap& m) { m.try_emplace(key, ThinkStartEntry{false, start}); });
}

void forget_think_starts(SharedThinkStarts& map, const core::Url& base_url) {
    const std::string prefix = server_prefix(base_url);
    map.with([&](ThinkStartMap& m) {
        // The keys of one server sort together, from the prefix itself on.
        auto it = m.lower_bound(prefix);
        while (it != m.end() && it->first.starts_with(prefix)) it = m.erase(it);
    });
}

storage::StoreResult<bool> same_provider_server(storage::Connection& db, std::string_view provider_id,
                                                 const Endpoint& endpoint) {
    auto provider = storage::get_provider(db, provider_id);
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!*provider) return false;
    const auto stored = core::parse_url((*provider)->base_url);
    if (!stored) return false;
    const auto stored_origin = stored->origin();
    // The first test keeps two missing origins from comparing equal.
    return stored_origin && stored_origin == endpoint.base_url.origin() &&
           provider_kind_from_stored((*provider)->kind) == endpoint.kind;
}

void learn_think_start(SharedThinkStarts& map, core::Guarded<storage::Database>& db, std::string_view provider_id,
                       const Endpoint& endpoint, std::string_view model) {
    const std::string key = think_start_key(endpoint.base_url, model);
    const std::optional<ThinkStart> pending = map.with([&](ThinkStartMap& m) -> std::optional<ThinkStart> {
        const auto it = m.find(key);
        if (it == m.end() || !it->second.pending) return std::nullopt;
        // Reading and clearing the mark in one visit to the map lets only one caller take a given
        // change.
        it->second.pending = false;
        return it->second.start;
    });
    if (!pending || *pending == ThinkStart::Unknown) return;
    const storage::ThinkStart stored = *pending == ThinkStart::Open ? storage::ThinkStart::Open : storage::ThinkStart::Plain;

    // The lock is held from the check to the save, so both see the same provider.
    auto locked = db.lock();
    const auto same = same_provider_server(locked->connection, provider_id, endpoint);
    // A failed lookup is treated like a different server: nothing is saved.
    if (!same || !*same) return;
    if (auto saved = storage::save_think_start(locked->connection, provider_id, model, stored); !saved) {
        const std::string line = "could not save where " + std::string(model) + "'s reasoning starts: " + saved.error().text() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace tavlen::providers
