/*
 * Turns tool-call records into JSON and back, and keeps them as rows of the SQLite table
 * tool_actions. Previews and provenance are stored as JSON text inside their columns, so a write
 * serializes them first and a row read passes them through the strict readers. A write to a single
 * action, apart from the process-group mark, selects the row again and returns what the database
 * now holds. The text meant for the model lives in model_result, which the action record leaves
 * out and separate queries read. At start-up the process-group marks must be read before
 * interrupt_running_actions, because they are selected by the running status that it overwrites.
 */
#include "storage/tool_actions.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json_reader.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/stored_json.hpp"

namespace tavlen::storage {

// ---- JSON writers ----

void to_json(Json& j, const FileDiff& d) {
    // The explicit copy is a temporary, so this call picks the rvalue overload and the field list
    // exists only once. Passing `d` itself would select this same function again and recurse
    // without end.
    to_json(j, FileDiff(d));
}

// A preview's diffs can be megabytes: a diff that is done with moves into the JSON.
void to_json(Json& j, FileDiff&& d) {
    j = Json::object();
    // The path and the diff text are moved out, so the caller must not rely on either after the
    // call; the flags and counts are plain copies.
    j["path"] = std::move(d.path);
    j["is_new"] = d.is_new;
    j["diff"] = std::move(d.diff);
    j["additions"] = d.additions;
    j["deletions"] = d.deletions;
    j["read_only"] = d.read_only;
}

namespace {

// One overload for each alternative of the preview variant, each writing its own `kind` word.
// std::visit needs them all, so a new alternative does not compile until it has an overload here.
// The words must match kPreviewKinds, or a stored preview could not be read back.
struct PreviewWriter {
    Json& j;
    void operator()(const ActionPreview::Patch& p) const {
        j["kind"] = "patch";
        // The preview is const here, so the diffs are copied into the JSON and the preview stays
        // usable.
        j["files"] = p.files;
    }
    void operator()(const ActionPreview::Command& p) const {
        j["kind"] = "command";
        j["program"] = p.program;
        j["args"] = p.args;
        j["cwd"] = p.cwd;
        // The key is written only when there is a value, so a command without one has no `outside`
        // key at all, rather than a null.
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
    // The visitor only adds keys, so `j` has to be a fresh object first; otherwise keys from an
    // earlier value could remain beside the new ones.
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

// Optional fields keep their key even when they hold nothing, unlike `outside` in a command
// preview, so the set of keys is the same for each action. `arguments` is already JSON text and
// goes in as one string, not as a nested object.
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


void to_json(Json& j, const ToolReplay& r) {
    j = Json::object();
    j["message_id"] = r.message_id;
    j["call_id"] = r.call_id;
    j["tool"] = r.tool;
    j["arguments"] = r.arguments;
    j["model_result"] = r.model_result;
}


std::string serialize_tool_action(const ToolAction& a) {
    return dump_text(Json(a));
}

// Counterpart of read_action_preview: the text made here is what the preview column holds and what
// that reader takes back.
StoreResult<std::string> write_action_preview(const ActionPreview& p) {
    return write_stored_json(Json(p));
}
StoreResult<std::string> write_provenance(const Provenance& p) {
    return write_stored_json(Json(p));
}

// ---- strict readers of the stored forms ----
// A stored preview must read back exactly as it was written, or not at all: the strict reader refuses
// repeated fields, floats for counts and values out of range, and trailing text.

namespace {

// The position of each word is the case number in read_preview_value: "patch" is 0, "command" 1,
// "outside" 2, and "commit" 3, which takes the default branch. Reordering the list without the
// switch would read one kind with the fields of another, and a fifth word without its own case
// would be read as a commit.
constexpr std::array<std::string_view, 4> kPreviewKinds{"patch", "command", "outside", "commit"};
// Fills a local record and returns it only if the whole read succeeds, so a half-read diff never
// gets out. `read_only` is the one field that may be missing; it then keeps its initial false.
cj::ReadResult<FileDiff> read_file_diff(const cj::Value& v) {
    FileDiff d;
    auto r =
        cj::read_record(v, kStoredRecord,
                        {cj::field("path", d.path), cj::field("is_new", d.is_new), cj::field("diff", d.diff),
                         cj::field("additions", d.additions), cj::field("deletions", d.deletions),
                         cj::field("read_only", d.read_only, cj::Presence::Defaulted)});
    if (!r) return std::unexpected(std::move(r.error()));
    return d;
}

// Works in two passes: the first finds the `kind` tag, the second reads the same object again with
// the fields of that kind. The field lists of the second pass do not name `kind`, so they depend
// on kStoredRecord letting an unlisted field through.
cj::ReadResult<ActionPreview> read_preview_value(const cj::Value& v) {
    if (v.kind != cj::Kind::Object) return std::unexpected(cj::invalid_type(v, "a preview"));
    // The tag may stand anywhere among the fields, but only once.
    const cj::Value* kind = nullptr;
    // The loop runs to the end instead of stopping at the first tag, since only then can a second
    // `kind` be noticed and refused.
    for (const auto& m : v.members) {
        if (m.key != "kind") continue;
        if (kind) return std::unexpected(cj::error_after(m.value, "duplicate field `kind`"));
        kind = &m.value;
    }
    if (!kind) return std::unexpected(cj::ReadError{"missing field `kind`", v.after});
    auto which = cj::read_variant(*kind, kPreviewKinds, "a preview kind");
    if (!which) return std::unexpected(std::move(which.error()));
    // Each branch assigns `r` and returns at once on success, so the code after the switch is
    // reached only with an error in it.
    cj::ReadResult<void> r;
    switch (*which) {
        case 0: {
            ActionPreview::Patch p;
            // The list is read in full before it is assigned, so one bad file fails the whole
            // patch. The lambda holds a reference to `p`, which is why it must run before `p` is
            // moved into the result.
            auto files = [&p](const cj::Value& f) -> cj::ReadResult<void> {
                auto list = cj::read_list<FileDiff>(f, read_file_diff);
                if (!list) return std::unexpected(std::move(list.error()));
                p.files = std::move(*list);
                return {};
            };
            r = cj::read_record(v, kStoredRecord, {cj::Field{"files", cj::Presence::Required, files}});
            if (r) return ActionPreview{std::move(p)};
            break;
        }
        case 1: {
            ActionPreview::Command p;
            r = cj::read_record(v, kStoredRecord,
                                {cj::field("program", p.program), cj::field("args", p.args),
                                 cj::field("cwd", p.cwd), cj::field("outside", p.outside)});
            if (r) return ActionPreview{std::move(p)};
            break;
        }
        case 2: {
            ActionPreview::Outside p;
            r = cj::read_record(v, kStoredRecord, {cj::field("path", p.path), cj::field("reason", p.reason)});
            if (r) return ActionPreview{std::move(p)};
            break;
        }
        default: {
            ActionPreview::Commit p;
            r = cj::read_record(
                v, kStoredRecord,
                {cj::field("message", p.message), cj::field("paths", p.paths, cj::Presence::Defaulted)});
            if (r) return ActionPreview{std::move(p)};
            break;
        }
    }
    // Here `r` always holds an error, as a successful read has already returned from its branch.
    return std::unexpected(std::move(r.error()));
}

// The job type is matched against the words of EnumNames<JobType>, so renaming one of those words
// makes provenance stored under the old word unreadable.
cj::ReadResult<Provenance> read_provenance_value(const cj::Value& v) {
    Provenance p;
    auto r =
        cj::read_record(v, kStoredRecord,
                        {cj::field("job_id", p.job_id),
                         cj::variant_field("job_type", p.job_type, EnumNames<JobType>::names, "a job type"),
                         cj::field("provider_id", p.provider_id), cj::field("model_id", p.model_id)});
    if (!r) return std::unexpected(std::move(r.error()));
    return p;
}

// Reads stored text with `read`; any failure gives none.
template <typename T, typename Read>
std::optional<T> read_stored(std::string_view text, Read&& read) {
    // Syntax is checked first and the shape of the record second. Both errors are dropped here, so
    // a caller cannot tell malformed text from a well-formed record with a wrong field.
    auto value = cj::parse(text);
    if (!value) return std::nullopt;
    auto record = read(*value);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Nested previews and provenance go through the same readers as the stored columns. A bad one
// makes the whole action fail here, whereas tool_action_from_row drops just that part and keeps
// the row.
cj::ReadResult<ToolAction> read_tool_action(const cj::Value& v) {
    ToolAction a;
    return read_into(v, a, {cj::field("id", a.id),
                            cj::field("session_id", a.session_id),
                            cj::field("message_id", a.message_id),
                            cj::field("call_id", a.call_id),
                            cj::field("tool", a.tool),
                            cj::field("category", a.category),
                            cj::field("summary", a.summary),
                            cj::field("arguments", a.arguments),
                            record_field("preview", a.preview, read_preview_value),
                            cj::field("status", a.status),
                            cj::field("decision", a.decision),
                            cj::field("result", a.result),
                            cj::field("error", a.error),
                            cj::field("created_at", a.created_at),
                            cj::field("finished_at", a.finished_at),
                            cj::field("provider_id", a.provider_id),
                            cj::field("model_id", a.model_id),
                            record_field("provenance", a.provenance, read_provenance_value)});
}

cj::ReadResult<ToolReplay> read_tool_replay(const cj::Value& v) {
    ToolReplay r;
    return read_into(v, r, {cj::field("message_id", r.message_id),
                            cj::field("call_id", r.call_id),
                            cj::field("tool", r.tool),
                            cj::field("arguments", r.arguments),
                            cj::field("model_result", r.model_result)});
}

}  // namespace

std::optional<ActionPreview> read_action_preview(std::string_view text) {
    return read_stored<ActionPreview>(text, read_preview_value);
}

std::optional<Provenance> read_provenance(std::string_view text) {
    return read_stored<Provenance>(text, read_provenance_value);
}

// The in-memory converters refuse what the stored readers refuse.
StoreResult<FileDiff> file_diff_from_json(const Json& j) {
    return record_from_json<FileDiff>(j, read_file_diff);
}

StoreResult<ActionPreview> action_preview_from_json(const Json& j) {
    return record_from_json<ActionPreview>(j, read_preview_value);
}

StoreResult<Provenance> provenance_from_json(const Json& j) {
    return record_from_json<Provenance>(j, read_provenance_value);
}

StoreResult<ToolAction> tool_action_from_json(const Json& j) {
    return record_from_json<ToolAction>(j, read_tool_action);
}

StoreResult<ToolReplay> tool_replay_from_json(const Json& j) {
    return record_from_json<ToolReplay>(j, read_tool_replay);
}

// ---- rows ----

StoreResult<ToolAction> tool_action_from_row(const Row& row) {
    // The numbers are positions in kActionColumns, counted from 0: category is 5, preview 8,
    // status 9 and provenance 17. Inserting or moving a column there shifts these numbers, so both
    // must change together.
    ColumnReader r(row);
    const auto category_text = r.text(5);
    const auto status_text = r.text(9);
    const auto preview_text = r.opt_text(8);
    const auto provenance_text = r.opt_text(17);
    // Checked before the words are looked up, so a column that cannot be read is reported as such
    // and not as an unknown category or status.
    if (auto e = r.error()) return std::unexpected(*e);
    const auto category = stored_word<ToolCategory>(category_text, "tool category");
    if (!category) return std::unexpected(category.error());
    const auto status = stored_word<ActionStatus>(status_text, "action status");
    if (!status) return std::unexpected(status.error());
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
    // Covers the columns read since the first check; without it a failed read would pass as an
    // ordinary value in the returned action.
    if (auto e = r.error()) return std::unexpected(*e);
    // A null column is skipped, and text that does not read back gives none, so neither stops the
    // row from being returned.
    if (preview_text) a.preview = read_action_preview(*preview_text);
    if (provenance_text) a.provenance = read_provenance(*provenance_text);
    return a;
}

StoreResult<std::optional<ToolAction>> get_tool_action(Connection& c, std::string_view id) {
    return query_optional<ToolAction>(
        c, fmt::format("SELECT {} FROM tool_actions WHERE id = ?1", kActionColumns), tool_action_from_row,
        id);
}

// The two levels come from different places: query_optional supplies the outer one, for whether a
// row exists, and opt_text the inner one, for whether its column is null.
StoreResult<std::optional<std::optional<std::string>>> get_action_model_result(Connection& c, std::string_view id) {
    return query_optional<std::optional<std::string>>(
        c, "SELECT model_result FROM tool_actions WHERE id = ?1",
        [](const Row& row) -> StoreResult<std::optional<std::string>> {
            ColumnReader r(row);
            auto text = r.opt_text(0);
            if (auto e = r.error()) return std::unexpected(*e);
            return text;
        },
        id);
}

namespace {

// A missing row is a normal empty result for get_tool_action, but after a write it is an error,
// and `require` makes that change.
StoreResult<ToolAction> read_back(Connection& c, std::string_view id) {
    return require(get_tool_action(c, id), fmt::format("tool action {} vanished", id));
}

// The id is always bound as ?1 and the further arguments follow from ?2 in the order given, so
// each statement passed in must number its parameters that way. An update that matches no row
// shows up in the read-back, as the vanished error.
template <typename... Args>
StoreResult<ToolAction> update_and_read_back(Connection& c, std::string_view sql, std::string_view id,
                                             const Args&... args) {
    if (auto r = c.execute(sql, id, args...); !r) return std::unexpected(r.error());
    return read_back(c, id);
}

}  // namespace

// Both JSON columns are serialized before the insert, so a preview or provenance that cannot be
// written leaves no row behind. The columns model_result, decision, result, error and finished_at
// are not set here; later updates fill them in.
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
    // Kept in a variable because the same id is needed twice, for the insert and for reading the
    // row back.
    const auto id = core::new_id();
    auto ins = c.execute(
        "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, "
        "preview, status, created_at, provider_id, model_id, provenance) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        id, action.session_id, action.message_id, action.call_id, action.tool, to_text(action.category),
        action.summary, action.arguments, preview, to_text(action.status), core::now_text(),
        action.provider_id, action.model_id, provenance);
    if (!ins) return std::unexpected(ins.error());
    return read_back(c, id);
}

// COALESCE takes the first value that is not null: with no decision passed the stored one stays,
// and a passed one replaces it. finished_at is left alone, even when the new status is a final
// one.
StoreResult<ToolAction> update_action_status(Connection& c, std::string_view id, ActionStatus status,
                                             const std::optional<std::string>& decision) {
    return update_and_read_back(
        c, "UPDATE tool_actions SET status = ?2, decision = COALESCE(?3, decision) WHERE id = ?1", id,
        to_text(status), decision);
}

// Records the end of a call in a single statement, so the status never stands in the table without
// its model result. Only the decision survives when none is given; a missing result or error
// overwrites the stored value with null.
StoreResult<ToolAction> update_action_outcome(Connection& c, std::string_view id,
                                              const ActionOutcome& outcome) {
    return update_and_read_back(
        c,
        "UPDATE tool_actions SET status = ?2, decision = COALESCE(?3, decision), result = ?4, "
        "model_result = ?5, error = ?6, finished_at = ?7 WHERE id = ?1",
        id, to_text(outcome.status), outcome.decision, outcome.result, outcome.model_result, outcome.error,
        core::now_text());
}

// Changes what the user sees of the outcome but leaves decision and model_result as they are, so
// replay goes on sending the earlier text to the model. finished_at moves to the present time.
StoreResult<ToolAction> update_action_result(Connection& c, std::string_view id, ActionStatus status,
                                             const std::optional<std::string>& result,
                                             const std::optional<std::string>& error) {
    return update_and_read_back(
        c, "UPDATE tool_actions SET status = ?2, result = ?3, error = ?4, finished_at = ?5 WHERE id = ?1", id,
        to_text(status), result, error, core::now_text());
}

// The new preview is serialized first, so one that cannot be written leaves the finished action
// untouched. The status is spelled out in the SQL and must stay equal to the word in
// EnumNames<ActionStatus>, or the row could no longer be read.
StoreResult<ToolAction> reopen_action_for_approval(Connection& c, std::string_view id, const ActionPreview& preview) {
    auto text = write_action_preview(preview);
    if (!text) return std::unexpected(text.error());
    return update_and_read_back(c,
                                "UPDATE tool_actions SET status = 'awaiting_approval', preview = ?2, decision = NULL, "
                                "result = NULL, error = NULL, finished_at = NULL WHERE id = ?1",
                                id, *text);
}

StoreResult<ToolAction> update_action_provenance(Connection& c, std::string_view id,
                                                 const Provenance& provenance) {
    auto text = write_provenance(provenance);
    if (!text) return std::unexpected(text.error());
    return update_and_read_back(c, "UPDATE tool_actions SET provenance = ?2 WHERE id = ?1", id, *text);
}

// One statement covers all chats, and finding nothing to interrupt is a success. Setting
// model_result matters because the replay reads skip rows where it is null, so the model would
// otherwise not learn of these calls. The text is placed between single quotes in the SQL, so
// kInterruptedModelResult must not contain an apostrophe.
StoreResult<void> interrupt_running_actions(Connection& c) {
    auto r = c.execute(fmt::format("UPDATE tool_actions SET status = 'interrupted', finished_at = ?1, "
                                   "model_result = '{}' WHERE status IN ('running', 'awaiting_approval')",
                                   kInterruptedModelResult),
                       core::now_text());
    if (!r) return std::unexpected(r.error());
    return {};
}

// There is no read-back, so an id that matches no row is not reported as vanished here.
StoreResult<void> set_action_process_group(Connection& c, std::string_view id, std::string_view mark) {
    auto r = c.execute("UPDATE tool_actions SET process_group = ?2 WHERE id = ?1", id, mark);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Actions awaiting approval are left out, even if they carry a mark from an earlier run. The null
// test also keeps empty columns away from the lambda, which reads the value as plain text.
StoreResult<std::vector<std::string>> running_action_process_groups(Connection& c) {
    return query_all<std::string>(
        c, "SELECT process_group FROM tool_actions WHERE status = 'running' AND process_group IS NOT NULL",
        [](const Row& row) { return row.text(0); });
}

// Sorting by rowid follows the order of insertion, also for actions whose created_at texts are
// equal.
StoreResult<std::vector<ToolAction>> list_tool_actions(Connection& c, std::string_view session_id) {
    return query_all<ToolAction>(
        c, fmt::format("SELECT {} FROM tool_actions WHERE session_id = ?1 ORDER BY rowid", kActionColumns),
        tool_action_from_row, session_id);
}

// The inner UNION collects rowids from two sources and drops duplicates, so a running action of a
// message on the page appears once. With messages 10 to 20 asked for, an action of message 15
// comes from the first half, and one awaiting approval on message 3 from the second. An empty
// range still returns the unfinished ones. INDEXED BY makes SQLite reject the statement if
// tool_actions_unfinished is missing or cannot serve the query, so the index and this WHERE clause
// must change together.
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

// Takes five columns in the order message_id, call_id, tool, arguments, model_result, and each
// query that uses it must select them so. All five are read as required text, which is why those
// queries filter out null model results.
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
    // `old` is true when the tool is not in the kept list and its message lies before the
    // boundary. With the list ",read,grep,list,find,", the tool "read" is found as ",read," and
    // stays whole, while "read_file" is not found and can be blanked. The boundary message itself
    // is not old, since the comparison is strict. With no boundary, or one that is not in the
    // table, COALESCE gives 0, and no message with a positive rowid lies below that, so nothing is
    // blanked.
    return query_all<ToolReplay>(
        c,
        "SELECT message_id, call_id, tool, "
        "CASE WHEN old AND arguments NOT LIKE '%from_job%' THEN '{}' ELSE arguments END, CASE WHEN old THEN '' ELSE model_result END "
        "FROM (SELECT a.rowid AS position, a.message_id, a.call_id, a.tool, a.arguments, a.model_result, "
        "instr(?3, ',' || a.tool || ',') = 0 AND m.rowid < COALESCE((SELECT rowid FROM chat_messages WHERE id = ?2), 0) AS old "
        "FROM tool_actions a JOIN chat_messages m ON m.id = a.message_id "
        "WHERE a.session_id = ?1 AND a.model_result IS NOT NULL) "
        "ORDER BY position",
        replay_from_row, session_id, boundary_message_id, keep);
}

// Same calls and order as load_tool_replay, but with arguments and results in full, whatever their
// age.
StoreResult<std::vector<ToolReplay>> load_tool_history(Connection& c, std::string_view session_id) {
    return query_all<ToolReplay>(
        c,
        "SELECT message_id, call_id, tool, arguments, model_result FROM tool_actions "
        "WHERE session_id = ?1 AND model_result IS NOT NULL ORDER BY rowid",
        replay_from_row, session_id);
}

StoreResult<std::vector<ToolReplay>> load_message_tool_history(Connection& c, std::string_view message_id) {
    return query_all<ToolReplay>(
        c,
        "SELECT message_id, call_id, tool, arguments, model_result FROM tool_actions "
        "WHERE message_id = ?1 AND model_result IS NOT NULL ORDER BY rowid",
        replay_from_row, message_id);
}

}  // namespace tavlen::storage
