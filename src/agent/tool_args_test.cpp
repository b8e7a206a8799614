/*
 * Feeds argument texts to the parser and checks either the record that comes back or the exact
 * wording and column of the refusal. Two helpers do the reading for a given record type, one
 * expecting a record and the other an error; both return a plain value even when the expectation
 * fails, so a test runs on to its end. The closing tests also use the overload that picks the
 * record type from the tool, which hands back a variant instead.
 */
#include "agent/tool_args.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

// A refused text gives a default record: the failure is already noted with the text and its error,
// and callers can still read a field such as `.path`.
template <typename Args>
Args read_ok(std::string_view text) {
    auto r = parse_tool_args<Args>(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
    return r.value_or(Args{});
}

// An accepted text gives "", which also fails the caller's comparison with a message. `r` is
// tested first because error() on a result that holds a value is undefined.
template <typename Args>
std::string read_error(std::string_view text) {
    auto r = parse_tool_args<Args>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error();
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

TEST(ToolArgs, BlankTextReadsAsAnEmptyObject) {
    // The last text is a no-break space in UTF-8, so blank covers more than ASCII white space.
    for (std::string_view text : {"", "   ", "\n\t", "\xC2\xA0"}) {
        EXPECT_EQ(read_ok<ListArgs>(text).path, "") << text;
        EXPECT_EQ(read_ok<NoArgs>(text), NoArgs{});
    }
    // Blank text is read as {}, so the column is 2, where its closing brace would stand.
    EXPECT_EQ(read_error<ReadArgs>(""), "missing field `path` at line 1 column 2");
}

// The texts of the reader's refusals, each with where reading stopped.
TEST(ToolArgs, RefusalTexts) {
    // `read` points at an instance of read_error, which lets one table mix record types. Columns
    // count from 1: in {"path":"a"} the key's closing quote is character 7, and in
    // {"path":"a","path":"b"} the second key closes at 18. A wrong number is reported at its last
    // digit, a missing field at the closing brace.
    struct Case {
        std::string_view text;
        std::string error;
        std::string (*read)(std::string_view);
    };
    // The number after "invalid length" is not how many elements were sent: one element gives 2
    // for SearchArgs and 3 for CommandArgs.
    const std::vector<Case> cases{
        {R"({"path":"a"})", "unknown field `path`, there are no fields at line 1 column 7", read_error<NoArgs>},
        {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18", read_error<EditArgs>},
        {R"(["q"])", "invalid length 2, expected struct SearchArgs with 5 elements at line 1 column 5",
         read_error<SearchArgs>},
        {R"(["x"])", "invalid length 3, expected struct CommandArgs with 4 elements at line 1 column 5",
         read_error<CommandArgs>},
        {R"({"path":"a","start_line":-1})", "invalid value: integer `-1`, expected usize at line 1 column 27",
         read_error<ReadArgs>},
        {R"({"path":"a","start_line":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 28",
         read_error<ReadArgs>},
        {R"({"program":"x","timeout_seconds":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 35",
         read_error<CommandArgs>},
        {R"({"path":"a"} x)", "trailing characters at line 1 column 14", read_error<ReadArgs>},
        {"5", "invalid type: integer `5`, expected struct ReadArgs at line 1 column 1", read_error<ReadArgs>},
        {R"("a")", "invalid type: string \"a\", expected struct ListArgs at line 1 column 3", read_error<ListArgs>},
        {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12", read_error<ListArgs>},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12", read_error<SkillArgs>},
        {R"({"query":"q","regex":null})", "invalid type: null, expected a boolean at line 1 column 25",
         read_error<SearchArgs>},
        {R"({"message":"m","paths":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 26",
         read_error<CommitArgs>},
        {R"({"job_type":"x","instructions":"y","inputs":null})",
         "invalid type: null, expected struct Inputs at line 1 column 48", read_error<DelegateArgs>},
        {R"({"job_id":"j"})", "missing field `decision` at line 1 column 14", read_error<ReviewArgs>},
        {"[1]", "trailing characters at line 1 column 2", read_error<NoArgs>},
        {R"({"path":"a")", "EOF while parsing an object at line 1 column 11", read_error<ReadArgs>},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.read(c.text), c.error) << c.text;
    }
}

TEST(ToolArgs, ObjectAndArrayForms) {
    // ReadArgs passes over the unknown `limit`, whereas NoArgs refuses an unknown field. An
    // optional field reads the same when null as when left out, and a start_line of 0 gets through
    // unchanged.
    EXPECT_EQ(read_ok<ReadArgs>(R"({"path":"a","limit":1})"), (ReadArgs{"a", std::nullopt, std::nullopt}));
    EXPECT_EQ(read_ok<ReadArgs>(R"({"path":"a","start_line":0,"end_line":null})"), (ReadArgs{"a", 0, std::nullopt}));
    EXPECT_EQ(read_ok<SearchArgs>(R"(["q",true,"*.ts",2,10])"), (SearchArgs{"q", true, "*.ts", 2, 10}));
    EXPECT_EQ(read_ok<SearchArgs>(R"({"query":"q"})"), (SearchArgs{"q", false, std::nullopt, std::nullopt, std::nullopt}));
    // null means none here because this path is optional; ListArgs refuses the same text, as its
    // path is a plain string.
    EXPECT_EQ(read_ok<DiffArgs>(R"({"path":null})"), (DiffArgs{std::nullopt, false}));
    EXPECT_EQ(read_ok<WriteArgs>(R"({"path":"a","from_job":"j"})"), (WriteArgs{"a", std::nullopt, "j"}));
    EXPECT_EQ(read_ok<NoArgs>("[]"), NoArgs{});
    EXPECT_EQ(read_ok<ListArgs>("[]").path, "");
    EXPECT_EQ(read_ok<CommitArgs>(R"({"message":"m","paths":["a","b"]})"), (CommitArgs{"m", {"a", "b"}}));
    EXPECT_EQ(read_ok<ReviewArgs>(R"(["j","rework","more tests"])"), (ReviewArgs{"j", "rework", "more tests"}));
}

TEST(ToolArgs, CommandArgsList) {
    // The list may come as a JSON array or as a string that itself holds one, and the spellings
    // must give equal records. White space around the inner array is allowed.
    const CommandArgs plain = read_ok<CommandArgs>(R"({"program":"python3","args":["-m","pytest"]})");
    EXPECT_EQ(plain.args, (std::vector<std::string>{"-m", "pytest"}));
    EXPECT_EQ(read_ok<CommandArgs>(R"({"program":"python3","args":"[\"-m\",\"pytest\"]"})"), plain);
    EXPECT_EQ(read_ok<CommandArgs>(R"({"program":"python3","args":" [\"-m\", \"pytest\"]\n"})"), plain);

    // The string holds ["C:\Data\Logs\n.txt"]: the lone backslashes stand for themselves, \n stays a line feed.
    EXPECT_EQ(read_ok<CommandArgs>(R"({"program":"x","args":"[\"C:\\Data\\Logs\\n.txt\"]"})").args,
              std::vector<std::string>{"C:\\Data\\Logs\n.txt"});
    // After the outer decoding the string holds ["a\\b\q"]. The doubled backslash is a proper
    // escape and becomes one, the lone one before q stands for itself, giving a\b\q.
    EXPECT_EQ(read_ok<CommandArgs>(R"({"program":"x","args":"[\"a\\\\b\\q\"]"})").args,
              std::vector<std::string>{"a\\b\\q"});

    const CommandArgs bare = read_ok<CommandArgs>(R"({"program":"ls"})");
    EXPECT_EQ(bare, (CommandArgs{"ls", {}, "", std::nullopt}));

    for (std::string_view text : {R"({"program":"x","args":"build"})", R"({"program":"x","args":null})",
                                  R"({"program":"x","args":5})", R"({"program":"x","args":["a",1]})",
                                  R"({"program":"x","args":"[\"a\",1]"})"})
        EXPECT_TRUE(starts_with(read_error<CommandArgs>(text), "expected an array of strings: ")) << text;
    // Columns have two origins: for a string they count inside its own text, hence 1 for build;
    // for null they count in the whole text, where it ends at 26.
    EXPECT_EQ(read_error<CommandArgs>(R"({"program":"x","args":"build"})"),
              "expected an array of strings: expected value at line 1 column 1");
    EXPECT_EQ(read_error<CommandArgs>(R"({"program":"x","args":null})"),
              "expected an array of strings: invalid type: null, expected a sequence at line 1 column 26");
}

constexpr std::string_view kEntryText =
    R"(each entry of inputs.files is a path, or {"path": ..., "start_line": ..., "end_line": ...} with all three for a part of the file)";

TEST(ToolArgs, DelegationRecords) {
    const auto bare = read_ok<DelegateArgs>(R"({"job_type":"summarize_file","instructions":"sum it up"})");
    // Left-out inputs give an empty record, though null in their place is refused. `wait` keeps
    // three states, so none can be told from false.
    EXPECT_EQ(bare.inputs, Inputs{});
    EXPECT_EQ(bare.wait, std::nullopt);
    EXPECT_EQ(read_ok<DelegateArgs>(R"({"job_type":"t","instructions":"i","wait":false})").wait, false);

    // Keys may come in any order, and `note` and `extra` are passed over. The range 30 to 1 is
    // stored as given: the reader does not compare start with end.
    const auto full = read_ok<DelegateArgs>(
        R"({"job_type":"code_task","instructions":"i","inputs":{"files":["a.rs",{"end_line":1,"path":"b.rs","start_line":30,"note":0}],)"
        R"("owned_files":["c.rs"],"text":"t","extra":1},"wait":true,"worker":"w"})");
    EXPECT_EQ(full.inputs.files, (std::vector<FileInput>{{"a.rs", std::nullopt}, {"b.rs", FileInput::Lines{30, 1}}}));
    EXPECT_EQ(full.inputs.owned_files, std::vector<std::string>{"c.rs"});
    EXPECT_EQ(full.inputs.text, "t");
    EXPECT_EQ(full.wait, true);
    EXPECT_EQ(full.worker, "w");

    struct Case {
        std::string_view entry;
        std::string_view got;
    };
    // `got` is the entry written out again, with its keys in alphabetical order and 1.0 kept as
    // 1.0. The entries lack a line number, hold a negative or fractional one, or are neither a
    // string nor an object.
    for (const Case& c : std::vector<Case>{{R"({"path":"a","start_line":1})", R"({"path":"a","start_line":1})"},
                                           {R"({"start_line":1,"path":"a","end_line":-2})",
                                            R"({"end_line":-2,"path":"a","start_line":1})"},
                                           {R"({"path":"a","start_line":1.0,"end_line":2})",
                                            R"({"end_line":2,"path":"a","start_line":1.0})"},
                                           {"5", "5"},
                                           {"null", "null"}}) {
        const std::string text =
            std::string(R"({"job_type":"t","instructions":"i","inputs":{"files":["ok",)") + std::string(c.entry) + "]}}";
        EXPECT_EQ(read_error<DelegateArgs>(text), std::string(kEntryText) + "; got " + std::string(c.got)) << c.entry;
    }
    EXPECT_EQ(read_error<DelegateArgs>(R"({"job_type":"t","instructions":"i","inputs":{"files":"a"}})"),
              "invalid type: string \"a\", expected a sequence at line 1 column 56");

    EXPECT_EQ(read_ok<WaitArgs>("{}"), (WaitArgs{{}, std::nullopt}));
    EXPECT_EQ(read_ok<WaitArgs>(R"({"job_ids":["j1","j2"],"timeout_s":30})"), (WaitArgs{{"j1", "j2"}, 30}));
    EXPECT_EQ(read_error<WaitArgs>(R"({"job_ids":null})"), "invalid type: null, expected a sequence at line 1 column 15");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Nesting is counted, not followed: a deep text is refused with a text at any depth a model may send,
// and reading stays within the usual limit of 128.
TEST(ToolArgs, DeepNestingIsRefusedWithAText) {
    // Bracket 129 is the first past the limit, hence the column. The text is the same for each
    // tool, so depth is reported ahead of a mismatch with the tool's own record.
    for (Tool tool : all_tools()) {
        auto r = parse_tool_args(tool, nested(200));
        ASSERT_FALSE(r.has_value()) << tool_name(tool);
        EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129") << tool_name(tool);
        EXPECT_FALSE(parse_tool_args(tool, std::string(200000, '{')).has_value());
    }
    std::string objects;
    for (int k = 0; k < 200; ++k) objects += R"({"a":)";
    objects += "1" + std::string(200, '}');
    EXPECT_TRUE(starts_with(read_error<DelegateArgs>(objects), "recursion limit exceeded"));

    // An unknown key holding a value 127 deep sits at depth 128 in the whole text: still read.
    EXPECT_EQ(read_ok<ReadArgs>(R"({"path":"a","x":)" + nested(127) + "}").path, "a");
    EXPECT_TRUE(starts_with(read_error<ReadArgs>(R"({"path":"a","x":)" + nested(128) + "}"), "recursion limit exceeded"));
}

TEST(ToolArgs, ReaderFollowsTheTool) {
    auto r = parse_tool_args(Tool::RunCommand, R"({"program":"make"})");
    ASSERT_TRUE(r.has_value());
    // Index and enumerator agree only while the variant lists its alternatives in the order of the
    // Tool values, so reordering one side alone breaks this.
    ASSERT_EQ(r->index(), static_cast<std::size_t>(Tool::RunCommand));
    EXPECT_EQ(std::get<CommandArgs>(*r).program, "make");
    auto none = parse_tool_args(Tool::GitStatus, "");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(std::holds_alternative<NoArgs>(*none));
    EXPECT_EQ(parse_tool_args(Tool::SkillLoad, "{}").error(), "missing field `name` at line 1 column 2");
}

}  // namespace
}  // namespace tavlen::agent
