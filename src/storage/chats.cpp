/*
 * Stores chats, their messages and their compactions in SQLite and converts them to and from JSON.
 * Queries select a shared column list and hand each row to a reader that takes columns by
 * position, so list and reader have to change together. Writes mostly read the row back, so the
 * caller gets what was stored, including column defaults. Message order, paging and the cut
 * between old and kept history rest on rowid, while the chat list is sorted by updated_at.
 * Functions that need two writes to hold together open a transaction; the others run their
 * statements one by one.
 */
#include "storage/chats.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "storage/query.hpp"
#include "storage/record_json.hpp"
#include "storage/stored_json.hpp"
#include "storage/transaction.hpp"

namespace tavlen::storage {

// ---- JSON ----

void to_json(Json& j, const ChatSession& s) {
    j = Json::object();
    j["id"] = s.id;
    // An absent workspace or provider still gets its key, through nullable.
    j["workspace_id"] = nullable(s.workspace_id);
    j["provider_id"] = nullable(s.provider_id);
    j["model_id"] = s.model_id;
    j["title"] = s.title;
    j["mode"] = s.mode;
    j["access"] = s.access;
    j["approval"] = s.approval;
    j["thinking"] = s.thinking;
    j["skills"] = s.skills;
    j["created_at"] = s.created_at;
    j["updated_at"] = s.updated_at;
}

namespace {

cj::ReadResult<ChatSession> read_chat_session(const cj::Value& v) {
    ChatSession s;
    // Each entry ties a JSON key to the member it fills. The keys repeat those of to_json above,
    // so a renamed key has to change in both places.
    return read_into(v, s, {cj::field("id", s.id),
                            cj::field("workspace_id", s.workspace_id),
                            cj::field("provider_id", s.provider_id),
                            cj::field("model_id", s.model_id),
                            cj::field("title", s.title),
                            cj::field("mode", s.mode),
                            cj::field("access", s.access),
                            cj::field("approval", s.approval),
                            cj::field("thinking", s.thinking),
                            cj::field("skills", s.skills),
                            cj::field("created_at", s.created_at),
                            cj::field("updated_at", s.updated_at)});
}

}  // namespace

StoreResult<ChatSession> chat_session_from_json(const Json& j) {
    return record_from_json<ChatSession>(j, read_chat_session);
}

void to_json(Json& j, const ChatStage& s) {
    j = Json::object();
    if (s.kind == ChatStage::Kind::Sent) {
        j["stage"] = "sent";
        // A sent stage consists of the tag alone; the counts have no meaning yet and are left out.
        return;
    }
    j["stage"] = "reading";
    j["processed"] = s.processed;
    j["total"] = s.total;
    j["cached"] = s.cached;
}

namespace {

constexpr std::array<std::string_view, 2> kStageNames{"sent", "reading"};

// The tag first; a reading stage then needs its three counts.
cj::ReadResult<ChatStage> read_chat_stage(const cj::Value& v) {
    ChatStage s;
    auto tagged = cj::read_record(v, kStoredRecord, {cj::variant_field("stage", s.kind, kStageNames, "a stage")});
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    // Returns before the counts are looked for, so {"stage":"sent"} is complete by itself.
    if (s.kind == ChatStage::Kind::Sent) return s;
    // A second pass over the same value, now for the fields that only a reading stage has.
    auto read = cj::read_record(v, kStoredRecord, {cj::field("processed", s.processed), cj::field("total", s.total),
                                                   cj::field("cached", s.cached)});
    if (!read) return std::unexpected(std::move(read.error()));
    return s;
}

}  // namespace

StoreResult<ChatStage> chat_stage_from_json(const Json& j) {
    return record_from_json<ChatStage>(j, read_chat_stage);
}

void to_json(Json& j, const ChatMessage& m) {
    j = Json::object();
    j["id"] = m.id;
    j["session_id"] = m.session_id;
    j["role"] = m.role;
    j["content"] = m.content;
    j["reasoning"] = m.reasoning;
    j["status"] = m.status;
    j["error"] = nullable(m.error);
    j["prompt_tokens"] = nullable(m.prompt_tokens);
    j["completion_tokens"] = nullable(m.completion_tokens);
    j["created_at"] = m.created_at;
    j["notice"] = m.notice;
    // Unlike error and the token counts, which are written as null, the stage key is left out when
    // there is none.
    if (m.stage) j["stage"] = *m.stage;
}

namespace {

cj::ReadResult<ChatMessage> read_chat_message(const cj::Value& v) {
    ChatMessage m;
    // The stage is a record of its own, so its entry hands the nested value to read_chat_stage.
    return read_into(v, m, {cj::field("id", m.id),
                            cj::field("session_id", m.session_id),
                            cj::field("role", m.role),
                            cj::field("content", m.content),
                            cj::field("reasoning", m.reasoning),
                            cj::field("status", m.status),
                            cj::field("error", m.error),
                            cj::field("prompt_tokens", m.prompt_tokens),
                            cj::field("completion_tokens", m.completion_tokens),
                            cj::field("created_at", m.created_at),
                            cj::field("notice", m.notice),
                            record_field("stage", m.stage, read_chat_stage)});
}

}  // namespace

StoreResult<ChatMessage> chat_message_from_json(const Json& j) {
    return record_from_json<ChatMessage>(j, read_chat_message);
}

void to_json(Json& j, const Compaction& c) {
    j = Json::object();
    j["id"] = c.id;
    j["session_id"] = c.session_id;
    j["first_kept_message_id"] = c.first_kept_message_id;
    j["summary"] = c.summary;
    j["status"] = c.status;
    j["created_at"] = c.created_at;
}

namespace {

cj::ReadResult<Compaction> read_compaction(const cj::Value& v) {
    Compaction c;
    return read_into(v, c, {cj::field("id", c.id),
                            cj::field("session_id", c.session_id),
                            cj::field("first_kept_message_id", c.first_kept_message_id),
                            cj::field("summary", c.summary),
                            cj::field("status", c.status),
                            cj::field("created_at", c.created_at)});
}

}  // namespace

StoreResult<Compaction> compaction_from_json(const Json& j) {
    return record_from_json<Compaction>(j, read_compaction);
}

std::string serialize_chat_session(const ChatSession& s) {
    // Json(s) finds the to_json overload for the type, so this text has the same keys as any other
    // JSON made from a chat.
    return dump_text(Json(s));
}
std::string serialize_chat_message(const ChatMessage& m) {
    return dump_text(Json(m));
}
std::string serialize_compaction(const Compaction& c) {
    return dump_text(Json(c));
}

// ---- rows ----

StoreResult<ChatSession> session_from_row(const Row& row) {
    // Column numbers follow the order of kSessionColumns. A column put in the middle shifts every
    // number after it.
    ColumnReader r(row);
    ChatSession s;
    s.id = r.text(0);
    s.workspace_id = r.opt_text(1);
    s.provider_id = r.opt_text(2);
    s.model_id = r.text(3);
    s.title = r.text(4);
    s.created_at = r.text(5);
    s.updated_at = r.text(6);
    // The words are kept as text until the reader has been asked for errors, so a failed column
    // read is reported and not mistaken for an unknown word.
    const auto mode = r.text(7);
    const auto skills = r.text(8);
    const auto access = r.text(9);
    const auto approval = r.text(10);
    const auto thinking = r.text(11);
    if (auto e = r.error()) return std::unexpected(*e);
    // A chat stays readable whatever words an older or newer build left in it.
    s.mode = from_text<ChatMode>(mode).value_or(ChatMode::Chat);
    // An unknown access word gives None and an unknown approval word gives Manual; the rest of the
    // row is kept.
    s.access = from_text<AccessMode>(access).value_or(AccessMode::None);
    s.approval = from_text<ApprovalMode>(approval).value_or(ApprovalMode::Manual);
    s.thinking = from_text<ThinkingLevel>(thinking).value_or(ThinkingLevel::Default);
    // A skills list that cannot be parsed becomes an empty one for the same reason.
    s.skills = read_string_list(skills).value_or(std::vector<std::string>{});
    return s;
}

StoreResult<ChatMessage> message_from_row(const Row& row) {
    // Stricter than the chat reader: an unknown role or status makes the row an error instead of
    // falling back to a default. The stage is not read from the row and stays unset.
    ColumnReader r(row);
    const auto role_text = r.text(2);
    // Checked before the text is used, so a failed column read is not reported as an unknown role.
    if (auto e = r.error()) return std::unexpected(*e);
    const auto role = from_text<MessageRole>(role_text);
    if (!role || *role == MessageRole::Tool)  // "tool" lives only in memory and JSON
        return std::unexpected(StoreError::invalid(fmt::format("unknown chat role {}", role_text)));
    const auto status_text = r.text(5);
    if (auto e = r.error()) return std::unexpected(*e);
    const auto status = stored_word<MessageStatus>(status_text, "message status");
    if (!status) return std::unexpected(status.error());
    ChatMessage m;
    m.role = *role;
    m.status = *status;
    // The positions must match kMessageColumns and also the column list written out in
    // load_model_history, which uses this reader too.
    m.id = r.text(0);
    m.session_id = r.text(1);
    m.content = r.text(3);
    m.reasoning = r.text(4);
    m.error = r.opt_text(6);
    m.created_at = r.text(7);
    m.prompt_tokens = r.opt_u32(8);
    m.completion_tokens = r.opt_u32(9);
    m.notice = r.flag(10);
    // Covers the columns read since the last check.
    if (auto e = r.error()) return std::unexpected(*e);
    return m;
}

StoreResult<Compaction> compaction_from_row(const Row& row) {
    ColumnReader r(row);
    Compaction c;
    c.id = r.text(0);
    c.session_id = r.text(1);
    c.first_kept_message_id = r.text(2);
    c.summary = r.text(3);
    const auto status_text = r.text(4);
    c.created_at = r.text(5);
    // One check for the six columns, made before the status word is interpreted.
    if (auto e = r.error()) return std::unexpected(*e);
    const auto status = stored_word<CompactionStatus>(status_text, "compaction status");
    if (!status) return std::unexpected(status.error());
    c.status = *status;
    return c;
}

// ---- chats ----

StoreResult<std::optional<ChatSession>> get_session(Connection& c, std::string_view id) {
    // An unknown id is an empty optional, not an error.
    return query_optional<ChatSession>(
        c, fmt::format("SELECT {} FROM chat_sessions WHERE id = ?1", kSessionColumns), session_from_row, id);
}

StoreResult<std::optional<double>> read_token_rate(Connection& c, std::string_view id) {
    // The outer optional tells whether the chat exists, the inner one whether its column holds a
    // number.
    auto rate = query_optional<std::optional<double>>(
        c, "SELECT token_rate FROM chat_sessions WHERE id = ?1", [](const Row& row) { return row.opt_f64(0); }, id);
    if (!rate) return std::unexpected(rate.error());
    // Both kinds of absence become one empty result, so a caller cannot tell an unknown chat from
    // one without a rate.
    return rate->value_or(std::nullopt);
}

StoreResult<void> write_token_rate(Connection& c, std::string_view id, std::optional<double> rate) {
    // Leaves updated_at alone, so storing a rate does not move the chat up the list. An unknown id
    // changes no row and still counts as success.
    auto r = c.execute("UPDATE chat_sessions SET token_rate = ?2 WHERE id = ?1", id, rate);
    if (!r) return std::unexpected(r.error());
    return {};
}

StoreResult<ChatSession> insert_session(Connection& c, const std::optional<std::string>& workspace_id,
                                        std::string_view provider_id, std::string_view model_id,
                                        std::string_view title, ChatMode mode, AccessMode access,
                                        const std::vector<std::string>& skills) {
    const auto id = core::new_id();
    const auto now = core::now_text();
    // Done before the insert, so a list that cannot be written leaves no chat behind.
    auto skills_json = write_string_list(skills);
    if (!skills_json) return std::unexpected(skills_json.error());
    // ?9 is used twice, which makes created_at and updated_at equal in a new chat. Approval and
    // thinking are not named, so they take the table's defaults.
    auto ins = c.execute(
        "INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, mode, access, skills, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
        id, workspace_id, provider_id, model_id, title, to_text(mode), to_text(access), *skills_json, now);
    if (!ins) return std::unexpected(ins.error());
    // Reading the row back fills in those defaults. A row that is gone by then is an error here,
    // not an empty result.
    return require(get_session(c, id), fmt::format("session {} vanished", id));
}

StoreResult<std::vector<ChatSession>> load_sessions(Connection& c,
                                                    const std::optional<std::string>& workspace_id) {
    // IS is used because = is never true for NULL in SQL: a null workspace then matches the chats
    // that belong to none. The most recently changed chat comes first.
    return query_all<ChatSession>(
        c,
        fmt::format("SELECT {} FROM chat_sessions WHERE workspace_id IS ?1 ORDER BY updated_at DESC",
                    kSessionColumns),
        session_from_row, workspace_id);
}

StoreResult<void> delete_chat(Connection& c, std::string_view id) {
    // The tasks and the chat go together or not at all; each early return below skips the commit.
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Tasks point at the chat through parent_session_id, so they are removed while that id still
    // has its row.
    if (auto tasks = c.execute("DELETE FROM tasks WHERE parent_session_id = ?1", id); !tasks)
        return std::unexpected(tasks.error());
    if (auto chat = c.execute("DELETE FROM chat_sessions WHERE id = ?1", id); !chat)
        return std::unexpected(chat.error());
    return tx->commit();
}

namespace {

// Runs one update of a chat's settings (?1 the chat, the last parameter the time) and reads it back.
template <typename... Args>
StoreResult<std::optional<ChatSession>> update_session(Connection& c, std::string_view sql,
                                                       std::string_view id, const Args&... values) {
    // The values are numbered from ?2 and the time follows them, so the SQL has to fit the call:
    // one value puts the time at ?3, two put it at ?4. An unknown id updates nothing, and the read
    // below then gives an empty optional.
    if (auto r = c.execute(sql, id, values..., core::now_text()); !r) return std::unexpected(r.error());
    return get_session(c, id);
}

}  // namespace

StoreResult<std::optional<ChatSession>> update_session_title(Connection& c, std::string_view id,
                                                             std::string_view title) {
    // A rename also sets updated_at, so the chat moves to the top of load_sessions.
    return update_session(c, "UPDATE chat_sessions SET title = ?2, updated_at = ?3 WHERE id = ?1", id, title);
}

StoreResult<std::optional<ChatSession>> update_session_mode(Connection& c, std::string_view id,
                                                            ChatMode mode) {
    // Stored as a word and not a number, which is what from_text expects when the row is read.
    return update_session(c, "UPDATE chat_sessions SET mode = ?2, updated_at = ?3 WHERE id = ?1", id,
                          to_text(mode));
}

StoreResult<std::optional<ChatSession>> update_session_access(Connection& c, std::string_view id,
                                                              AccessMode access) {
    return update_session(c, "UPDATE chat_sessions SET access = ?2, updated_at = ?3 WHERE id = ?1", id,
                          to_text(access));
}

StoreResult<std::optional<ChatSession>> update_session_approval(Connection& c, std::string_view id,
                                                                ApprovalMode approval) {
    return update_session(c, "UPDATE chat_sessions SET approval = ?2, updated_at = ?3 WHERE id = ?1", id,
                          to_text(approval));
}

StoreResult<std::optional<ChatSession>> update_session_model(Connection& c, std::string_view id,
                                                             std::string_view provider_id,
                                                             std::string_view model_id) {
    // Provider and model change in one statement, so no reader sees the new provider with the old
    // model. With two values the time is ?4.
    return update_session(
        c, "UPDATE chat_sessions SET provider_id = ?2, model_id = ?3, updated_at = ?4 WHERE id = ?1", id,
        provider_id, model_id);
}

StoreResult<std::optional<ChatSession>> update_session_skills(Connection& c, std::string_view id,
                                                              const std::vector<std::string>& skills) {
    // The list becomes text first; if that fails, neither the skills nor updated_at change.
    auto text = write_string_list(skills);
    if (!text) return std::unexpected(text.error());
    return update_session(c, "UPDATE chat_sessions SET skills = ?2, updated_at = ?3 WHERE id = ?1", id, *text);
}

StoreResult<std::optional<ChatSession>> update_session_thinking(Connection& c, std::string_view id,
                                                                ThinkingLevel thinking) {
    // The word written here is the one session_from_row turns back into a level, with Default for
    // a word it does not know.
    return update_session(c, "UPDATE chat_sessions SET thinking = ?2, updated_at = ?3 WHERE id = ?1", id,
                          to_text(thinking));
}

// ---- messages ----

StoreResult<std::optional<ChatMessage>> get_message(Connection& c, std::string_view id) {
    return query_optional<ChatMessage>(
        c, fmt::format("SELECT {} FROM chat_messages WHERE id = ?1", kMessageColumns), message_from_row, id);
}

StoreResult<ChatMessage> insert_message(Connection& c, std::string_view session_id, MessageRole role,
                                        std::string_view content, bool streaming) {
    const auto id = core::new_id();
    // One time for both statements below, so the chat's updated_at equals the created_at of its
    // newest message.
    const auto now = core::now_text();
    // Any role but Assistant is stored as User, Tool included, since message_from_row refuses a
    // stored "tool".
    const auto stored_role = role == MessageRole::Assistant ? MessageRole::Assistant : MessageRole::User;
    // A streaming message starts out unfinished and gets its final text and status from
    // finish_message.
    const auto status = streaming ? MessageStatus::Streaming : MessageStatus::Complete;
    auto ins = c.execute(
        "INSERT INTO chat_messages (id, session_id, role, content, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, session_id, to_text(stored_role), content, to_text(status), now);
    if (!ins) return std::unexpected(ins.error());
    // Not one transaction with the insert: a failure here leaves the message stored.
    auto touch = c.execute("UPDATE chat_sessions SET updated_at = ?2 WHERE id = ?1", session_id, now);
    if (!touch) return std::unexpected(touch.error());
    // The read-back supplies the columns the insert did not name, such as reasoning and notice.
    return require(get_message(c, id), fmt::format("message {} vanished", id));
}

StoreResult<ChatMessage> insert_notice(Connection& c, std::string_view session_id, std::string_view text) {
    // Insert and mark are one transaction, so the text is not left behind as an ordinary assistant
    // answer if marking fails.
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    // Works inside the transaction because insert_message opens none of its own; its update of the
    // chat's time is then covered as well.
    auto message = insert_message(c, session_id, MessageRole::Assistant, text, false);
    if (!message) return message;
    if (auto marked = c.execute("UPDATE chat_messages SET notice = 1 WHERE id = ?1", message->id); !marked)
        return std::unexpected(marked.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    // The message was read back before the mark was set, so the copy in memory is corrected by
    // hand.
    message->notice = true;
    return message;
}

StoreResult<std::optional<ChatMessage>> finish_message(Connection& c, std::string_view id, const MessageEnd& end) {
    // Replaces the stored text, reasoning and counts with the final ones and does not append, so
    // end must hold the whole answer. The chat's updated_at is not changed.
    auto updated = c.execute(
        "UPDATE chat_messages SET content = ?2, reasoning = ?3, status = ?4, error = ?5, prompt_tokens = ?6, "
        "completion_tokens = ?7 WHERE id = ?1",
        id, end.content, end.reasoning, to_text(end.status), end.error, end.prompt_tokens, end.completion_tokens);
    if (!updated) return std::unexpected(updated.error());
    // Empty if the message was deleted in the meantime, as the update then matched no row.
    return get_message(c, id);
}

StoreResult<std::vector<ChatMessage>> load_messages(Connection& c, std::string_view session_id) {
    // Sorted by rowid, the order of insertion, because two messages can carry the same created_at.
    return query_all<ChatMessage>(
        c, fmt::format("SELECT {} FROM chat_messages WHERE session_id = ?1 ORDER BY rowid", kMessageColumns),
        message_from_row, session_id);
}

StoreResult<std::optional<std::int64_t>> get_message_rowid(Connection& c, std::string_view session_id,
                                                           std::string_view message_id) {
    // The chat is part of the condition, so the id of a message in another chat gives an empty
    // result.
    return query_optional<std::int64_t>(
        c, "SELECT rowid FROM chat_messages WHERE id = ?1 AND session_id = ?2",
        [](const Row& row) { return row.i64(0); }, message_id, session_id);
}

StoreResult<bool> has_older_messages(Connection& c, std::string_view session_id, std::int64_t rowid) {
    // EXISTS yields one row holding 0 or 1, also for an unknown chat, which gives false. The
    // message at rowid itself does not count as older.
    auto found = query_optional<bool>(
        c, "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE session_id = ?1 AND rowid < ?2)",
        [](const Row& row) { return row.flag(0); }, session_id, rowid);
    if (!found) return std::unexpected(found.error());
    return found->value_or(false);
}

StoreResult<std::optional<std::int64_t>> page_start_rowid(Connection& c, std::string_view session_id,
                                                          std::int64_t upper, std::int64_t count) {
    // Walks back from upper and takes the lowest rowid reached. With rowids 3, 5, 8 and 9, upper 8
    // and count 2, the inner query picks 8 and 5 and the result is 5. If fewer than count are
    // left, it is the chat's first message.
    auto found = query_optional<std::optional<std::int64_t>>(
        c,
        "SELECT MIN(rowid) FROM (SELECT rowid FROM chat_messages WHERE session_id = ?1 AND rowid <= ?2 "
        "ORDER BY rowid DESC LIMIT ?3)",
        [](const Row& row) { return row.opt_i64(0); }, session_id, upper, count);
    if (!found) return std::unexpected(found.error());
    return found->value_or(std::nullopt);
}

StoreResult<std::vector<ChatMessage>> load_messages_between(Connection& c, std::string_view session_id,
                                                            std::int64_t low, std::int64_t high) {
    // Both ends belong to the page: with 5 from page_start_rowid as low and 8 as high, the
    // messages at 5 and 8 are returned. Rowids of other chats in between are left out by the
    // session condition.
    return query_all<ChatMessage>(
        c,
        fmt::format("SELECT {} FROM chat_messages WHERE session_id = ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid",
                    kMessageColumns),
        message_from_row, session_id, low, high);
}

StoreResult<std::optional<ChatMessage>> unanswered_user_message(Connection& c, std::string_view session_id) {
    // Finds the newest user message if failed answers are all that followed it. User, error, error
    // returns that message; user, error, complete returns nothing, and neither does a user message
    // with no reply yet or one still streaming. Notices are ignored throughout. In a chat without
    // user messages MAX is NULL, which equals no rowid, so the result is empty.
    return query_optional<ChatMessage>(
        c,
        fmt::format("SELECT {0} FROM chat_messages AS u WHERE u.rowid = (SELECT MAX(rowid) FROM chat_messages\n"
                    "WHERE session_id = ?1 AND role = 'user' AND notice = 0)\n"
                    "AND EXISTS (SELECT 1 FROM chat_messages WHERE session_id = ?1 AND rowid > u.rowid\n"
                    "AND role = 'assistant' AND status = 'error' AND notice = 0)\n"
                    "AND NOT EXISTS (SELECT 1 FROM chat_messages WHERE session_id = ?1 AND rowid > u.rowid\n"
                    "AND notice = 0 AND NOT (role = 'assistant' AND status = 'error'))",
                    kMessageColumns),
        message_from_row, session_id);
}

StoreResult<bool> has_answer(Connection& c, std::string_view session_id) {
    // A failed answer counts too, as only streaming messages and notices are left out.
    auto found = query_optional<bool>(c,
                                      "SELECT EXISTS (SELECT 1 FROM chat_messages\n"
                                      "WHERE session_id = ?1 AND role = 'assistant' AND status != 'streaming'\n"
                                      "AND notice = 0)",
                                      [](const Row& row) { return row.flag(0); }, session_id);
    if (!found) return std::unexpected(found.error());
    return found->value_or(false);
}

// ---- compactions ----

StoreResult<Compaction> insert_compaction(Connection& c, std::string_view session_id,
                                          std::string_view first_kept_message_id, std::string_view summary,
                                          bool cut) {
    // The values follow the field order of Compaction. A cut one is stored with its own status,
    // which get_latest_compaction passes over.
    Compaction k{core::new_id(),
                 std::string(session_id),
                 std::string(first_kept_message_id),
                 std::string(summary),
                 cut ? CompactionStatus::Cut : CompactionStatus::Completed,
                 core::now_text()};
    auto ins = c.execute(
        "INSERT INTO chat_compactions (id, session_id, first_kept_message_id, summary, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        k.id, k.session_id, k.first_kept_message_id, k.summary, to_text(k.status), k.created_at);
    if (!ins) return std::unexpected(ins.error());
    // Returned without reading it back, since the insert wrote each of its fields from this very
    // object.
    return k;
}

StoreResult<std::optional<Compaction>> get_latest_compaction(Connection& c, std::string_view session_id) {
    // The highest rowid is the newest. Only completed ones qualify, so a cut compaction does not
    // hide an earlier one that finished.
    return query_optional<Compaction>(
        c,
        fmt::format("SELECT {} FROM chat_compactions WHERE session_id = ?1 AND status = 'completed' "
                    "ORDER BY rowid DESC LIMIT 1",
                    kCompactionColumns),
        compaction_from_row, session_id);
}

StoreResult<std::vector<ChatMessage>> load_model_history(Connection& c, std::string_view session_id,
                                                         const std::optional<std::string>& first_kept_message_id) {
    // An unknown first kept message counts as rowid 0, so nothing is old.
    static constexpr std::string_view kHistory =
        "SELECT id, session_id, role,\n"
        "                    CASE WHEN old AND role != 'user' THEN '' ELSE content END,\n"
        "                    CASE WHEN old THEN '' ELSE reasoning END,\n"
        "                    status, error, created_at, prompt_tokens, completion_tokens, notice\n"
        "             FROM (SELECT *, rowid AS position, rowid < COALESCE(\n"
        "                       (SELECT rowid FROM chat_messages WHERE id = ?2), 0) AS old\n"
        "                   FROM chat_messages WHERE session_id = ?1)\n"
        "             ORDER BY position";
    return query_all<ChatMessage>(c, kHistory, message_from_row, session_id, first_kept_message_id);
}

StoreResult<std::vector<Compaction>> list_compactions(Connection& c, std::string_view session_id) {
    // Lists cut compactions along with completed ones, oldest first.
    return query_all<Compaction>(
        c, fmt::format("SELECT {} FROM chat_compactions WHERE session_id = ?1 ORDER BY rowid", kCompactionColumns),
        compaction_from_row, session_id);
}

}  // namespace tavlen::storage
