#pragma once

// The one strict reader of JSON that comes from outside: stored values, command arguments, tool-call
// arguments, model and server replies. nlohmann::json stays the value type and the writer; it keeps
// only the last of two equal keys and cannot tell where reading stopped, so it is no reader for
// records where a repeated key, an integer width or a position matters.
//
// Reading happens in two steps. `parse` turns text into a `Value` tree that keeps every object member
// in text order (a repeated key too), tells unsigned and negative integers from floating-point numbers
// (3.0 and 3e0 are not integers), and remembers positions for error texts. Typed readers (`read_bool`,
// `read_uint`, `read_variant`, `read_record`, ...) then read values out of the tree and give the error
// texts every module shows:
//   "invalid type: {}, expected {}"        a value of the wrong JSON kind (null included)
//   "invalid value: {}, expected {}"       a number out of range for its width, a negative count
//   "unknown variant `{}`, expected {}"    a text that names no variant
//   "unknown field `{}`, expected {}"      a key a closed record does not have
//   "missing field `{}`"                   an absent required key
//   "duplicate field `{}`"                 a key given twice in one object
//   "invalid length {}, expected {}"       an array form with too few elements
//   "trailing characters"                  anything but white space after the value
// `ReadError::text` adds " at line {} column {}" where the position is known. Values made from an
// in-memory nlohmann value (`from_json`) carry no positions, and their object members come in
// ascending byte order of the keys, so the first failing key is the same whatever built the value.
//
// Everything here is pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavlen::core::json {

// Where reading stopped: line and column counted from 1, the column in bytes from the start of the
// line (0 when it stopped before the line's first byte). Line 0 means the position is not known.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

struct ReadError {
    std::string message;
    Position position;  // unknown for values read from memory

    // "{message} at line {line} column {column}", or the message alone without a known position.
    std::string text() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

// One JSON value as read. Numbers: Kind::Unsigned for an integer from 0 to 2^64-1, Kind::Signed for a
// negative integer down to -2^63, Kind::Float for every other number (a fraction or exponent, -0,
// integers outside those ranges).
struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string string;           // Kind::String: the decoded text, valid UTF-8
    std::vector<Value> items;     // Kind::Array
    std::vector<Member> members;  // Kind::Object: text order, repeated keys kept

    // Where reading stood just before the value's first byte and just after its last one.
    Position before;
    Position after;

    bool is_null() const { return kind == Kind::Null; }
    // The member with this key (the last one when the key repeats), or null; only for objects.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Position after_key;  // after the key and the white space that follows it
    Value value;
};

// Reads one JSON text: a single value with only white space (space, tab, line feed, carriage return)
// around it, nesting at most 128 arrays and objects deep, strings valid UTF-8 without raw control
// characters. Fails with the reader's syntax messages ("EOF while parsing a value", "expected value",
// "trailing characters", "key must be a string", ...) and the position.
ReadResult<Value> parse(std::string_view text);
// `parse` into a tree read before, whose strings and containers keep their room: a reader of many texts
// of one shape (the lines of a stream) allocates next to nothing after the first. On a failure the
// tree holds some unfinished value.
ReadResult<void> parse_into(std::string_view text, Value& tree);

// The tree of an in-memory value, without positions, object members in ascending byte order of keys.
// A value nested more than 128 arrays and objects deep fails with "recursion limit exceeded", as its
// text would; so no tree is ever deeper than that, and walking one cannot run out of stack.
ReadResult<Value> from_json(const nlohmann::json& v);
ReadResult<Value> from_json(const nlohmann::ordered_json& v);

// The value as nlohmann::json; of a key given twice the later value is kept.
nlohmann::json to_json(const Value& v);
// The same with object members in text order (of a key given twice, the later value in the first one's
// place), for values that are written out again.
nlohmann::ordered_json to_ordered_json(const Value& v);

// The value as compact JSON text, object members in text order (of a key given twice, the later value
// in the first one's place).
std::string compact_text(const Value& v);

enum class DuplicateKeys { KeepLast, Refuse };

// `parse` followed by `to_json`, for callers that want a generic value. With Refuse, the first key that
// repeats in any object fails with "duplicate field `{}`" and its position.
ReadResult<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast);

// Fails with "duplicate field `{}`" and its position at the first key that repeats in any object of v.
ReadResult<void> refuse_duplicates(const Value& v);

// ---- Error texts -------------------------------------------------------------------------------------

// What a value is, as the error texts name it: "null", "boolean `true`", "integer `5`", "integer `-1`",
// "floating point `2.5`", "string \"blue\"", "sequence", "map".
std::string unexpected_text(const Value& v);

// "invalid type: {}, expected {}" at the place where reading of v stopped.
ReadError invalid_type(const Value& v, std::string_view expected);
// "invalid value: {}, expected {}" after v.
ReadError invalid_value(const Value& v, std::string_view expected);
// Any message at the position after v (a reader's own check of a value it has read).
ReadError error_after(const Value& v, std::string message);

// The names a message expects: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// ---- Typed readers -----------------------------------------------------------------------------------

ReadResult<bool> read_bool(const Value& v);                // expected "a boolean"
ReadResult<std::string> read_string(const Value& v);       // expected "a string"
ReadResult<std::int64_t> read_i64(const Value& v);         // expected "i64"
ReadResult<double> read_f64(const Value& v, std::string_view expected = "f64");  // any number
// An integer from 0 to max: a float is an invalid type, a negative or larger integer an invalid value.
ReadResult<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);

template <typename T>
constexpr std::string_view uint_name() {
    static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

// An unsigned integer of T's width, named "u8", "u16", "u32" or "u64" (pass "usize" where that is the name).
template <typename T>
ReadResult<T> read_uint(const Value& v, std::string_view expected = uint_name<T>()) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), expected);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
}

// One of names, spelled exactly: gives its index. A string naming none fails with
// "unknown variant `{}`, expected {}"; another kind of value with the invalid-type text and `expected`.
ReadResult<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names,
                                     std::string_view expected);

// An array whose every element reads with element (a callable Value -> ReadResult<T>); expected "a sequence".
template <typename T, typename F>
ReadResult<std::vector<T>> read_list(const Value& v, F&& element) {
    if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        auto r = element(item);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v);

// read_as<T>: the reader for bool, std::string, unsigned integers, std::int64_t, double, float, and
// std::optional / std::vector of those (null reads as an empty optional).
template <typename T>
struct ReadAs;
template <typename T>
ReadResult<T> read_as(const Value& v) {
    return ReadAs<T>::read(v);
}
template <>
struct ReadAs<bool> {
    static ReadResult<bool> read(const Value& v) { return read_bool(v); }
};
template <>
struct ReadAs<std::string> {
    static ReadResult<std::string> read(const Value& v) { return read_string(v); }
};
template <>
struct ReadAs<std::int64_t> {
    static ReadResult<std::int64_t> read(const Value& v) { return read_i64(v); }
};
template <>
struct ReadAs<double> {
    static ReadResult<double> read(const Value& v) { return read_f64(v); }
};
// Any number, narrowed to 32 bits (a value beyond the float range becomes infinite).
template <>
struct ReadAs<float> {
    static ReadResult<float> read(const Value& v) {
        auto d = read_f64(v, "f32");
        if (!d) return std::unexpected(std::move(d.error()));
        return static_cast<float>(*d);
    }
};
template <typename T>
    requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct ReadAs<T> {
    static ReadResult<T> read(const Value& v) { return read_uint<T>(v); }
};
template <typename T>
struct ReadAs<std::optional<T>> {
    static ReadResult<std::optional<T>> read(const Value& v) {
        if (v.is_null()) return std::optional<T>();
        auto r = read_as<T>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
};
template <typename T>
struct ReadAs<std::vector<T>> {
    static ReadResult<std::vector<T>> read(const Value& v) { return read_list<T>(v, read_as<T>); }
};

// ---- Records -----------------------------------------------------------------------------------------

enum class Presence {
    Required,   // absent: "missing field `{}`"
    Optional,   // absent or null: the reader is not called, the target keeps its empty value
    Defaulted,  // absent: the reader is not called, the target keeps the default already in it
};

// One field of a record: its key and a reader that stores the value into the caller's record.
struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
    std::function<ReadResult<void>(const Value&)> read;
};

struct RecordRules {
    std::string_view expected;     // the record in type errors, such as "struct ReadArgs"
    bool refuse_unknown = false;   // a key that is no field fails; otherwise it is skipped
    bool allow_array = false;      // the record may come as an array of its field values in field order
};

// Reads an object (or, when allowed, an array) into fields. Members are visited in the value's order;
// the first failure ends the reading: a repeated field, an unknown field when refused, a field's own
// reader, then the first absent required field in field order.
ReadResult<void> read_record(const Value& v, const RecordRules& rules, std::span<const Field> fields);
inline ReadResult<void> read_record(const Value& v, const RecordRules& rules, std::initializer_list<Field> fields) {
    return read_record(v, rules, std::span<const Field>(fields.begin(), fields.size()));
}

// A field read with read_as<T> into out. Optional when T is a std::optional, else Required unless given.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
Field field(std::string_view name, T& out,
            Presence presence = IsOptional<T>::value ? Presence::Optional : Presence::Required) {
    return Field{name, presence, [&out](const Value& v) -> ReadResult<void> {
                     auto r = read_as<T>(v);
                     if (!r) return std::unexpected(std::move(r.error()));
                     out = std::move(*r);
                     return {};
                 }};
}

// A field holding one of names; out is set to the enumerator at the name's index.
template <typename E>
Field variant_field(std::string_view name, E& out, std::span<const std::string_view> names,
                    std::string_view expected, Presence presence = Presence::Required) {
    return Field{name, presence, [&out, names, expected](const Value& v) -> ReadResult<void> {
                     auto r = read_variant(v, names, expected);
                     if (!r) return std::unexpected(std::move(r.error()));
                     out = static_cast<E>(*r);
                     return {};
                 }};
}

}  // namespace tavlen::core::json
