#pragma once

// A command call as it travels from a bridge (the window's page, remote access, the headless driver) to
// the command layer. The rooms beneath the command layer know calls only by these types and reach the
// router through the CommandEntry they are handed.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/command_error.hpp"
#include "core/json.hpp"

namespace tavlen::app {

class App;

// The one reply of a command call: the result as JSON text, or the error value as JSON text (a
// CommandError object, or a plain JSON string for a call that never reached a command).
struct Reply {
    bool ok = true;
    std::string json;

    bool operator==(const Reply&) const = default;
};

// Accepts exactly one reply for one call and hands it to the caller's delivery function, on the thread
// that replies. A slot dropped without a reply sends an internal error instead, so no call is ever
// left unanswered. Move-only.
class ReplySlot {
public:
    explicit ReplySlot(std::function<void(Reply)> deliver);
    ReplySlot(ReplySlot&&) noexcept = default;
    ReplySlot& operator=(ReplySlot&&) = delete;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot();

    void result(const Json& value);
    void error(const CommandError& error);
    // The plain-string error value of argument reading and of unknown commands.
    void error_text(std::string_view text);
    void send(Reply reply);
    bool replied() const { return !deliver_; }

private:
    std::function<void(Reply)> deliver_;
};

// A call that carries raw bytes instead of a JSON object of arguments.
struct BytesPayload {
    std::vector<std::uint8_t> bytes;
};

// Arguments as the caller sent them, JSON text. The router reads them once, with the strict reader,
// when the command reads its arguments: a key given twice or nesting beyond the reader's depth is
// refused there like any other bad argument.
struct ArgsText {
    std::string text;
};

// What a call carries: arguments as text (the bridges), as a value (callers inside the program) or raw bytes.
using CallPayload = std::variant<Json, BytesPayload, ArgsText>;

// One call of a command, as the web-view bridge or remote access hands it over.
struct CommandCall {
    std::string name;
    CallPayload payload = Json::object();
    ReplySlot reply;
};

// The result of a command body: its result as JSON, or its error.
using CommandResult = std::expected<Json, CommandError>;

// The command layer's entry, handed by whoever assembles the program to the rooms it sits above.
struct CommandEntry {
    // Runs one call; a name the router does not know is answered "Command {} not found". Main thread.
    std::function<void(App&, CommandCall)> dispatch;
    // Whether the named command only works in the desktop window (the folder picker, the file manager).
    // Any thread.
    std::function<bool(std::string_view name)> desktop_only;
};

}  // namespace tavlen::app
