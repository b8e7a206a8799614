#include "core/process.hpp"

#include "core/fd_io.hpp"
#include "core/signal_stack.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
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

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

}  // namespace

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

    SpawnSetup setup;
    auto* fa = &setup.actions_;
    if (!request.working_dir.empty()) posix_spawn_file_actions_addchdir_np(fa, request.working_dir.c_str());
    if (in_pipe)
        posix_spawn_file_actions_adddup2(fa, in_pipe->read.get(), 0);
    else
        posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa, out_pipe->write.get(), 1);
    if (err_pipe)
        posix_spawn_file_actions_adddup2(fa, err_pipe->write.get(), 2);
    else
        posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    // Whatever else this process holds stays out of the child, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(fa, 3);

    auto* attr = &setup.attr_;
    // A group of its own, so an early end reaches everything the child started; default dispositions
    // and an empty mask, since this process ignores SIGPIPE and a child must not inherit that.
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(attr, &defaults);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), fa, attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(error_from(rc));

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
