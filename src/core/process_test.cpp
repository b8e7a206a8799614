/*
 * Runs real children (sh scripts and python3) through run_process and spawn_process and judges
 * them by their output, their status and which processes are left afterwards. The tests start from
 * a request built by shell or leaves_daemons, change the fields under test, run it and compare.
 * Children that outlast their script report their pids through standard output or a file in a
 * temporary folder, and the test then probes those pids. Several tests change state of the whole
 * test process, such as environment variables, the SIGPIPE disposition and the subreaper flag, so
 * tests sharing this process can see those changes.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::core {
namespace {

using testing::process_alive;
using testing::read_text;

using namespace std::chrono_literals;

// The script travels as one argument, so sh does all the parsing. The search path finds sh itself,
// while PATH in the environment is what sh uses to find the tools a script names; a test that
// replaces the environment has to keep that entry.
ProcessRequest shell(std::string script) {
    ProcessRequest request;
    request.program = "sh";
    request.search_path = "/usr/bin:/bin";
    request.args = {"-c", std::move(script)};
    request.environment = {"PATH=/usr/bin:/bin"};
    return request;
}

TEST(RunProcess, StandardInputReachesTheChildWhole) {
    auto request = shell("cat; echo done >&2");
    // 3 MiB and 7 bytes is 3145735, far more than a pipe holds but below the default output cap of
    // 4194304. cat writes back while it is still being fed, so the run finishes only if input is
    // written and output read at the same time, and nothing may be cut.
    std::string big(3 * 1024 * 1024 + 7, 'x');
    request.stdin_data = big;
    auto r = run_process(request);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->end, ProcessEnd::Exited);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_data.size(), big.size());
    EXPECT_FALSE(r->stdout_over_cap);
    EXPECT_EQ(r->stderr_data, "done\n");
}

TEST(RunProcess, WithoutStdinTheChildReadsTheNullDevice) {
    auto r = run_process(shell("wc -c"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data, "0\n");
}

TEST(RunProcess, OutputIsCappedButReadToItsEnd) {
    // With a cap of 10, exactly 10 bytes is not over and 11 is: 10 are kept and the flag is set.
    // 200000 bytes overfill a pipe, so head would block if reading stopped at the cap.
    struct Case {
        int bytes;
        std::size_t kept;
        bool over;
    };
    for (Case c : {Case{10, 10, false}, Case{11, 10, true}, Case{200000, 10, true}}) {
        auto request = shell("head -c " + std::to_string(c.bytes) + " /dev/zero; exit 3");
        request.output_cap = 10;
        auto r = run_process(request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stdout_data.size(), c.kept) << c.bytes;
        EXPECT_EQ(r->stdout_over_cap, c.over) << c.bytes;
        EXPECT_EQ(r->exit_code, 3);
    }
}

TEST(RunProcess, TheChildSeesOnlyTheGivenEnvironment) {
    ::setenv("TAVLEN_PARENT_ONLY", "1", 1);
    auto request = shell("env");
    // The space checks that an entry reaches the child as one string, without being split into
    // words.
    request.environment.push_back("ONE=a b");
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data.find("TAVLEN_PARENT_ONLY"), std::string::npos);
    EXPECT_NE(r->stdout_data.find("ONE=a b\n"), std::string::npos);
}

TEST(RunProcess, CopyEnvironmentKeepsOrderAndSkipsUnset) {
    ::setenv("TAVLEN_B", "", 1);
    ::setenv("TAVLEN_A", "x=y", 1);
    ::unsetenv("TAVLEN_NONE");
    // A variable set to nothing still counts as set and gives "TAVLEN_B=", while the unset one
    // leaves no entry. B stays ahead of A because the order asked for decides, and the second "="
    // in "x=y" belongs to the value.
    EXPECT_EQ(copy_environment({"TAVLEN_B", "TAVLEN_NONE", "TAVLEN_A"}),
              (std::vector<std::string>{"TAVLEN_B=", "TAVLEN_A=x=y"}));
}

TEST(RunProcess, NoDescriptorOfTheParentLeaks) {
    testing::TempDir dir;
    int fd = ::open((dir.path() / "f").c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately inheritable
    ASSERT_GE(fd, 0);
    // The file is still open here and would survive an exec, so a fourth number in the listing
    // would mean that the child's descriptors had not been closed.
    auto r = run_process(shell("ls /proc/$$/fd"));
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data, "0\n1\n2\n");
}

TEST(RunProcess, WorkingFolderAndSignalDefaults) {
    testing::TempDir dir;
    ::signal(SIGPIPE, SIG_IGN);  // as the program does; the child must not inherit it
    auto request = shell("pwd; grep SigIgn /proc/$$/status | cut -f2");
    request.working_dir = dir.path();
    auto r = run_process(request);
    ASSERT_TRUE(r);
    auto lines = r->stdout_data;
    // This has to stop the test on a mismatch, because the mask is read from just past this line
    // and its newline.
    ASSERT_EQ(lines.substr(0, dir.path().string().size() + 1), dir.path().string() + "\n");
    // SigIgn is a hexadecimal mask in which signal n is bit n - 1; SIGPIPE is 13, so its bit is
    // 0x1000.
    unsigned long long ignored = std::stoull(lines.substr(dir.path().string().size() + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunProcess, StartFailuresCarryTheSystemError) {
    // Both failures come before the script runs: first the lookup finds no program, then the
    // working folder cannot be entered. They must arrive as an error with its errno, not as a
    // result with a nonzero exit code.
    auto missing = shell("true");
    missing.program = "tavlen-no-such-program";
    auto r = run_process(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_number, ENOENT);

    auto no_dir = shell("true");
    no_dir.working_dir = "/nonexistent/tavlen";
    r = run_process(no_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_number, ENOENT);
}

TEST(RunProcess, TimeLimitEndsTheWholeGroup) {
    testing::TempDir dir;
    auto pids = dir.path() / "pids";
    // The child ignores SIGTERM, so only the SIGKILL after the grace period ends it.
    auto request = shell("sleep 60 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                      "'; trap '' TERM; while :; do sleep 1; done");
    // SIGTERM goes out at about 300 ms and ends the background sleep, which was started before the
    // trap. The shell ignores it and gets SIGKILL about 200 ms later, hence the exit code of -1.
    request.time_limit = 300ms;
    request.kill_grace = 200ms;
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, ProcessEnd::TimedOut);
    EXPECT_EQ(r->exit_code, -1);
    std::istringstream in(read_text(pids));
    pid_t pid;
    int count = 0;
    while (in >> pid) {
        ++count;
        EXPECT_FALSE(process_alive(pid)) << pid;
    }
    // Without this count an empty file would pass, since the loop would have checked no process at
    // all.
    EXPECT_EQ(count, 2);
}

TEST(RunProcess, StopFlagEndsTheRun) {
    std::atomic<bool> stop{false};
    auto request = shell("sleep 60");
    request.stop = &stop;
    // run_process blocks this thread, so the flag has to be raised from another one.
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    auto r = run_process(request);
    // Joined before the assertion, because an early return would destroy a joinable thread and end
    // the whole test program.
    setter.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, ProcessEnd::Stopped);
}

TEST(RunProcess, ABackgroundHolderOfThePipeDoesNotBlockCollection) {
    auto request = shell("sleep 60 & echo $!; exit 0");
    // The shell exits at once, but the sleep inherited its standard output and keeps the pipe from
    // reaching its end for 60 s. Collection gives up after 100 ms and must still hand over the pid
    // printed before that.
    request.collect_wait = 100ms;
    auto r = run_process(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, ProcessEnd::Exited);
    pid_t holder = std::stoi(r->stdout_data);
    EXPECT_GT(holder, 0);
    ::kill(holder, SIGKILL);
}

TEST(RunProcess, AChildDiesWithTheProcessThatStartedIt) {
    // A go-between process starts a long child, hands over its pid and ends without a word, as a killed
    // program would. This process takes in the orphan, so it sees how the orphan ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int link[2];
    ASSERT_EQ(::pipe(link), 0);
    const pid_t between = ::fork();
    ASSERT_GE(between, 0);
    if (between == 0) {
        auto child = spawn_process(shell("exec sleep 300"));
        // A failed start is sent as -1, so the reader gets an answer and fails its own check. The
        // go-between then leaves through _exit, which skips the exit handlers and buffered output
        // it copied from the test program.
        const pid_t pid = child ? child->pid : -1;
        (void)!::write(link[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(link[1]);
    pid_t orphan = -1;
    // This process closed its own write end first, so a go-between that dies without writing gives
    // a short read here instead of blocking for good.
    ASSERT_EQ(::read(link[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(link[0]);
    ASSERT_GT(orphan, 0);
    int status = 0;
    ::waitpid(between, &status, 0);

    // Waits for the orphan, giving up (and ending it) only long after it should have gone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(orphan, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Zero means the deadline passed with the orphan still running. It is killed and reaped so
    // that it does not linger, while reaped stays 0 and fails the assertion below.
    if (reaped == 0) {
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, &status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, orphan) << "the child outlived its parent";
    ASSERT_TRUE(WIFSIGNALED(status));
    // The sleep lasts 300 s and the wait at most 30, so the orphan cannot have ended by itself;
    // the signal shows that the end of its parent brought it down.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcessGroupMark, EndsOnlyTheGroupItMarked) {
    // A group whose leader is gone but whose background member lives on, as a killed program leaves it.
    auto child = spawn_process(shell("sleep 300 & echo $!; exec sleep 300"));
    ASSERT_TRUE(child) << child.error().message;
    char digits[32] = {};
    // One byte is left unread, so the zeroed buffer always ends in a terminator for atoi.
    ASSERT_GT(::read(child->stdout_read.get(), digits, sizeof digits - 1), 0);
    const pid_t member = std::atoi(digits);
    // The mark holds the leader's start time, so it has to be taken while the leader is still
    // alive.
    const auto mark = process_group_mark(child->pid);
    ASSERT_TRUE(mark);
    ::kill(child->pid, SIGKILL);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    ASSERT_TRUE(process_alive(member));

    // A mark of another boot, or of a leader that started after every member, names somebody else's group.
    std::istringstream fields(*mark);
    std::string boot;
    pid_t group = 0;
    unsigned long long start = 0;
    fields >> boot >> group >> start;
    EXPECT_EQ(group, child->pid);
    EXPECT_FALSE(end_marked_process_group("00000000-0000-0000-0000-000000000000 " + std::to_string(group) + " " +
                                          std::to_string(start)));
    EXPECT_FALSE(end_marked_process_group(boot + " " + std::to_string(group) + " " + std::to_string(start + 1000000000)));
    EXPECT_FALSE(end_marked_process_group("not a mark"));
    EXPECT_TRUE(process_alive(member));

    // The leader has been reaped, so the group is recognised by its remaining member, which the
    // leader forked and which therefore did not start before it.
    EXPECT_TRUE(end_marked_process_group(*mark));
    EXPECT_FALSE(end_marked_process_group(*mark)) << "nothing of the group is left";
    ::waitpid(member, &status, 0);  // not ours: it answers at once
    for (int i = 0; i < 3000 && process_alive(member); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(member));
}

// ---- The keeper: nothing a program starts outlives it ----

// A program that leaves two daemons behind, one in a session of its own (setsid -f) and one whose parent
// ended at once (a double fork), notes their ids in `pids` and then does `rest`.
ProcessRequest leaves_daemons(const std::filesystem::path& pids, const std::string& rest) {
    const std::string file = pids.string();
    // The backslashes keep the middle shell from expanding $$, so the innermost shell notes its
    // own pid and not that of a parent about to end. exec keeps that pid for the sleep. The loop
    // holds back the rest until both lines are in the file. The path is not quoted, so it must
    // contain no spaces or shell characters.
    auto request = shell("setsid -f sh -c 'echo $$ >> " + file + "; exec sleep 300'; sh -c '(sh -c \"echo \\$\\$ >> " +
                         file + "; exec sleep 300\" &)'; while [ \"$(wc -l < " + file +
                         " 2>/dev/null)\" != 2 ]; do sleep 0.02; done; " + rest);
    request.keeper = true;
    return request;
}

std::vector<pid_t> noted_pids(const std::filesystem::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(read_text(file));
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

// Polls for about 3 s (300 rounds of 10 ms), since a killed process may take a moment to vanish.
// An empty list counts as gone at once, so callers first make sure that both pids were noted.
bool all_gone(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 300; ++i) {
        bool any = false;
        for (pid_t pid : pids) any = any || process_alive(pid);
        if (!any) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Keeper, DaemonsEndWithTheProgramItsStopAndItsTimeLimit) {
    struct Case {
        std::string name;
        std::string rest;
        // The limit runs from the start of the program, so the 300 ms also cover the start of both
        // daemons, whose pids are checked afterwards.
        std::optional<std::chrono::milliseconds> limit;
        bool stop;
        ProcessEnd end;
        bool keeper = true;
    };
    const std::vector<Case> cases{
        {"exit", "exit 3", std::nullopt, false, ProcessEnd::Exited},
        {"time limit", "exec sleep 300", 300ms, false, ProcessEnd::TimedOut},
        {"stop", "exec sleep 300", std::nullopt, true, ProcessEnd::Stopped},
        // The control: with only the group to kill, both daemons live on.
        {"no keeper", "exit 3", std::nullopt, false, ProcessEnd::Exited, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto request = leaves_daemons(dir.path() / "pids", c.rest);
        request.time_limit = c.limit;
        request.keeper = c.keeper;
        std::atomic<bool> stop{false};
        request.stop = &stop;
        std::thread stopper;
        // The stop is raised only after both daemons have noted their pids, so there is something
        // for the keeper to clean up.
        if (c.stop) stopper = std::thread([&] {
            while (noted_pids(dir.path() / "pids").size() < 2) std::this_thread::sleep_for(10ms);
            stop = true;
        });
        auto r = run_process(request);
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->end, c.end);
        if (c.end == ProcessEnd::Exited) EXPECT_EQ(r->exit_code, 3);
        const auto pids = noted_pids(dir.path() / "pids");
        ASSERT_EQ(pids.size(), 2u);
        // Nothing else would end these daemons before their 300 s are over, so the control kills
        // them itself once it has seen them alive.
        if (!c.keeper) {
            for (pid_t pid : pids) EXPECT_TRUE(process_alive(pid));
            for (pid_t pid : pids) ::kill(pid, SIGKILL);
            continue;
        }
        EXPECT_TRUE(all_gone(pids)) << "a daemon outlived the run";
    }
}

TEST(Keeper, TheProgramsEndIsTheChildsAndItHasNoTerminal) {
    // The attempt to open the terminal sits in a subshell because a failed redirection on exec
    // ends the shell that runs it. The script then kills itself with SIGSEGV, and the keeper has
    // to end with that same status instead of an exit code of its own.
    auto request = shell("if (exec 3</dev/tty) 2>/dev/null; then echo terminal; else echo none; fi; kill -SEGV $$");
    request.keeper = true;
    auto r = run_process(request);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stdout_data, "none\n");
    ASSERT_TRUE(WIFSIGNALED(r->wait_status));
    EXPECT_EQ(WTERMSIG(r->wait_status), SIGSEGV);

    // A program that cannot be started under a keeper must still be reported as a start failure,
    // not as a keeper that ran and exited.
    auto missing = shell("");
    missing.program = "/nonexistent/program";
    missing.keeper = true;
    auto failed = run_process(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error_number, ENOENT);
}

TEST(Keeper, EndAndReapEndsEverythingAndDaemonsDieWithTheStartingThread) {
    testing::TempDir dir;
    auto child = spawn_process(leaves_daemons(dir.path() / "pids", "exec sleep 300"));
    ASSERT_TRUE(child) << child.error().message;
    while (noted_pids(dir.path() / "pids").size() < 2) std::this_thread::sleep_for(10ms);
    end_and_reap(child->pid);
    EXPECT_TRUE(all_gone(noted_pids(dir.path() / "pids")));

    // The thread that started the keeper ends without a word, as a killed program would.
    testing::TempDir other;
    pid_t keeper = -1;
    // Joining ends the thread that started the keeper while this process lives on, and that alone
    // must bring the keeper and both daemons down. A failed assertion in here leaves only the
    // lambda, so the pid count after the join stops the test.
    std::thread([&] {
        auto started = spawn_process(leaves_daemons(other.path() / "pids", "exec sleep 300"));
        ASSERT_TRUE(started);
        keeper = started->pid;
        while (noted_pids(other.path() / "pids").size() < 2) std::this_thread::sleep_for(10ms);
    }).join();
    const auto pids = noted_pids(other.path() / "pids");
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(all_gone(pids)) << "a daemon outlived the thread that started its program";
    int status = 0;
    // The keeper is a child of this process whichever thread started it, so it can be reaped from
    // here and leaves no zombie.
    if (keeper > 0) ::waitpid(keeper, &status, 0);
}

// ---- What a confined child may no longer do ----

std::string status_line(const std::string& status, std::string_view name) {
    // The name includes the colon and the tab, so what comes back is the bare value. A missing
    // line gives an empty string, which matches none of the expected values.
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name)) return line.substr(name.size());
    return {};
}

TEST(ConfinedChild, DropsEveryCapability) {
    // The control runs first: without root it skips the whole test, and with root it shows that
    // there were capabilities to lose. The status read is that of cat, so the sets are seen after
    // the exec of a further program.
    for (bool drop : {false, true}) {
        auto request = shell("cat /proc/self/status");
        request.drop_capabilities = drop;
        auto r = run_process(request);
        ASSERT_TRUE(r) << r.error().message;
        const std::string effective = status_line(r->stdout_data, "CapEff:\t");
        if (!drop) {
            if (::geteuid() != 0) GTEST_SKIP() << "not root: there are no capabilities to drop";
            EXPECT_NE(effective, "0000000000000000") << "the control runs with root's capabilities";
            continue;
        }
        for (std::string_view set : {"CapInh:\t", "CapPrm:\t", "CapEff:\t", "CapBnd:\t", "CapAmb:\t"})
            EXPECT_EQ(status_line(r->stdout_data, set), "0000000000000000") << set;
        EXPECT_EQ(status_line(r->stdout_data, "NoNewPrivs:\t"), "1");
    }
}

TEST(ConfinedChild, AsRootReadsNothingOfThisProcessThroughProc) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: a child of the same user is held by Landlock, not by capabilities";
    const std::string environ = read_text("/proc/self/environ");
    ASSERT_FALSE(environ.empty());
    for (bool drop : {false, true}) {
        // The child has the same root user as this process, so the user id alone would let it read
        // the file. The kernel also compares capabilities, and that refuses a reader holding fewer
        // than its target.
        auto request = shell("cat /proc/" + std::to_string(::getpid()) + "/environ");
        request.drop_capabilities = drop;
        auto r = run_process(request);
        ASSERT_TRUE(r) << r.error().message;
        if (drop) {
            EXPECT_NE(r->exit_code, 0);
            EXPECT_EQ(r->stdout_data, "");
            EXPECT_NE(r->stderr_data.find("Permission denied"), std::string::npos) << r->stderr_data;
        } else {
            EXPECT_EQ(r->stdout_data, environ) << "the control reads it";
        }
    }
}

TEST(ConfinedChild, MakesNoUnixSocketButKeepsSocketPairs) {
    // Each attempt prints "made" or the name of its errno. The internet socket shows that other
    // families still work, and socketpair, which uses unix sockets by default, shows that
    // connected pairs stay allowed.
    const char* script = R"py(
import errno, socket
def tried(make):
    try:
        make().close()
        return "made"
    except OSError as e:
        return errno.errorcode[e.errno]
print(tried(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)),
      tried(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)),
      tried(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM)))
a, b = socket.socketpair()
a.sendall(b"pair")
print(b.recv(4).decode())
)py";
    for (bool filtered : {false, true}) {
        ProcessRequest request;
        request.program = "python3";
        request.search_path = "/usr/bin:/bin";
        request.args = {"-c", script};
        request.environment = {"PATH=/usr/bin:/bin"};
        request.refuse_unix_sockets = filtered;
        auto r = run_process(request);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->stdout_data, filtered ? "EACCES EACCES made\npair\n" : "made made made\npair\n") << r->stderr_data;
    }
}

}  // namespace
}  // namespace tavlen::core
