/*
 * Runs sed and awk command lines through check_confined_program and compares the refusal text,
 * where an empty string means the command is allowed. Script files are written into a temporary
 * project first, so each verdict depends on what the guard reads from disk. Two kinds of refusal
 * are told apart: guard() words the one for a script that cannot be judged, script_reaches() the
 * one for a script that was read and does too much.
 */
#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/secret_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;

using testing::kConfinedTail;
using testing::words;
using tavlen::testing::write_text_file;

// Builds by hand the sentence that guarded_script_text formats, so the two have to change
// together.
std::string guard(std::string_view file, std::string_view key, std::string_view reason) {
    return std::string(file) + ": the guard reads a script before " + std::string(key) + " runs it, and this one " +
           std::string(reason) + ", so it isn't allowed while commands are kept inside the project folder (Settings "
                                 "\u2192 Agent)";
}

std::string script_reaches(std::string_view file, std::string_view key) {
    return std::string(file) + ": this " + std::string(key) +
           " script can run commands or reach files its arguments don't name" + kConfinedTail;
}

// The project is a subfolder of the temporary folder, which leaves room beside it for files that
// lie outside the project.
class ScriptGuard : public ::testing::Test {
protected:
    ScriptGuard() : project(fs::canonical(dir.path()) / "project") { fs::create_directories(project / "sub"); }

    std::string check(std::string_view line, const fs::path& working) {
        // The first word is the program and the rest are its arguments; an empty line would have
        // no front to take.
        std::vector<std::string> all = words(line);
        std::vector<std::string> args(all.begin() + 1, all.end());
        ConfineContext ctx;
        ctx.project_folder = project;
        ctx.working_folder = working;
        // No refusal becomes "", so allowed and refused commands fit in the same table.
        return check_confined_program(all.front(), args, ctx).value_or("");
    }
    std::string check(std::string_view line) { return check(line, project); }

    tavlen::testing::TempDir dir;
    fs::path project;
};

TEST_F(ScriptGuard, ScriptFilesAreJudgedLikeCodeOnTheCommandLine) {
    write_text_file(project / "script.sed", "r /etc/passwd\n");
    write_text_file(project / "ok.sed", "s/a/b/g\n/^#/d\n");
    write_text_file(project / "gen.awk", "BEGIN { system(\"date\") }\n");
    write_text_file(project / "out.awk", "{ print > \"elsewhere\" }\n");
    write_text_file(project / "read.awk", "{ getline x < \"other\" }\n");
    // Holds harmless look-alikes: system( inside a comment, a slash used for division and a bar
    // inside a string. A plain text search would refuse it.
    write_text_file(project / "ok.awk", "# system(\"x\") is only a comment\n{ print $1 / 2, \"a | b\" }\n");
    write_text_file(project / "sub" / "local.sed", "w x\n");

    const std::pair<std::string_view, std::string> cases[] = {
        {"sed -f script.sed f", script_reaches("script.sed", "sed")},
        {"sed -n --file=script.sed f", script_reaches("script.sed", "sed")},
        {"awk -f gen.awk f", script_reaches("gen.awk", "awk")},
        {"gawk --include out.awk f", script_reaches("out.awk", "gawk")},
        {"awk -f read.awk f", script_reaches("read.awk", "awk")},
        {"sed -f ok.sed f", ""},
        {"awk -f ok.awk f", ""},
        {"sed -f sub/local.sed f", script_reaches("sub/local.sed", "sed")},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(check(line), expected) << line;

    // Relative to the folder the command runs in.
    EXPECT_EQ(check("sed -f local.sed f", project / "sub"), script_reaches("local.sed", "sed"));
}

TEST_F(ScriptGuard, TheLimitIsTwoMebibytesAndEveryByteUpToItIsJudged) {
    const std::string tail = "w x\n";
    std::string script;
    while (script.size() + tail.size() < kGuardedScriptLimit) script += "p\n";
    // The only refused command sits in the last four bytes, so the refusal below proves that the
    // script was read to its end.
    script += tail;
    // The loop adds two bytes at a time and stops at 2097148; the four-byte tail then lands
    // exactly on the limit.
    ASSERT_EQ(script.size(), 2097152u);
    write_text_file(project / "big.sed", script);
    EXPECT_EQ(check("sed -f big.sed f"), script_reaches("big.sed", "sed"));

    // One byte over the limit turns the verdict from what the script does to its size.
    write_text_file(project / "big.sed", script + "\n");
    EXPECT_EQ(check("sed -f big.sed f"), guard("big.sed", "sed", "is too large"));
}

TEST_F(ScriptGuard, FilesItCannotJudgeAreRefusedWithTheReason) {
    // A FIFO with no writer would block an ordinary open for reading, so the test would hang if
    // the guard opened it that way.
    ASSERT_EQ(::mkfifo((project / "pipe.sed").c_str(), 0600), 0);
    // 0xFF and 0xFE cannot occur in valid UTF-8.
    write_text_file(project / "bad.sed", "p\n\xFF\xFE\n");
    write_text_file(dir.path() / "edit.sed", "p\n");
    write_text_file(project / ".git" / "x.sed", "p\n");
    write_text_file(project / ".env", "p\n");
    write_text_file(project / "real.awk", "{ print }\n");
    fs::create_symlink(dir.path() / "edit.sed", project / "link.sed");
    // This link stays inside the project and leads to a harmless script, so it is allowed;
    // innocent.sed is refused for the file it points to, not for its own name.
    fs::create_symlink(project / "real.awk", project / "alias.awk");
    fs::create_symlink(project / ".env", project / "innocent.sed");

    const std::pair<std::string_view, std::string> cases[] = {
        {"sed -f pipe.sed f", guard("pipe.sed", "sed", "isn't a regular file")},
        {"sed -f sub f", guard("sub", "sed", "isn't a regular file")},
        {"sed -f bad.sed f", guard("bad.sed", "sed", "isn't text")},
        {"sed -f ../edit.sed f", guard("../edit.sed", "sed", "is outside the project folder")},
        {"sed -f link.sed f", guard("link.sed", "sed", "is outside the project folder")},
        {"awk -f .git/x.sed f", guard(".git/x.sed", "awk", workspace::kReasonGit)},
        {"sed -f .env f", guard(".env", "sed", workspace::kReasonSecrets)},
        {"sed -f innocent.sed f", guard("innocent.sed", "sed", workspace::kReasonSecrets)},
        {"sed -f missing.sed f", guard("missing.sed", "sed", "can't be read")},
        {"sed -f ~/x.sed f", guard("~/x.sed", "sed", "can't be read")},
        {"awk -f alias.awk f", ""},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(check(line), expected) << line;
}

TEST_F(ScriptGuard, WithoutAProjectFolderNothingIsReadOrRefused) {
    ::mkfifo((project / "pipe.sed").c_str(), 0600);
    ConfineContext ctx;
    ctx.working_folder = project;
    // A FIFO, a path outside and a missing file would each be refused with a project folder set;
    // here each gives an empty text and no error.
    for (std::string_view path : {"pipe.sed", "../edit.sed", "missing.sed"}) {
        auto text = read_guarded_script(ctx, "sed", path);
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(*text, "") << path;
        std::vector<std::string> args = {"-f", std::string(path), "f"};
        EXPECT_FALSE(check_confined_program("sed", args, ctx)) << path;
    }
}

}  // namespace
}  // namespace tavlen::agent
