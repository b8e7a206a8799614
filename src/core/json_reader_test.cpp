/*
 * Pins down the JSON reader by its exact results: the wording, line and column of errors, the kind
 * of each number, decoded strings and the order of members. Record tests send text through parse()
 * and then read_record(), which fills an Args through a list of bound fields; parse tests look at
 * the Value tree itself. Other cases start from nlohmann values through from_json(), which have no
 * text behind them and so give errors without a position. Most cases sit in tables of input and
 * expected text, so a change of wording or column count shows up here first.
 */
#include "core/json_reader.hpp"

#include <array>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlen::core::json {
namespace {

enum class Mode { Fast, Careful, Slow };
// Names stand in the order of the enumerators, since a name's index picks the value: "slow" at
// index 2 reads as Mode::Slow. Reordering one list without the other makes the reader give the
// wrong mode.
constexpr std::array<std::string_view, 3> kModeNames = {"fast", "careful", "slow"};

// A record with one field of each presence and the kinds of value the program reads.
struct Args {
    // The one field that is neither optional nor defaulted, so `{}` fails with "missing field
    // `path`".
    std::string path;
    bool recursive = true;
    // A JSON null reads as nullopt. In the array form an absent limit is still a fault, unlike a
    // defaulted field.
    std::optional<std::uint32_t> limit;
    std::uint16_t port = 7247;
    std::int64_t offset = 0;
    Mode mode = Mode::Careful;
    std::vector<std::string> tags;

    // Compares all members, so one EXPECT_EQ on a whole Args also catches a field that was wrongly
    // left at its default.
    bool operator==(const Args&) const = default;
};

// The fields are bound to the members of a, so reading writes straight into it. The order of the
// list matters twice: it is the order of elements in the array form and the order of names in the
// "expected one of" message.
ReadResult<void> read_args_value(const Value& v, Args& a, bool refuse_unknown = false) {
    return read_record(v, {"struct Args", refuse_unknown, true},
                       {
                           field("path", a.path),
                           field("recursive", a.recursive, Presence::Defaulted),
                           field("limit", a.limit),
                           field("port", a.port, Presence::Defaulted),
                           field("offset", a.offset, Presence::Defaulted),
                           variant_field("mode", a.mode, kModeNames, "enum Mode", Presence::Defaulted),
                           field("tags", a.tags, Presence::Defaulted),
                       });
}

// The error text of reading text as Args, or "ok".
std::string read_args(std::string_view text, Args* out = nullptr, bool refuse_unknown = false) {
    // Syntax is settled before any field is read, so a text with both kinds of fault reports the
    // syntax one.
    auto v = parse(text);
    if (!v) return v.error().text();
    // A new Args for each call, so defaulted fields start from their member initializers and not
    // from an earlier reading.
    Args a;
    auto r = read_args_value(*v, a, refuse_unknown);
    if (!r) return r.error().text();
    // Reached only on success; after an error the caller's record is as it was.
    if (out) *out = a;
    return "ok";
}

struct RecordCase {
    std::string_view text;
    std::string_view error;
};

TEST(JsonRecord, EachFaultGivesItsTextAndWhereReadingStopped) {
    // Columns count from 1 and name the last byte taken in. In the first case the second `"path"`
    // covers columns 13 to 18, hence 18. A sequence or map of the wrong type is reported before
    // its opening bracket: in `{"path":[1]}` the bracket is column 9 and the error says 8. A null
    // counts as a field seen, so a second `limit` after it is a duplicate. `3e0` is shown as `3.0`
    // because an exponent alone makes a number floating point.
    const RecordCase cases[] = {
        {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
        {R"({"path":"a","limit":null,"limit":2})", "duplicate field `limit` at line 1 column 32"},
        {R"({})", "missing field `path` at line 1 column 2"},
        {R"({"path":"a","limit":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
        {R"({"path":"a","limit":3e0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
        {R"({"path":"a","limit":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"path":"a","limit":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"path":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"path":"a","port":"80"})", R"(invalid type: string "80", expected u16 at line 1 column 23)"},
        {R"({"path":"a","offset":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
        {R"({"path":"a"} x)", "trailing characters at line 1 column 14"},
        {R"({"path":"a","mode":"Fast"})",
         "unknown variant `Fast`, expected one of `fast`, `careful`, `slow` at line 1 column 25"},
        {R"({"path":"a","mode":1})", "invalid type: integer `1`, expected enum Mode at line 1 column 20"},
        {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"path":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"path":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"path":"a","recursive":1})", "invalid type: integer `1`, expected a boolean at line 1 column 25"},
        {R"({"path":"a","tags":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 22)"},
        {R"({"path":"a","tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 25"},
        {"{\n  \"path\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
        {"5", "invalid type: integer `5`, expected struct Args at line 1 column 1"},
        {R"("x")", R"(invalid type: string "x", expected struct Args at line 1 column 3)"},
        // The array form: fields in order, defaults fill in, the first other absent field is refused.
        {R"(["a"])", "invalid length 2, expected struct Args with 7 elements at line 1 column 5"},
        {R"(["a",false,null,1,2,"slow",[],9])", "trailing characters at line 1 column 31"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_args(c.text), c.error) << c.text;
}

TEST(JsonRecord, ReadsEveryFieldInEitherFormAndIgnoresOrRefusesUnknownKeys) {
    Args a;
    ASSERT_EQ(read_args(R"({"zzz":[{}],"tags":["x","y"],"mode":"slow","path":"p","limit":null,"port":80,"offset":-4})",
                        &a),
              "ok");
    // `recursive` was not in the text and keeps its default of true; the unknown `zzz` is passed
    // over along with its nested value.
    EXPECT_EQ(a, (Args{"p", true, std::nullopt, 80, -4, Mode::Slow, {"x", "y"}}));

    // Uses the extremes of the types: 65535 is the largest port a u16 holds and the offset is the
    // smallest i64.
    ASSERT_EQ(read_args(R"(["p",false,7,65535,-9223372036854775808,"fast",[]])", &a), "ok");
    EXPECT_EQ(a, (Args{"p", false, 7u, 65535, INT64_MIN, Mode::Fast, {}}));

    // Unknown keys are refused at the end of the key: `"extra"` covers columns 23 to 29.
    EXPECT_EQ(read_args(R"({"path":"a","limit":1,"extra":true})", nullptr, true),
              "unknown field `extra`, expected one of `path`, `recursive`, `limit`, `port`, `offset`, `mode`, `tags` "
              "at line 1 column 29");

    auto v = parse(R"({"x":1})");
    ASSERT_TRUE(v);
    // A hand-made field whose reader accepts anything. Being optional, its absence is no fault,
    // which leaves the unknown `x` as the only thing to report. With a single known name the
    // message drops "one of".
    const Field one[] = {Field{"a", Presence::Optional, [](const Value&) { return ReadResult<void>(); }}};
    EXPECT_EQ(read_record(*v, {"struct One", true}, one).error().text(),
              "unknown field `x`, expected `a` at line 1 column 4");
    EXPECT_EQ(read_record(*v, {"struct NoArgs", true}, std::span<const Field>()).error().text(),
              "unknown field `x`, there are no fields at line 1 column 4");
    // Refusing unknown keys must be asked for; without the flag a record of no fields accepts any
    // object.
    EXPECT_TRUE(read_record(*v, {"struct Open"}, std::span<const Field>()));
}

TEST(JsonRecord, ValuesFromMemoryVisitKeysInByteOrderAndCarryNoPosition) {
    // Both `port` and `limit` are out of range, and `port` is inserted first, so the error tells
    // sorted order from insertion order.
    nlohmann::ordered_json j = {{"port", 70000}, {"limit", -1}, {"path", "a"}};
    Args a;
    auto r = read_args_value(*from_json(j), a);
    ASSERT_FALSE(r);
    // "limit" sorts before "port": its fault is the one reported, with no position.
    EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u32");

    // Seven good elements and one too many. Text reports the surplus as trailing characters at a
    // place; a value from memory has no place, so its whole length is named instead.
    auto extra = read_args_value(*from_json(nlohmann::json::parse(R"(["a",true,1,2,3,"fast",[],4])")), a);
    EXPECT_EQ(extra.error().text(), "invalid length 8, expected fewer elements in array");
}

TEST(JsonRecord, AWrittenRecordReadsBackEqual) {
    // The quotes, the newline, the non-ASCII tag and the empty tag make the trip depend on
    // escaping and decoding agreeing.
    const Args written{"dir/\"q\"\n", false, 12u, 1, -3, Mode::Slow, {"é", ""}};
    // Built by hand, so a new field of Args has to be added here too. `limit` is dereferenced and
    // must be set in `written`; kModeNames[2] has to match Mode::Slow.
    nlohmann::ordered_json j = {{"path", written.path},     {"recursive", written.recursive},
                                {"limit", *written.limit},  {"port", written.port},
                                {"offset", written.offset}, {"mode", kModeNames[2]},
                                {"tags", written.tags}};
    Args back;
    ASSERT_EQ(read_args(j.dump(), &back), "ok");
    EXPECT_EQ(back, written);
}

struct SyntaxCase {
    std::string_view text;
    std::string_view error;
};

TEST(JsonParse, SyntaxErrorsNameThePlace) {
    // A control character is reported at its own column, but bad UTF-8 at the closing quote, as
    // the sequence is checked once the string ends: in `"\xff"` the bad byte is column 2 and the
    // error says 3. The end of input is reported at the last byte read, which gives column 0 for
    // an empty text.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected ident at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e999", "number out of range at line 1 column 5"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        // Past the first eight bytes of a string, which are read a word at a time.
        {"\"0123456789abc\tdef\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        {"\"0123456789abcdef\xc3\"", "invalid unicode code point at line 1 column 19"},
        // A raw lead byte that an escaped character follows is no character.
        {"\"0123456789\xc3\\u00a9\"", "invalid unicode code point at line 1 column 19"},
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
}

TEST(JsonParse, NestingStopsAfter128Levels) {
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
    // The 129th opening bracket is the one refused, so the column equals the level.
    auto deep = parse(std::string(129, '[') + std::string(129, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
}

// An in-memory value may be nested as deep as memory allows; reading it stops at the same depth as
// text does instead of running the stack out.
TEST(JsonParse, MemoryValuesStopAtTheSameDepth) {
    // The innermost object is level 1 and the loop wraps it in levels - 1 arrays, so nested(128)
    // is 127 arrays around `{}`. Moving v at each step avoids copying the whole tree per level.
    const auto nested = [](int levels) {
        nlohmann::json v = nlohmann::json::object();
        for (int i = 1; i < levels; ++i) {
            nlohmann::json outer = nlohmann::json::array();
            outer.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    EXPECT_TRUE(from_json(nested(128)));
    // One level past the limit, and a depth far beyond it.
    for (int levels : {129, 30000}) {
        auto r = from_json(nested(levels));
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(r.error().text(), "recursion limit exceeded");
    }
    EXPECT_FALSE(from_json(nlohmann::ordered_json::parse(std::string(30000, '[') + std::string(30000, ']'))));
}

TEST(JsonParse, NumbersKeepTheirKind) {
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view shown;
    };
    // The pairs straddle the integer limits: 18446744073709551615 is the largest u64, and one more
    // turns to floating point instead of failing. `-0` is a float, which keeps its sign. `1e-400`
    // underflows quietly to 0.0, whereas `1e999` is an error in the syntax cases.
    const Case cases[] = {
        {"0", Kind::Unsigned, "integer `0`"},
        {"18446744073709551615", Kind::Unsigned, "integer `18446744073709551615`"},
        {"18446744073709551616", Kind::Float, "floating point `1.8446744073709552e19`"},
        {"-9223372036854775808", Kind::Signed, "integer `-9223372036854775808`"},
        {"-9223372036854775809", Kind::Float, "floating point `-9.223372036854776e18`"},
        {"-0", Kind::Float, "floating point `-0.0`"},
        {"3.0", Kind::Float, "floating point `3.0`"},
        {"1E3", Kind::Float, "floating point `1000.0`"},
        {"2.5", Kind::Float, "floating point `2.5`"},
        {"1e20", Kind::Float, "floating point `1e20`"},
        {"0.0001", Kind::Float, "floating point `0.0001`"},
        {"1.5e-7", Kind::Float, "floating point `1.5e-7`"},
        {"1e-400", Kind::Float, "floating point `0.0`"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        // The streamed v.error() is evaluated only when the assertion fails, which is the only
        // time there is an error to read.
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->kind, c.kind) << c.text;
        EXPECT_EQ(unexpected_text(*v), c.shown) << c.text;
    }
}

TEST(JsonParse, StringsDecodeEscapesAndShowQuoted) {
    auto v = parse(R"("a\"b\\c\/\n\u00e9\ud83d\ude00\u0001")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->string, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80\x01");
    EXPECT_EQ(unexpected_text(*v), "string \"a\\\"b\\\\c/\\n\xc3\xa9\xf0\x9f\x98\x80\\u{1}\"");
}

TEST(JsonParse, LongStringsKeepEveryByteAndWideObjectsEveryMember) {
    const std::string text = "0123456789 \xc3\xa9 abcdefghij \xf0\x9f\x98\x80 klmnopqrstuvwxyz";
    auto v = parse("{\"k\":\"" + text + "\\n\" , \"z\":[" + std::string(40, ' ') + "1,2,3]}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("k")->string, text + "\n");
    ASSERT_EQ(v->find("z")->items.size(), 3u);

    // 70 fields, so that the marks of fields read go past the first 64; the last one repeats.
    std::vector<std::uint64_t> values(70);
    // Both vectors get their full size up front, so their elements do not move while fields are
    // bound to them.
    std::vector<std::string> names(70);
    std::vector<Field> fields;
    std::string record = "{";
    for (std::size_t k = 0; k < values.size(); ++k) {
        names[k] = "f" + std::to_string(k);
        fields.push_back(field(names[k], values[k]));
        // Leaves a trailing comma on purpose; each reading below adds its own last member and
        // closing brace.
        record += "\"" + names[k] + "\":" + std::to_string(k) + ",";
    }
    // `end` is no field of the record and is ignored, as unknown keys are by default.
    ASSERT_TRUE(read_record(*parse(record + "\"end\":0}"), {"struct Wide"}, fields));
    EXPECT_EQ(values[69], 69u);
    // Of the 69 absent fields the first in list order is named.
    auto missing = read_record(*parse("{\"f0\":0}"), {"struct Wide"}, fields);
    EXPECT_EQ(missing.error().message, "missing field `f1`");
    auto repeated = read_record(*parse(record + "\"f69\":1}"), {"struct Wide"}, fields);
    EXPECT_EQ(repeated.error().message, "duplicate field `f69`");
}

// A string's run is scanned eight bytes at a time: wherever in its word the closing quote, an escape or
// a byte above ASCII falls, the text and the UTF-8 check come out as byte by byte.
TEST(JsonParse, StringsEndWhereverTheirWordDoes) {
    // 18 lengths put the byte under test at each offset of an eight-byte word at least twice.
    for (std::size_t k = 0; k < 18; ++k) {
        const std::string head(k, 'a');
        auto plain = parse("\"" + head + "\"");
        ASSERT_TRUE(plain) << k;
        EXPECT_EQ(plain->string, head);
        // The second head starts after the escape, so scanning resumes at a shifted place.
        auto escaped = parse("\"" + head + "\\n" + head + "\"");
        ASSERT_TRUE(escaped) << k;
        EXPECT_EQ(escaped->string, head + "\n" + head);
        auto wide = parse("[\"" + head + "\xc3\xa9\",\"\xc3\xa9\"]");
        ASSERT_TRUE(wide) << k;
        EXPECT_EQ(wide->items[0].string, head + "\xc3\xa9");
        auto invalid = parse("\"" + head + "\xff\"");
        ASSERT_FALSE(invalid) << k;
        EXPECT_EQ(invalid.error().message, "invalid unicode code point") << k;
        auto control = parse("\"" + head + "\x01\"");
        ASSERT_FALSE(control) << k;
        // The opening quote is column 1 and k letters follow, so the control byte is at k + 2:
        // column 2 when k is 0.
        EXPECT_EQ(control.error().text(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                              std::to_string(k + 2));
    }
}

// The kind, the place and the compact text of every value of a tree, for comparing two trees whole.
std::string shape(const Value& v) {
    std::string out = std::to_string(static_cast<int>(v.kind)) + "@" + std::to_string(v.before.line) + ":" +
                      std::to_string(v.before.column) + "-" + std::to_string(v.after.column) + " ";
    for (const Value& item : v.items) out += shape(item);
    // Walks every member, repeats included; compact_text below keeps just the last of a repeated
    // key, so it could not show them alone.
    for (const Member& m : v.members) out += m.key + "@" + std::to_string(m.after_key.column) + "=" + shape(m.value);
    return out + compact_text(v) + ";";
}

// One tree read into again and again keeps nothing of the texts before: each reading equals a fresh one,
// whether the new value is larger, smaller or of another kind, and after a text that failed halfway.
TEST(JsonParse, ATreeReadIntoAgainHoldsOnlyTheNewText) {
    // Order matters, since each text is read over what the one before left: long to short, list to
    // object, object to array, and a text cut off halfway followed by a good one. The first text
    // returns at the end, after the tree has been emptied.
    const std::string_view texts[] = {
        R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a long piece of text"},"index":0}],"n":1.5})",
        R"({"id":"x","choices":[{"delta":{"content":"b"},"finish_reason":"stop"},{"index":1}],"done":true})",
        R"({"id":"x","choices":[]})",
        R"({"choices":[{"delta":{"content":"c","x":[1,2]}}], "id":{"nested":"value"}})",
        R"([1,"two",{"three":3},[4]])",
        R"({"id":"half", "choices":[{"delta":{"content":"d")",
        R"({"choices":{"not":"a list"},"id":false,"extra":null})",
        R"("just a string")",
        R"({})",
        R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a long piece of text"},"index":0}],"n":1.5})",
    };
    // Declared outside the loop so that it carries over from text to text.
    Value tree;
    for (const std::string_view text : texts) {
        auto fresh = parse(text);
        auto again = parse_into(text, tree);
        ASSERT_EQ(static_cast<bool>(fresh), static_cast<bool>(again)) << text;
        if (!fresh) {
            EXPECT_EQ(again.error().text(), fresh.error().text());
            // What a failed reading leaves in the tree is not checked; the next text has to
            // replace it in any case.
            continue;
        }
        EXPECT_EQ(shape(tree), shape(*fresh)) << text;
        EXPECT_EQ(tree.boolean, fresh->boolean) << text;
        // Catches leftovers that shape() may not print: after `"just a string"` the root's string
        // has to match a fresh one for `{}`.
        EXPECT_EQ(tree.string, fresh->string) << text;
    }
}

TEST(JsonParse, RepeatedKeysStayUntilAReaderDecides) {
    const std::string_view text = R"({"a":1,"b":{"c":true,"c":false},"a":2})";
    auto v = parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    // find() answers with the last of the repeated members.
    EXPECT_EQ(v->find("a")->unsigned_value, 2u);

    auto last = parse_json(text);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->dump(), R"({"a":2,"b":{"c":false}})");

    auto refused = parse_json(text, DuplicateKeys::Refuse);
    ASSERT_FALSE(refused);
    // The inner `c` repeats at columns 22 to 24, before the second `a` is reached, so it is the
    // one reported.
    EXPECT_EQ(refused.error().text(), "duplicate field `c` at line 1 column 24");
}

TEST(JsonParse, MemoryValuesConvertBothWays) {
    auto j = nlohmann::json::parse(R"({"b":[1,-2,2.5,"s",null,true],"a":{}})");
    const Value v = *from_json(j);
    ASSERT_EQ(v.members.size(), 2u);
    // nlohmann::json sorts its keys, so `a` comes first although the text began with `b`.
    EXPECT_EQ(v.members[0].key, "a");
    EXPECT_EQ(v.members[1].value.items[1].kind, Kind::Signed);
    EXPECT_FALSE(v.before.known());
    EXPECT_EQ(to_json(v), j);
}

TEST(JsonParse, CompactTextKeepsMemberOrder) {
    auto v = parse(" {\"z\": [1, -2, 2.5, \"\u00e9\\n\"], \"a\": {\"k\": null} } ");
    ASSERT_TRUE(v);
    EXPECT_EQ(compact_text(*v), "{\"z\":[1,-2,2.5,\"\u00e9\\n\"],\"a\":{\"k\":null}}");

    auto repeated = parse(R"({"z":1,"a":2,"z":3})");
    ASSERT_TRUE(repeated);
    // A repeated key keeps its first place but takes its last value.
    EXPECT_EQ(compact_text(*repeated), R"({"z":3,"a":2})");
}

}  // namespace
}  // namespace tavlen::core::json
