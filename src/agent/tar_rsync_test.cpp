/*
 * Pairs tar and rsync command lines with the exact refusal expected while commands are kept inside
 * the project, an empty text meaning that the line passes. Each test fills a table of such pairs
 * and hands it to expect_confined_only; two small builders assemble the longer tar messages from
 * the program's name and the offending word. Because whole messages are compared, the tables also
 * fix which word of the line gets quoted. Rows that pass sit close in spelling to refused ones, so
 * they mark where each check ends.
 */
#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::check_command;
using testing::kConfinedTail;
using testing::kInlineCode;

// `arg` is the word as typed, with a value only when it is attached: `--checkpoint-act=exec=x` is
// quoted whole, but `--checkpoint-action exec=x` gives just `--checkpoint-action`.
std::string runs_program(std::string_view key, std::string_view arg) {
    return std::string(key) + " " + std::string(arg) + " runs a program named on the command line" + kConfinedTail;
}

// `what` is the rewriting expression without its option (`s,a,&b,`), or the option word itself
// when absolute names are kept (`-xPf`).
std::string rewrites(std::string_view key, std::string_view what) {
    return std::string(key) + " " + std::string(what) +
           " makes new names from parts of the old ones (\\1, & or ~), which could lead outside the project, so it "
           "isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent); spell the new "
           "name out instead";
}

// Long options count when shortened: `--abs` is refused, while `--ab` passes. Clusters are read
// letter by letter, with or without the dash, so `xPf` is refused; in `-cfP` the P is the value of
// f, an archive name. Words after `--` are file names.
TEST(CheckTar, ProgramsNamedInOptionsRewrittenNamesAndAbsolutePaths) {
    const testing::LineCase cases[] = {
        {"tar --to-com=cat -xf a.tar", runs_program("tar", "--to-com=cat")},
        {"tar --rsh-command=x -cf h:a.tar d", runs_program("tar", "--rsh-command=x")},
        {"tar --checkpoint-act=exec=x -cf a.tar d", runs_program("tar", "--checkpoint-act=exec=x")},
        {"tar --checkpoint-action exec=x -cf a.tar d", runs_program("tar", "--checkpoint-action")},
        {"tar --use-compress=x -cf a.tar d", runs_program("tar", "--use-compress=x")},
        {"tar --info-script x -cf a.tar d", runs_program("tar", "--info-script")},
        {"gtar -cI zstd -f a.tar d", runs_program("gtar", "-cI")},
        {"tar xIf zstd a.tar", runs_program("tar", "xIf")},
        {"bsdtar -xvF a.tar", runs_program("bsdtar", "-xvF")},
        {"tar --transform=s,a,&b, -cf a.tar d", rewrites("tar", "s,a,&b,")},
        {"tar --xform s,a,~, -cf a.tar d", rewrites("tar", "s,a,~,")},
        {"bsdtar -s ,a,\\2, -cf a.tar d", rewrites("bsdtar", ",a,\\2,")},
        {"tar -xPf a.tar", rewrites("tar", "-xPf")},
        {"tar xPf a.tar", rewrites("tar", "xPf")},
        {"tar --absolute-names -xf a.tar", rewrites("tar", "--absolute-names")},
        {"tar --abs -xf a.tar", rewrites("tar", "--abs")},
        // Passing.
        {"tar -czf out.tgz src", ""},
        {"tar xzf a.tgz", ""},
        {"tar --checkpoint-action=dot -cf a.tar d", ""},
        {"tar --checkpoint=10 -cf a.tar d", ""},
        {"tar --transform=s,^,x/, -cf a.tar d", ""},
        {"tar -cfP d", ""},
        {"tar --ab -xf a.tar", ""},
        {"tar -cf a.tar -- --to-command=x", ""},
    };
    testing::expect_confined_only(cases);
    // Backreferences to the old name, with the expression as written.
    EXPECT_EQ(check_command("tar", {"--transform=s,\\(.*\\),\\1.bak,", "-cf", "a.tar", "d"}, true),
              rewrites("tar", "s,\\(.*\\),\\1.bak,"));
}

// In `-avze` the e ends the cluster and takes the next word as its value, yet only the option word
// is quoted. The e's in `-fexclude` belong to the value of f, so they don't count as -e.
TEST(CheckRsync, RemoteShellsAndRemoteProgramsAreCodeOnTheCommandLine) {
    const testing::LineCase cases[] = {
        {"rsync -avze ssh a b", "rsync -avze" + kInlineCode},
        {"rsync -e ssh a b", "rsync -e" + kInlineCode},
        {"rsync --rsh=ssh a b", "rsync --rsh=ssh" + kInlineCode},
        {"rsync --rsync-path=x a b", "rsync --rsync-path=x" + kInlineCode},
        {"rsync -av src dst", ""},
        {"rsync -avz a b", ""},
        {"rsync -Bfoo a b", ""},
        {"rsync -fexclude a b", ""},
        {"rsync --exclude=e a b", ""},
    };
    testing::expect_confined_only(cases);
}

}  // namespace
}  // namespace tavlen::agent
