#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/url.hpp"
#include "providers/chat_request.hpp"
#include "providers/chat_stream.hpp"
#include "providers/endpoint.hpp"
#include "providers/think_splitter.hpp"
#include "storage/database.hpp"
#include "storage/store_error.hpp"

// The memory of how each model's replies start, per server: read before every reply, updated after it,
// and copied to the database so that it survives a restart. The map's mutex is held for one lookup or
// update only, never across an await and never while the database lock is taken.
namespace tavlen::providers {

// One learned think start: `pending` while it was learned in this run and is not yet stored.
struct ThinkStartEntry {
    bool pending = false;
    ThinkStart start = ThinkStart::Unknown;
    bool operator==(const ThinkStartEntry&) const = default;
};

// The learned think starts of the process, keyed by think_start_key.
using ThinkStartMap = std::map<std::string, ThinkStartEntry>;
using SharedThinkStarts = core::Guarded<ThinkStartMap>;

// The server key of the base URL, a space and the model id. The part up to the space is the server's
// prefix, so one server's entries can be told from those of a base URL that merely begins alike.
std::string think_start_key(const core::Url& base_url, std::string_view model);

// "open" and "plain" as stored; any other text is none.
std::optional<ThinkStart> think_start_from_text(std::string_view text);

// The splitter of a reply the server has accepted, told what earlier replies of the model showed; its
// JSON guard is on for a JSON reply without tools.
ThinkSplitter begin_think_split(SharedThinkStarts& map, const Endpoint& endpoint, const ChatRequest& request);

// Records what a finished reply showed: nothing for a cancelled reply or one that ended "length" or
// "error"; plain for one whose text showed no think block (unless it was a guarded JSON reply). An entry
// becomes pending when the start changes.
void note_think_start(SharedThinkStarts& map, const Endpoint& endpoint, std::string_view model,
                      const ThinkSplitter& splitter, const ChatReply& reply);

// Adds a stored start at start-up; an entry already present is kept.
void remember_think_start(SharedThinkStarts& map, const core::Url& base_url, std::string_view model, ThinkStart start);

// Drops every entry of the server (after the provider moved elsewhere).
void forget_think_starts(SharedThinkStarts& map, const core::Url& base_url);

// Whether the stored provider still points at the endpoint's server: same scheme, host, port (the
// default one when none is written) and kind; the path and key play no part. No row or a stored URL
// that does not parse: false.
storage::StoreResult<bool> same_provider_server(storage::Connection& db, std::string_view provider_id,
                                                 const Endpoint& endpoint);

// Stores the model's pending start when the provider still points at the endpoint's server. Takes the
// pending mark first, so a start is stored once; a storage failure is one line on standard error. Never
// fails its caller. Takes the database lock (after letting go of the map's).
void learn_think_start(SharedThinkStarts& map, core::Guarded<storage::Database>& db, std::string_view provider_id,
                       const Endpoint& endpoint, std::string_view model);

}  // namespace tavlen::providers
