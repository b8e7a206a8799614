/*
 * Runs the command driver as a child process for tests, either in one go or as a session that
 * stays open. A session writes call lines to the child's input, and read_some alone takes its
 * output and cuts it into lines, which wait_for then offers to the test. A thread of its own
 * collects standard error meanwhile. Failures to start, write or find a line are recorded as
 * non-fatal test failures, so the calling test goes on.
 */
#include "testing/invoke_driver.hpp"

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fd_io.hpp"
#include "core/process.hpp"

namespace tavlen::testing {
namespace {

// HOME, PATH and the sanitizer options of this process, each replaced by an entry of `environment` that
// names it, and the rest of `environment` added.
std::vector<std::string> driver_environment(const std::vector<std::string>& environment) {
    auto out = core::copy_environment({"HOME", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"});
    for (const auto& entry : environment) {
        // The name keeps its '=', so "PATH=/bin" replaces "PATH=..." but leaves a variable such as
        // "PATH_EXTRA=..." alone. When a name is given twice, the later entry wins.
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(out, [&](const std::string& e) { return e.starts_with(name); });
        out.push_back(entry);
    }
    return out;
}

}  // namespace

InvokeRun run_invoke(const std::string& program, const std::filesystem::path& dir, const std::string& input,
                     const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    core::ProcessRequest request;
    request.program = program;
    request.args = {"--data-dir", dir.string()};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.environment = driver_environment(environment);
    request.stdin_data = input;
    request.time_limit = std::chrono::minutes(2);
    auto r = core::run_process(request);
    EXPECT_TRUE(r) << r.error().message;
    InvokeRun out;
    // A run that could not be made keeps the default exit code -1 and no lines.
    if (!r) return out;
    out.exit_code = r->exit_code;
    out.err = r->stderr_data;
    std::string_view rest = r->stdout_data;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a line feed the whole rest is the last line: "a\n\nb" gives "a", an empty line
        // and "b", while "a\n" gives just "a".
        out.lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
}

InvokeSession::InvokeSession(const std::string& program, const std::filesystem::path& dir,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) {
    core::ProcessRequest request;
    request.program = program;
    request.args = {"--data-dir", dir.string()};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.environment = driver_environment(environment);
    request.stdin_data = "";
    auto child = core::spawn_process(request);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) {
        // With no child the session counts as ended, so a later wait fails at once instead of
        // using up its limit.
        ended_ = true;
        return;
    }
    pid_ = child->pid;
    input_ = std::move(child->stdin_write);
    output_ = std::move(child->stdout_read);
    // Standard error needs its own reader: if its pipe filled up while the test waited on standard
    // output, the driver would block and neither side would move on.
    errors_ = std::thread([this, fd = std::move(child->stderr_read)] {
        char block[4096];
        for (;;) {
            const ssize_t got = ::read(fd.get(), block, sizeof block);
            if (got > 0) {
                err_.append(block, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                return;
            }
        }
    });
}

// The kill comes before the join, because the thread stops only when the error pipe closes. After
// finish() both steps are skipped, as the child is already reaped and the thread joined.
InvokeSession::~InvokeSession() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (errors_.joinable()) errors_.join();
}

void InvokeSession::send(const std::string& name, const std::string& args) {
    EXPECT_TRUE(input_ && core::write_all(input_.get(), name + "\t" + args + "\n"))
        << "could not write " << name;
}

// True means that more output may come, even when nothing arrived within `wait`; false means that
// the output has ended.
bool InvokeSession::read_some(std::chrono::milliseconds wait) {
    if (ended_) return false;
    pollfd ready{output_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char block[65536];
    const ssize_t got = ::read(output_.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        ended_ = true;
        if (!pending_.empty()) lines_.push_back(std::exchange(pending_, {}));
        return false;
    }
    // A block may stop in the middle of a line: after "one\ntw" the line "one" is handed on and
    // "tw" waits here for its rest.
    pending_.append(block, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}

// Events passed over on the way to the reply are used up for later waits, but stay in lines().
std::string InvokeSession::call(const std::string& name, const std::string& args) {
    send(name, args);
    std::string reply;
    wait_for([&](const std::string& line) {
        if (line.starts_with("event ")) return false;
        reply = line;
        return true;
    });
    return reply;
}

bool InvokeSession::wait_for(const std::function<bool(const std::string&)>& until,
                             std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // `checked_` carries over between calls, so each line is offered once, and lines read
        // earlier but not yet offered come first.
        for (; checked_ < lines_.size(); ++checked_)
            if (until(lines_[checked_])) {
                ++checked_;
                return true;
            }
        // Short reads of 50 ms let the deadline be noticed while the driver is silent.
        if (std::chrono::steady_clock::now() >= deadline || !read_some(std::chrono::milliseconds(50))) {
            ADD_FAILURE() << "the awaited line never came; standard error:\n" << err_;
            return false;
        }
    }
}

void InvokeSession::signal(int number) {
    // The guard matters after finish(), when pid_ is -1: kill would take that as every process it
    // may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

InvokeRun InvokeSession::finish(std::chrono::seconds limit) {
    // Closing the input is the driver's end of input, on which it finishes its work and exits by
    // itself.
    input_.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(std::chrono::milliseconds(50)) && std::chrono::steady_clock::now() < deadline) {
    }
    InvokeRun out;
    if (pid_ > 0) {
        // Output still open here means that the limit passed; the kill then makes the status a
        // signal's, which gives -1 below.
        if (!ended_) ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Once reaped, the number may belong to another process, so it is forgotten.
        pid_ = -1;
    }
    // The thread appends to err_, so it is joined before the text is copied.
    if (errors_.joinable()) errors_.join();
    out.lines = lines_;
    out.err = err_;
    return out;
}

}  // namespace tavlen::testing
