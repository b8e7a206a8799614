#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

#include "storage/enum_text.hpp"
#include "storage/sqlite.hpp"

namespace tavlen::storage {

enum class MessageRole { System, User, Assistant, Tool };
enum class MessageStatus { Complete, Streaming, Cancelled, Error, Interrupted };
enum class CompactionStatus { Completed, Cut };
enum class ChatMode { Chat, Brainstorm };
enum class AccessMode { None, Ask, Edit, Agent };
enum class ApprovalMode { Manual, AcceptEdits, Auto, Plan, Bypass };
enum class ThinkingLevel { Default, Off, Low, Medium, High };

template <>
struct EnumNames<MessageRole> {
    static constexpr std::array<std::string_view, 4> names{"system", "user", "assistant", "tool"};
};
template <>
struct EnumNames<MessageStatus> {
    static constexpr std::array<std::string_view, 5> names{"complete", "streaming", "cancelled", "error",
                                                           "interrupted"};
};
template <>
struct EnumNames<CompactionStatus> {
    static constexpr std::array<std::string_view, 2> names{"completed", "cut"};
};
template <>
struct EnumNames<ChatMode> {
    static constexpr std::array<std::string_view, 2> names{"chat", "brainstorm"};
};
template <>
struct EnumNames<AccessMode> {
    static constexpr std::array<std::string_view, 4> names{"none", "ask", "edit", "agent"};
};
template <>
struct EnumNames<ApprovalMode> {
    static constexpr std::array<std::string_view, 5> names{"manual", "accept_edits", "auto", "plan",
                                                           "bypass"};
};
template <>
struct EnumNames<ThinkingLevel> {
    static constexpr std::array<std::string_view, 5> names{"default", "off", "low", "medium", "high"};
};

// One chat. The row's token_rate column belongs to the reply loop and is not part of the record.
struct ChatSession {
    std::string id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> provider_id;  // none once the provider row is deleted
    std::string model_id;
    std::string title;
    ChatMode mode = ChatMode::Chat;
    AccessMode access = AccessMode::None;
    ApprovalMode approval = ApprovalMode::Manual;
    ThinkingLevel thinking = ThinkingLevel::Default;
    std::vector<std::string> skills;
    std::string created_at;
    std::string updated_at;

    bool operator==(const ChatSession&) const = default;
};

// The progress of a model request before its reply streams: {"stage":"sent"} or
// {"stage":"reading","processed","total","cached"}.
struct ChatStage {
    enum class Kind { Sent, Reading };
    Kind kind = Kind::Sent;
    std::uint32_t processed = 0;  // Reading only
    std::uint32_t total = 0;
    std::uint32_t cached = 0;

    bool operator==(const ChatStage&) const = default;
};

// One message of a chat. Messages are ordered by their SQLite rowid, which is never part of the record.
struct ChatMessage {
    std::string id;
    std::string session_id;
    MessageRole role = MessageRole::User;
    std::string content;
    std::string reasoning;
    MessageStatus status = MessageStatus::Complete;
    std::optional<std::string> error;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::string created_at;
    bool notice = false;
    std::optional<ChatStage> stage;  // never stored; set only by the reply loop on records it sends

    bool operator==(const ChatMessage&) const = default;
};

// One compaction of a chat's history: the messages before first_kept_message_id (by rowid) are
// represented by summary (completed) or were dropped (cut).
struct Compaction {
    std::string id;
    std::string session_id;
    std::string first_kept_message_id;
    std::string summary;
    CompactionStatus status = CompactionStatus::Completed;
    std::string created_at;

    bool operator==(const Compaction&) const = default;
};

// JSON forms: keys in field order, absent optionals as null; a message without a stage has no "stage" key.
// The *_from_json readers take a record's JSON form back with the strict reader: a missing field or a
// value of the wrong kind is the JSON kind of StoreError, never an exception.
void to_json(Json& j, const ChatSession& s);
StoreResult<ChatSession> chat_session_from_json(const Json& j);
void to_json(Json& j, const ChatStage& s);
StoreResult<ChatStage> chat_stage_from_json(const Json& j);
void to_json(Json& j, const ChatMessage& m);
StoreResult<ChatMessage> chat_message_from_json(const Json& j);
void to_json(Json& j, const Compaction& c);
StoreResult<Compaction> compaction_from_json(const Json& j);

// Compact JSON text of the records, as the events and command replies carry them.
std::string serialize_chat_session(const ChatSession& s);
std::string serialize_chat_message(const ChatMessage& m);
std::string serialize_compaction(const Compaction& c);

// Column lists every query selects; the row readers expect exactly these columns.
inline constexpr std::string_view kSessionColumns =
    "id, workspace_id, provider_id, model_id, title, created_at, updated_at, mode, skills, access, approval, thinking";
inline constexpr std::string_view kMessageColumns =
    "id, session_id, role, content, reasoning, status, error, created_at, prompt_tokens, completion_tokens, notice";
inline constexpr std::string_view kCompactionColumns =
    "id, session_id, first_kept_message_id, summary, status, created_at";

// A chat row never fails on a stored word (unknown words read as the defaults, unreadable skills as an
// empty list); only a column of the wrong SQLite type fails.
StoreResult<ChatSession> session_from_row(const Row& row);
// Fails with "unknown chat role {}" / "unknown message status {}" (invalid-value kind).
StoreResult<ChatMessage> message_from_row(const Row& row);
// Fails with "unknown compaction status {}" (invalid-value kind).
StoreResult<Compaction> compaction_from_row(const Row& row);

// Every operation takes the connection from a caller that holds the database lock; none locks.

// Creates a chat with approval manual, thinking default and no token rate; fails with
// "session {} vanished" when it cannot read the row back.
StoreResult<ChatSession> insert_session(Connection& c, const std::optional<std::string>& workspace_id,
                                        std::string_view provider_id, std::string_view model_id,
                                        std::string_view title, ChatMode mode, AccessMode access,
                                        const std::vector<std::string>& skills);
StoreResult<std::optional<ChatSession>> get_session(Connection& c, std::string_view id);
// The chat's characters-per-token rate: none when it is NULL or the chat does not exist.
StoreResult<std::optional<double>> read_token_rate(Connection& c, std::string_view id);
// Stores the rate (NULL for none) without touching anything else of the row.
StoreResult<void> write_token_rate(Connection& c, std::string_view id, std::optional<double> rate);
// The chats of one workspace, or (workspace none) exactly the chats without one; newest update first.
StoreResult<std::vector<ChatSession>> load_sessions(Connection& c,
                                                    const std::optional<std::string>& workspace_id);
// Deletes the chat and the tasks it delegated, all or nothing; its messages, compactions and jobs go with
// it, and the tasks it ran keep their rows without it. An unknown id deletes nothing and succeeds.
StoreResult<void> delete_chat(Connection& c, std::string_view id);
// Each update stamps updated_at and reads the chat back: none for an unknown id.
StoreResult<std::optional<ChatSession>> update_session_title(Connection& c, std::string_view id,
                                                             std::string_view title);
StoreResult<std::optional<ChatSession>> update_session_mode(Connection& c, std::string_view id,
                                                            ChatMode mode);
StoreResult<std::optional<ChatSession>> update_session_access(Connection& c, std::string_view id,
                                                              AccessMode access);
StoreResult<std::optional<ChatSession>> update_session_approval(Connection& c, std::string_view id,
                                                                ApprovalMode approval);
StoreResult<std::optional<ChatSession>> update_session_model(Connection& c, std::string_view id,
                                                             std::string_view provider_id,
                                                             std::string_view model_id);
// The skills as given, order and duplicates kept.
StoreResult<std::optional<ChatSession>> update_session_skills(Connection& c, std::string_view id,
                                                              const std::vector<std::string>& skills);
StoreResult<std::optional<ChatSession>> update_session_thinking(Connection& c, std::string_view id,
                                                                ThinkingLevel thinking);

// Stores a user message (any role but assistant is stored as user) or an assistant message, streaming
// or complete, and moves its chat to the front; fails with "message {} vanished" when not read back.
StoreResult<ChatMessage> insert_message(Connection& c, std::string_view session_id, MessageRole role,
                                        std::string_view content, bool streaming);
// A notice of the program: a complete assistant message marked as a notice, stored in one transaction
// (the message is not left behind without its mark).
StoreResult<ChatMessage> insert_notice(Connection& c, std::string_view session_id, std::string_view text);

// How a step of a reply left its assistant message.
struct MessageEnd {
    std::string_view content;
    std::string_view reasoning;
    MessageStatus status = MessageStatus::Complete;
    std::optional<std::string> error;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
};
// Writes the end onto the message and reads it back: none when no message has that id.
StoreResult<std::optional<ChatMessage>> finish_message(Connection& c, std::string_view id, const MessageEnd& end);
StoreResult<std::optional<ChatMessage>> get_message(Connection& c, std::string_view id);
// Every message of the chat in rowid order; the first unreadable row fails the read.
StoreResult<std::vector<ChatMessage>> load_messages(Connection& c, std::string_view session_id);
// The rowid of the message, or none when no message with that id belongs to that chat.
StoreResult<std::optional<std::int64_t>> get_message_rowid(Connection& c, std::string_view session_id,
                                                           std::string_view message_id);
StoreResult<bool> has_older_messages(Connection& c, std::string_view session_id, std::int64_t rowid);
// The lowest rowid among the `count` highest rowids of the chat's messages at or below `upper`; none
// when the chat has no message there.
StoreResult<std::optional<std::int64_t>> page_start_rowid(Connection& c, std::string_view session_id,
                                                          std::int64_t upper, std::int64_t count);
// The chat's messages whose rowids lie in [low, high], in rowid order.
StoreResult<std::vector<ChatMessage>> load_messages_between(Connection& c, std::string_view session_id,
                                                            std::int64_t low, std::int64_t high);
// The chat's newest user message when the model never answered it: only failed replies (status error)
// and notices came after it, at least one failed reply. None otherwise.
StoreResult<std::optional<ChatMessage>> unanswered_user_message(Connection& c, std::string_view session_id);
// Whether the chat holds a model's answer: an assistant message that is neither a notice nor streaming.
StoreResult<bool> has_answer(Connection& c, std::string_view session_id);

// Stores a compaction (status cut when `cut`) and returns it without reading it back.
StoreResult<Compaction> insert_compaction(Connection& c, std::string_view session_id,
                                          std::string_view first_kept_message_id, std::string_view summary,
                                          bool cut);
// The chat's newest completed compaction by rowid, or none.
StoreResult<std::optional<Compaction>> get_latest_compaction(Connection& c, std::string_view session_id);
// Every compaction of the chat, both statuses, oldest first; empty for an unknown chat.
StoreResult<std::vector<Compaction>> list_compactions(Connection& c, std::string_view session_id);

// The chat's messages as a model request sees them, in rowid order: a message stored before
// `first_kept_message_id` comes without its reasoning, and without its content unless the user wrote it,
// because the compaction's summary stands for it. Nothing is old without a first kept message.
StoreResult<std::vector<ChatMessage>> load_model_history(Connection& c, std::string_view session_id,
                                                         const std::optional<std::string>& first_kept_message_id);

}  // namespace tavlen::storage
