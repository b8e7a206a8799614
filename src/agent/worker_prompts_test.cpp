#include "agent/worker_prompts.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/job_records.hpp"

namespace tavlen::agent {
namespace {

std::string golden(const std::string& name) {
    std::ifstream in(std::string(TAVLEN_AGENT_SOURCE_DIR) + "/worker_prompts_golden/" + name + ".txt",
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

JobInput whole(std::string path, std::string text) {
    return {std::move(path), std::move(text), "h", std::nullopt};
}

TEST(WorkerPrompts, SystemTextsAreTheGoldenOnes) {
    for (JobType type : kAllJobTypes) {
        const std::string text = worker_system_text(type);
        EXPECT_EQ(text, golden(std::string(storage::to_text(type)))) << storage::to_text(type);
        EXPECT_TRUE(text.ends_with(
            "\n- If the job is beyond you, or the input is not what the instructions describe, "
            "answer {\"declined\": true, \"reason\": \"<why, in one sentence>\"} instead."));
    }
    EXPECT_EQ(direct_system_text(), golden("direct"));
}

TEST(WorkerPrompts, TheUserMessageHoldsInstructionsOwnershipAndInputs) {
    JobRequest plain{.instructions = "\n  Summarize.  \n", .job_type = JobType::SummarizeFile};
    plain.inputs = {whole("a.py", "  x = 1\n\n"), whole("b.py", "y")};
    plain.owned_files = {};
    const auto first = worker_system_prompt(plain);
    EXPECT_EQ(first.system, worker_system_text(JobType::SummarizeFile));
    EXPECT_EQ(first.user,
              "Instructions from the lead model:\nSummarize.\n\nINPUT\n"
              "\n--- file a.py ---\n  x = 1\n\n\n--- end of a.py ---\n"
              "\n--- file b.py ---\ny\n--- end of b.py ---\n");

    JobRequest code{.instructions = "  Add a helper.\n", .job_type = JobType::CodeTask};
    code.acceptance = "tests pass";
    code.owned_files = {"src/a.js"};
    code.inputs = {whole("./src/a.js", "a"), {"lib/b.js", "b", "h", "lines 3\u20139 of 40"}};
    code.text = " free ";
    const std::string user = worker_user_message(code);
    EXPECT_EQ(user,
              "Instructions from the lead model:\nAdd a helper.\n"
              "\nThe lead model will check your answer against this:\ntests pass\n"
              "\nThe files you own (the only paths you may write): src/a.js\n"
              "Read-only context (do not change): lib/b.js\n"
              "\nINPUT\n"
              "\n--- file ./src/a.js ---\na\n--- end of ./src/a.js ---\n"
              "\n--- file lib/b.js (lines 3\u20139 of 40; the rest is not shown; line numbers you give are "
              "the file's) "
              "---\nb\n--- end of lib/b.js ---\n"
              "\n--- text ---\n free \n--- end of text ---\n");

    // Every input owned: no read-only line.
    code.inputs.pop_back();
    EXPECT_EQ(worker_instructions_text(code).find("Read-only context"), std::string::npos);
}

TEST(WorkerPrompts, AReworkShowsThePreviousAnswerAsTheWorkerWroteIt) {
    JobRequest code{.instructions = "Do it", .job_type = JobType::CodeTask};
    code.owned_files = {"a.js"};
    code.inputs = {whole("a.js", "x")};
    const std::string stored =
        R"({"replacements":[{"path":"a.js","old_text":"x","new_text":"y","file_hash":"h"}],)"
        R"("files":[{"path":"n.js","content":"c","covers":[],"file_hash":null}],"notes":""})";
    const auto rework = build_worker_messages(code, stored, "\n Keep x.\n");
    EXPECT_EQ(rework.system, worker_system_text(JobType::CodeTask));
    EXPECT_EQ(
        rework.user,
        worker_instructions_text(code) +
            "\nThe lead model sent your answer back:\nKeep x.\n"
            "Answer again with the whole corrected JSON. Your previous answer follows the input.\n" +
            worker_input_text(code) +
            "\n--- your previous answer ---\n"
            R"({"files":[{"content":"c","path":"n.js"}],"notes":"","replacements":[{"new_text":"y","old_text":"x","path":"a.js"}]})"
            "\n--- end of your previous answer ---\n");

    struct Case {
        JobType type;
        std::string_view stored;
        std::string_view shown;
    };
    const std::vector<Case> cases{
        {JobType::SummarizeFile, R"({"summary":"s","symbols":[],"file_hash":"h"})",
         R"({"file_hash":"h","summary":"s","symbols":[]})"},
        {JobType::WriteUnitTest, R"({"path":"t.py","content":"c","covers":["f"],"file_hash":"h"})",
         R"({"content":"c","covers":["f"],"path":"t.py"})"},
        {JobType::MechanicalEdit,
         R"({"replacements":[{"path":"a","old_text":"o","new_text":"n","file_hash":"h"},3]})",
         R"({"replacements":[{"new_text":"n","old_text":"o","path":"a"},3]})"},
        {JobType::CodeTask, R"({"files":{"file_hash":"h"},"replacements":[]})",
         R"({"files":{"file_hash":"h"},"replacements":[]})"},
        {JobType::WriteDocstrings, "not json {", "not json {"},
    };
    for (const auto& c : cases) {
        JobRequest r{.instructions = "x", .job_type = c.type};
        const std::string user = build_worker_messages(r, c.stored, "f").user;
        EXPECT_NE(user.find("--- your previous answer ---\n" + std::string(c.shown) + "\n--- end"),
                  std::string::npos)
            << c.stored << "\n"
            << user;
    }
}

}  // namespace
}  // namespace tavlen::agent
