#pragma once

// The command interface as data: every command's name, arguments, how it runs and its body. Adding a
// command body is filling its row (see command_table.cpp); dispatch never changes.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/router.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/runtime.hpp"

namespace tavlen::app {

enum class ArgType {
    String,
    Bool,
    StringList,
    U8,
    U32,
    U64,
    Enum,        // one of `names`
    EnumList,    // an array of texts each one of `names`
    Record,      // a JSON object read by `check` (when set)
    RecordList,  // an array of such objects
    Any,         // any JSON value; the body checks it
};

// Checks one record argument (or one element of a record list) the way its family reads it; the
// error's message becomes the reason of the argument error.
using RecordCheck = core::json::ReadResult<void> (*)(const core::json::Value&);

// Builds the typed value of one record argument (or of one element of a record list) the way its
// family reads it, from the tree the router's one reading of the call made; the body takes the value
// from Args, so the record is never read a second time.
using RecordRead = core::json::ReadResult<std::any> (*)(const core::json::Value&);

// The RecordRead of a family's typed reader.
template <typename T, core::json::ReadResult<T> (*Read)(const core::json::Value&)>
core::json::ReadResult<std::any> read_into_any(const core::json::Value& v) {
    auto r = Read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::any(std::move(*r));
}

struct ArgSpec {
    std::string_view key;
    ArgType type = ArgType::String;
    bool optional = false;
    // Enum, EnumList: the texts; Record, RecordList: unused.
    std::span<const std::string_view> names = {};
    // How a mismatched value is described: "enum AccessMode", "struct TaskInput".
    std::string_view expected = {};
    RecordCheck check = nullptr;  // Record, RecordList: checked only, the body reads the JSON value
    RecordRead read = nullptr;    // Record, RecordList: built once, the body takes the typed values
};

// The arguments of a call after reading: each present argument's value, already checked against its
// type. Absent optional arguments (missing or null) are not present.
class Args {
public:
    bool has(std::string_view key) const;
    const std::string& string(std::string_view key) const;
    std::optional<std::string> opt_string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    std::uint64_t number(std::string_view key) const;
    // Record, RecordList, Any, Enum and EnumList values as sent; null when absent.
    const Json& value(std::string_view key) const;

    // The value a row's RecordRead built for a present record argument.
    template <typename T>
    const T& record(std::string_view key) const {
        return std::any_cast<const T&>(records_.find(key)->second.front());
    }

    // The values a row's RecordRead built for a record list, in order; moved out, so taken once.
    template <typename T>
    std::vector<T> take_records(std::string_view key) {
        std::vector<T> out;
        const auto it = records_.find(key);
        if (it == records_.end()) return out;
        out.reserve(it->second.size());
        for (std::any& value : it->second) out.push_back(std::move(std::any_cast<T&>(value)));
        records_.erase(it);
        return out;
    }

    void set(std::string_view key, Json value) { values_[std::string(key)] = std::move(value); }
    void set_records(std::string_view key, std::vector<std::any> values) {
        records_.insert_or_assign(std::string(key), std::move(values));
    }

private:
    Json values_ = Json::object();
    std::map<std::string, std::vector<std::any>, std::less<>> records_;
};

using SyncBody = CommandResult (*)(App& app, const Args& args);
using AsyncBody = core::Task<CommandResult> (*)(App& app, Args args);

enum class Runs { Sync, Async };

struct CommandRow {
    std::string_view name;
    std::vector<ArgSpec> args;
    Runs runs = Runs::Sync;
    bool desktop_only = false;
    // The body for the command's kind; none yet answers "{name} is not available yet" (internal).
    SyncBody sync_body = nullptr;
    AsyncBody async_body = nullptr;
};

// All 111 commands, in the order of the command interface.
const std::vector<CommandRow>& command_table();

// The command with exactly this name (byte for byte), matched by length first; null when none.
const CommandRow* find_command(std::string_view name);

// Reads the call's arguments in table order; the error is the plain-string error value
// "invalid args `{key}` for command `{name}`: {reason}". Text that does not read as JSON fails the
// first argument with the reader's message (a command without arguments answers "the arguments of
// {name} are not JSON: {reason}"); a key given twice, at the top or inside an argument, fails with
// "duplicate field `{}`".
std::expected<Args, std::string> read_args(const CommandRow& request, const CallPayload& payload);

// Runs one call of request as invoke_handler does once the name matched: reads the arguments, runs the body
// (on the runtime for an async command) and sends exactly one reply. Main thread. The request must outlive
// the call (rows of command_table() do).
void run_command(App& app, const CommandRow& request, CommandCall& call);

}  // namespace tavlen::app
