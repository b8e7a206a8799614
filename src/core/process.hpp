#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/unique_fd.hpp"

namespace tavlen::core {

// One child process to run: never through a shell, with exactly the environment given.
struct ProcessRequest {
    // A program name without "/" is looked up in the folders of `search_path` (":"-separated, empty
    // entries meaning the current folder); a name with "/" is used as it stands.
    std::string program;
    std::string search_path;
    // When true, the first file of that name met on the search path that may not be executed ends the
    // lookup with EACCES, as a shell would report it; when false such a file is passed over as missing.
    bool refuse_unexecutable = false;
    // Arguments after the program name (argv[0] is the program as given).
    std::vector<std::string> args;
    // Working folder of the child; empty keeps the caller's.
    std::filesystem::path working_dir;
    // The child's whole environment as "NAME=value" entries; nothing else is passed on.
    std::vector<std::string> environment;
    // Bytes for standard input, written on a thread of their own and then closed; absent gives the
    // child the null device.
    std::optional<std::string> stdin_data;
    // When false, standard error goes to the null device instead of a pipe.
    bool capture_stderr = true;
    // Bytes kept per output pipe; the rest is read and dropped so the child never blocks on a full pipe.
    std::size_t output_cap = 4 * 1024 * 1024;
    // The run is ended once more than this has passed since it started; absent: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // Read once per poll; when it becomes true the run is ended. Owned by the caller, must outlive the run.
    const std::atomic<bool>* stop = nullptr;
    // How long an ended run's process group gets between SIGTERM and SIGKILL.
    std::chrono::milliseconds kill_grace{2000};
    // A Landlock ruleset (core/landlock.hpp) the child restricts itself to before the program starts, or
    // -1 for none. Owned by the caller; only read while the child is started.
    int landlock_ruleset = -1;
    // The child runs in a session of its own, so it has no controlling terminal to open or push input
    // into, under a keeper: a small process of this program's that starts the program, takes in every
    // process the program leaves behind (it is their subreaper), and once the program has ended (or
    // end_and_reap asks, or the thread that started it ends, even by a kill -9 of this process) kills
    // every process left beneath it before it ends with the program's own status. So nothing the
    // program started outlives it, a `setsid -f` or double-forked daemon neither. It needs no privilege
    // (a PID namespace or a cgroup would); what it cannot survive is a SIGKILL of its own, which only a
    // program that may signal it can send: a confined one cannot where Landlock scopes signals (ABI 6),
    // and otherwise what was left beneath goes to the system's subreaper.
    bool keeper = false;
    // Before the program starts, the child gives up every capability: the effective, permitted,
    // inheritable and ambient sets are emptied and, where the child may, the bounding set too, with
    // no_new_privs so no program it runs gets any back. A root program's child is then held by the
    // kernel's process checks like any other user's (it cannot read this program's /proc entries).
    bool drop_capabilities = false;
    // The child may make no unix domain socket (core/socket_filter.hpp); implies no_new_privs.
    bool refuse_unix_sockets = false;
    // After the child exits, how long to wait in all for the pipes to reach their end (a background
    // grandchild may hold them open); what came until then is kept.
    std::chrono::milliseconds collect_wait{2000};
};

// How a run ended.
enum class ProcessEnd { Exited, TimedOut, Stopped };

struct ProcessResult {
    ProcessEnd end = ProcessEnd::Exited;
    // The raw status from waitpid, and the exit code (-1 when a signal ended the child).
    int wait_status = 0;
    int exit_code = 0;
    // Output kept under the cap, and whether more than the cap arrived. After a run ended early,
    // whatever had been read when the process group was gone.
    std::string stdout_data;
    bool stdout_over_cap = false;
    std::string stderr_data;
    bool stderr_over_cap = false;
};

// The child could not be started (or waiting for it failed): the errno and its text.
struct ProcessError {
    int error_number = 0;
    std::string message;
};

// Starts the child as the leader of a new process group with default signal dispositions, every other
// descriptor closed, and SIGKILL sent to it when the thread that started it ends (so it dies with this
// process, even one killed outright: callers wait for their child on the thread that started it), reads each output pipe on a thread of its own and waits for it, polling every
// 10 ms for its end, the time limit and the stop flag. A run ended early gets SIGTERM on its whole
// group, then SIGKILL on the group after `kill_grace`. Blocks the calling thread; safe to call from many
// threads at once. Helper threads are detached and only outlive the call while a grandchild that left
// the group still holds a pipe.
std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request);

// A child started by spawn_process: the leader of a process group of its own (its group id is its
// pid), with this process's ends of its pipes. The caller waits for it and reaps it.
struct SpawnedProcess {
    pid_t pid = -1;
    UniqueFd stdin_write;  // only when stdin_data was given; the data itself is not written
    UniqueFd stdout_read;
    UniqueFd stderr_read;  // only with capture_stderr
};

// Looks the program up and starts it as run_process does (the time limit, stop flag, caps and graces
// of the request are the caller's business then). Any thread.
std::expected<SpawnedProcess, ProcessError> spawn_process(const ProcessRequest& request);

// Whether the child has ended, seen without reaping it: until it is reaped its pid, and so its process
// group id, cannot be given to another process.
bool has_exited(pid_t pid);

// SIGKILL to the child's whole process group and to the child, then waits for the child; its wait
// status.
int kill_and_reap(pid_t pid);

// For a child started with a keeper: asks the keeper to end everything beneath it (SIGTERM), gives it up
// to two seconds, then SIGKILL to its group and to it, and reaps it; its wait status (the program's own
// when the keeper got to it). For any other child the same as kill_and_reap after the wait.
int end_and_reap(pid_t pid);

// Reaps the child when it has ended, without waiting; its wait status then.
std::optional<int> try_reap(pid_t pid);

// A process group as a later start of the program can recognise it: "{boot id} {group id} {start}",
// the start being the leader's start time in clock ticks since boot. None when the leader is gone.
std::optional<std::string> process_group_mark(pid_t leader);

// Sends SIGKILL to the marked process group when it is still the one marked: the same boot, and either
// its leader alive with the marked start time, or the leader gone and members left that started after
// it (a group id is not handed out again while the group has members). Answers whether it sent it. A
// mark that does not read is left alone.
bool end_marked_process_group(std::string_view mark);

// The entries of this process's own environment named in `names`, in that order, skipping unset ones;
// values are copied as they are.
std::vector<std::string> copy_environment(const std::vector<std::string_view>& names);

}  // namespace tavlen::core
