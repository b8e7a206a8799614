/*
 * Runs the reply checks on literal replies and compares the outcome with expected text. The first
 * test calls parse_answer_json alone, without a workspace, to pin down which object is picked and
 * how refusals read. The fixture then supplies a temporary root and small job builders, and its
 * test sends replies through check_worker_answer, first a table that must pass and then one that
 * must fail. Error texts are mostly compared by their beginning, while declines are compared in
 * full.
 */
#include "agent/answer_check.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

// Covers the search order, the last-key rule, declines and the exact size limit. A failing row
// prints its reply, because many rows share one loop.
TEST(AnswerCheck, FindsTheAnswerObjectInTheReply) {
    struct Found {
        std::string reply;
        std::string_view summary;  // the summary member of the object taken
    };
    // In the second row the stretch over the whole reply would start at {x} and not parse, so the
    // text after the tag must be used. In the third, the first tag already leads to the late
    // object, past the stray second tag. In the last, nothing after the tag holds a "{", so the
    // whole reply is parsed instead.
    const std::vector<Found> found{
        {"Here it is:\n```json\n{\"summary\":\"Reads one file.\",\"symbols\":[]}\n```\nDone.",
         "Reads one file."},
        {"<think>{x}</think>{\"summary\":\"ok\"}", "ok"},
        {"<think>a {b} </think> c </think> {\"summary\":\"late\"} tail", "late"},
        {"{\"summary\":\"first\",\"summary\":\"last\"}", "last"},
        {"{\"summary\":\"keeps </think> inside\"}", "keeps </think> inside"},
    };
    for (const auto& f : found) {
        auto v = parse_answer_json(f.reply);
        ASSERT_TRUE(v) << f.reply << ": " << v.error().text;
        // Stops the test before the next line would dereference a null pointer.
        ASSERT_NE(v->find("summary"), nullptr);
        EXPECT_EQ(v->find("summary")->string, f.summary);
    }

    struct Refused {
        std::string reply;
        AnswerError error;  // Invalid texts are compared by their beginning
    };
    // The "hidden" row shows that a decline inside the thinking does not count: after the tag
    // there is no brace, so the reply has no object. In the first row the stretch runs from {a} to
    // the last brace and fails as one piece. The last row is 65534 spaces, "{}" and one more
    // space, 65537 bytes, one over the limit.
    const std::vector<Refused> refused{
        {"see {a} then {\"summary\":\"ok\"}", AnswerError::invalid("the answer is not valid JSON: ")},
        {"no object here", AnswerError::invalid("the answer is not a JSON object")},
        {"} backwards {", AnswerError::invalid("the answer is not a JSON object")},
        {"<think>{\"declined\":true,\"reason\":\"hidden\"}</think> nothing",
         AnswerError::invalid("the answer is not a JSON object")},
        {"{\"declined\":true,\"reason\":\"\"}", AnswerError::declined("")},
        {"{\"declined\":true,\"reason\":5}", AnswerError::declined("no reason given")},
        {"{\"declined\":true}", AnswerError::declined("no reason given")},
        {"{\"declined\":true,\"reason\":\"" + std::string(400, 'r') + "\"}",
         AnswerError::declined(std::string(300, 'r') + "\u2026")},
        {std::string(65536 - 2, ' ') + "{}" + " ", AnswerError::invalid("the answer is too long")},
    };
    for (const auto& r : refused) {
        auto v = parse_answer_json(r.reply);
        // Only the first 80 characters are printed, since one of the replies is longer than 65000.
        ASSERT_FALSE(v) << r.reply.substr(0, 80);
        EXPECT_EQ(v.error().kind, r.error.kind) << r.reply.substr(0, 80);
        if (r.error.kind == AnswerError::Kind::Declined) {
            EXPECT_EQ(v.error().text, r.error.text);
        } else {
            // The parser's own message follows the fixed beginning, so only that beginning is
            // compared.
            EXPECT_TRUE(v.error().text.starts_with(r.error.text)) << v.error().text;
        }
    }
    // The same padding without the final space makes exactly 65536 bytes, which must pass.
    EXPECT_TRUE(parse_answer_json(std::string(65536 - 2, ' ') + "{}"));
    auto not_a_decline = parse_answer_json("{\"declined\":\"yes\"}");
    ASSERT_TRUE(not_a_decline);
}

// Gives each test its own temporary workspace, plus helpers that fill in only the parts of a
// request the checks depend on.
class AnswerChecks : public ::testing::Test {
  protected:
    // The canonical form has symbolic links resolved, so the root passed to the checks is the real
    // path of the directory.
    AnswerChecks() : root(fs::canonical(dir.path())) {}

    void write(const std::string& relative, std::string_view bytes) const {
        tavlen::testing::write_text_file(root / relative, bytes);
    }

    // The instructions are filler. With the defaults a job has no inputs and owns no files, which
    // is enough for the types that don't write.
    JobRequest job(JobType type, std::vector<JobInput> inputs = {},
                   std::vector<std::string> owned = {}) const {
        JobRequest r{.instructions = "x", .job_type = type};
        r.inputs = std::move(inputs);
        r.owned_files = std::move(owned);
        return r;
    }

    std::expected<CheckedAnswer, AnswerError> check(const JobRequest& request, std::string_view reply) const {
        return check_worker_answer(root, request, reply);
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // computed from dir.path().
    tavlen::testing::TempDir dir;
    fs::path root;
};

TEST_F(AnswerChecks, EachJobTypeHasItsRulesAndSummary) {
    // Only these two files exist on disk. src/calc.py is never written, so the edit rows depend on
    // the input's content alone, and tests/old.py is there to be refused as an existing file that
    // was not an input.
    write("a.py", "one\ntwo\n");
    write("tests/old.py", "exists\n");
    // The content is chosen for its counts: "add" and "a + b" occur once each and can be replaced,
    // while "a" occurs 3 times and can't. The third value is the hash expected back as file_hash.
    const JobInput calc{"src/calc.py", "def add(a, b):\n    return a + b\n", "hc", std::nullopt};
    const JobInput owned_test{"tests/test_calc.py", "old\n", "ht", std::nullopt};

    // Both tables use this form; in the failure table summary holds the beginning of the expected
    // error.
    struct Case {
        JobRequest request;
        std::string reply;
        std::string result;  // empty: not compared
        std::string summary;
    };
    // One import line and 11 more make the 12 lines in the expected summary. The backslashes are
    // doubled because the text is pasted into JSON, where \n must still be an escape.
    const std::string twelve = "import calc\\n" + [] {
        std::string s;
        for (int k = 0; k < 11; ++k) s += "x\\n";
        return s;
    }();
    // Results are compared as exact JSON, so these rows also fix the member order and the defaults
    // written for absent fields, such as "note":"" and "line":null. Paths in locations come back
    // as the worker spelled them, whereas the code task's "src\calc.py" comes back as the owned
    // "src/calc.py".
    const std::vector<Case> passes{
        {job(JobType::SummarizeFile), R"(prose {"summary":"Reads one file.","symbols":[]} more)",
         R"({"summary":"Reads one file.","symbols":[]})", "3 words"},
        {job(JobType::SummarizeFile), R"({"summary":" one "})", R"({"summary":" one ","symbols":[]})",
         "1 words"},
        {job(JobType::FindUsages),
         R"({"locations":[{"path":"a.py","line":2},{"path":"./a.py","line":1,"note":"n"}]})",
         R"({"locations":[{"path":"a.py","line":2,"note":""},{"path":"./a.py","line":1,"note":"n"}]})",
         "2 locations"},
        {job(JobType::FindUsages), R"({"locations":[]})", R"({"locations":[]})", "0 locations"},
        {job(JobType::DraftCommitMessage), R"({"subject":"  Add a parser\r"})",
         "{\"subject\":\"  Add a parser\\r\",\"body\":\"\"}", "Add a parser"},
        {job(JobType::DraftCommitMessage), "{\"subject\":\"" + std::string(100, 's') + "\"}", "",
         std::string(60, 's') + "\u2026"},
        {job(JobType::ReviewDiff),
         R"({"findings":[{"severity":"high","message":"a"},{"path":"b","line":3,"severity":"low","message":"b"}],"verdict":"request_changes"})",
         R"({"findings":[{"path":"","line":null,"severity":"high","message":"a"},{"path":"b","line":3,"severity":"low","message":"b"}],"verdict":"request_changes"})",
         "2 findings, request changes"},
        {job(JobType::WriteUnitTest, {calc}, {"tests/test_calc.py"}),
         R"({"path":"./tests/test_calc.py","content":")" + twelve + R"(","covers":["add","sub","mul"]})", "",
         "tests/test_calc.py (12 lines, covers 3)"},
        {job(JobType::WriteUnitTest, {owned_test, calc}, {"tests/test_calc.py"}),
         R"({"path":"tests/test_calc.py","content":"new\n"})",
         R"({"path":"tests/test_calc.py","content":"new\n","covers":[],"file_hash":"ht"})",
         "tests/test_calc.py (1 lines)"},
        {job(JobType::CodeTask, {calc}, {"src/calc.py", "src/new.py"}),
         R"({"replacements":[{"path":"src\\calc.py","old_text":"a + b","new_text":"b + a"}],"files":[{"path":"src/new.py","content":"x = 1\n"}],"notes":" unsure \n"})",
         R"({"replacements":[{"path":"src/calc.py","old_text":"a + b","new_text":"b + a","file_hash":"hc"}],"files":[{"path":"src/new.py","content":"x = 1\n","covers":[],"file_hash":null}],"notes":"unsure"})",
         "1 replacement, 1 file"},
        {job(JobType::MechanicalEdit, {calc}),
         R"({"replacements":[{"path":"src/calc.py","old_text":"add","new_text":"plus"}]})",
         R"({"replacements":[{"path":"src/calc.py","old_text":"add","new_text":"plus","file_hash":"hc"}]})",
         "1 replacement"},
    };
    for (const auto& c : passes) {
        auto r = check(c.request, c.reply);
        ASSERT_TRUE(r) << c.reply << ": " << r.error().text;
        if (!c.result.empty()) {
            EXPECT_EQ(r->result, c.result) << c.reply;
        }
        EXPECT_EQ(r->summary, c.summary) << c.reply;
    }

    // Each reply here is valid JSON, so it gets past the parser and fails on its record or on a
    // rule of the job type. The "{}" row shows that both lists of a code task may be absent and
    // still be read, so the rule about having neither is what refuses it.
    const std::vector<Case> failures{
        {job(JobType::SummarizeFile), R"({"summary":"  "})", "", "the summary is empty"},
        {job(JobType::SummarizeFile), R"({"summary":"s","extra":1})", "",
         "the answer does not match the schema: unknown field `extra`, expected `summary` or `symbols`"},
        {job(JobType::ReviewDiff), R"({"findings":[]})", "",
         "the answer does not match the schema: missing field `verdict`"},
        {job(JobType::FindUsages), R"({"locations":[{"path":"a.py","line":3}]})", "", "a.py has no line 3"},
        {job(JobType::FindUsages), R"({"locations":[{"path":"a.py","line":0}]})", "", "a.py has no line 0"},
        {job(JobType::FindUsages), R"({"locations":[{"path":"gone.py","line":1}]})", "",
         "gone.py is not a readable file"},
        {job(JobType::DraftCommitMessage), R"({"subject":"Fix\n"})", "",
         "the subject must be one non-empty line"},
        {job(JobType::DraftCommitMessage), R"({"subject":" "})", "",
         "the subject must be one non-empty line"},
        {job(JobType::WriteUnitTest, {calc}, {"tests/test_calc.py"}),
         R"({"path":"tests/../calc.py","content":"x"})", "",
         "tests/../calc.py is not one of the files this job owns"},
        {job(JobType::WriteUnitTest, {calc}, {"tests/old.py"}), R"({"path":"tests/old.py","content":"x"})",
         "", "tests/old.py already exists but was not one of the input files"},
        {job(JobType::WriteUnitTest, {calc}, {"t.py"}), R"({"path":"t.py","content":" \n"})", "",
         "the path or the content is empty"},
        {job(JobType::WriteUnitTest, {calc}, {"t.py"}), R"({"path":"t.py","content":"<the whole file>"})", "",
         "the content of t.py is a placeholder, not a file"},
        {job(JobType::WriteUnitTest, {calc}, {".env"}), R"({"path":".env","content":"x"})", "", ""},
        {job(JobType::CodeTask, {calc}, {"src/calc.py"}), "{}", "", "there are no replacements or files"},
        {job(JobType::CodeTask, {calc}, {"src/calc.py"}),
         R"({"replacements":[{"path":"src/calc.py","old_text":"add","new_text":"plus"}],"files":[{"path":"./src/calc.py","content":"x"}]})",
         "", "src/calc.py is both edited and rewritten"},
        {job(JobType::CodeTask, {calc}, {"src/n.py"}),
         R"({"files":[{"path":"src/n.py","content":"x"},{"path":"src//n.py","content":"y"}]})", "",
         "src/n.py is written twice"},
        {job(JobType::CodeTask, {calc}, {"src/n.py"}), R"({"files":[{"path":"src/calc.py","content":"x"}]})",
         "", "src/calc.py is not one of the files this job owns"},
        {job(JobType::MechanicalEdit, {calc}),
         R"({"replacements":[{"path":"src/calc.py","old_text":"a","new_text":"b"}]})", "",
         "old_text \"a\" appears 3 times in src/calc.py; it must appear exactly once"},
    };
    for (const auto& c : failures) {
        auto r = check(c.request, c.reply);
        ASSERT_FALSE(r) << c.reply;
        EXPECT_EQ(r.error().kind, AnswerError::Kind::Invalid) << c.reply;
        // An empty summary stands for the ".env" row, where the reason after the colon comes from
        // the workspace code and is not compared.
        const std::string want = c.summary.empty() ? std::string(".env can't be written: ") : c.summary;
        EXPECT_TRUE(r.error().text.starts_with(want)) << c.reply << ": " << r.error().text;
    }

    // Empty replacements are declines with a wording per job type; comparing whole errors checks
    // the kind and the text together.
    EXPECT_EQ(check(job(JobType::WriteDocstrings, {calc}), R"({"replacements":[]})").error(),
              AnswerError::declined("it found nothing to document"));
    EXPECT_EQ(check(job(JobType::MechanicalEdit, {calc}), R"({"replacements":[]})").error(),
              AnswerError::declined("it found nothing to change"));
    // A decline is recognised before the record is read, so the missing findings and verdict don't
    // matter.
    EXPECT_EQ(check(job(JobType::ReviewDiff), R"({"declined":true,"reason":"too big"})").error(),
              AnswerError::declined("too big"));
}

}  // namespace
}  // namespace tavlen::agent
