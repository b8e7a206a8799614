/*
 * Tests what a leader's delegate call turns into: a finished JobRequest, or a PrepareError whose
 * wording is compared. The fixture owns a temporary workspace, parses the JSON arguments and hands
 * them to check_delegate_call with the root, the Git switch and the access mode. The cases cover
 * refusals, line ranges, titles, the size budget, linked files and the fallback to a Git diff.
 * Files must be written before the check that reads them, and the Git test must replace the root
 * and turn the switch on first. The last test needs no workspace and looks at comment_syntax
 * alone.
 */
#include "agent/delegate_check.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/comment_syntax.hpp"
#include "testing/git_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

class DelegateCheck : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so dir has to stay above root: the folder must
    // exist before its path is resolved. Resolving it removes symbolic links in the temporary path
    // itself, so they can't be confused with links a test makes on purpose.
    DelegateCheck() : root(fs::canonical(dir.path())) {}

    // Joins onto the current root, so after the Git test assigns a new root the same helper writes
    // into the repository.
    void write(const std::string& relative, std::string_view bytes) const {
        tavlen::testing::write_text_file(root / relative, bytes);
    }

    std::expected<JobRequest, PrepareError> check(std::string_view args_json,
                                                  AccessMode access = AccessMode::Agent) {
        auto args = parse_tool_args<DelegateArgs>(args_json);
        // An ASSERT can't be used here because it returns without a value. Bad JSON is recorded as
        // a failure, and the check then goes on with default arguments instead of reading a
        // missing value.
        EXPECT_TRUE(args) << args_json << ": " << (args ? "" : args.error());
        return check_delegate_call(root, git_enabled, args.value_or(DelegateArgs{}), access);
    }

    // For calls that should be accepted. A refusal is recorded with its text and an empty request
    // comes back, so callers that index into inputs assert the size first.
    JobRequest checked(std::string_view args_json, AccessMode access = AccessMode::Agent) {
        auto r = check(args_json, access);
        EXPECT_TRUE(r) << args_json << ": " << (r ? "" : r.error().text);
        return r.value_or(JobRequest{});
    }

    tavlen::testing::TempDir dir;
    fs::path root;
    // Off by default, which lets the refusal table expect the "Git is turned off" answer without a
    // repository.
    bool git_enabled = false;
};

// Several rows break more than one rule, and the expected message shows which rule is tested
// first. The first row has both an unknown job type and an unknown strategy, and the job type is
// reported. The second has a bad strategy and empty instructions, and the strategy is reported.
// Moving a check in the code under test therefore changes which message a row gets.
TEST_F(DelegateCheck, RefusalsComeInOrderAndTellTheLeaderWhatToChange) {
    write("a.c", "int a;\n");
    write("notes.txt", "n\n");
    // Two lines: the final line break ends the second line and does not begin a third, which is
    // why the range messages below say "which has 2 lines".
    write("log.txt", "1\n2\n");
    struct Case {
        std::string_view args;
        AccessMode access;
        std::string_view message;
    };
    // Paths in the messages are mostly echoed as the caller typed them, such as "./a.c" for the
    // repeated file. An owned path with ".." is refused even when it stays inside:
    // docs/../README.md gets README.md as a suggestion, while a/.. comes down to the root itself
    // and gets none.
    const std::vector<Case> cases{
        {R"({"job_type":"Summarize_file","instructions":"x","strategy":"no"})", AccessMode::Agent,
         "unknown job_type Summarize_file; use one of summarize_file, find_usages, write_docstrings, "
         "draft_commit_message, review_diff, write_unit_test, mechanical_edit, code_task"},
        {R"({"job_type":"summarize_file","instructions":"","strategy":" delegate_and_verify"})",
         AccessMode::Agent,
         "strategy  delegate_and_verify is not available yet; use delegate_and_verify or leave it out"},
        {R"({"job_type":"summarize_file","instructions":" \n\t"})", AccessMode::Agent,
         "say what the worker should do in instructions"},
        {R"({"job_type":"mechanical_edit","instructions":"x"})", AccessMode::Ask,
         "mechanical_edit changes files, so it needs Edit access or more; below that the leader only reads"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":[" ./ "]}})", AccessMode::Edit,
         "an owned_files entry is empty"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["docs/../README.md"]}})",
         AccessMode::Edit,
         "docs/../README.md can't be owned: it goes up a folder with `..`, which an owned path may not; name "
         "the file "
         "by its path from the workspace root (README.md if that is the one you mean)"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["a/.."]}})", AccessMode::Edit,
         "a/.. can't be owned: it goes up a folder with `..`, which an owned path may not; name the file by "
         "its path "
         "from the workspace root"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["../x.js"]}})",
         AccessMode::Edit, "../x.js can't be owned: it is outside the workspace"},
        {R"({"job_type":"write_unit_test","instructions":"x","inputs":{"owned_files":["t1.py","t2.py"]}})",
         AccessMode::Edit,
         "write_unit_test needs exactly one test file to write in inputs.owned_files, e.g. {\"inputs\": "
         "{\"files\": "
         "[\"src/menu.js\"], \"owned_files\": [\"tests/menu.test.js\"]}}; the code under test goes in "
         "inputs.files"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"files":["a.c"]}})", AccessMode::Edit,
         "code_task needs the files the worker may write in inputs.owned_files, e.g. {\"inputs\": "
         "{\"owned_files\": "
         "[\"src/menu.js\"]}}; it may only change those"},
        {R"({"job_type":"write_docstrings","instructions":"x","inputs":{"owned_files":["src/new.py"]}})",
         AccessMode::Edit,
         "write_docstrings only changes files that exist, and src/new.py does not; use code_task to create "
         "it"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["a.c","./a.c"]}})",
         AccessMode::Agent,
         "./a.c is listed more than once in inputs.files; give it once, as one line range that covers every "
         "part the "
         "worker needs or as the whole file"},
        {R"({"job_type":"mechanical_edit","instructions":"x","inputs":{"files":[{"path":"a.c","start_line":1,"end_line":1}]}})",
         AccessMode::Edit,
         "a.c is a file the worker may change, so it needs all of it; a line range is only for read-only "
         "context"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[{"path":"log.txt","start_line":0,"end_line":1}]}})",
         AccessMode::Agent, "lines 0\u20131 are not a range of log.txt, which has 2 lines"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[{"path":"log.txt","start_line":2,"end_line":1}]}})",
         AccessMode::Agent, "lines 2\u20131 are not a range of log.txt, which has 2 lines"},
        {R"({"job_type":"write_unit_test","instructions":"x","inputs":{"owned_files":["t.py"]}})",
         AccessMode::Edit,
         "write_unit_test needs the files to work on in inputs.files, e.g. {\"inputs\": {\"files\": "
         "[\"game.js\"]}}; "
         "naming them in instructions isn't enough, the worker only sees the inputs"},
        {R"({"job_type":"find_usages","instructions":"x","inputs":{"text":"  "}})", AccessMode::Agent,
         "find_usages needs the symbol to look for in inputs.text"},
        {R"({"job_type":"review_diff","instructions":"x"})", AccessMode::Agent,
         "Git is turned off for this workspace; pass the text to look at in inputs.text"},
        {R"({"job_type":"write_docstrings","instructions":"x","inputs":{"files":["notes.txt"]}})",
         AccessMode::Edit,
         "write_docstrings can't take notes.txt: Tavlen does not know how comments are written in that kind "
         "of file, "
         "so it could not tell that the result only adds documentation. Write its comments yourself, or use "
         "mechanical_edit and read the change"},
    };
    for (const auto& c : cases) {
        auto r = check(c.args, c.access);
        // Stops the test at the first call that is accepted, since reading error() from a
        // successful result would be invalid.
        ASSERT_FALSE(r) << c.args;
        // Compares the whole error, its kind as well as the full text, so a reworded message must
        // be changed here too.
        EXPECT_EQ(r.error(), PrepareError::invalid_arguments(std::string(c.message))) << c.args;
    }

    // Reading keeps the reader's own refusal; a job that only reads ignores owned_files altogether.
    write(".env", "KEY=1\n");
    auto secret = check(R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[".env"]}})");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().kind, PrepareError::Kind::NotAllowed);
    // The owned path "../x" lies outside the workspace and would refuse a code_task, as a row
    // above shows for "../x.js". Here the call passes and the list comes out empty.
    auto ignored = checked(
        R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["a.c"],"owned_files":["../x"]}})");
    EXPECT_TRUE(ignored.owned_files.empty());
}

TEST_F(DelegateCheck, TheRequestCarriesWhatTheWorkerReads) {
    std::string crlf;
    // Windows line ends are used on purpose: they show that the text given to the worker is
    // converted while the hash is taken from the bytes on disk.
    for (int k = 1; k <= 120; ++k) crlf += "line " + std::to_string(k) + "\r\n";
    write("log.txt", crlf);
    write("src/a.js", "export const a = 1;\n");
    write("tests/t.py", "def test(): pass\n");

    auto range = checked(
        R"({"job_type":"summarize_file","instructions":"  read it\n",)"
        R"("inputs":{"files":[{"path":"log.txt","start_line":100,"end_line":500}]},"acceptance":" "})");
    ASSERT_EQ(range.inputs.size(), 1u);
    std::string want;
    // Builds 21 lines joined by a plain line feed, with none after the last one, so a range
    // carries neither carriage returns nor a trailing break.
    for (int k = 100; k <= 120; ++k) want += (k > 100 ? "\n" : "") + ("line " + std::to_string(k));
    EXPECT_EQ(range.inputs[0].text, want);
    EXPECT_EQ(range.inputs[0].range_label, "lines 100\u2013120 of 120");
    // The hash covers the whole file, not the 21 lines handed over, so a change anywhere in the
    // file can be noticed later.
    EXPECT_EQ(range.inputs[0].content_hash, workspace::content_hash(crlf));
    // Instructions are tested for being blank but passed on untouched, spaces and line break
    // included. A blank acceptance text is dropped instead.
    EXPECT_EQ(range.instructions, "  read it\n");
    EXPECT_EQ(range.acceptance, std::nullopt);
    // The call did not mention wait, so this is the default for summarize_file. The
    // write_unit_test call further down also leaves it out and gets false.
    EXPECT_TRUE(range.wait);
    EXPECT_EQ(range.title, "Delegate summarize_file: log.txt");
    // A start beyond the last line is refused, not cut back: 121 is one past 120, so nothing would
    // be left to read. The message repeats the 500 that was asked for.
    auto past_end = check(
        R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[{"path":"log.txt","start_line":121,"end_line":500}]}})");
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().text, "lines 121\u2013500 are not a range of log.txt, which has 120 lines");

    // Owned spellings of one file keep one entry; an owned file is read first, whole, under its normalised
    // path, and not again when inputs.files names it.
    auto code = checked(R"({"job_type":"code_task","instructions":"x","acceptance":"tests pass","wait":true,)"
                        R"("inputs":{"owned_files":["src/a.js","./src/a.js","src\\a.js","src/new.js"],)"
                        R"("files":["./src/a.js",{"path":"log.txt","start_line":1,"end_line":2}]}})",
                        AccessMode::Edit);
    // The doubled backslash is a JSON escape, so the third spelling is src\a.js. All three become
    // src/a.js, and src/new.js stays in the list although it does not exist yet.
    EXPECT_EQ(code.owned_files, (std::vector<std::string>{"src/a.js", "src/new.js"}));
    // Two inputs come from four owned entries and two files: src/a.js once, then the part of
    // log.txt. The new file has nothing to read and adds no input.
    ASSERT_EQ(code.inputs.size(), 2u);
    EXPECT_EQ(code.inputs[0].path, "src/a.js");
    // No label means the worker got the whole file, which a file it may change requires.
    EXPECT_EQ(code.inputs[0].range_label, std::nullopt);
    EXPECT_EQ(code.inputs[1].text, "line 1\nline 2");
    EXPECT_EQ(code.acceptance, "tests pass");
    EXPECT_TRUE(code.wait);
    EXPECT_EQ(code.title, "Delegate code_task: src/a.js, src/new.js");
    EXPECT_EQ(job_writable_paths(code), code.owned_files);

    // No inputs.files is given, yet the call passes because the owned test file exists and serves
    // as the input. In the refusal table the same job with a missing t.py is turned down.
    auto test = checked(
        R"({"job_type":"write_unit_test","instructions":"x","inputs":{"owned_files":["./tests/t.py"]}})",
        AccessMode::Edit);
    ASSERT_EQ(test.inputs.size(), 1u);
    EXPECT_EQ(test.inputs[0].path, "tests/t.py");
    EXPECT_FALSE(test.wait);

    auto edit =
        checked(R"({"job_type":"mechanical_edit","instructions":"x","inputs":{"files":["./src/a.js"]}})",
                AccessMode::Edit);
    // For this job the writable paths come from inputs.files and keep the caller's "./". Code that
    // compares them with other paths has to normalise them first.
    EXPECT_EQ(job_writable_paths(edit), (std::vector<std::string>{"./src/a.js"}));

    struct Title {
        std::string_view args;
        std::string_view title;
    };
    // The symbol has 44 characters; the title keeps the first 40 and adds an ellipsis. Two input
    // files are counted instead of named, while the code_task above lists both of its owned files.
    const std::vector<Title> titles{
        {R"({"job_type":"find_usages","instructions":"x","inputs":{"text":"parse_config_file_with_defaults_and_env_vars"}})",
         "Delegate find_usages: \"parse_config_file_with_defaults_and_env_\u2026\""},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["src/a.js","log.txt"]}})",
         "Delegate summarize_file: 2 files"},
        {R"({"job_type":"review_diff","instructions":"x","inputs":{"text":"diff --git"}})",
         "Delegate review_diff: the diff"},
    };
    for (const auto& t : titles) EXPECT_EQ(checked(t.args).title, t.title) << t.args;
}

TEST_F(DelegateCheck, TheBudgetCountsInputsTextAndInstructions) {
    const auto lines_of = [](std::size_t bytes, std::size_t lines) {
        std::string out(bytes, 'x');
        // Overwrites the last byte of each equal part with a line break, so the size stays exact.
        // For 20480 bytes and 10 lines the breaks fall at 2047, 4095 and so on up to 20479.
        for (std::size_t k = 1; k <= lines; ++k) out[bytes * k / lines - 1] = '\n';
        return out;
    };
    write("a.txt", lines_of(20480, 10));
    write("b.txt", lines_of(10240, 5));
    write("c.txt", lines_of(10240, 5));
    // The four files add up to 20480 + 10240 + 10240 + 8192 = 49152 bytes, exactly 48 KB. The
    // one-byte instructions "x" bring it to 49153, so the job is over by a single byte.
    write("d.txt", std::string(8192, 'd'));
    const std::string_view args =
        R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["a.txt","b.txt","c.txt","d.txt"]}})";
    auto over = check(args);
    ASSERT_FALSE(over);
    // The sizes are shown in whole KB, so a job one byte over still reads as 48 KB. Three files
    // are listed, the largest first; of the two equal ones c.txt comes before b.txt, and d.txt is
    // left out.
    EXPECT_EQ(over.error(), PrepareError::invalid_arguments(
                                "budget_exceeded: the inputs are 48 KB; a job may carry at most 48 KB. "
                                "Largest: a.txt 20 KB, 10 lines, "
                                "c.txt 10 KB, 5 lines, b.txt 10 KB, 5 lines. Hand over only the part the "
                                "worker reads, as {\"path\": "
                                "..., \"start_line\": ..., \"end_line\": ...} in inputs.files, or split the "
                                "job. A file the worker "
                                "changes can't be a part: if that is the one too big, do the job yourself."));
    // One byte less makes the total 49152 with the instructions, which shows that the limit itself
    // is still allowed.
    write("d.txt", std::string(8191, 'd'));
    EXPECT_TRUE(check(args));

    // Text alone can overrun: nothing is listed then.
    const std::string big(49152, 't');
    auto text_only =
        check(R"({"job_type":"review_diff","instructions":"x","inputs":{"text":")" + big + "\"}}");
    ASSERT_FALSE(text_only);
    EXPECT_TRUE(text_only.error().text.starts_with(
        "budget_exceeded: the inputs are 48 KB; a job may carry at most 48 KB. Largest: . Hand over"))
        << text_only.error().text;
}

TEST_F(DelegateCheck, OwnedFilesMayNotHaveASecondName) {
    write("src/a.c", "int a;\n");
    write("h.c", "int h;\n");
    // The link target is relative, so it is resolved from the folder that holds the link and lnk
    // leads to root/src.
    fs::create_directory_symlink("src", root / "lnk");
    // Gives h.c a second name for the same file. Without that link the hard-link refusal below
    // could not occur, so a failure here ends the test.
    ASSERT_EQ(::link((root / "h.c").c_str(), (root / "h2.c").c_str()), 0);

    auto linked =
        check(R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["lnk/a.c"]}})");
    ASSERT_FALSE(linked);
    // The message offers src/a.c, the path with the link resolved, so the leader can repeat the
    // call with it.
    EXPECT_EQ(linked.error(),
              PrepareError::invalid_arguments(
                  "lnk/a.c can't be owned: it goes through a symbolic link, so the same file has a "
                  "second path that a job's file lock would not cover; name it as src/a.c"));
    // The file is named in inputs.files, not in owned_files: write_docstrings changes its inputs,
    // so they meet the same rule. Neither name of a hard link is the real one, so the message has
    // no other path to offer.
    auto hard = check(R"({"job_type":"write_docstrings","instructions":"x","inputs":{"files":["h.c"]}})");
    ASSERT_FALSE(hard);
    EXPECT_EQ(hard.error(), PrepareError::invalid_arguments(
                                "h.c can't be owned: it is a hard link, so the same file has a second "
                                "name that a job's file lock would not cover; change it yourself"));
    // Only files the job changes are held to it.
    EXPECT_TRUE(
        check(R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["h.c","lnk/a.c"]}})"));
}

TEST_F(DelegateCheck, WithoutTextOrInputsTheDiffIsTaken) {
    tavlen::testing::GitSandbox git;
    // The repository becomes the workspace for the rest of the test. The sandbox is a local of the
    // test body and outlives the checks that follow.
    root = fs::canonical(git.make_repo("w"));
    git_enabled = true;
    // Both files are committed first, so the tree starts clean and the next call has no diff to
    // take.
    git.commit_file(root, "a.txt", "one\n");
    git.commit_file(root, "b.txt", "two\n");

    const std::string_view commit = R"({"job_type":"draft_commit_message","instructions":"x"})";
    const std::string_view review = R"({"job_type":"review_diff","instructions":"x"})";
    auto nothing = check(commit);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), PrepareError::invalid_arguments(
                                   "there are no changes to look at; pass the text in inputs.text"));

    write("a.txt", "one staged\n");
    git.git(root, {"add", "a.txt"});
    // Leaves one change in the index and another only in the working tree, so each diff can be
    // told apart by its text.
    write("b.txt", "two unstaged\n");
    // A commit message is drafted from the staged change alone, as long as there is one.
    auto staged = checked(commit);
    ASSERT_TRUE(staged.text);
    EXPECT_NE(staged.text->find("+one staged"), std::string::npos);
    EXPECT_EQ(staged.text->find("two unstaged"), std::string::npos);
    EXPECT_EQ(staged.title, "Delegate draft_commit_message: the diff");
    // A review takes the opposite side: the unstaged change is present and the staged one is not.
    auto reviewed = checked(review);
    ASSERT_TRUE(reviewed.text);
    EXPECT_NE(reviewed.text->find("+two unstaged"), std::string::npos);
    EXPECT_EQ(reviewed.text->find("one staged"), std::string::npos);

    // Empties the index while b.txt stays modified. The same draft_commit_message call now falls
    // back to the unstaged diff.
    git.git(root, {"commit", "-q", "-m", "staged"});
    auto unstaged = checked(commit);
    ASSERT_TRUE(unstaged.text);
    EXPECT_NE(unstaged.text->find("+two unstaged"), std::string::npos);
}

TEST(CommentSyntax, KnowsAFileByItsNameOrExtension) {
    auto dockerfile = comment_syntax("build/Dockerfile");
    ASSERT_TRUE(dockerfile);
    EXPECT_TRUE(dockerfile->hash);
    EXPECT_EQ(dockerfile->directive_marks, (std::vector<std::string>{"#syntax=", "#escape=", "#check="}));
    // The full name decides here: CMakeLists.txt is known although notes.txt, with the same
    // extension, is not.
    auto cmake = comment_syntax("CMakeLists.txt");
    ASSERT_TRUE(cmake);
    EXPECT_TRUE(cmake->hash && cmake->directive_marks.empty() && !cmake->slash_star);
    // The capitals show that case is ignored when the extension is matched.
    auto dts = comment_syntax("types/x.D.TS");
    ASSERT_TRUE(dts);
    EXPECT_TRUE(dts->double_slash && dts->slash_star);
    EXPECT_EQ(dts->directive_starts, (std::vector<std::string>{"/// <reference", "/// <amd"}));
    EXPECT_EQ(dts->directive_marks, (std::vector<std::string>{"@jsx"}));
    auto haskell = comment_syntax("Main.hs");
    ASSERT_TRUE(haskell && haskell->block);
    EXPECT_EQ(haskell->block->first, "{-");
    auto python = comment_syntax("m.py");
    ASSERT_TRUE(python);
    EXPECT_TRUE(python->hash && python->docstrings);
    // The ending counts as well as the bare name, so a prefixed Dockerfile is recognised.
    EXPECT_TRUE(comment_syntax("app.web.dockerfile"));
    // A name that is not known gives no syntax at all; write_docstrings depends on that to refuse
    // notes.txt in the table above.
    for (std::string_view none : {".bashrc", "notes.txt", "Procfile", "src/readme"})
        EXPECT_FALSE(comment_syntax(none)) << none;
}

}  // namespace
}  // namespace tavlen::agent
