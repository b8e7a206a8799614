#include "core/process.hpp"

#include "core/fd_io.hpp"
#include "core/signal_stack.hpp"
#include "core/socket_filter.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/securebits.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tavlen::core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(10);

ProcessError error_from(int err) { return ProcessError{err, std::generic_category().message(err)}; }

using Fd = UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // Close-on-exec from the start, so a child spawned by another thread meanwhile never holds our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The output of one pipe, shared between its reader thread and the waiting caller.
struct PipeBuffer {
    std::mutex mutex;
    std::condition_variable cv;
    std::string data;
    bool over_cap = false;
    bool done = false;
    bool taken = false;  // the caller has taken the bytes; later ones are dropped
};

void read_pipe_capped(int fd, std::shared_ptr<PipeBuffer> buffer, std::size_t cap) {
    ensure_signal_stack();
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end of the pipe, or an error that ends reading the same way
        std::lock_guard lock(buffer->mutex);
        if (buffer->taken) continue;
        std::size_t room = cap - std::min(cap, buffer->data.size());
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        buffer->data.append(chunk, keep);
        if (keep < static_cast<std::size_t>(n)) buffer->over_cap = true;
    }
    ::close(fd);
    {
        std::lock_guard lock(buffer->mutex);
        buffer->done = true;
    }
    buffer->cv.notify_all();
}

// Waits for the reader until the deadline, then takes whatever it has, leaving it to drop the rest.
void await_pipe_reader(PipeBuffer& buffer, Clock::time_point deadline, std::string& out, bool& over_cap) {
    std::unique_lock lock(buffer.mutex);
    buffer.cv.wait_until(lock, deadline, [&] { return buffer.done; });
    out = std::move(buffer.data);
    buffer.data.clear();
    over_cap = buffer.over_cap;
    buffer.taken = true;
}

void write_all_then_close(int fd, std::string data) {
    ensure_signal_stack();
    // The child may close its input early; with SIGPIPE blocked on this thread the write fails with
    // EPIPE instead of ending the process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    write_all(fd, data);  // an error means the child stopped reading; nothing to report
    ::close(fd);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, int> resolve_program(const std::string& program, const std::string& search_path,
                                                bool refuse_unexecutable) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = search_path.find(':', start);
        std::string dir = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        // Relative entries are taken from this process's folder, not from the child's working folder,
        // so a folder being worked in can never supply the program.
        std::error_code ec;
        std::filesystem::path candidate = std::filesystem::absolute(std::filesystem::path(dir) / program, ec);
        if (!ec && is_executable_file(candidate.string())) return candidate.string();
        struct stat st;
        if (!ec && refuse_unexecutable && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return std::unexpected(EACCES);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::unexpected(ENOENT);
}

std::optional<int> poll_child(pid_t pid, int& status, int& wait_error) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return r;
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        wait_error = errno;
        return -1;
    }
}

// SIGTERM to the group, up to `grace` for the child to go, SIGKILL to the group (grandchildren may still
// run), then the child itself is reaped without a limit. Returns the child's wait status.
int end_process_group(pid_t pid, std::chrono::milliseconds grace) {
    int status = 0;
    int wait_error = 0;
    ::kill(-pid, SIGTERM);
    bool reaped = false;
    auto deadline = Clock::now() + grace;
    for (;;) {
        auto r = poll_child(pid, status, wait_error);
        if (r) {
            reaped = true;
            break;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(poll_interval);
    }
    ::kill(-pid, SIGKILL);
    if (!reaped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

// What the child does between fork and exec, all made ready beforehand.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // null: keep this process's
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;   // close-on-exec; receives the errno of a step that failed
    int ruleset_fd = -1;  // a Landlock ruleset, or -1
    pid_t parent = -1;
    bool keeper = false;
    bool drop_capabilities = false;
    const sock_fprog* socket_filter = nullptr;
};

[[noreturn]] void child_fails(const ChildPlan& plan, int err) {
    while (::write(plan.report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Empties every capability set. The bounding set can only be cut with CAP_SETPCAP, which a process
// without capabilities neither has nor needs: with no_new_privs nothing it runs gains any.
bool drop_all_capabilities() {
    for (int cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) return false;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    // Root's programs would otherwise be handed the full sets again at exec; fails without CAP_SETPCAP,
    // where there is nothing to lock.
    ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                   SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
            0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0;
}

// The last steps of the program's own process: its group, its rights, then the program.
[[noreturn]] void start_program(const ChildPlan& plan, pid_t parent) {
    if (plan.keeper && ::setpgid(0, 0) != 0) child_fails(plan, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fails(plan, errno);
    if (::getppid() != parent) ::_exit(127);
    const bool restricted = plan.ruleset_fd >= 0 || plan.socket_filter != nullptr || plan.drop_capabilities;
    // Needed for an unprivileged restriction, and it keeps a set-user-id program from running with
    // more rights than the child has.
    if (restricted && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fails(plan, errno);
    if (plan.ruleset_fd >= 0 && ::syscall(SYS_landlock_restrict_self, plan.ruleset_fd, 0U) != 0)
        child_fails(plan, errno);
    if (plan.socket_filter != nullptr &&
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, plan.socket_filter) != 0)
        child_fails(plan, errno);
    if (plan.drop_capabilities && !drop_all_capabilities()) child_fails(plan, errno);
    // Whatever else this process holds stays out of the program, close-on-exec or not.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fails(plan, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    child_fails(plan, errno);
}

volatile sig_atomic_t keeper_asked_to_end = 0;
extern "C" void keeper_end_signal(int) { keeper_asked_to_end = 1; }
extern "C" void keeper_child_signal(int) {}

// Parses a decimal number at `at`, moving past it; -1 when there is none.
long parse_number(const char*& at, const char* end) {
    while (at < end && *at == ' ') ++at;
    if (at == end || *at < '0' || *at > '9') return -1;
    long n = 0;
    while (at < end && *at >= '0' && *at <= '9') n = n * 10 + (*at++ - '0');
    return n;
}

// SIGKILL to every child of the keeper (the program's processes it took in) and to the group each leads.
// Kernels without /proc/PID/task/TID/children are common, so /proc is read whole: every "stat" whose
// parent field is the keeper. A child not yet reaped keeps its id, so these kills reach no stranger.
void kill_keeper_children(pid_t self) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->length;
            const char* name = entry->name;
            if (name[0] < '1' || name[0] > '9') continue;
            char path[64] = "/proc/";
            std::size_t n = 6;
            for (const char* c = name; *c != '\0' && n < sizeof path - 6; ++c) path[n++] = *c;
            const char tail[] = "/stat";
            for (char c : tail) path[n++] = c;
            const int fd = ::openat(proc, path + 6, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t size = ::read(fd, stat, sizeof stat);
            ::close(fd);
            if (size <= 0) continue;
            // "pid (name) state ppid pgrp ...": the name may hold ")" itself, so the last one counts.
            const char* end = stat + size;
            const char* close = end;
            for (const char* c = stat; c < end; ++c)
                if (*c == ')') close = c;
            if (close == end) continue;
            const char* cursor = close + 1;
            while (cursor < end && *cursor == ' ') ++cursor;
            if (cursor < end) ++cursor;  // the state letter
            const long ppid = parse_number(cursor, end);
            const long group = parse_number(cursor, end);
            if (ppid != self) continue;
            const char* digits = stat;
            const long pid = parse_number(digits, close);
            if (pid <= 0) continue;
            if (group == pid) ::kill(static_cast<pid_t>(-pid), SIGKILL);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::close(proc);
}

// Ends the way the program ended: its exit code, or its signal (no core of this copy of the program is
// ever written: the keeper is not dumpable).
[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(sig, &fallback, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The keeper: a copy of this program that runs no code but this. It starts the program, then sleeps
// until a child of its own ends or it is asked to end; once the program has ended or it was asked, each
// wake-up kills every child it has, until it has none left.
[[noreturn]] void run_keeper(const ChildPlan& plan) {
    // Its memory is a copy of this program's: nobody may read it through /proc or a core file.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) child_fails(plan, errno);
    struct sigaction asked {};
    asked.sa_handler = keeper_end_signal;
    sigfillset(&asked.sa_mask);
    struct sigaction child {};
    child.sa_handler = keeper_child_signal;
    sigfillset(&child.sa_mask);
    child.sa_flags = SA_NOCLDSTOP;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &asked, nullptr);
    ::sigaction(SIGCHLD, &child, nullptr);
    // The parent's death reaches the keeper as a request to end, so it still ends what lies beneath it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) child_fails(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);

    const pid_t self = ::getpid();
    const pid_t program = ::_Fork();
    if (program == 0) start_program(plan, self);
    if (program < 0) child_fails(plan, errno);
    // The pipes and the report reach their end once the program's processes are gone.
    ::close(0);
    ::close(1);
    ::close(2);
    ::close(plan.report_fd);

    sigset_t wake;
    sigfillset(&wake);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGCHLD}) sigdelset(&wake, sig);
    bool ending = false;
    bool program_reaped = false;
    int program_status = 0;
    for (;;) {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                end_like(program_status);  // no child left: everything beneath has ended
            }
            if (info.si_pid == 0) break;
            // The program's group ends with it, at once and whole, while its id is still the program's.
            if (info.si_pid == program) ::kill(-program, SIGKILL);
            int status = 0;
            while (::waitpid(info.si_pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (info.si_pid == program) {
                program_status = status;
                program_reaped = true;
                ending = true;
            }
        }
        if (keeper_asked_to_end != 0) ending = true;
        if (ending) {
            if (!program_reaped) ::kill(-program, SIGKILL);
            kill_keeper_children(self);
        }
        ::sigsuspend(&wake);
    }
}

// Runs in the child of a fork of a process with many threads: async-signal-safe calls only, no
// allocation, no locks.
[[noreturn]] void run_child(const ChildPlan& plan) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &fallback, nullptr);  // fails harmlessly for the numbers that are no signal
    }
    // A group of its own, so an early end reaches everything the child started; with a keeper a session
    // too, so no terminal is the child's.
    if (plan.keeper ? ::setsid() < 0 : ::setpgid(0, 0) != 0) child_fails(plan, errno);
    // A pipe made while this program ran with 0, 1 or 2 closed may already sit on its target, where dup2
    // would leave its close-on-exec flag set and the program would start without it: clear the flag there.
    // (The pipes are made in the order stdin, stdout, stderr, so none sits on a lower target it would lose.)
    const int places[][2] = {{plan.stdin_fd, 0}, {plan.stdout_fd, 1}, {plan.stderr_fd, 2}};
    for (const auto& [from, target] : places) {
        const int placed = from == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(from, target);
        if (placed < 0) child_fails(plan, errno);
    }
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fails(plan, errno);
    if (plan.keeper) run_keeper(plan);
    // The child dies with this program, even when it is killed outright. The parent may have died
    // before the request was made: then the child was handed to another parent already and goes.
    start_program(plan, plan.parent);
}

// Reads until `size` bytes came or the end of the pipe; how many came.
std::size_t read_full(int fd, void* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

namespace {

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

struct ProcessStat {
    pid_t group = -1;
    std::uint64_t start = 0;
};

// The group and start time of a process from /proc/{pid}/stat; none when it is gone. The command name
// may hold spaces and ")", so the fields are counted from the last ")".
std::optional<ProcessStat> process_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    // priority nice num_threads itrealvalue starttime
    std::string state;
    long long ppid = 0;
    long long group = 0;
    std::string skip;
    fields >> state >> ppid >> group;
    for (int i = 0; i < 16; ++i) fields >> skip;
    std::uint64_t start = 0;
    if (!(fields >> start) || state == "Z") return std::nullopt;
    return ProcessStat{static_cast<pid_t>(group), start};
}

}  // namespace

std::optional<std::string> process_group_mark(pid_t leader) {
    auto stat = process_stat(leader);
    if (!stat) return std::nullopt;
    return boot_id() + " " + std::to_string(leader) + " " + std::to_string(stat->start);
}

bool end_marked_process_group(std::string_view mark) {
    std::istringstream in{std::string(mark)};
    std::string boot;
    long long group = 0;
    std::uint64_t start = 0;
    if (!(in >> boot >> group >> start) || group <= 1 || boot != boot_id()) return false;
    const pid_t id = static_cast<pid_t>(group);
    if (auto leader = process_stat(id)) {
        // The id names a live process again: ours only if it is the very leader that was marked.
        if (leader->start != start) return false;
        return ::kill(-id, SIGKILL) == 0;
    }
    bool members = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = process_stat(static_cast<pid_t>(std::stoll(name)));
        if (!stat || stat->group != id) continue;
        if (stat->start < start) return false;  // older than the marked leader: not its group
        members = true;
    }
    return members && ::kill(-id, SIGKILL) == 0;
}

std::vector<std::string> copy_environment(const std::vector<std::string_view>& names) {
    std::vector<std::string> out;
    for (std::string_view name : names) {
        std::string key(name);
        if (const char* value = std::getenv(key.c_str())) out.push_back(key + "=" + value);
    }
    return out;
}

std::expected<SpawnedProcess, ProcessError> spawn_process(const ProcessRequest& request) {
    auto program = resolve_program(request.program, request.search_path, request.refuse_unexecutable);
    if (!program) return std::unexpected(error_from(program.error()));

    std::optional<Pipe> in_pipe;
    if (request.stdin_data) {
        auto p = make_pipe();
        if (!p) return std::unexpected(error_from(p.error()));
        in_pipe = std::move(*p);
    }
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(error_from(out_pipe.error()));
    std::optional<Pipe> err_pipe;
    if (request.capture_stderr) {
        auto p = make_pipe();
        if (!p) return std::unexpected(error_from(p.error()));
        err_pipe = std::move(*p);
    }

    // Everything the child needs is made here: after the fork it may only make async-signal-safe calls.
    Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return std::unexpected(error_from(errno));
    auto report = make_pipe();
    if (!report) return std::unexpected(error_from(report.error()));
    ChildPlan plan;
    plan.program = program->c_str();
    plan.working_dir = request.working_dir.empty() ? nullptr : request.working_dir.c_str();
    plan.stdin_fd = in_pipe ? in_pipe->read.get() : null_device.get();
    plan.stdout_fd = out_pipe->write.get();
    plan.stderr_fd = err_pipe ? err_pipe->write.get() : null_device.get();
    plan.report_fd = report->write.get();
    plan.ruleset_fd = request.landlock_ruleset;
    plan.parent = ::getpid();
    plan.keeper = request.keeper;
    plan.drop_capabilities = request.drop_capabilities;
    if (request.refuse_unix_sockets) plan.socket_filter = &unix_socket_filter();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    plan.argv = argv.data();
    plan.envp = envp.data();

    // Every signal stays blocked across the fork, so no handler of this process ever runs in the child;
    // the child unblocks them once their dispositions are back to the defaults.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::_Fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(error_from(fork_error));

    // The report pipe reaches its end at the exec; before that the child writes why it could not go on.
    report->write.reset();
    int child_error = 0;
    if (read_full(report->read.get(), &child_error, sizeof child_error) == sizeof child_error) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error_from(child_error));
    }

    // The child's ends belong to the child now.
    SpawnedProcess child;
    child.pid = pid;
    if (in_pipe) child.stdin_write = std::move(in_pipe->write);
    child.stdout_read = std::move(out_pipe->read);
    if (err_pipe) child.stderr_read = std::move(err_pipe->read);
    return child;
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;  // nothing left to wait for
    }
}

int kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int end_and_reap(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!has_exited(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return kill_and_reap(pid);
}

std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    int wait_error = 0;
    auto r = poll_child(pid, status, wait_error);
    if (!r) return std::nullopt;
    return status;
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
    auto spawned = spawn_process(request);
    if (!spawned) return std::unexpected(spawned.error());
    const pid_t pid = spawned->pid;
    std::optional<Pipe> in_pipe;
    if (spawned->stdin_write) in_pipe = Pipe{Fd(), std::move(spawned->stdin_write)};
    std::optional<Pipe> out_pipe = Pipe{std::move(spawned->stdout_read), Fd()};
    std::optional<Pipe> err_pipe;
    if (spawned->stderr_read) err_pipe = Pipe{std::move(spawned->stderr_read), Fd()};

    auto out_buffer = std::make_shared<PipeBuffer>();
    auto err_buffer = std::make_shared<PipeBuffer>();
    try {
        if (in_pipe) {
            std::thread(write_all_then_close, in_pipe->write.get(), *request.stdin_data).detach();
            in_pipe->write.release();
        }
        std::thread(read_pipe_capped, out_pipe->read.get(), out_buffer, request.output_cap).detach();
        out_pipe->read.release();
        if (err_pipe) {
            std::thread(read_pipe_capped, err_pipe->read.get(), err_buffer, request.output_cap).detach();
            err_pipe->read.release();
        }
    } catch (const std::system_error& e) {
        end_process_group(pid, std::chrono::milliseconds(0));
        return std::unexpected(error_from(e.code().value()));
    }
    if (!err_pipe) {
        std::lock_guard lock(err_buffer->mutex);
        err_buffer->done = true;
    }

    ProcessResult result;
    int status = 0;
    int wait_error = 0;
    auto start = Clock::now();
    for (;;) {
        auto r = poll_child(pid, status, wait_error);
        if (r && *r < 0) {
            end_process_group(pid, std::chrono::milliseconds(0));
            return std::unexpected(error_from(wait_error));
        }
        if (r) break;
        if (request.stop && request.stop->load()) {
            result.end = ProcessEnd::Stopped;
            status = end_process_group(pid, request.kill_grace);
            break;
        }
        if (request.time_limit && Clock::now() - start > *request.time_limit) {
            result.end = ProcessEnd::TimedOut;
            status = end_process_group(pid, request.kill_grace);
            break;
        }
        std::this_thread::sleep_for(poll_interval);
    }

    result.wait_status = status;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto deadline = Clock::now() + request.collect_wait;
    await_pipe_reader(*out_buffer, deadline, result.stdout_data, result.stdout_over_cap);
    await_pipe_reader(*err_buffer, deadline, result.stderr_data, result.stderr_over_cap);
    return result;
}

}  // namespace tavlen::core
