/*
 * Pins down how job records turn into text and back: the names and labels people see, the reading
 * of a worker's answer, the JSON a result is written as, and the reading of stored results. Worker
 * answers pass through json::parse and read_answer, where an unknown field is an error. Stored
 * results pass through read_stored_result, which picks the record from the JobType and skips
 * unknown fields. A missing required field is refused on both paths, so the two differ in what
 * extra input they bear, not in what they need.
 */
#include "agent/job_records.hpp"

#include <gtest/gtest.h>

#include "storage/team.hpp"

namespace tavlen::agent {
namespace {

namespace json = core::json;

// The answer read from text, or the reader's message.
template <typename Answer>
std::expected<Answer, std::string> answer_from(std::string_view text) {
    // Malformed JSON stops here, and well-formed JSON of the wrong shape stops at read_answer.
    // Both errors become plain strings, so a test can print them or compare their start without
    // caring which stage refused.
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().text());
    auto read = read_answer<Answer>(*value);
    if (!read) return std::unexpected(read.error().message);
    return *read;
}

TEST(JobRecords, NamesLabelsAndPhrases) {
    // Fixes the spelling of each name and also the order of kAllJobTypes, so reordering that list
    // fails here too.
    EXPECT_EQ(
        job_type_list(kAllJobTypes),
        "summarize_file, find_usages, write_docstrings, draft_commit_message, review_diff, write_unit_test, "
        "mechanical_edit, code_task");
    const std::vector<JobType> none;
    EXPECT_EQ(job_type_list(none), "");
    EXPECT_EQ(job_type_label(JobType::SummarizeFile), "Summaries");
    EXPECT_EQ(job_type_label(JobType::DraftCommitMessage), "Commit messages");
    EXPECT_EQ(job_type_label(JobType::CodeTask), "Code tasks");
    EXPECT_EQ(count_phrase(1, "location"), "1 location");
    EXPECT_EQ(count_phrase(3, "location"), "3 locations");
    // Zero takes the plural; of the counts tried here only 1 keeps the noun as given.
    EXPECT_EQ(count_phrase(0, "replacement"), "0 replacements");
    EXPECT_EQ(storage::to_text(JobStatus::Interrupted), "interrupted");
    EXPECT_EQ(storage::to_text(JobDecision::Unreviewed), "unreviewed");
    EXPECT_EQ(storage::to_text(FailureCode::NoEligibleWorker), "no_eligible_worker");
    EXPECT_EQ(storage::from_text<JobStatus>("done"), JobStatus::Done);

    // Worker w2 is listed twice under p, first without a name and then as "Later". The expected
    // plain "w2" shows that the first matching row decides, even when it has no name to offer. The
    // row for q shows that the provider must match as well as the model.
    const std::vector<storage::ModelProfile> profiles{
        {"p", "w1", "Ada", std::nullopt, false},
        {"p", "w2", std::nullopt, std::nullopt, false},
        {"p", "w2", "Later", std::nullopt, false},
        {"q", "w1", "Other", std::nullopt, false},
    };
    EXPECT_EQ(worker_display_name(profiles, {"p", "w1"}), "Ada (w1)");
    EXPECT_EQ(worker_display_name(profiles, {"p", "w2"}), "w2");
    // A worker with no row at all falls back to its model id.
    EXPECT_EQ(worker_display_name(profiles, {"p", "w3"}), "w3");
}

TEST(JobRecords, WorkerAnswersAreReadStrictly) {
    auto usages = answer_from<UsagesOut>(R"({"locations":[{"path":"a.py","line":3}]})");
    ASSERT_TRUE(usages) << usages.error();
    EXPECT_EQ(usages->locations, (std::vector<Location>{{"a.py", 3, ""}}));
    // A location may also come as an array in field order: path, line, note. 4294967295 is the
    // largest 32-bit unsigned value; one more is refused further down.
    auto as_array = answer_from<UsagesOut>(R"({"locations":[["a.py",4294967295,"n"]]})");
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->locations, (std::vector<Location>{{"a.py", 4294967295u, "n"}}));
    auto commit = answer_from<CommitOut>(R"({"subject":"Fix"})");
    ASSERT_TRUE(commit) << commit.error();
    EXPECT_EQ(commit->body, "");
    // A finding may leave out its path and give null for its line, while a location's null line is
    // refused below.
    auto review = answer_from<ReviewOut>(
        R"({"findings":[{"severity":"high","message":"m","line":null}],"verdict":"comment"})");
    ASSERT_TRUE(review) << review.error();
    EXPECT_EQ(review->findings.at(0).line, std::nullopt);
    auto code = answer_from<CodeTaskIn>("{}");
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(code->replacements.empty() && code->files.empty() && code->notes.empty());

    // Only the start of each message is compared, so the wording after it can change without
    // breaking the table.
    struct Refused {
        std::string_view text;
        std::string_view message_start;
    };
    // A repeated field is refused instead of letting the last one win. The top-level record must
    // be an object, although a location inside a list may be an array.
    const std::vector<Refused> summaries{
        {R"({"summary":5})", "invalid type: integer `5`, expected a string"},
        {R"({"summary":"s","extra":1})", "unknown field `extra`, expected `summary` or `symbols`"},
        {R"({"summary":"s","summary":"t"})", "duplicate field `summary`"},
        {R"({"symbols":[]})", "missing field `summary`"},
        {R"(["s",[]])", "invalid type: sequence, expected struct SummaryOut"},
    };
    for (const auto& c : summaries) {
        auto r = answer_from<SummaryOut>(c.text);
        // Stops at the first text that is wrongly accepted, because error() may not be called on
        // an expected that holds a value.
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.message_start)) << c.text << ": " << r.error();
    }
    // A line must be a whole number from 0 to 4294967295, so 2.5, -1 and 4294967296 each fail. The
    // array form with a single element is too short.
    const std::vector<Refused> locations{
        {R"({"locations":[{"path":"a","line":2.5}]})", "invalid type: floating point `2.5`"},
        {R"({"locations":[{"path":"a","line":-1}]})", "invalid value: integer `-1`"},
        {R"({"locations":[{"path":"a","line":4294967296}]})", "invalid value: integer `4294967296`"},
        {R"({"locations":[{"path":"a","line":null}]})", "invalid type: null"},
        {R"({"locations":[["a"]]})", "invalid length 1, expected struct Location"},
        {R"({"locations":[],"x":1})", "unknown field `x`, expected `locations`"},
    };
    for (const auto& c : locations) {
        auto r = answer_from<UsagesOut>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.message_start)) << c.text << ": " << r.error();
    }
    auto verdict = answer_from<ReviewOut>(R"({"findings":[],"verdict":"reject"})");
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(verdict.error().starts_with("unknown variant `reject`")) << verdict.error();
    // The subject is required, while the body could be left out above.
    EXPECT_FALSE(answer_from<CommitOut>(R"({"body":"b"})"));
}

TEST(JobRecords, ResultsAreWrittenCompactInDeclarationOrder) {
    // Only the message is set, so the expected text also fixes the defaults: severity low, and a
    // missing line written as null instead of being left out.
    Finding no_line;
    no_line.message = "m";
    EXPECT_EQ(
        result_json(ReviewOut{{no_line}, Verdict::RequestChanges}),
        R"({"findings":[{"path":"","line":null,"severity":"low","message":"m"}],"verdict":"request_changes"})");
    // The new text holds a real line break and real quotes. The raw literal below holds their JSON
    // escapes, so this checks the escaping as well as the field order.
    const CodeTaskOut code{{{"a.js", "x", "y\n\"q\"", "h"}}, {{"n.js", "c", {}, std::nullopt}}, ""};
    const std::string code_text =
        R"({"replacements":[{"path":"a.js","old_text":"x","new_text":"y\n\"q\"","file_hash":"h"}],)"
        R"("files":[{"path":"n.js","content":"c","covers":[],"file_hash":null}],"notes":""})";
    EXPECT_EQ(result_json(code), code_text);
    EXPECT_EQ(result_json(UsagesOut{{{"a.py", 7, "call"}}}),
              R"({"locations":[{"path":"a.py","line":7,"note":"call"}]})");
    EXPECT_EQ(result_json(SummaryOut{"s", {"f", "g"}}), R"({"summary":"s","symbols":["f","g"]})");
    EXPECT_EQ(result_json(NewFile{"t.py", "x", {"f"}, "h"}),
              R"({"path":"t.py","content":"x","covers":["f"],"file_hash":"h"})");

    // What was written reads back as the same record.
    auto back = read_stored_result(JobType::CodeTask, code_text);
    ASSERT_TRUE(back) << back.error().text();
    // std::get throws when the variant holds another record, so this also checks that CodeTask
    // selects CodeTaskOut.
    EXPECT_EQ(std::get<CodeTaskOut>(*back), code);
}

TEST(JobRecords, StoredResultsReadBackTolerantly) {
    // The unknown field "later" is skipped, and a new file without file_hash reads as having none.
    auto file =
        read_stored_result(JobType::WriteUnitTest, R"({"path":"t.py","content":"x","covers":[],"later":1})");
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(std::get<NewFile>(*file), (NewFile{"t.py", "x", {}, std::nullopt}));

    // Mechanical edits read back as DocstringsOut. The unknown x sits inside a replacement, so the
    // tolerance reaches nested records too.
    auto docs = read_stored_result(
        JobType::MechanicalEdit,
        R"({"replacements":[{"path":"a","old_text":"o","new_text":"n","file_hash":"h","x":2}]})");
    ASSERT_TRUE(docs) << docs.error().text();
    EXPECT_EQ(std::get<DocstringsOut>(*docs).replacements, (std::vector<Replacement>{{"a", "o", "n", "h"}}));

    // Unlike a new file, a replacement cannot do without its file_hash.
    auto no_hash = read_stored_result(JobType::WriteDocstrings,
                                      R"({"replacements":[{"path":"a","old_text":"o","new_text":"n"}]})");
    ASSERT_FALSE(no_hash);
    EXPECT_EQ(no_hash.error().message, "missing field `file_hash`");
    // Tolerance covers extra fields only: covers and symbols must be present, even if their lists
    // are empty.
    EXPECT_FALSE(read_stored_result(JobType::WriteUnitTest, R"({"path":"t.py","content":"x"})"));
    EXPECT_FALSE(read_stored_result(JobType::SummarizeFile, R"({"summary":"s"})"));
    EXPECT_FALSE(read_stored_result(JobType::CodeTask, "not json"));
}

}  // namespace
}  // namespace tavlen::agent
