#include "storage/tool_actions.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/stored_json.hpp"

namespace tavlen::storage {

// ---- JSON writers ----

void to_json(Json& j, const FileDiff& d) {
    j = Json::object();
    j["path"] = d.path;
    j["is_new"] = d.is_new;
    j["diff"] = d.diff;
    j["additions"] = d.additions;
    j["deletions"] = d.deletions;
    j["read_only"] = d.read_only;
}

void from_json(const Json& j, FileDiff& d) {
    d.path = j.at("path").get<std::string>();
    d.is_new = j.at("is_new").get<bool>();
    d.diff = j.at("diff").get<std::string>();
    d.additions = j.at("additions").get<std::uint32_t>();
    d.deletions = j.at("deletions").get<std::uint32_t>();
    d.read_only = j.value("read_only", false);
}

namespace {

struct PreviewWriter {
    Json& j;
    void operator()(const ActionPreview::Patch& p) const {
        j["kind"] = "patch";
        j["files"] = p.files;
    }
    void operator()(const ActionPreview::Command& p) const {
        j["kind"] = "command";
        j["program"] = p.program;
        j["args"] = p.args;
        j["cwd"] = p.cwd;
        if (p.outside) j["outside"] = *p.outside;
    }
    void operator()(const ActionPreview::Outside& p) const {
        j["kind"] = "outside";
        j["path"] = p.path;
        j["reason"] = p.reason;
    }
    void operator()(const ActionPreview::Commit& p) const {
        j["kind"] = "commit";
        j["message"] = p.message;
        j["paths"] = p.paths;
    }
};

}  // namespace

void to_json(Json& j, const ActionPreview& p) {
    j = Json::object();
    std::visit(PreviewWriter{j}, p.value);
}

void to_json(Json& j, const Provenance& p) {
    j = Json::object();
    j["job_id"] = p.job_id;
    j["job_type"] = p.job_type;
    j["provider_id"] = p.provider_id;
    j["model_id"] = p.model_id;
}

void to_json(Json& j, const ToolAction& a) {
    j = Json::object();
    j["id"] = a.id;
    j["session_id"] = a.session_id;
    j["message_id"] = a.message_id;
    j["call_id"] = a.call_id;
    j["tool"] = a.tool;
    j["category"] = a.category;
    j["summary"] = a.summary;
    j["arguments"] = a.arguments;
    j["preview"] = nullable(a.preview);
    j["status"] = a.status;
    j["decision"] = nullable(a.decision);
    j["result"] = nullable(a.result);
    j["error"] = nullable(a.error);
    j["created_at"] = a.created_at;
    j["finished_at"] = nullable(a.finished_at);
    j["provider_id"] = nullable(a.provider_id);
    j["model_id"] = nullable(a.model_id);
    j["provenance"] = nullable(a.provenance);
}

void from_json(const Json& j, ToolAction& a) {
    a.id = j.at("id").get<std::string>();
    a.session_id = j.at("session_id").get<std::string>();
    a.message_id = j.at("message_id").get<std::string>();
    a.call_id = j.at("call_id").get<std::string>();
    a.tool = j.at("tool").get<std::string>();
    a.category = j.at("category").get<ToolCategory>();
    a.summary = j.at("summary").get<std::string>();
    a.arguments = j.at("arguments").get<std::string>();
    a.preview = optional_field<ActionPreview>(j, "preview");
    a.status = j.at("status").get<ActionStatus>();
    a.decision = optional_field<std::string>(j, "decision");
    a.result = optional_field<std::string>(j, "result");
    a.error = optional_field<std::string>(j, "error");
    a.created_at = j.at("created_at").get<std::string>();
    a.finished_at = optional_field<std::string>(j, "finished_at");
    a.provider_id = optional_field<std::string>(j, "provider_id");
    a.model_id = optional_field<std::string>(j, "model_id");
    a.provenance = optional_field<Provenance>(j, "provenance");
}

void to_json(Json& j, const ToolReplay& r) {
    j = Json::object();
    j["message_id"] = r.message_id;
    j["call_id"] = r.call_id;
    j["tool"] = r.tool;
    j["arguments"] = r.arguments;
    j["model_result"] = r.model_result;
}

void from_json(const Json& j, ToolReplay& r) {
    r.message_id = j.at("message_id").get<std::string>();
    r.call_id = j.at("call_id").get<std::string>();
    r.tool = j.at("tool").get<std::string>();
    r.arguments = j.at("arguments").get<std::string>();
    r.model_result = j.at("model_result").get<std::string>();
}

std::string serialize_tool_action(const ToolAction& a) {
    return Json(a).dump(-1, ' ', false, Json::error_handler_t::replace);
}

StoreResult<std::string> write_action_preview(const ActionPreview& p) { return write_stored_json(Json(p)); }
StoreResult<std::string> write_provenance(const Provenance& p) { return write_stored_json(Json(p)); }

// ---- strict readers of the stored forms ----
// They check every type by hand instead of using the converters above, which would accept a float for
// a count or coerce other shapes: a stored preview must read back exactly as it was written, or not at all.

namespace {

const Json* field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_field(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> strings_of(const Json* v) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<std::uint32_t> count_field(const Json& object, const char* key) {
    const Json* v = field(object, key);
    // A negative whole number is number_integer, a non-negative one number_unsigned; floats are refused.
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    const auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::optional<bool> bool_field(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<FileDiff> read_file_diff(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    FileDiff d;
    auto path = string_field(j, "path");
    auto diff = string_field(j, "diff");
    auto is_new = bool_field(j, "is_new");
    auto additions = count_field(j, "additions");
    auto deletions = count_field(j, "deletions");
    if (!path || !diff || !is_new || !additions || !deletions) return std::nullopt;
    if (field(j, "read_only")) {
        auto read_only = bool_field(j, "read_only");
        if (!read_only) return std::nullopt;
        d.read_only = *read_only;
    }
    d.path = std::move(*path);
    d.diff = std::move(*diff);
    d.is_new = *is_new;
    d.additions = *additions;
    d.deletions = *deletions;
    return d;
}

std::optional<ActionPreview> read_preview_value(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto kind = string_field(j, "kind");
    if (!kind) return std::nullopt;
    if (*kind == "patch") {
        const Json* files = field(j, "files");
        if (!files || !files->is_array()) return std::nullopt;
        ActionPreview::Patch p;
        for (const auto& f : *files) {
            auto d = read_file_diff(f);
            if (!d) return std::nullopt;
            p.files.push_back(std::move(*d));
        }
        return ActionPreview{std::move(p)};
    }
    if (*kind == "command") {
        auto program = string_field(j, "program");
        auto args = strings_of(field(j, "args"));
        auto cwd = string_field(j, "cwd");
        if (!program || !args || !cwd) return std::nullopt;
        ActionPreview::Command p{std::move(*program), std::move(*args), std::move(*cwd), std::nullopt};
        if (const Json* outside = field(j, "outside"); outside && !outside->is_null()) {
            if (!outside->is_string()) return std::nullopt;
            p.outside = outside->get<std::string>();
        }
        return ActionPreview{std::move(p)};
    }
    if (*kind == "outside") {
        auto path = string_field(j, "path");
        auto reason = string_field(j, "reason");
        if (!path || !reason) return std::nullopt;
        return ActionPreview{ActionPreview::Outside{std::move(*path), std::move(*reason)}};
    }
    if (*kind == "commit") {
        auto message = string_field(j, "message");
        if (!message) return std::nullopt;
        ActionPreview::Commit p{std::move(*message), {}};
        if (const Json* paths = field(j, "paths")) {
            auto list = strings_of(paths);
            if (!list) return std::nullopt;
            p.paths = std::move(*list);
        }
        return ActionPreview{std::move(p)};
    }
    return std::nullopt;
}

}  // namespace

void from_json(const Json& j, ActionPreview& p) {
    auto read = read_preview_value(j);
    if (!read) throw std::invalid_argument("not an action preview");
    p = std::move(*read);
}

std::optional<ActionPreview> read_action_preview(std::string_view text) {
    const auto value = read_stored_json(text);
    if (!value) return std::nullopt;
    return read_preview_value(*value);
}

namespace {

std::optional<Provenance> read_provenance_value(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto job_id = string_field(j, "job_id");
    auto job_type = string_field(j, "job_type");
    auto provider_id = string_field(j, "provider_id");
    auto model_id = string_field(j, "model_id");
    if (!job_id || !job_type || !provider_id || !model_id) return std::nullopt;
    const auto type = parse_job_type(*job_type);
    if (!type) return std::nullopt;
    return Provenance{std::move(*job_id), *type, std::move(*provider_id), std::move(*model_id)};
}

}  // namespace

void from_json(const Json& j, Provenance& p) {
    auto read = read_provenance_value(j);
    if (!read) throw std::invalid_argument("not a provenance");
    p = std::move(*read);
}

std::optional<Provenance> read_provenance(std::string_view text) {
    const auto value = read_stored_json(text);
    if (!value) return std::nullopt;
    return read_provenance_value(*value);
}

// ---- rows ----

StoreResult<ToolAction> tool_action_from_row(const Row& row) {
    ColumnReader r(row);
    const auto category_text = r.text(5);
    const auto status_text = r.text(9);
    const auto preview_text = r.opt_text(8);
    const auto provenance_text = r.opt_text(17);
    if (auto e = r.error()) return std::unexpected(*e);
    const auto category = from_text<ToolCategory>(category_text);
    if (!category) return std::unexpected(StoreError::invalid(fmt::format("unknown tool category {}", category_text)));
    const auto status = parse_action_status(status_text);
    if (!status) return std::unexpected(StoreError::invalid(fmt::format("unknown action status {}", status_text)));
    ToolAction a;
    a.category = *category;
    a.status = *status;
    a.id = r.text(0);
    a.session_id = r.text(1);
    a.message_id = r.text(2);
    a.call_id = r.text(3);
    a.tool = r.text(4);
    a.summary = r.text(6);
    a.arguments = r.text(7);
    a.decision = r.opt_text(10);
    a.result = r.opt_text(11);
    a.error = r.opt_text(12);
    a.created_at = r.text(13);
    a.finished_at = r.opt_text(14);
    a.provider_id = r.opt_text(15);
    a.model_id = r.opt_text(16);
    if (auto e = r.error()) return std::unexpected(*e);
    if (preview_text) a.preview = read_action_preview(*preview_text);
    if (provenance_text) a.provenance = read_provenance(*provenance_text);
    return a;
}

StoreResult<std::optional<ToolAction>> get_tool_action(Connection& c, std::string_view id) {
    return query_optional<ToolAction>(c, fmt::format("SELECT {} FROM tool_actions WHERE id = ?1", kActionColumns),
                                      tool_action_from_row, id);
}

namespace {

StoreResult<ToolAction> read_back(Connection& c, std::string_view id) {
    return require(get_tool_action(c, id), fmt::format("tool action {} vanished", id));
}

template <typename... Args>
StoreResult<ToolAction> update_and_read_back(Connection& c, std::string_view sql, std::string_view id,
                                             const Args&... args) {
    if (auto r = c.execute(sql, id, args...); !r) return std::unexpected(r.error());
    return read_back(c, id);
}

}  // namespace

StoreResult<ToolAction> insert_tool_action(Connection& c, const NewToolAction& action) {
    std::optional<std::string> preview;
    std::optional<std::string> provenance;
    if (action.preview) {
        auto text = write_action_preview(*action.preview);
        if (!text) return std::unexpected(text.error());
        preview = std::move(*text);
    }
    if (action.provenance) {
        auto text = write_provenance(*action.provenance);
        if (!text) return std::unexpected(text.error());
        provenance = std::move(*text);
    }
    const auto id = core::new_id();
    auto ins = c.execute(
        "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, "
        "preview, status, created_at, provider_id, model_id, provenance) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        id, action.session_id, action.message_id, action.call_id, action.tool, to_text(action.category),
        action.summary, action.arguments, preview, to_text(action.status), core::now_text(), action.provider_id,
        action.model_id, provenance);
    if (!ins) return std::unexpected(ins.error());
    return read_back(c, id);
}

StoreResult<ToolAction> update_action_status(Connection& c, std::string_view id, ActionStatus status,
                                             const std::optional<std::string>& decision) {
    return update_and_read_back(c, "UPDATE tool_actions SET status = ?2, decision = COALESCE(?3, decision) WHERE id = ?1",
                                id, to_text(status), decision);
}

StoreResult<ToolAction> update_action_outcome(Connection& c, std::string_view id, const ActionOutcome& outcome) {
    return update_and_read_back(c,
                                "UPDATE tool_actions SET status = ?2, decision = COALESCE(?3, decision), result = ?4, "
                                "model_result = ?5, error = ?6, finished_at = ?7 WHERE id = ?1",
                                id, to_text(outcome.status), outcome.decision, outcome.result, outcome.model_result,
                                outcome.error, core::now_text());
}

StoreResult<ToolAction> update_action_result(Connection& c, std::string_view id, ActionStatus status,
                                             const std::optional<std::string>& result,
                                             const std::optional<std::string>& error) {
    return update_and_read_back(
        c, "UPDATE tool_actions SET status = ?2, result = ?3, error = ?4, finished_at = ?5 WHERE id = ?1", id,
        to_text(status), result, error, core::now_text());
}

StoreResult<ToolAction> update_action_provenance(Connection& c, std::string_view id, const Provenance& provenance) {
    auto text = write_provenance(provenance);
    if (!text) return std::unexpected(text.error());
    return update_and_read_back(c, "UPDATE tool_actions SET provenance = ?2 WHERE id = ?1", id, *text);
}

StoreResult<void> interrupt_running_actions(Connection& c) {
    auto r = c.execute(fmt::format("UPDATE tool_actions SET status = 'interrupted', finished_at = ?1, "
                                   "model_result = '{}' WHERE status IN ('running', 'awaiting_approval')",
                                   kInterruptedModelResult),
                       core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<std::vector<ToolAction>> list_tool_actions(Connection& c, std::string_view session_id) {
    return query_all<ToolAction>(
        c, fmt::format("SELECT {} FROM tool_actions WHERE session_id = ?1 ORDER BY rowid", kActionColumns),
        tool_action_from_row, session_id);
}

StoreResult<std::vector<ToolAction>> load_page_actions(Connection& c, std::string_view session_id,
                                                       std::int64_t first_rowid, std::int64_t last_rowid) {
    return query_all<ToolAction>(
        c,
        fmt::format("SELECT {} FROM tool_actions WHERE rowid IN ("
                    "SELECT rowid FROM tool_actions WHERE message_id IN ("
                    "SELECT id FROM chat_messages WHERE session_id = ?1 AND rowid BETWEEN ?2 AND ?3) "
                    "UNION SELECT rowid FROM tool_actions INDEXED BY tool_actions_unfinished "
                    "WHERE status IN ('running', 'awaiting_approval') AND session_id = ?1) "
                    "ORDER BY rowid",
                    kActionColumns),
        tool_action_from_row, session_id, first_rowid, last_rowid);
}

namespace {

StoreResult<ToolReplay> replay_from_row(const Row& row) {
    ColumnReader r(row);
    ToolReplay t{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
    if (auto e = r.error()) return std::unexpected(*e);
    return t;
}

}  // namespace

StoreResult<std::vector<ToolReplay>> load_tool_replay(Connection& c, std::string_view session_id,
                                                      const std::optional<std::string>& boundary_message_id,
                                                      const std::array<std::string_view, 4>& keep_whole) {
    // Every kept name stands between two commas, so instr() matches whole names only.
    const auto keep = fmt::format(",{},", fmt::join(keep_whole, ","));
    return query_all<ToolReplay>(
        c,
        "SELECT message_id, call_id, tool, "
        "CASE WHEN old AND arguments NOT LIKE '%from_job%' THEN '{}' ELSE arguments END, "
        "CASE WHEN old THEN '' ELSE model_result END "
        "FROM (SELECT a.rowid AS position, a.message_id, a.call_id, a.tool, a.arguments, a.model_result, "
        "instr(?3, ',' || a.tool || ',') = 0 AND m.rowid < "
        "COALESCE((SELECT rowid FROM chat_messages WHERE id = ?2), 0) AS old "
        "FROM tool_actions a JOIN chat_messages m ON m.id = a.message_id "
        "WHERE a.session_id = ?1 AND a.model_result IS NOT NULL) "
        "ORDER BY position",
        replay_from_row, session_id, boundary_message_id, keep);
}

StoreResult<std::vector<ToolReplay>> load_tool_history(Connection& c, std::string_view session_id) {
    return query_all<ToolReplay>(c,
                                 "SELECT message_id, call_id, tool, arguments, model_result FROM tool_actions "
                                 "WHERE session_id = ?1 AND model_result IS NOT NULL ORDER BY rowid",
                                 replay_from_row, session_id);
}

StoreResult<std::vector<ToolReplay>> load_message_tool_history(Connection& c, std::string_view message_id) {
    return query_all<ToolReplay>(c,
                                 "SELECT message_id, call_id, tool, arguments, model_result FROM tool_actions "
                                 "WHERE message_id = ?1 AND model_result IS NOT NULL ORDER BY rowid",
                                 replay_from_row, message_id);
}

}  // namespace tavlen::storage
