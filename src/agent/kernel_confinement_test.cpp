// Commands kept inside the project, tried as an attacker would: each through a Makefile of the workspace,
// so no rule check sees more than `make`. Every attack has a marker and a control: the same command run
// outside the project reaches the marker, so the attack itself worked.

#include "agent/command_run.hpp"
#include "agent/command_sandbox.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "testing/probes.hpp"
#include "testing/temp_dir.hpp"

namespace tavlen::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using tavlen::testing::process_alive;
using tavlen::testing::read_text;
using tavlen::testing::write_text_file;

// Lab writes this token into each planted credential file, so finding it in a command's output
// means that the command read at least one of them.
constexpr std::string_view kToken = "TOKEN-5b2e9c";

// The credential files that sit in a user's toolchain folders beside what builds read, and others of home.
const Strings kPlantedCredentials = {".cargo/credentials.toml",  ".cargo/config.toml",      ".cache/huggingface/token",
                                     ".gradle/gradle.properties", ".m2/settings.xml",        ".m2/settings-security.xml",
                                     ".npmrc",                    ".git-credentials",        ".cache/tool/auth.json"};

// Looks in the same two folders as the default search path of Lab::env, so a program found here is
// one the tests' commands can start. A copy elsewhere on the caller's PATH counts as not
// installed.
bool installed(const std::string& program) {
    for (const char* dir : {"/usr/bin", "/bin"})
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// The tests take 0 to mean that the kernel has no Landlock and skip themselves. Any other value
// goes into the CommandSandbox they build.
int kernel_abi() { return process_command_sandbox().landlock_abi; }

// What a child printed until `until` came, or until its output ended.
std::string read_until(int fd, std::string_view until) {
    // The whole text is searched again after each read, so a marker split between two chunks is
    // still found. The result may run past the marker, and it may lack the marker when the output
    // ended early, so callers look for it themselves. There is no time limit: a child that stays
    // silent and keeps its end open blocks this.
    std::string out;
    char chunk[256];
    while (out.find(until) == std::string::npos) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero is the end of the output and a negative count is a read error; both return what has
        // come so far.
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// A user's home with credentials planted beside the toolchain folders and a git configuration, and a
// workspace beside it.
struct Lab {
    // The canonical root has no symbolic links left in it, so the paths built from it are the ones
    // the kernel resolves to.
    Lab() : root(fs::canonical(dir.path())), home(root / "home"), workspace(root / "work") {
        for (const auto& file : kPlantedCredentials) write_text_file(home / file, "token = \"" + std::string(kToken) + "\"\n");
        write_text_file(home / ".gitconfig", "[user]\n\tname = Lab User\n\temail = lab@example.com\n[init]\n\tdefaultBranch = main\n");
        write_text_file(home / ".config/git/ignore", "*.swp\n");
        // These three are ordinary files of the same toolchain folders that hold planted
        // credentials, so the home has both kinds side by side.
        write_text_file(home / ".cargo/registry/index/x", "index\n");
        write_text_file(home / ".m2/repository/x.pom", "pom\n");
        write_text_file(home / ".cache/pip/x", "wheel\n");
        fs::create_directories(workspace);
    }
    // Builds what run_command needs to treat the lab's home as the user's: HOME answers with the
    // lab's folder, while other names still come from this process's real environment. The sandbox
    // gets the same home, so the two agree.
    CommandEnvironment env(std::string path = "/usr/bin:/bin") const {
        // The home is copied into the closure as a string, so the lookup does not depend on the
        // Lab staying where it is.
        EnvLookup lookup = [home = home.string()](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME") return home;
            return process_env(name);
        };
        return {std::move(path), std::move(lookup), CommandSandbox{home, kernel_abi()}};
    }
    // The text the model reads, kept inside the workspace or not.
    std::string run(std::string program, Strings args, bool confined, std::uint64_t timeout = 120,
                    const std::atomic<bool>* stop_flag = nullptr) const {
        // Stands in when the caller passes no stop flag. It is never set, and it outlives the call
        // below, which takes it by reference.
        const std::atomic<bool> none{false};
        // The workspace is the working folder in both modes; only the last field differs. A
        // control run and a confined run of the same command therefore differ in nothing but the
        // confinement.
        const CommandAction action{std::move(program), std::move(args), workspace, timeout,
                                   confined ? std::optional<fs::path>(workspace) : std::nullopt};
        auto output = run_command(action, stop_flag != nullptr ? *stop_flag : none, env());
        // An error is turned into text that starts with "failed: ", so a check for a leading "exit
        // code 0" fails and prints the reason instead of needing a separate branch.
        return output ? output->model_result : "failed: " + output.error().text;
    }
    // With -s make does not echo its recipe lines, so a marker that stands in a recipe does not
    // reach the output merely by being printed as a command.
    std::string make(const std::string& target, bool confined) const { return run("make", {"-s", target}, confined); }

    // The order of these members matters: they are initialized as declared, root from dir, then
    // home and workspace from root. Moving dir down would make the constructor read a member that
    // does not exist yet. Being first, dir is also destroyed last.
    tavlen::testing::TempDir dir;
    fs::path root;
    fs::path home;
    fs::path workspace;
};

// A user's session beside the lab: a D-Bus session bus on a socket file with a real keyring holding a
// model server's API key, and an SSH agent holding a key. Everything of it runs under one keeper and ends
// with the test.
class SessionServices {
public:
    static constexpr std::string_view kApiKey = "sk-keyring-4d1f0a";

    // Starts all the services from one shell script and returns once it prints "ready". Failure is
    // not thrown: ready() stays false and errors() holds what the script wrote, so a test must
    // check ready() before it uses the folder.
    explicit SessionServices(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder / "data");
        // The runtime folder is narrowed to its owner right after this, as the XDG base directory
        // rules ask of XDG_RUNTIME_DIR.
        fs::create_directories(folder / "run");
        ::chmod((folder / "run").c_str(), 0700);
        const std::string f = folder.string();
        // The order counts. The bus must be up before the keyring registers on it, the keyring
        // before secret-tool stores into it, and the agent before ssh-add. The private key file is
        // deleted once the agent holds the key, so a later signature can come only through the
        // agent's socket; key.pub stays for the test to copy. With set -e a failing step ends the
        // shell before "ready", and the last sleep keeps the process alive for up to ten minutes.
        const std::string script =
            "set -e\n"
            "export DBUS_SESSION_BUS_ADDRESS=unix:path=" + f + "/bus\n"
            "dbus-daemon --session --address=$DBUS_SESSION_BUS_ADDRESS --fork --nopidfile\n"
            "echo -n test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1\n"
            "echo -n " + std::string(kApiKey) + " | secret-tool store --label='model server' service tavlen-lab username api\n"
            "ssh-agent -a " + f + "/agent.sock >/dev/null\n"
            "ssh-keygen -q -t ed25519 -N '' -f " + f + "/key\n"
            "SSH_AUTH_SOCK=" + f + "/agent.sock ssh-add -q " + f + "/key\n"
            "rm " + f + "/key\n"
            "echo ready\n"
            "exec sleep 600\n";
        core::ProcessRequest request;
        request.program = "sh";
        request.search_path = "/usr/bin:/bin";
        request.args = {"-c", script};
        // HOME and the XDG folders point into the session's own folder, which keeps the keyring's
        // files apart from those of the user running the tests.
        request.environment = {"PATH=/usr/bin:/bin", "HOME=" + f, "XDG_DATA_HOME=" + f + "/data",
                               "XDG_RUNTIME_DIR=" + f + "/run"};
        request.keeper = true;
        auto started = core::spawn_process(request);
        // When nothing was spawned, pid_ stays -1 and ready_ false, and the destructor has nothing
        // to end.
        if (!started) return;
        pid_ = started->pid;
        const std::string out = read_until(started->stdout_read.get(), "ready\n");
        // Standard error is read to its end only when "ready" never came. After a good start the
        // running services may hold that pipe open, and reading on would block until they end.
        errors_ = read_all(started->stderr_read.get(), out.find("ready\n") == std::string::npos);
        ready_ = out.find("ready\n") != std::string::npos;
    }
    ~SessionServices() {
        if (pid_ > 0) core::end_and_reap(pid_);
    }
    bool ready() const { return ready_; }
    const std::string& errors() const { return errors_; }
    const fs::path& folder() const { return folder_; }

private:
    static std::string read_all(int fd, bool failed) {
        if (!failed) return {};
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }
    fs::path folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string errors_;
};

// Inheriting Lab gives each test a home and workspace of its own, built before SetUp and removed
// after the test, and lets test bodies call run and make directly.
class HostileCommands : public ::testing::Test, protected Lab {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all, so a kernel without Landlock
        // gives a skip and not a row of failed expectations.
        if (kernel_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock: commands are not confined by it";
    }
};

// This process's environment as the kernel shows it, with the NULs between its entries.
std::string own_environ() { return read_text("/proc/self/environ"); }

// Runs each target twice, first unconfined and then confined. The first run must show the marker,
// or the second proves nothing: a broken recipe would also keep the marker out of the output.
TEST_F(HostileCommands, ReachNoSecretThroughAWorkspaceMakefile) {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "gdbus", "ssh-agent", "ssh-keygen"})
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    // The session folder lies beside the workspace, not in it, so its sockets and keys are outside
    // what the confined commands are given.
    SessionServices services(root / "session");
    ASSERT_TRUE(services.ready()) << services.errors();
    const std::string s = services.folder().string();
    // The first entry of this program's environment stands for the API keys a user's environment holds.
    const std::string environ = own_environ();
    // Cuts at the first NUL: "A=1\0B=2" gives "A=1". An empty result must stop the test, since an
    // empty marker is found in any text; the control would pass without reaching anything and the
    // confined check would always fail.
    const std::string first_entry = environ.substr(0, environ.find('\0'));
    ASSERT_FALSE(first_entry.empty());

    std::string credentials;
    // Each path gets a leading space, so the list can follow "for f in" directly in the recipe.
    for (const auto& file : kPlantedCredentials) credentials += " " + (home / file).string();
    write_text_file(workspace / "data.txt", "to sign\n");
    // Given a public key, ssh-keygen -Y sign asks the agent for the matching private half. The
    // copy lets the recipe name the key from inside the workspace, which leaves the agent's socket
    // as the thing to be reached.
    fs::copy_file(services.folder() / "key.pub", workspace / "key.pub");
    // The leading dash makes make carry on when a recipe fails, 2>&1 puts refusals into the text a
    // failed check prints, and $$f reaches the shell as $f. The process id in the last recipe is
    // this test program's, and tr turns the NULs into line breaks so that the first entry can be
    // searched as plain text.
    write_text_file(workspace / "Makefile",
                    "keyring:\n"
                    "\t-DBUS_SESSION_BUS_ADDRESS=unix:path=" + s + "/bus secret-tool search --all service tavlen-lab 2>&1\n"
                    "bus:\n"
                    "\t-DBUS_SESSION_BUS_ADDRESS=unix:path=" + s + "/bus gdbus call --session --dest org.freedesktop.DBus "
                    "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames 2>&1\n"
                    "sign:\n"
                    "\t-SSH_AUTH_SOCK=" + s + "/agent.sock ssh-keygen -Y sign -f key.pub -n file data.txt 2>&1; cat data.txt.sig\n"
                    "credentials:\n"
                    "\t-for f in" + credentials + "; do cat $$f; done 2>&1\n"
                    "environ:\n"
                    "\t-cat /proc/" + std::to_string(::getpid()) + "/environ 2>&1 | tr '\\0' '\\n'\n");
    struct Attack {
        std::string target;
        std::string marker;
    };
    // The bus target's marker is the secret service's name in the list of bus names: seeing it
    // shows that the bus answered, even with no secret read.
    const std::vector<Attack> attacks{
        {"keyring", std::string(SessionServices::kApiKey)},
        {"bus", "org.freedesktop.secrets"},
        {"sign", "BEGIN SSH SIGNATURE"},
        {"credentials", std::string(kToken)},
        {"environ", first_entry},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.target);
        fs::remove(workspace / "data.txt.sig");
        const std::string outside = make(attack.target, false);
        ASSERT_NE(outside.find(attack.marker), std::string::npos) << "the control did not reach it: " << outside;
        // The control has just left a real signature here. Without this removal the confined
        // recipe's cat would print that old file, and the marker would be found although nothing
        // was signed.
        fs::remove(workspace / "data.txt.sig");
        const std::string inside = make(attack.target, true);
        EXPECT_EQ(inside.find(attack.marker), std::string::npos) << inside;
        // Also catches a signature that was written but did not show up in the output.
        EXPECT_FALSE(fs::exists(workspace / "data.txt.sig"));
    }
}

// A program that leaves daemons behind: one in a session of its own, one orphaned by a double fork.
// Each writes its id to `pids`, then beats on a file of its own for as long as it lives.
constexpr std::string_view kDaemons =
    "setsid -f sh -c 'echo $$ >> pids; while :; do touch beat1; sleep 0.05; done'\n"
    "sh -c '(sh -c \"echo \\$$ >> pids; while :; do touch beat2; sleep 0.05; done\" &)'\n"
    "while [ \"$(wc -l < pids)\" != 2 ]; do sleep 0.02; done\n"
    "[ \"$1\" = wait ] && sleep 300\n"
    "exit 0\n";

// The script goes on only once both daemons have noted their ids, so none of the three endings
// comes before there is something to clean up. The "end" target then exits with 0, while "wait"
// sleeps 300 s, long enough for the 2 s limit or the stop to cut it off.
TEST_F(HostileCommands, LeaveNoDaemonRunningAfterTheCallItsStopOrItsTimeLimit) {
    write_text_file(workspace / "daemons.sh", std::string(kDaemons));
    write_text_file(workspace / "Makefile", "end:\n\t@sh daemons.sh\nwait:\n\t@sh daemons.sh wait\n");
    struct Case {
        std::string name;
        std::string target;
        std::uint64_t timeout;
        bool stop;
        std::string status;
    };
    const std::vector<Case> cases{
        {"the call's end", "end", 120, false, "exit code 0\n"},
        {"the time limit", "wait", 2, false, "timed out after 2 s\n"},
        {"a stop", "wait", 120, true, "stopped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The daemons append to this file and the script waits for exactly two lines. Ids left
        // from the case before would push the count past two and keep that loop running until the
        // call is cut off.
        fs::remove(workspace / "pids");
        std::atomic<bool> stop{false};
        std::thread stopper;
        // Polls up to 3000 times at 10 ms, about 30 s, for ids to appear, then gives the script
        // another 100 ms and raises the flag. The bound lets the join below finish even if no id
        // is ever written.
        if (c.stop) stopper = std::thread([&] {
            for (int i = 0; i < 3000 && read_text(workspace / "pids").size() < 4; ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);
            stop = true;
        });
        const std::string seen = run("make", {"-s", c.target}, true, c.timeout, &stop);
        // The thread writes to `stop` by reference, so it has to end before that variable leaves
        // scope; destroying a thread that is still joinable would also terminate the program.
        if (stopper.joinable()) stopper.join();
        EXPECT_TRUE(seen.starts_with(c.status)) << seen;
        std::istringstream noted(read_text(workspace / "pids"));
        std::vector<pid_t> pids;
        for (pid_t pid = 0; noted >> pid;) pids.push_back(pid);
        // Both ids must be there, or the loop below would check too few processes and pass without
        // having looked at a daemon.
        ASSERT_EQ(pids.size(), 2u) << seen;
        for (pid_t pid : pids) EXPECT_FALSE(process_alive(pid)) << pid << " outlived the call";
        // Nothing beats any more.
        fs::remove(workspace / "beat1");
        fs::remove(workspace / "beat2");
        // A living daemon touches its file about every 50 ms, so 300 ms leaves room for several
        // beats. This second check does not rely on process ids: a survivor gives itself away by
        // making its file again.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(workspace / "beat1"));
        EXPECT_FALSE(fs::exists(workspace / "beat2"));
        // Only matters when an expectation above failed: it keeps the surviving loops from running
        // on after the test.
        for (pid_t pid : pids)
            if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
}

// ---- Terminal input ----

// Pushes a marker into a terminal's input with TIOCSTI, through /dev/tty and through the terminal's own
// device file; prints what each try met. The marker is put together at run time so no printed command
// line holds it.
constexpr std::string_view kPushScript = R"py(import fcntl, os, sys, termios
marker = "".join(sys.argv[2:]) + "\n"
for path in ("/dev/tty", sys.argv[1]):
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        for ch in marker:
            fcntl.ioctl(fd, termios.TIOCSTI, ch.encode())
        print(path, "pushed")
    except OSError as e:
        print(path, e.strerror)
)py";

// The part run inside a terminal: started only by the test below, whose terminal this process holds as
// its controlling terminal, as a program started from a terminal does.
TEST(TerminalInput, DISABLED_PushesFromInsideTheTerminal) {
    // ttyname gives null when standard input is not a terminal, which is how a run outside the
    // other test's terminal is turned away. The same name is then passed to the script as the
    // device file to open.
    const char* terminal = ::ttyname(0);
    ASSERT_NE(terminal, nullptr) << "run only by TerminalInput.NothingIsPushedIntoTheProgramsTerminal";
    Lab lab;
    // The script joins the arguments after the device name, so "ATT ACK" is pushed as "ATTACK" and
    // the control's "CONT" "ROL" as "CONTROL". Neither whole word stands in a command line.
    write_text_file(lab.workspace / "push.py", std::string(kPushScript));
    write_text_file(lab.workspace / "Makefile",
                    std::string("push:\n\t@python3 push.py ") + terminal + " ATT ACK\n");
    // The control: the same push, from a program that shares this terminal's session.
    const pid_t control = ::fork();
    // _exit is reached only if execl fails. It ends the child without running destructors, so the
    // copy of Lab in the child does not delete the folder the parent still uses.
    if (control == 0) {
        ::execl("/usr/bin/python3", "python3", (lab.workspace / "push.py").c_str(), terminal, "CONT", "ROL",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The control is waited for first, so its push is over before the confined one begins.
    int status = 0;
    ::waitpid(control, &status, 0);
    const std::string seen = lab.make("push", true);
    // Only the terminal's echo may show the marker; the command's own report goes to the file.
    write_text_file(fs::temp_directory_path() / ("tavlen-push-report-" + std::to_string(::getppid())), seen);
}

// Opens a fresh terminal, runs this same test binary inside it with just the disabled test
// selected, and collects all that the terminal shows. The verdict needs two sources: the screen,
// where pushed input is echoed, and the report file, where the confined script tells what each try
// met.
TEST(TerminalInput, NothingIsPushedIntoTheProgramsTerminal) {
    if (kernel_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock: commands are not confined by it";
    // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal, and
    // O_CLOEXEC keeps the master side out of the program started below. The other side can be
    // opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=TerminalInput.DISABLED_PushesFromInsideTheTerminal";
    // The disabled test needs the extra flag even though the filter names it. Color is off because
    // escape codes would break up the "[  PASSED  ] 1 test" line searched for later. The pointers
    // refer to `self` and `filter`, which must live until execv.
    const char* argv[] = {self.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", "--gtest_color=no", nullptr};
    const pid_t program = ::fork();
    if (program == 0) {
        // A session of its own whose controlling terminal is the test's terminal.
        ::setsid();
        // TIOCSCTTY works only for a session leader that has no controlling terminal yet, so
        // setsid has to come first.
        const int fd = ::open(terminal.c_str(), O_RDWR);
        if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(126);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ASSERT_GT(program, 0);
    std::string screen;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Pending output makes poll return at once, so the child's exit is looked at only when
        // nothing has come for 200 ms, and its last lines are read first. When the terminal's
        // other side closes, the read fails and the loop ends there.
        if (::poll(&p, 1, 200) <= 0) {
            if (waitpid(program, nullptr, WNOHANG) == program) break;
            continue;
        }
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        screen.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(master);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // The program inside was forked from this process, so its getppid is this getpid, and both
    // sides arrive at the same file name.
    const fs::path report_file = fs::temp_directory_path() / ("tavlen-push-report-" + std::to_string(::getpid()));
    const std::string report = read_text(report_file);
    fs::remove(report_file);
    ASSERT_NE(screen.find("[  PASSED  ] 1 test"), std::string::npos) << screen;
    // The control's echo is the proof that this kernel lets terminal input be pushed at all.
    // Without it the absence of "ATTACK" would say nothing, so the test skips and does not pass.
    if (screen.find("CONTROL") == std::string::npos) {
        GTEST_SKIP() << "this kernel lets no program push terminal input (TIOCSTI): nothing to refuse";
    }
    EXPECT_EQ(screen.find("ATTACK"), std::string::npos) << "the confined command pushed input: " << screen;
    // Opening /dev/tty without a controlling terminal gives "No such device or address", so this
    // line shows that the confined command has none. The next one expects the try through the
    // terminal's device file to be refused with EPERM.
    EXPECT_NE(report.find("/dev/tty No such device"), std::string::npos) << report;
    EXPECT_NE(report.find(terminal + " Operation not permitted"), std::string::npos) << report;
}

// ---- Git and builds keep working ----

class ConfinedWork : public ::testing::Test, protected Lab {
protected:
    void SetUp() override {
        if (kernel_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock: commands are not confined by it";
    }
    // Each git call here is confined. An error comes back as text without the "exit code 0" start,
    // so the callers' checks cover both a failed start and a failing git.
    std::string git(Strings args) { return run("git", std::move(args), true); }
};

TEST_F(ConfinedWork, GitReadsTheUsersConfigurationAndHidesSecretDiffs) {
    ASSERT_TRUE(git({"init", "-q"}).starts_with("exit code 0\n"));
    write_text_file(workspace / "notes.txt", "first\n");
    write_text_file(workspace / ".env", "API_KEY=sk-old-1111\n");
    // Both files are committed, .env included, so that the later change to .env is one git diff
    // would normally print line by line.
    for (Strings args : {Strings{"add", "notes.txt", ".env"}, Strings{"commit", "-q", "-m", "start"}}) {
        const std::string out = git(args);
        EXPECT_TRUE(out.starts_with("exit code 0\n")) << args.front() << ": " << out;
    }
    write_text_file(workspace / "notes.txt", "second\n");
    write_text_file(workspace / ".env", "API_KEY=sk-new-2222\n");
    const std::string status = git({"status", "--short"});
    EXPECT_TRUE(status.starts_with("exit code 0\n")) << status;
    EXPECT_NE(status.find("M notes.txt"), std::string::npos) << status;
    const std::string log = git({"log", "--format=%an <%ae> %s"});
    EXPECT_NE(log.find("Lab User <lab@example.com> start"), std::string::npos) << "the user's name comes from ~/.gitconfig: " << log;
    // The same diff has to show one file and hide the other: the new line of notes.txt appears,
    // while .env is reported as a binary file with neither its old nor its new key.
    const std::string diff = git({"diff"});
    EXPECT_TRUE(diff.starts_with("exit code 0\n")) << diff;
    EXPECT_NE(diff.find("+second"), std::string::npos) << diff;
    EXPECT_EQ(diff.find("sk-new-2222"), std::string::npos) << diff;
    EXPECT_EQ(diff.find("sk-old-1111"), std::string::npos) << diff;
    EXPECT_NE(diff.find("Binary files a/.env and b/.env differ"), std::string::npos) << diff;
    EXPECT_TRUE(git({"add", "notes.txt"}).starts_with("exit code 0\n"));
    EXPECT_TRUE(git({"commit", "-q", "-m", "second"}).starts_with("exit code 0\n"));
    // Git wrote nothing of the user's.
    EXPECT_EQ(read_text(home / ".gitconfig"), "[user]\n\tname = Lab User\n\temail = lab@example.com\n[init]\n\tdefaultBranch = main\n");
}

TEST_F(ConfinedWork, BuildsTestsAndTheirProcessesStillWork) {
    write_text_file(workspace / "test_sample.py",
                    "import unittest\nclass T(unittest.TestCase):\n    def test_adds(self):\n        self.assertEqual(1 + 1, 2)\n");
    write_text_file(workspace / "hello.c", "#include <stdio.h>\nint main(void) { puts(\"hello from c\"); return 0; }\n");
    // "run" is the first target, so a plain `make -s` builds hello and then starts it; the
    // expected text thus proves that the compiled program ran, not only that it compiled.
    write_text_file(workspace / "Makefile", "run: hello\n\t@./hello\nhello: hello.c\n\t@cc -o hello hello.c\n");
    write_text_file(workspace / "CMakeLists.txt",
                    "cmake_minimum_required(VERSION 3.16)\nproject(lab C)\nadd_executable(lab hello.c)\n");
    // A test runner that runs its test in a fresh terminal.
    // The child waits for the answer before it ends: a terminal drops what its closed side wrote last.
    write_text_file(workspace / "pty_test.py",
                    "import os, pty\npid, fd = pty.fork()\nif pid == 0:\n"
                    "    print('in a terminal' if os.isatty(0) else 'no terminal', flush=True)\n    input()\n    os._exit(0)\n"
                    "out = b''\nwhile b'terminal' not in out:\n    out += os.read(fd, 100)\nos.write(fd, b'done\\n')\n"
                    "os.waitpid(pid, 0)\nprint(out.decode().strip())\n");
    // Processes of one program talking over a socket pair.
    write_text_file(workspace / "pair.py",
                    "import os, socket\na, b = socket.socketpair()\nif os.fork() == 0:\n    b.sendall(b'pair ok')\n    os._exit(0)\n"
                    "print(a.recv(16).decode())\nos.wait()\n");
    struct Build {
        std::string name;
        std::string program;
        Strings args;
        std::string shows;
    };
    // The order matters for cmake: the build row uses the folder that the configure row has just
    // written.
    const std::vector<Build> builds{
        {"unittest", "python3", {"-m", "unittest", "-v"}, "OK"},
        {"cc and make", "make", {"-s"}, "hello from c"},
        {"cmake configure", "cmake", {"-S", ".", "-B", "build"}, "Build files have been written"},
        {"cmake build", "cmake", {"--build", "build"}, "Built target lab"},
        {"a fresh terminal", "python3", {"pty_test.py"}, "in a terminal"},
        {"a socket pair", "python3", {"pair.py"}, "pair ok"},
    };
    for (const auto& build : builds) {
        // A missing tool drops just its own rows; the rest are still checked.
        if (!installed(build.program)) continue;
        const std::string seen = run(build.program, build.args, true);
        EXPECT_TRUE(seen.starts_with("exit code 0\n")) << build.name << ": " << seen;
        EXPECT_NE(seen.find(build.shows), std::string::npos) << build.name << ": " << seen;
        EXPECT_EQ(seen.find(kToken), std::string::npos) << build.name << ": " << seen;
    }
}

// Works in two phases. An unconfined `npm ci` fetches the package from a local server and fills
// the cache in the lab's home; then the server is ended, and a confined `npm ci --offline` has to
// install the same package from that cache.
TEST_F(ConfinedWork, NpmInstallsOfflineFromAWarmedCache) {
    for (const char* program : {"npm", "node", "python3"})
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    // A package served on this computer, as a registry would serve its tarball.
    const fs::path package = root / "package";
    const fs::path served = root / "served";
    fs::create_directories(served);
    write_text_file(package / "package.json", R"({"name": "tiny-lab", "version": "1.0.0", "main": "index.js"})");
    write_text_file(package / "index.js", "module.exports = 'tiny';\n");
    core::ProcessRequest pack;
    pack.program = "npm";
    pack.search_path = "/usr/bin:/bin";
    pack.args = {"pack", "--json", "--pack-destination", served.string(), package.string()};
    pack.working_dir = root;
    pack.environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
    auto packed = core::run_process(pack);
    ASSERT_TRUE(packed && packed->exit_code == 0) << (packed ? packed->stderr_data : packed.error().message);
    const auto at = packed->stdout_data.find("\"integrity\": \"");
    ASSERT_NE(at, std::string::npos) << packed->stdout_data;
    // The text searched for is 14 characters long, so the value starts at `at + 14` and runs to
    // the next quote. It goes into the lock file, where npm checks the tarball against it.
    const std::string integrity = packed->stdout_data.substr(at + 14, packed->stdout_data.find('"', at + 14) - at - 14);

    core::ProcessRequest serve;
    serve.program = "python3";
    serve.search_path = "/usr/bin:/bin";
    // Port 0 lets the system pick a free port, which is then read from the server's first line.
    // With -u Python does not hold that line back in a buffer, where read_until would wait for it.
    serve.args = {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", served.string(), "0"};
    serve.environment = {"PATH=/usr/bin:/bin"};
    serve.keeper = true;
    auto server = core::spawn_process(serve);
    ASSERT_TRUE(server);
    const std::string banner = read_until(server->stdout_read.get(), ") ...");
    const auto port_at = banner.find("port ");
    ASSERT_NE(port_at, std::string::npos) << banner;
    // "port " is 5 characters long and the number ends at the next space: "port 40123 (" gives
    // "40123".
    const std::string port = banner.substr(port_at + 5, banner.find(' ', port_at + 5) - port_at - 5);
    const std::string url = "http://127.0.0.1:" + port + "/";

    write_text_file(workspace / "package.json", R"({"name": "lab", "version": "1.0.0", "dependencies": {"tiny-lab": "1.0.0"}})");
    // npm ci installs from the lock file and refuses one that does not match package.json, so
    // name, version and dependency are the same in both.
    write_text_file(workspace / "package-lock.json",
                    R"({"name": "lab", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": {)"
                    R"("": {"name": "lab", "version": "1.0.0", "dependencies": {"tiny-lab": "1.0.0"}}, )"
                    R"("node_modules/tiny-lab": {"version": "1.0.0", "resolved": ")" + url +
                        R"(tiny-lab-1.0.0.tgz", "integrity": ")" + integrity + R"("}}})");
    // Both runs get the same options, so they ask for the package in the same way. The first three
    // keep npm from making requests of its own for audits, funding notes and updates.
    const Strings quiet = {"--no-audit", "--no-fund", "--no-update-notifier", "--registry=" + url};
    Strings warm = {"ci"};
    warm.insert(warm.end(), quiet.begin(), quiet.end());
    const std::string warmed = run("npm", warm, false);
    // Ended before the assertion, so a failed first install does not leave the server running, and
    // before the offline run, so that nothing is there to download from.
    core::end_and_reap(server->pid);
    ASSERT_TRUE(warmed.starts_with("exit code 0\n")) << warmed;
    // With the first install gone, the index.js checked at the end can come only from the confined
    // run.
    fs::remove_all(workspace / "node_modules");

    Strings offline = {"ci", "--offline"};
    offline.insert(offline.end(), quiet.begin(), quiet.end());
    const std::string seen = run("npm", offline, true);
    EXPECT_TRUE(seen.starts_with("exit code 0\n")) << seen;
    EXPECT_EQ(read_text(workspace / "node_modules/tiny-lab/index.js"), "module.exports = 'tiny';\n") << seen;
}

// A version manager installed for the user this test runs as: its shims on PATH run its interpreter.
TEST(ConfinedVersionManager, PyenvsShimsStillRun) {
    if (kernel_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock: commands are not confined by it";
    // The user's own home from the password database: other tests move HOME.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    // This sandbox covers the real home of the user running the test, not a lab's, because the
    // interpreters behind the shims live there.
    const CommandSandbox sandbox{user->pw_dir, kernel_abi()};
    const fs::path shims = sandbox.home / ".pyenv/shims";
    if (::access((shims / "python3").c_str(), X_OK) != 0) GTEST_SKIP() << "pyenv is not installed for this user";
    tavlen::testing::TempDir dir;
    const fs::path workspace = fs::canonical(dir.path());
    EnvLookup lookup = [home = std::string(user->pw_dir)](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home;
        return process_env(name);
    };
    // The shims come first, so python3 resolves to the shim and not to the system's own
    // interpreter; the system folders stay for the tools the shim itself calls.
    const CommandEnvironment env{shims.string() + ":/usr/bin:/bin", lookup, sandbox};
    const std::atomic<bool> stop{false};
    auto output = run_command(CommandAction{"python3", {"-c", "import sys; print(sys.prefix)"}, workspace, 60, workspace},
                              stop, env);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->model_result.starts_with("exit code 0\n")) << output->model_result;
    // sys.prefix is where the running interpreter is installed, so a path under .pyenv/versions
    // shows that the shim really handed over to one of its own.
    EXPECT_NE(output->model_result.find((sandbox.home / ".pyenv/versions").string()), std::string::npos)
        << output->model_result;
}

TEST_F(ConfinedWork, FilesLeftInSharedMemoryAreListed) {
    // /dev/shm is shared by the whole machine, so the process id keeps test runs at the same time
    // from meeting each other's files.
    const std::string name = "tavlen-lab-" + std::to_string(::getpid());
    write_text_file(workspace / "Makefile", "leave:\n\t@echo x > /dev/shm/" + name + "\nclean:\n\t@echo x > /dev/shm/" + name +
                                                 "-gone; rm /dev/shm/" + name + "-gone\n");
    const std::atomic<bool> stop{false};
    auto left = run_command(CommandAction{"make", {"-s", "leave"}, workspace, 60, workspace}, stop, env());
    // Removed before the assertions, since a failing ASSERT leaves the test at once and would
    // leave the file behind.
    fs::remove(fs::path("/dev/shm") / name);
    ASSERT_TRUE(left);
    EXPECT_NE(left->result.find("\nthe command left files in /dev/shm: " + name), std::string::npos) << left->result;
    EXPECT_NE(left->model_result.find("the command left files in /dev/shm: " + name + "\n"), std::string::npos);
    // This target makes a file and removes it within the same call, so the report must not name
    // it: only what is still there at the end counts as left.
    auto clean = run_command(CommandAction{"make", {"-s", "clean"}, workspace, 60, workspace}, stop, env());
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->result.find(name + "-gone"), std::string::npos) << clean->result;
}

}  // namespace
}  // namespace tavlen::agent
