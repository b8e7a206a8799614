/*
 * Asks a model server for its models and fills in what can be learned of them.
 * list_provider_models gets the list first, from api/tags for Ollama or from models for other
 * kinds, then adds api/show details for Ollama. On the other route the first entry's owner names
 * the server, which decides whether LM Studio's own listing or llama.cpp's props is asked next. A
 * failed list request fails the call, while a failed follow-up leaves the models as they were.
 * Concurrent jobs append replies to a Collected under its mutex; the models themselves are changed
 * after run_limited has returned.
 */
#include "providers/model_listing.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/json_reader.hpp"
#include "core/limited_jobs.hpp"
#include "core/limits.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "providers/compat_helpers.hpp"
#include "providers/wire_reading.hpp"

namespace tavlen::providers {

namespace {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

// ---- Reply records ----------------------------------------------------------------------------------
// Read strictly: unknown keys skipped, a known key twice or a required one missing fails the reply, a
// record may come as the array of its values in field order.

struct TagDetails {
    std::optional<std::vector<std::string>> families;
    std::optional<std::string> family;
};

struct TagEntry {
    std::string name;
    std::optional<TagDetails> details;
};

struct TagList {
    std::vector<TagEntry> models;
};

struct LlamaCppMeta {
    std::optional<std::uint32_t> n_ctx;
};

struct RouterStatus {
    std::string value;
};

// The window can come from max_model_len, context_length or meta, and listed_window picks between
// them. A status on any entry makes learn_llama_cpp_props treat the server as a router.
struct ModelEntry {
    std::string id;
    std::optional<std::uint32_t> max_model_len;
    std::optional<std::uint32_t> context_length;
    std::optional<std::string> owned_by;
    std::optional<LlamaCppMeta> meta;
    std::optional<RouterStatus> status;
};

// An element of the second list, "models", that may accompany "data". It is joined to a ModelEntry
// by comparing its name with the entry's id.
struct LlamaCppModel {
    std::string name;
    std::vector<std::string> capabilities;
};

struct ModelList {
    std::vector<ModelEntry> data;
    std::vector<LlamaCppModel> models;
};

// Each reader below supplies a lambda that binds keys to the members of a fresh record. Since a
// record may also come as an array, the order of the bindings is part of the accepted format and
// must not be changed freely.
template <typename T, typename FieldsOf>
json::ReadResult<T> read_reply_record(const json::Value& v, std::string_view expected, FieldsOf fields_of) {
    return wire::read_struct<T>(v, expected, std::move(fields_of), true);
}

json::ReadResult<TagDetails> read_tag_details(const json::Value& v) {
    return read_reply_record<TagDetails>(v, "struct TagDetails", [](TagDetails& d) {
        return std::array{json::field("families", d.families), json::field("family", d.family)};
    });
}

json::ReadResult<TagEntry> read_tag_entry(const json::Value& v) {
    return read_reply_record<TagEntry>(v, "struct TagEntry", [](TagEntry& e) {
        return std::array{json::field("name", e.name),
                          wire::read_into("details", e.details, json::Presence::Optional, read_tag_details)};
    });
}

json::ReadResult<TagList> read_tag_list(const json::Value& v) {
    return read_reply_record<TagList>(v, "struct TagList", [](TagList& l) {
        return std::array{wire::read_into("models", l.models, json::Presence::Required,
                                          [](const json::Value& x) { return json::read_list<TagEntry>(x, read_tag_entry); })};
    });
}

json::ReadResult<LlamaCppMeta> read_meta(const json::Value& v) {
    return read_reply_record<LlamaCppMeta>(v, "struct LlamaCppMeta",
                                           [](LlamaCppMeta& m) { return std::array{json::field("n_ctx", m.n_ctx)}; });
}

json::ReadResult<RouterStatus> read_status(const json::Value& v) {
    return read_reply_record<RouterStatus>(v, "struct RouterStatus",
                                           [](RouterStatus& s) { return std::array{json::field("value", s.value)}; });
}

json::ReadResult<ModelEntry> read_model_entry(const json::Value& v) {
    return read_reply_record<ModelEntry>(v, "struct ModelEntry", [](ModelEntry& e) {
        return std::array{json::field("id", e.id),
                          json::field("max_model_len", e.max_model_len),
                          json::field("context_length", e.context_length),
                          json::field("owned_by", e.owned_by),
                          wire::read_into("meta", e.meta, json::Presence::Optional, read_meta),
                          wire::read_into("status", e.status, json::Presence::Optional, read_status)};
    });
}

json::ReadResult<LlamaCppModel> read_llama_cpp_model(const json::Value& v) {
    return read_reply_record<LlamaCppModel>(v, "struct LlamaCppModel", [](LlamaCppModel& m) {
        return std::array{json::field("name", m.name), json::field("capabilities", m.capabilities, json::Presence::Optional)};
    });
}

// Only "data" is required. A server that sends no "models" list is still accepted, and its
// capabilities then stay unknown until a later probe.
json::ReadResult<ModelList> read_model_list(const json::Value& v) {
    return read_reply_record<ModelList>(v, "struct ModelList", [](ModelList& l) {
        return std::array{
            wire::read_into("data", l.data, json::Presence::Required,
                            [](const json::Value& x) { return json::read_list<ModelEntry>(x, read_model_entry); }),
            wire::read_into("models", l.models, json::Presence::Optional,
                            [](const json::Value& x) { return json::read_list<LlamaCppModel>(x, read_llama_cpp_model); })};
    });
}

// ---- Reading bodies ---------------------------------------------------------------------------------

core::Task<std::expected<std::string, ProviderError>> read_body(const ProviderContext& ctx, ProviderResponse& response,
                                                                Clock::time_point deadline, core::CancelToken cancel) {
    std::string buffer;
    for (;;) {
        // The wait is recomputed for each piece, so all pieces share one deadline and a slow
        // trickle cannot extend it. With 10 seconds to go at the start and a piece arriving after
        // 9, the next wait is 1 second; past the deadline it is zero, not negative.
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        auto event = co_await response.next_piece(cancel, left);
        switch (event.kind) {
            case core::HttpEvent::Kind::Piece: break;
            case core::HttpEvent::Kind::End: co_return buffer;
            case core::HttpEvent::Kind::Cancelled: co_return std::unexpected(ProviderError::cancelled());
            case core::HttpEvent::Kind::TimedOut: co_return std::unexpected(ProviderError::timeout());
            case core::HttpEvent::Kind::Failed:
                // A time limit hit inside the HTTP layer is reported like one hit here, so callers
                // see a single kind of timeout.
                if (event.failure.kind == core::HttpFailure::Kind::TimedOut) co_return std::unexpected(ProviderError::timeout());
                co_return std::unexpected(ProviderError::connection_lost());
            // A response head has no place in the middle of a body, so it ends the read as a lost
            // connection.
            case core::HttpEvent::Kind::Head: co_return std::unexpected(ProviderError::connection_lost());
        }
        buffer += event.bytes;
        // Measured after appending: a body of exactly the limit passes, and the buffer can exceed
        // the limit by at most the last piece before the read is given up.
        if (buffer.size() > ctx.limits.max_json_reply_bytes)
            co_return std::unexpected(ProviderError::unexpected_response("the server's answer is too large"));
    }
}

// A reply that should have been JSON, as the user can judge it: what the server sent instead (its first
// characters), not where the parser stopped.
ProviderError not_json(std::string_view body, const std::optional<std::string>& api_key) {
    const std::string text = core::utf8_lossy(core::trim_white_space(body));
    // The body was trimmed first, so one made of white space alone also counts as empty.
    if (text.empty()) return ProviderError::unexpected_response("the server sent an empty answer instead of JSON");
    // The server's text may repeat the key it was sent, so the finished message goes through
    // hide_api_key before it is returned.
    return hide_api_key(ProviderError::unexpected_response("the server sent this instead of JSON: " + shorten_text(text)),
                        api_key);
}

// A listing reply: sent, read whole and parsed into its record.
template <typename T>
core::Task<std::expected<T, ProviderError>> fetch_record(const ProviderContext& ctx, ProviderRequest request,
                                                         core::CancelToken cancel,
                                                         json::ReadResult<T> (*read)(const json::Value&)) {
    // Taken before sending, so the request and the reading of its body share one listing_timeout;
    // the body gets what the sending left over.
    const auto deadline = Clock::now() + ctx.limits.listing_timeout;
    // Must be read before the request is moved into send_request, and is kept for the error
    // message of an unparsable reply.
    const std::optional<std::string> api_key = sent_api_key(request.http);
    auto response = co_await send_request(std::move(request), ctx.limits.listing_timeout, cancel);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto body = co_await read_body(ctx, *response, deadline, cancel);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto value = json::parse(*body);
    if (!value) co_return std::unexpected(not_json(*body, api_key));
    auto record = read(*value);
    // Here the body was valid JSON of the wrong shape, so the record reader's own message is used
    // instead of quoting the body.
    if (!record) co_return std::unexpected(ProviderError::unexpected_response(record.error().text()));
    co_return std::move(*record);
}

// ---- Ollama -----------------------------------------------------------------------------------------

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Guesses from the tag listing alone. A family matches by substring and in lower case only, so
// "nomic-bert" counts; the name is lowercased first, so "Nomic-Embed-Text" counts as well. Without
// details the name decides.
bool is_embedding_tag(const TagEntry& entry) {
    if (entry.details) {
        if (entry.details->family && entry.details->family->find("bert") != std::string::npos) return true;
        if (entry.details->families)
            for (const auto& f : *entry.details->families)
                if (f.find("bert") != std::string::npos) return true;
    }
    return core::ascii_lowercase(entry.name).find("embed") != std::string::npos;
}

void apply_show_reply(ModelInfo& model, const nlohmann::json& reply) {
    if (!reply.is_object()) return;
    // An array of capabilities is taken as complete: a name missing from it becomes No, not
    // Unknown. When the key is absent or no array, the capabilities keep their earlier values.
    if (const auto caps = reply.find("capabilities"); caps != reply.end() && caps->is_array()) {
        std::vector<std::string> names;
        for (const auto& c : *caps)
            if (c.is_string()) names.push_back(c.get<std::string>());
        if (caps->empty()) {
            model.capabilities = {Capability::No, Capability::No, Capability::No};
        } else {
            const auto yes_no = [&](std::string_view n) { return contains_text(names, n) ? Capability::Yes : Capability::No; };
            model.capabilities = {yes_no("tools"), yes_no("vision"), yes_no("thinking")};
            // A model that lists both "embedding" and "completion" keeps its kind. Nothing here
            // turns a model back into Chat, so an Embedding guess from the tag listing stands.
            if (contains_text(names, "embedding") && !contains_text(names, "completion")) model.kind = ModelKind::Embedding;
        }
    }
    // A reply that gives no window leaves the earlier one in place.
    if (const auto window = read_context_length(reply)) model.context_length = window;
}

core::Task<std::expected<ModelListing, ProviderError>> fetch_ollama_tags(const ProviderContext& ctx, const Endpoint& endpoint,
                                                                          core::CancelToken cancel) {
    auto request = join_base_url(ctx.client, endpoint, "GET", "api/tags");
    auto tags = co_await fetch_record<TagList>(ctx, std::move(request), cancel, read_tag_list);
    if (!tags) co_return std::unexpected(std::move(tags.error()));
    ModelListing listing{{}, std::string(kServerOllama)};
    listing.models.reserve(tags->models.size());
    for (const auto& entry : tags->models) {
        auto model = ModelInfo::fresh(entry.name);
        // The capabilities stay Unknown here, because the tag record carries none;
        // apply_show_reply fills them in later.
        if (is_embedding_tag(entry)) model.kind = ModelKind::Embedding;
        listing.models.push_back(std::move(model));
    }
    co_return listing;
}

// The replies that came back, in the order they came.
struct Collected {
    std::mutex mutex;
    // The number tells whose reply it is, since arrival order says nothing: an index into the
    // asked ids for show_job, a position in the models for props_job.
    std::vector<std::pair<std::size_t, nlohmann::json>> replies;
};

// Takes its parameters by value so that the coroutine frame owns them across suspensions;
// fetch_ollama_show receives references to these copies. The shared pointer likewise keeps the
// collection alive for as long as a job holds it.
core::Task<void> show_job(ProviderContext ctx, Endpoint endpoint, std::string id, std::size_t index,
                          std::shared_ptr<Collected> out, core::CancelToken cancel) {
    auto reply = co_await fetch_ollama_show(ctx, endpoint, std::move(id), cancel);
    // A failed request is dropped, and the model simply keeps what the listing said of it.
    if (!reply) co_return;
    // Locked after the last co_await. A std::mutex must be released by the thread that took it,
    // and a coroutine may resume on another one.
    std::lock_guard g(out->mutex);
    out->replies.emplace_back(index, std::move(*reply));
}

// ---- OpenAI-compatible ------------------------------------------------------------------------------

std::string name_server(const ModelList& list) {
    // Judges the whole server by its first entry. An empty list or a missing owner gives the
    // generic name, which in fetch_openai_models leads to the LM Studio probe.
    if (list.data.empty() || !list.data.front().owned_by) return std::string(kServerGeneric);
    const auto owner = core::ascii_lowercase(*list.data.front().owned_by);
    if (owner == "llamacpp") return std::string(kServerLlamaCpp);
    if (owner == "vllm") return std::string(kServerVllm);
    return std::string(kServerGeneric);
}

// Picks by precedence, not by size. For the owner "llamacpp" context_length is passed over in
// favour of meta: with context_length 131072 and n_ctx 8192 the result is 8192, and without meta
// there is no window at all.
std::optional<std::uint32_t> listed_window(const ModelEntry& entry) {
    if (entry.max_model_len) return entry.max_model_len;
    const bool llama_cpp = entry.owned_by && core::ascii_lowercase(*entry.owned_by) == "llamacpp";
    if (entry.context_length && !llama_cpp) return entry.context_length;
    if (entry.meta && entry.meta->n_ctx) return entry.meta->n_ctx;
    return std::nullopt;
}

// A non-negative JSON integer, capped at the 32-bit maximum.
std::optional<std::uint32_t> capped_count(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return std::uint32_t(std::min<std::uint64_t>(v.get<std::uint64_t>(), core::kU32Max));
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(v.get<std::int64_t>()), core::kU32Max));
    // Reached by negative numbers, by text and by fractions; even 8192.0 ends here, since nlohmann
    // stores it as a floating-point number.
    return std::nullopt;
}

// Gives null for a missing key and for a value that is no object, so lookups can be chained
// through replies of unknown shape. The pointer refers into the given object and is valid only
// while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void apply_lm_studio_element(ModelInfo& model, const nlohmann::json& element) {
    // The type settles vision both ways for "vlm" and "llm", but "embeddings" changes the kind
    // alone. Another type changes nothing.
    if (const auto* type = member(element, "type"); type && type->is_string()) {
        if (*type == "vlm") model.capabilities.vision = Capability::Yes;
        else if (*type == "llm") model.capabilities.vision = Capability::No;
        else if (*type == "embeddings") model.kind = ModelKind::Embedding;
    }
    std::optional<std::uint32_t> window;
    // The loaded length goes before the maximum: loaded 4096 and maximum 32768 give 4096. The
    // maximum is used when the loaded length is missing or no usable count, and when both fail the
    // window from the listing stays.
    if (const auto* loaded = member(element, "loaded_context_length")) window = capped_count(*loaded);
    if (!window)
        if (const auto* max = member(element, "max_context_length")) window = capped_count(*max);
    if (window) model.context_length = window;
    // A present "tool_use" proves support, but its absence proves nothing here, so tools is then
    // left as it was.
    if (const auto* caps = member(element, "capabilities"); caps && caps->is_array())
        for (const auto& c : *caps)
            if (c == "tool_use") model.capabilities.tools = Capability::Yes;
}

// The three parts are independent, so a missing or mistyped one does not stop the others. A
// boolean settles its capability either way, overwriting what the listing gave.
void apply_props(ModelInfo& model, const nlohmann::json& props) {
    if (const auto* caps = member(props, "chat_template_caps"))
        if (const auto* tools = member(*caps, "supports_tools"); tools && tools->is_boolean())
            model.capabilities.tools = tools->get<bool>() ? Capability::Yes : Capability::No;
    if (const auto* modalities = member(props, "modalities"))
        if (const auto* vision = member(*modalities, "vision"); vision && vision->is_boolean())
            model.capabilities.vision = vision->get<bool>() ? Capability::Yes : Capability::No;
    // A positive n_ctx replaces the window from the listing, while 0 is ignored and keeps it.
    if (const auto* settings = member(props, "default_generation_settings"))
        if (const auto* n_ctx = member(*settings, "n_ctx"))
            if (const auto window = capped_count(*n_ctx); window && *window > 0) model.context_length = window;
}

core::Task<void> props_job(ProviderContext ctx, Endpoint endpoint, QueryPairs query, std::size_t position,
                           std::shared_ptr<Collected> out, core::CancelToken cancel) {
    auto reply = co_await fetch_root_json(ctx, endpoint, "props", query, cancel);
    if (!reply) co_return;
    std::lock_guard g(out->mutex);
    out->replies.emplace_back(position, std::move(*reply));
}

// Asks props of a router's first loaded models, or of a single-model server, and applies the answers.
core::Task<void> learn_llama_cpp_props(const ProviderContext& ctx, const Endpoint& endpoint, const ModelList& list,
                                       std::vector<ModelInfo>& models, core::CancelToken cancel) {
    // Pairs a position in list.data with its query. The same position later indexes models, so the
    // two must have equal length and order; fetch_openai_models ensures this by adding one model
    // per entry.
    std::vector<std::pair<std::size_t, QueryPairs>> asks;
    const bool router = std::any_of(list.data.begin(), list.data.end(), [](const ModelEntry& e) { return e.status.has_value(); });
    if (router) {
        // The limit counts questions, not entries looked at. With a limit of 2 and the states
        // unloaded, loaded, loaded, loaded, the entries at 1 and 2 are asked.
        for (std::size_t i = 0; i < list.data.size() && asks.size() < ctx.limits.props_max_models; ++i)
            if (list.data[i].status && list.data[i].status->value == "loaded")
                asks.push_back({i, QueryPairs{{"model", list.data[i].id}, {"autoload", "false"}}});
    } else if (list.data.size() == 1) {
        // A lone model needs no name in the query. A server that is no router but lists several
        // models is not asked at all, as the answer could not be assigned to one of them.
        asks.push_back({0, QueryPairs{}});
    }
    auto collected = std::make_shared<Collected>();
    // Captures copies, and props_job copies them again into its own frame, so a running job does
    // not depend on this function's locals.
    std::function<core::Task<void>(std::size_t, core::CancelToken)> job =
        [ctx, endpoint, asks, collected](std::size_t i, core::CancelToken token) {
            return props_job(ctx, endpoint, asks[i].second, asks[i].first, collected, std::move(token));
        };
    // The number of questions also serves as the concurrency limit, so they may all run at once.
    // No common deadline is given; root_json_timeout bounds each request.
    co_await core::run_limited(asks.size(), asks.size(), std::nullopt, cancel, std::move(job));
    std::lock_guard g(collected->mutex);
    for (const auto& [position, props] : collected->replies) apply_props(models[position], props);
}

}  // namespace

// Encodes pairs as a form query, byte by byte, so a character beyond ASCII becomes several
// escapes: "a b/é" turns into "a+b%2F%C3%A9".
std::string form_encode(const QueryPairs& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    const auto encode = [&](std::string_view text) {
        // The bytes must be unsigned: where char is signed, a byte of 0x80 or more would be
        // negative and index before the start of kHex.
        for (const unsigned char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += char(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [name, value] : pairs) {
        // An empty result marks the first pair reliably, because a finished pair has added at
        // least its "=", even with an empty name and value.
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// The body half of a request that the caller has already sent. The deadline must be the one fixed
// before sending, or the body would get a full time allowance of its own. The key is used solely
// to hide it in the error for a reply that is not JSON.
core::Task<std::expected<nlohmann::json, ProviderError>> read_json_reply(const ProviderContext& ctx,
                                                                          ProviderResponse& response,
                                                                          Clock::time_point deadline,
                                                                          core::CancelToken cancel,
                                                                          std::optional<std::string> api_key) {
    auto body = co_await read_body(ctx, response, deadline, std::move(cancel));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto value = json::parse_json(*body);
    if (!value) co_return std::unexpected(not_json(*body, api_key));
    co_return std::move(*value);
}

core::Task<std::expected<nlohmann::json, ProviderError>> fetch_ollama_show(const ProviderContext& ctx,
                                                                            const Endpoint& endpoint,
                                                                            std::string model_id,
                                                                            core::CancelToken cancel) {
    auto request = join_base_url(ctx.client, endpoint, "POST", "api/show");
    request.http.headers.push_back({"Content-Type", "application/json", false});
    // Built as a JSON value so that quotes and backslashes in the model id are escaped.
    request.http.body = nlohmann::json{{"model", std::move(model_id)}}.dump();
    const auto deadline = Clock::now() + ctx.limits.show_timeout;
    auto response = co_await send_request(std::move(request), ctx.limits.show_timeout, cancel);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return co_await read_json_reply(ctx, *response, deadline, std::move(cancel), endpoint.api_key);
}

// Serves questions that a server may well not know, such as props. A failed request, an unreadable
// body and a cancel all give nullopt, so callers cannot tell them apart and just go on without the
// answer.
core::Task<std::optional<nlohmann::json>> fetch_root_json(const ProviderContext& ctx, const Endpoint& endpoint,
                                                          std::string_view path, const QueryPairs& query,
                                                          core::CancelToken cancel) {
    std::string target(path);
    // Without pairs the path stays bare, with no trailing question mark.
    if (!query.empty()) target += "?" + form_encode(query);
    const auto deadline = Clock::now() + ctx.limits.root_json_timeout;
    auto request = request_at_root(ctx.client, endpoint, "GET", target);
    auto response = co_await send_request(std::move(request), ctx.limits.root_json_timeout, cancel);
    if (!response) co_return std::nullopt;
    auto value = co_await read_json_reply(ctx, *response, deadline, std::move(cancel));
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

core::Task<std::expected<ModelListing, ProviderError>> fetch_model_list(const ProviderContext& ctx,
                                                                         const Endpoint& endpoint,
                                                                         core::CancelToken cancel) {
    if (endpoint.kind == ProviderKind::Ollama) co_return co_await fetch_ollama_tags(ctx, endpoint, std::move(cancel));
    co_return co_await fetch_openai_models(ctx, endpoint, std::move(cancel));
}

// Changes the models in place and reports no failure. Other kinds return at once, since
// fetch_openai_models has already made their follow-up requests.
core::Task<void> fetch_model_details(const ProviderContext& ctx, const Endpoint& endpoint,
                                     std::vector<ModelInfo>& models, core::CancelToken cancel) {
    if (endpoint.kind != ProviderKind::Ollama) co_return;
    // Starts the clock for the whole batch: details_deadline covers all the show requests
    // together, besides the show_timeout of each one.
    const auto started = Clock::now();
    std::vector<std::string> ids;
    // Models past details_max_models are not asked and keep what the tag listing gave. The ids are
    // copied because the job needs its own list, independent of the vector being updated.
    for (std::size_t i = 0; i < models.size() && i < ctx.limits.details_max_models; ++i) ids.push_back(models[i].id);
    auto collected = std::make_shared<Collected>();
    std::function<core::Task<void>(std::size_t, core::CancelToken)> job =
        [ctx, endpoint, ids, collected](std::size_t i, core::CancelToken token) {
            return show_job(ctx, endpoint, ids[i], i, collected, std::move(token));
        };
    co_await core::run_limited(ids.size(), ctx.limits.details_in_flight, started + ctx.limits.details_deadline, cancel,
                         std::move(job));
    std::lock_guard g(collected->mutex);
    // Runs in order of arrival, which matters only for a repeated id, where the later reply
    // overwrites the earlier one. A model whose reply is not among these stays as listed.
    for (const auto& [index, reply] : collected->replies) {
        // A reply lands on the first model with the asked id, even when the id is listed twice.
        const auto& id = ids[index];
        const auto first = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.id == id; });
        if (first != models.end()) apply_show_reply(*first, reply);
    }
}

// Builds the listing in layers, later ones overwriting earlier ones: the entries, then the
// "models" list, then LM Studio's listing or llama.cpp's props. Only the first request can fail
// the call.
core::Task<std::expected<ModelListing, ProviderError>> fetch_openai_models(const ProviderContext& ctx,
                                                                            const Endpoint& endpoint,
                                                                            core::CancelToken cancel) {
    auto request = join_base_url(ctx.client, endpoint, "GET", "models");
    auto list = co_await fetch_record<ModelList>(ctx, std::move(request), cancel, read_model_list);
    if (!list) co_return std::unexpected(std::move(list.error()));
    ModelListing listing{{}, name_server(*list)};
    std::map<std::string, std::size_t> position;
    for (const auto& entry : list->data) {
        auto model = ModelInfo::fresh(entry.id);
        if (core::ascii_lowercase(entry.id).find("embed") != std::string::npos) model.kind = ModelKind::Embedding;
        model.context_length = listed_window(entry);
        // Must precede the push_back, while the size still equals the new model's index. emplace
        // keeps an existing key, so for a repeated id the first model receives everything learned
        // later.
        position.emplace(entry.id, listing.models.size());
        listing.models.push_back(std::move(model));
    }
    // These lists can only raise a capability to Yes. A name that is not there leaves it Unknown,
    // and an element that matches no listed id is skipped.
    for (const auto& m : list->models) {
        const auto at = position.find(m.name);
        if (at == position.end()) continue;
        auto& caps = listing.models[at->second].capabilities;
        if (contains_text(m.capabilities, "vision") || contains_text(m.capabilities, "multimodal")) caps.vision = Capability::Yes;
        if (contains_text(m.capabilities, "reasoning") || contains_text(m.capabilities, "thinking")) caps.reasoning = Capability::Yes;
    }
    // Recorded before props is asked, so the server is remembered even when that request fails.
    // The temporary from lock() ends with this statement and is not held across the co_awaits
    // below.
    if (listing.server == kServerLlamaCpp) ctx.llama_cpp_servers->lock()->insert(server_key(endpoint.base_url));
    if (listing.server == kServerGeneric) {
        const QueryPairs no_query;
        const auto lm_studio = co_await fetch_root_json(ctx, endpoint, "api/v0/models", no_query, cancel);
        // An array under "data" is what identifies LM Studio, even an empty one. A failed request
        // or another shape leaves the server generic.
        if (const auto* data = lm_studio ? member(*lm_studio, "data") : nullptr; data && data->is_array()) {
            listing.server = std::string(kServerLmStudio);
            for (const auto& element : *data) {
                const auto* id = member(element, "id");
                if (!id || !id->is_string()) continue;
                // Elements whose id was not in the main list are ignored, so this step adds detail
                // but no models.
                if (const auto at = position.find(id->get<std::string>()); at != position.end())
                    apply_lm_studio_element(listing.models[at->second], element);
            }
        }
    }
    // Runs last, so what the running server reports wins: a vision of false in props replaces a
    // Yes taken from "multimodal" in the second list.
    if (listing.server == kServerLlamaCpp) co_await learn_llama_cpp_props(ctx, endpoint, *list, listing.models, cancel);
    co_return listing;
}

// An error of the list itself is passed on, but missing details are not one: the listing then
// comes back with those fields less complete.
core::Task<std::expected<ModelListing, ProviderError>> list_provider_models(const ProviderContext& ctx,
                                                                             const Endpoint& endpoint,
                                                                             core::CancelToken cancel) {
    auto listing = co_await fetch_model_list(ctx, endpoint, cancel);
    if (!listing) co_return listing;
    co_await fetch_model_details(ctx, endpoint, listing->models, std::move(cancel));
    co_return listing;
}

// Finds the window of a single model. An Ollama server is asked about that model directly; for
// other kinds the full listing is fetched with its follow-up requests, because the window may come
// from one of them.
core::Task<std::expected<std::optional<std::uint32_t>, ProviderError>> fetch_context_window(
    const ProviderContext& ctx, const Endpoint& endpoint, std::string model_id, core::CancelToken cancel) {
    if (endpoint.kind == ProviderKind::Ollama) {
        auto reply = co_await fetch_ollama_show(ctx, endpoint, std::move(model_id), std::move(cancel));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return read_context_length(*reply);
    }
    auto listing = co_await fetch_openai_models(ctx, endpoint, std::move(cancel));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    // Takes the first model with the id, which for a repeated id is the one that received the
    // extra details.
    for (const auto& m : listing->models)
        if (m.id == model_id) co_return m.context_length;
    // An id that is not listed counts as success without a value, the same result as for a listed
    // model whose window is unknown.
    co_return std::nullopt;
}

}  // namespace tavlen::providers
