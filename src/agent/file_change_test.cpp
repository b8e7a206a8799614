/*
 * Exercises prepare_edit and prepare_write against real files in a temporary folder. A test puts
 * files there, adds claims, finished jobs or a worker scope to the context, and then checks either
 * the prepared change (path, content, expected hash, title, preview) or the refusal. Many refusals
 * are compared word for word, so rewording a message in the code under test breaks them here.
 * Steps inside a test build on each other: files, claims and jobs set up early are still there for
 * later calls, so moving a block can change its outcome.
 */
#include "agent/file_change.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture for each TEST_F, so one test's files, claims and jobs don't
// reach the next.
class FileChangeTest : public ::testing::Test {
protected:
    FileChangeTest() { context.root = dir.path(); }

    // The bytes must land unchanged, line endings included: tests compare expected_hash with
    // content_hash of the very string they passed here.
    void put(std::string_view name, std::string_view bytes) { tavlen::testing::write_text_file(dir.path() / name, bytes); }

    PrepareError edit_refusal(EditArgs args) {
        auto r = prepare_edit(context, args);
        EXPECT_FALSE(r.has_value()) << args.path;
        // With a value present, error() would be undefined behaviour, so a change that was wrongly
        // accepted yields a default error after the expectation above has recorded the failure.
        return r ? PrepareError{} : r.error();
    }
    PrepareError write_refusal(WriteArgs args) {
        auto r = prepare_write(context, args);
        EXPECT_FALSE(r.has_value()) << args.path;
        return r ? PrepareError{} : r.error();
    }

    // Fills in the provenance only; the test adds replacements or files itself. "m1" and the job
    // type come back in the expected titles, as in "Apply mechanical_edit from m1 to f.txt".
    FinishedJob job(std::string id, storage::JobType type) {
        FinishedJob out;
        out.provenance = storage::Provenance{std::move(id), type, "p1", "m1"};
        return out;
    }

    tavlen::testing::TempDir dir;
    ToolContext context;
};

TEST_F(FileChangeTest, EditReplacesOneExactPlace) {
    const std::string crlf = "one\r\ntwo\r\nthree\r\n";
    put("f.txt", crlf);
    // The arguments use bare \n while the file has \r\n. Both texts are fitted first: "one\r\ntwo"
    // is found, "1\r\n2" goes in, and the rest, "\r\nthree\r\n", stays as it was.
    auto edit = prepare_edit(context, EditArgs{"f.txt", "one\ntwo", "1\n2", std::nullopt});
    ASSERT_TRUE(edit.has_value()) << edit.error().text;
    EXPECT_EQ(edit->change.path, "f.txt");
    EXPECT_EQ(edit->change.new_content, "1\r\n2\r\nthree\r\n");
    // The hash is that of the file before the edit, not of the new content.
    EXPECT_EQ(edit->change.expected_hash, workspace::content_hash(crlf));
    EXPECT_EQ(edit->change.byte_order_mark, std::nullopt);
    EXPECT_EQ(edit->title, "Edit f.txt");
    EXPECT_EQ(edit->provenance, std::nullopt);
    const auto& patch = std::get<storage::ActionPreview::Patch>(edit->preview.value);
    ASSERT_EQ(patch.files.size(), 1u);
    EXPECT_EQ(patch.files[0].path, "f.txt");
    // The lines "one" and "two" both count as deleted, since each is replaced.
    EXPECT_EQ(patch.files[0].deletions, 2u);

    // old_text that is the whole file takes the file's line endings.
    auto whole = prepare_edit(context, EditArgs{"f.txt", "one\ntwo\nthree\n", "a\nb\n", std::nullopt});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->change.new_content, "a\r\nb\r\n");

    // "aa" sits in "aaa" at offsets 0 and 1. The expected count of 2 shows that overlapping
    // occurrences count; a search that jumps past each match would find one and accept the edit.
    put("g.txt", "aaa");
    const std::vector<std::pair<EditArgs, std::string>> refusals{
        {{"g.txt", "aa", "b", std::nullopt}, "old_text appears 2 times in g.txt; include more surrounding text"},
        {{"g.txt", "", "b", std::nullopt}, "old_text is empty; use write_file to create a file"},
        {{"g.txt", "zz", "b", std::nullopt}, "old_text was not found in g.txt; read the file and copy the text exactly"},
        {{"g.txt", std::nullopt, "b", std::nullopt},
         "give old_text and new_text, or only from_job to apply a delegated job's replacements"},
        {{"g.txt", "aaa", std::nullopt, std::nullopt},
         "give old_text and new_text, or only from_job to apply a delegated job's replacements"},
    };
    for (const auto& [args, text] : refusals) EXPECT_EQ(edit_refusal(args), PrepareError::invalid_arguments(text));
    EXPECT_EQ(edit_refusal(EditArgs{"none.txt", "a", "b", std::nullopt}).kind, PrepareError::Kind::Failed);
    // The file exists and holds "A" exactly once, so nothing but its name can cause the refusal.
    put(".env", "A=1\n");
    EXPECT_EQ(edit_refusal(EditArgs{".env", "A", "B", std::nullopt}),
              PrepareError::not_allowed(".env may contain secrets, so Tavlen does not read it"));
}

TEST_F(FileChangeTest, WriteCreatesOrReplaces) {
    // There is no file whose line endings could be followed, so the mixed "a\r\nb" is kept as
    // given. The missing expected hash records that no file was there.
    auto created = prepare_write(context, WriteArgs{"sub/n.txt", "a\r\nb", std::nullopt});
    ASSERT_TRUE(created.has_value()) << created.error().text;
    EXPECT_EQ(created->change.new_content, "a\r\nb");
    EXPECT_EQ(created->change.expected_hash, std::nullopt);
    EXPECT_EQ(created->title, "Create sub/n.txt");
    const auto& patch = std::get<storage::ActionPreview::Patch>(created->preview.value);
    ASSERT_EQ(patch.files.size(), 1u);
    EXPECT_TRUE(patch.files[0].is_new);
    EXPECT_FALSE(fs::exists(dir.path() / "sub")) << "preparing writes nothing";

    put("f.txt", "x\r\ny\r\n");
    auto replaced = prepare_write(context, WriteArgs{"f.txt", "a\nb\n", std::nullopt});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->change.new_content, "a\r\nb\r\n");
    EXPECT_EQ(replaced->change.expected_hash, workspace::content_hash("x\r\ny\r\n"));
    EXPECT_EQ(replaced->title, "Replace f.txt");

    EXPECT_EQ(write_refusal(WriteArgs{"f.txt", std::nullopt, std::nullopt}),
              PrepareError::invalid_arguments("give content, or only from_job to write a delegated job's file"));
    EXPECT_EQ(write_refusal(WriteArgs{".git/config", "x", std::nullopt}).kind, PrepareError::Kind::NotAllowed);
}

TEST_F(FileChangeTest, ClaimsAndFinishedJobs) {
    const std::string text = "one\ntwo\nthree\n";
    put("f.txt", text);
    // The claim is stored as "f.txt" while the edit says "./f.txt": the lookup has to match
    // different spellings of one path, yet the message repeats the caller's spelling.
    context.claims["f.txt"] = FileClaim{"j1", HoldState::Running};
    const EditArgs own_edit{"./f.txt", "one", "1", std::nullopt};
    EXPECT_EQ(edit_refusal(own_edit),
              PrepareError::not_allowed(
                  "files_busy: ./f.txt belongs to job j1; wait for it with team_wait or reject it first"));

    FinishedJob j1 = job("j1", storage::JobType::MechanicalEdit);
    const std::string hash = workspace::content_hash(text);
    // The second replacement's text is gone after the first: skipped, not an error.
    j1.replacements = {{"f.txt", "one\ntwo", "1", hash}, {"other.txt", "x", "y", "h"}, {"./f.txt", "two", "2", hash},
                       {"f.txt", "three", "3", hash}};
    // The claim still says Running. The entry in finished_jobs alone turns the advice from waiting
    // into applying or rejecting the result.
    context.finished_jobs["j1"] = j1;
    EXPECT_EQ(edit_refusal(own_edit),
              PrepareError::not_allowed("files_busy: ./f.txt belongs to job j1; its result is ready: apply it with "
                                        "from_job, or reject it with team_review"));

    // Traced: "one\ntwo" becomes "1", giving "1\nthree\n"; "two" is no longer there; "three"
    // becomes "3", giving "1\n3\n". The other.txt entry plays no part, and "./f.txt" counts as
    // f.txt.
    auto applied = prepare_edit(context, EditArgs{"f.txt", std::nullopt, std::nullopt, "j1"});
    ASSERT_TRUE(applied.has_value()) << applied.error().text;
    EXPECT_EQ(applied->change.new_content, "1\n3\n");
    EXPECT_EQ(applied->change.expected_hash, hash);
    EXPECT_EQ(applied->provenance, j1.provenance);
    EXPECT_EQ(applied->title, "Apply mechanical_edit from m1 to f.txt");

    // Naming the job with old_text and new_text of one's own only lends the provenance and passes the claim.
    auto own_with_job = prepare_edit(context, EditArgs{"f.txt", "one", "1", "j1"});
    ASSERT_TRUE(own_with_job.has_value());
    EXPECT_EQ(own_with_job->provenance, j1.provenance);

    EXPECT_EQ(edit_refusal(EditArgs{"g.txt", std::nullopt, std::nullopt, "j1"}),
              PrepareError::invalid_arguments("job j1 has no replacements for g.txt"));
    // The file no longer has the hash stored with the job's replacements, so they are refused
    // before any text is searched for.
    put("f.txt", "changed\n");
    context.claims.clear();
    EXPECT_EQ(edit_refusal(EditArgs{"f.txt", std::nullopt, std::nullopt, "j1"}),
              PrepareError::failed("f.txt changed since the worker read it; delegate the job again or edit it yourself"));

    // j2 is not in finished_jobs, so this message also shows that direct jobs are recognised
    // before the general "not a finished job" answer.
    context.direct_jobs.insert("j2");
    EXPECT_EQ(edit_refusal(EditArgs{"f.txt", "a", "b", "j2"}),
              PrepareError::invalid_arguments("job j2 changed files directly; its change is already in the project. "
                                              "Decide with team_review accept, tests_failed or reject."));
    EXPECT_EQ(write_refusal(WriteArgs{"f.txt", "x", "a\"b"}),
              PrepareError::invalid_arguments("from_job \"a\\\"b\" is not a finished team_delegate job in this chat "
                                              "(collect a background job with team_wait first)"));
}

TEST_F(FileChangeTest, ClaimFoundThroughAFolderLink) {
    put("manual/a.txt", "a\n");
    fs::create_directory_symlink(dir.path() / "manual", dir.path() / "docs");
    // The claim names the real folder and the call goes through the link, so comparing path text
    // alone would miss it.
    context.claims["manual/a.txt"] = FileClaim{"j9", HoldState::OtherChat};
    EXPECT_EQ(write_refusal(WriteArgs{"docs/a.txt", "b\n", std::nullopt}),
              PrepareError::not_allowed("files_busy: docs/a.txt belongs to job j9 of another chat in this project; this "
                                        "chat can't wait for it or reject it. The file is free once that chat has "
                                        "decided on the job"));
    // Only the state differs from the call above; each hold state has its own advice.
    context.claims["manual/a.txt"].state = HoldState::Stopping;
    EXPECT_EQ(write_refusal(WriteArgs{"docs/a.txt", "b\n", std::nullopt}).text,
              "files_busy: docs/a.txt belongs to job j9, which was dropped and is still stopping; nothing is left to "
              "collect or reject, try again shortly");
}

TEST_F(FileChangeTest, JobFiles) {
    FinishedJob j3 = job("j3", storage::JobType::CodeTask);
    // The third field is the file's hash when the job started from it; nullopt means that no such
    // file existed then.
    j3.files = {{"n.txt", "new\n", std::nullopt}, {"f.txt", "a\nb\n", workspace::content_hash("x\r\n")}};
    context.finished_jobs["j3"] = j3;

    auto created = prepare_write(context, WriteArgs{"n.txt", std::nullopt, "j3"});
    ASSERT_TRUE(created.has_value()) << created.error().text;
    EXPECT_EQ(created->change.new_content, "new\n");
    EXPECT_EQ(created->title, "Create n.txt from m1's code_task");

    // These bytes match the stored hash, so the job's content is accepted, and its \n endings
    // become \r\n to follow the file on disk.
    put("f.txt", "x\r\n");
    auto replaced = prepare_write(context, WriteArgs{"f.txt", std::nullopt, "j3"});
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
    EXPECT_EQ(replaced->change.new_content, "a\r\nb\r\n");
    EXPECT_EQ(replaced->title, "Replace f.txt from m1's code_task");

    // The job expected no n.txt, so a file that has appeared since counts as a change, whatever it
    // holds.
    put("n.txt", "someone else\n");
    EXPECT_EQ(write_refusal(WriteArgs{"n.txt", std::nullopt, "j3"}),
              PrepareError::failed("n.txt changed since the worker was asked; delegate the job again or write it yourself"));
    EXPECT_EQ(write_refusal(WriteArgs{"z.txt", std::nullopt, "j3"}),
              PrepareError::invalid_arguments("job j3 did not write z.txt"));
}

TEST_F(FileChangeTest, DirectWorkerChangesOnlyFilesItOwnsAsItSawThem) {
    put("f.txt", "v1\n");
    context.worker_scope = std::make_shared<WorkerScope>();
    // The key is the plain path used for lookup, the value the spelling handed back: an edit of
    // "f.txt" yields the path "./f.txt".
    context.worker_scope->owned = {{"f.txt", "./f.txt"}, {"b.txt", "b.txt"}, {"a/c.txt", "a/c.txt"}};

    // f.txt is owned but has no entry in seen, and a file never read is treated like one that
    // changed.
    EXPECT_EQ(edit_refusal(EditArgs{"f.txt", "v1", "v2", std::nullopt}),
              PrepareError::failed("f.txt changed since you last read it; read the whole file again"));
    // The list is expected in order of the owned spellings, which puts "./f.txt" first; ordering
    // by key would put it last.
    EXPECT_EQ(edit_refusal(EditArgs{"x.txt", "v1", "v2", std::nullopt}),
              PrepareError::not_allowed("x.txt is not one of the files you own; you may change only ./f.txt, a/c.txt, b.txt"));
    // j1 is not a finished job here, yet the message is about from_job itself: a worker is refused
    // before the job is looked up.
    EXPECT_EQ(edit_refusal(EditArgs{"f.txt", std::nullopt, std::nullopt, "j1"}),
              PrepareError::not_allowed(
                  "from_job is not available here: write the change yourself with old_text and new_text, or content"));

    context.worker_scope->seen.with([](auto& seen) { seen["f.txt"] = workspace::content_hash("v1\n"); });
    auto edit = prepare_edit(context, EditArgs{"f.txt", "v1", "v2", std::nullopt});
    ASSERT_TRUE(edit.has_value()) << edit.error().text;
    EXPECT_EQ(edit->change.path, "./f.txt");

    // A file it owns that did not exist when it looked may be created; once it exists, it must be read.
    context.worker_scope->seen.with([](auto& seen) { seen["b.txt"] = std::nullopt; });
    EXPECT_TRUE(prepare_write(context, WriteArgs{"b.txt", "new\n", std::nullopt}).has_value());
    put("b.txt", "appeared\n");
    EXPECT_EQ(write_refusal(WriteArgs{"b.txt", "new\n", std::nullopt}),
              PrepareError::failed("b.txt changed since you last read it; read the whole file again"));
}

}  // namespace
}  // namespace tavlen::agent
