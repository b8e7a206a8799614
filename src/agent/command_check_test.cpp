/*
 * Checks the verdict and wording that check_command_line gives for whole command lines. The
 * fixture builds a small project tree on disk for each test, and its check helper splits a line
 * into a program and its arguments and judges them against that tree. The tables then compare kind
 * and text together, so a change of wording fails here as well as a change of verdict. Expected
 * texts are put together from the reported name and one of two shared endings.
 */
#include "agent/command_check.hpp"

#include <gtest/gtest.h>

#include "agent/confine_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using Kind = CommandCheck::Kind;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace, so this stands between the two unnamed blocks.
void PrintTo(const CommandCheck& check, std::ostream* out) {
    // Indexed by the numeric value of Kind, so the order must follow the enum and a new kind needs
    // a name here.
    static constexpr const char* kNames[] = {"clear", "outside", "refused"};
    *out << kNames[static_cast<int>(check.kind)] << " \"" << check.text << "\"";
}

namespace {

const std::string kOutsideTail = " is outside the project folder; commands are kept inside it (Settings \u2192 Agent)";
const std::string kInsideTail =
    ", so commands may not use it while they are kept inside the project folder (Settings \u2192 Agent)";

// A project holding notes.md, config/.env.local and the folder keys/.ssh, and no server.key.
class CheckCommandLine : public ::testing::Test {
protected:
    CheckCommandLine() {
        // Resolved before use, so the paths built from root hold no symbolic link of the temporary
        // folder's own path.
        root = fs::canonical(project.path());
        tavlen::testing::write_text_file(root / "notes.md", "notes\n");
        tavlen::testing::write_text_file(root / "config/.env.local", "KEY=1\n");
        fs::create_directories(root / "keys/.ssh");
        fs::create_directories(root / "sub");
    }

    // The line needs at least one word, since the first is taken as the program. An empty folder
    // means the command runs in root.
    CommandCheck check(std::string_view line, const fs::path& folder = {}) {
        auto all = testing::words(line);
        std::vector<std::string> args(all.begin() + 1, all.end());
        return check_command_line(all.front(), args, root, folder.empty() ? root : folder);
    }

    tavlen::testing::TempDir project;
    fs::path root;
};

TEST_F(CheckCommandLine, NamesInsideOutsideAndProtected) {
    struct Case {
        std::string_view line;
        Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {"ls", Kind::Clear, ""},
        {"cat notes.md sub/../notes.md", Kind::Clear, ""},
        {"head -n 5 /etc/passwd", Kind::Outside, "/etc/passwd" + kOutsideTail},
        {"less ~/.gnupg/pubring.kbx", Kind::Refused,
         "~/.gnupg/pubring.kbx: may contain GPG keys, so commands may not use it (Settings \u2192 Agent)"},
        {"cat config/.env.local", Kind::Refused, "config/.env.local: may contain secrets" + kInsideTail},
        // A bare name that exists nowhere is only judged when something may write it.
        {"echo server.key", Kind::Clear, ""},
        {"touch server.key", Kind::Refused, "server.key: may contain secrets" + kInsideTail},
        {"wc -l server.key /etc/passwd", Kind::Refused,
         "server.key: may contain secrets, and this command also reaches outside the project, where it may be "
         "that file, so it may not run while commands are kept inside the project folder (Settings \u2192 Agent)"},
        {"mv notes.md /tmp/notes.md", Kind::Outside, "/tmp/notes.md" + kOutsideTail},
        // The first outside name is reported, and a later protected one still refuses.
        {"cp /etc/hosts /etc/passwd", Kind::Outside, "/etc/hosts" + kOutsideTail},
        {"cat /etc/hosts config/.env.local", Kind::Refused, "config/.env.local: may contain secrets" + kInsideTail},
        // A pattern is not a file name; the file names beside it still are.
        {"grep -r ../x .", Kind::Clear, ""},
        {"grep -r main ../x", Kind::Outside, "../x" + kOutsideTail},
        {"cat https://example.com/a", Kind::Clear, ""},
    };
    // The line is printed on failure, since a row has no other name.
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.line), (CommandCheck{c.kind, c.text})) << c.line;
    }
}

TEST_F(CheckCommandLine, ProgramRulesAndProtectedWorkingFolder) {
    EXPECT_EQ(check("bash -c ls").kind, Kind::Refused);
    // "ls" names no file at all, so this refusal comes from the working folder alone, and its text
    // gives the absolute path.
    EXPECT_EQ(check("ls", root / "keys/.ssh"),
              CommandCheck::refused((root / "keys/.ssh").string() +
                                    ": may contain SSH keys, so commands may not run there while they are kept "
                                    "inside the project folder (Settings \u2192 Agent)"));
    // An ordinary subfolder stays clear, so it is the protected folder that refuses above, not
    // leaving root as such.
    EXPECT_EQ(check("ls", root / "sub").kind, Kind::Clear);
}

TEST_F(CheckCommandLine, CandidatesFromOptionValuesLinksTransformsAndCurl) {
    // A link's target is judged from where the link will lie: "../notes.md" in sub/link is
    // notes.md in the root, while "../../x" climbs one level above it. A link made in /tmp
    // therefore takes "target" outside, but with -r the target is read from the working folder and
    // /tmp itself is reported.
    const std::vector<std::pair<std::string_view, CommandCheck>> cases{
        // Compilers' clusters are not read for attached values.
        {"gcc -isystem/opt/inc x.c", CommandCheck::clear()},
        {"ls -d/etc", CommandCheck::outside("/etc" + kOutsideTail)},
        {"make -C../other", CommandCheck::outside("../other" + kOutsideTail)},
        {"tar -xf../a.tar", CommandCheck::outside("../a.tar" + kOutsideTail)},
        {"ninja -t../x", CommandCheck::outside("../x" + kOutsideTail)},
        {"cat --file=../x", CommandCheck::outside("../x" + kOutsideTail)},
        {"curl -F doc=@../report.pdf https://example.com/up", CommandCheck::outside("../report.pdf" + kOutsideTail)},
        {"curl -d @body.json https://user@example.com/", CommandCheck::clear()},
        {"ln -s target /tmp", CommandCheck::outside("target" + kOutsideTail)},
        {"ln -sr target /tmp", CommandCheck::outside("/tmp" + kOutsideTail)},
        {"ln -s ../notes.md sub/link", CommandCheck::clear()},
        {"ln -s ../../x sub/link", CommandCheck::outside("../../x" + kOutsideTail)},
        {"ln -s target -t /tmp", CommandCheck::outside("target" + kOutsideTail)},
        {"tar -xf archive.tar --transform=s,^,../,", CommandCheck::outside("../" + kOutsideTail)},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(check(line), want) << line;
}

}  // namespace
}  // namespace tavlen::agent
