/*
 * Checks the refusal phrases, the parsing of decision names and the detection of changed files.
 * The refusal rows are plain TeamJob values run through review_refusal in one loop. The
 * ReviewInputs fixture works on real files in a temporary project, so hashes come from the disk
 * unless a test passes inputs of its own. Its later steps build on files that earlier steps wrote,
 * so their order matters.
 */
#include "agent/review_checks.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/team_jobs.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using storage::JobType;
using storage::TeamJob;
using D = ReviewDecision;

// A done, undecided, unapplied text job on its first try.
TeamJob done_job(JobType type = JobType::SummarizeFile) {
    // Fields not set here keep their defaults, and the rows depend on that: no decision, not used,
    // not direct, and fewer than two tries.
    TeamJob job;
    job.id = "J";
    job.job_type = type;
    job.status = "done";
    return job;
}

// Starts from done_job and overrides the status, so a direct job can be running or failed, with or
// without changed files.
TeamJob direct_job(std::string status, std::vector<std::string> changed) {
    TeamJob job = done_job(JobType::CodeTask);
    job.direct = true;
    job.status = std::move(status);
    job.changed_files = std::move(changed);
    return job;
}

// One row of the table: the job and decision to judge, and the phrase expected, where nullopt
// means the decision may go on.
struct RefusalCase {
    const char* row;
    TeamJob job;
    D decision;
    std::optional<std::string_view> phrase;
};

// The phrases are spelled out again instead of shared with the code, so a change of wording there
// shows up here.
TEST(ReviewRefusal, EachRowOfTheTable) {
    const std::string_view running = "is still running; collect it with team_wait first";
    const std::string_view no_result = "ended without a result; start a new job if you still need it";
    const std::string_view decided = "has already been decided";
    const std::string_view applied = "is already applied; fix it yourself";
    // Takes the job by value and returns the altered copy, so a row can start from touched without
    // affecting the rows after it.
    const auto with = [](TeamJob job, const std::function<void(TeamJob&)>& change) {
        change(job);
        return job;
    };
    // Undecided, with one changed file: the state in which a direct job can be accepted or
    // rejected.
    const TeamJob touched = direct_job("done", {"a.py"});
    const std::vector<RefusalCase> cases{
        {"direct running", direct_job("running", {}), D::Accept, running},
        {"direct rework", touched, D::Rework, "is already in the project; fix it yourself"},
        {"direct changed nothing", direct_job("done", {}), D::Reject,
         "changed nothing, so there is nothing to decide"},
        {"direct failed without changes", direct_job("failed", {}), D::Accept, no_result},
        {"direct accept undecided", touched, D::Accept, std::nullopt},
        {"direct reject undecided, failed but changed files", direct_job("failed", {"a.py"}), D::Reject,
         std::nullopt},
        {"direct tests_failed after accept", with(touched, [](TeamJob& j) { j.decision = "accepted"; }),
         D::TestsFailed, std::nullopt},
        {"direct accept once decided", with(touched, [](TeamJob& j) { j.decision = "rejected"; }), D::Accept,
         decided},
        {"staged accept", done_job(JobType::WriteDocstrings), D::Accept,
         "is a staged job; accept it by applying it with edit_file/write_file and from_job"},
        {"accept of an applied job", with(done_job(), [](TeamJob& j) { j.used = true; }), D::Accept, applied},
        {"accept of a rejected job", with(done_job(), [](TeamJob& j) { j.decision = "discarded"; }),
         D::Accept, decided},
        {"accept of an undecided done job", done_job(), D::Accept, std::nullopt},
        {"tests_failed on an applied job",
         with(done_job(JobType::WriteUnitTest), [](TeamJob& j) { j.used = true; }), D::TestsFailed,
         std::nullopt},
        {"tests_failed on an unapplied job", done_job(JobType::WriteUnitTest), D::TestsFailed,
         "is not applied; tests_failed is for a change you applied. Reject it or send it back instead"},
        {"rework of an accepted job", with(done_job(), [](TeamJob& j) { j.decision = "accepted"; }),
         D::Rework, applied},
        {"reject of a decided job", with(done_job(), [](TeamJob& j) { j.decision = "rejected"; }), D::Reject,
         decided},
        {"reject of a running job", with(done_job(), [](TeamJob& j) { j.status = "running"; }), D::Reject,
         running},
        {"rework after two tries", with(done_job(), [](TeamJob& j) { j.tries = 2; }), D::Rework,
         "has had 2 tries; do it yourself or reject it"},
        {"reject after two tries", with(done_job(), [](TeamJob& j) { j.tries = 2; }), D::Reject,
         std::nullopt},
        {"reject of a declined job", with(done_job(), [](TeamJob& j) { j.status = "declined"; }), D::Reject,
         no_result},
    };
    // The row name is printed on failure, as the loop would otherwise not tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(review_refusal(c.job, c.decision), c.phrase) << c.row;
}

TEST(ReviewRefusal, DecisionNames) {
    EXPECT_EQ(parse_review_decision("tests_failed"), D::TestsFailed);
    EXPECT_EQ(parse_review_decision("accept"), D::Accept);
    // Names are matched with their case, so a capital letter makes the decision unknown.
    EXPECT_EQ(parse_review_decision("Accept"), std::nullopt);
}

// Holds a temporary project with one file, calc.py, and a context rooted in it. GoogleTest builds
// a fresh fixture for each test, so edits in one do not reach the other.
class ReviewInputs : public ::testing::Test {
  protected:
    ReviewInputs() {
        // The canonical form has no symbolic links left in it, even when the temporary folder is
        // reached through one.
        context_.root = fs::canonical(dir_.path());
        context_.leads_team = true;
        write("calc.py", "def add(a, b):\n    return a + b\n");
    }
    void write(const std::string& path, const std::string& text) {
        tavlen::testing::write_text_file(context_.root / path, text);
    }
    // Dereferences the parse result unchecked, so the text passed in must be valid JSON.
    static core::json::Value value(const std::string& text) { return *core::json::parse(text); }
    // With the default empty span no input matches, and the current hash is taken from the
    // workspace.
    bool changed(const std::string& entry, std::span<const JobInput> inputs = {}) {
        return file_changed_since_read(inputs, context_.root, value(entry));
    }
    // Builds an answer entry; a missing hash is written as a bare null, which stands for a file
    // that was new to the worker.
    static std::string entry(const std::string& path, const std::optional<std::string>& hash) {
        // Doubled braces are fmt's escape for literal ones, so the outer pair ends up as the JSON
        // object's own.
        return fmt::format(R"({{"path":"{}","content":"x","file_hash":{}}})", path,
                           hash ? "\"" + *hash + "\"" : std::string("null"));
    }

    tavlen::testing::TempDir dir_;
    ToolContext context_;
};

TEST_F(ReviewInputs, AFileCountsAsChangedOnlyWhenItsContentDiffers) {
    // Hashes the same text the fixture wrote, so the two literals have to be kept equal.
    const std::string before = workspace::content_hash("def add(a, b):\n    return a + b\n");
    EXPECT_FALSE(changed(entry("calc.py", before)));
    write("calc.py", "def add(a, b):\n    return b + a\n");
    // The leading "./" also shows that the path is normalised before the file is looked up.
    EXPECT_TRUE(changed(entry("./calc.py", before)));
    // Edited and put back: the worker's read still holds.
    write("calc.py", "def add(a, b):\n    return a + b\n");
    // Only content counts: the file was written twice since, yet its hash equals the recorded one
    // again.
    EXPECT_FALSE(changed(entry("calc.py", before)));

    // A file that was new to the worker is unchanged while it stays missing, changed once it exists.
    EXPECT_FALSE(changed(entry("tests/test_calc.py", std::nullopt)));
    // The same null hash now meets an existing file, so one side has a hash and the other has
    // none.
    write("tests/test_calc.py", "import calc\n");
    EXPECT_TRUE(changed(entry("tests/test_calc.py", std::nullopt)));
    // A recorded file that is gone changed.
    EXPECT_TRUE(changed(entry("gone.py", before)));

    // The input as read again answers for its path, not a second look at the disk.
    const std::vector<JobInput> inputs{{"calc.py", "", "fresh-hash", std::nullopt}};
    // On disk calc.py still hashes to the recorded value, so only the input's "fresh-hash" can
    // make this true.
    EXPECT_TRUE(changed(entry("calc.py", before), inputs));
    // The reverse: the recorded hash agrees with the input though it does not match the disk.
    EXPECT_FALSE(changed(entry("calc.py", "fresh-hash"), inputs));

    // Entries that name no file.
    EXPECT_FALSE(changed(R"({"content":"x"})"));
    // The path is a number, so the entry is passed over before its hash is compared.
    EXPECT_FALSE(changed(R"({"path":3,"file_hash":"h"})"));
    EXPECT_FALSE(changed(R"(["calc.py"])"));
}

TEST_F(ReviewInputs, TheReReadPreparesTheCallAgainAndTestsTheAnswersFiles) {
    const std::string args =
        R"({"job_type":"mechanical_edit","instructions":"Rename add","inputs":{"files":["calc.py"]}})";
    const std::string hash = workspace::content_hash("def add(a, b):\n    return a + b\n");
    const std::string answer = fmt::format(
        R"({{"replacements":[{{"path":"calc.py","old_text":"add","new_text":"plus","file_hash":"{}"}}]}})",
        hash);
    // Fixes the arguments and modes, so the calls below differ only in the previous answer and in
    // what is on disk at that moment.
    const auto reread = [&](const std::string& previous) {
        return reread_job_inputs(context_, args, previous, storage::AccessMode::Edit,
                                 storage::ApprovalMode::Manual);
    };

    auto same = reread(answer);
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->changed);
    // Has to be an ASSERT, since the next line indexes the first input.
    ASSERT_EQ(same->request.inputs.size(), 1u);
    EXPECT_EQ(same->request.inputs[0].content_hash, hash);

    // The files entry is tested after the replacements, and a damaged stored answer changes nothing.
    const std::string with_new_file =
        fmt::format(R"({{"replacements":[],"files":[{}],"notes":""}})", entry("new.py", std::nullopt));
    // The empty replacements list lets the loop move on to files, where a null hash and a missing
    // new.py agree.
    EXPECT_FALSE(reread(with_new_file)->changed);
    write("new.py", "x\n");
    EXPECT_TRUE(reread(with_new_file)->changed);
    // This text fails to parse, while "[1]" below parses but is no object; both return the
    // prepared request with changed left false.
    EXPECT_FALSE(reread("not json")->changed);
    EXPECT_FALSE(reread("[1]")->changed);

    write("calc.py", "def add(a, b):\n    return a - b\n");
    auto edited = reread(answer);
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->changed);
    // The request carries the edited text, so the job would go back with the file as it is now and
    // not as the worker first saw it.
    EXPECT_EQ(edited->request.inputs[0].text, "def add(a, b):\n    return a - b\n");

    // A write_unit_test answer is one file: the answer object itself is tested.
    const std::string unit_args =
        R"({"job_type":"write_unit_test","instructions":"Test add","inputs":{"files":["calc.py"],"owned_files":["tests/test_calc.py"]}})";
    auto unit = reread_job_inputs(context_, unit_args, entry("tests/test_calc.py", std::nullopt),
                                  storage::AccessMode::Edit, storage::ApprovalMode::Manual);
    ASSERT_TRUE(unit) << unit.error();
    // The recorded hash is null and the test file was never written, so the top-level entry is
    // unchanged.
    EXPECT_FALSE(unit->changed);

    // What the preparation refuses now is the error.
    fs::remove(context_.root / "calc.py");
    auto gone = reread(answer);
    ASSERT_FALSE(gone);
    // The answer is the same as before; preparation fails first, so the error is about the missing
    // input and no hash is compared.
    EXPECT_NE(gone.error().find("calc.py"), std::string::npos) << gone.error();
    // Only the first seven characters are compared, which leaves the rest of the preparation's
    // message free to change.
    EXPECT_EQ(reread_job_inputs(context_, R"({"path":"calc.py"})", answer, storage::AccessMode::Edit,
                                storage::ApprovalMode::Manual)
                  .error()
                  .substr(0, 7),
              "missing");
}

}  // namespace
}  // namespace tavlen::agent
