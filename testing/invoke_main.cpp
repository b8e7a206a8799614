// tavlen-invoke --data-dir DIR: the real command router and state on a data folder, without a window.
// Reads lines "name<TAB>json-arguments" on standard input and prints one line per reply, {"ok":...} or
// {"error":...}, and each emitted event as "event <envelope>", in the order they happen. Answers each
// line before reading the next; a line whose name starts with "&" is dispatched without waiting, and
// its reply comes when it comes as {"call":N,"ok":...} or {"call":N,"error":...}, N counting those
// lines from 1. Exits 0 at the end of input once every call has replied and running work has stopped.
// SIGTERM, SIGINT or SIGHUP quits as closing the window does: running work is stopped (a reply keeps
// what it streamed), and the program exits 0 once it has ended.
// --tailnet-range CIDR (repeatable) adds to the ranges remote access lets in, so tests can play
// tailnet devices on 127.0.0.x; the remote server is stopped before the program exits.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/base/app.hpp"
#include "app/window/console_shell.hpp"
#include "app/remote/remote.hpp"
#include "app/commands/router.hpp"
#include "app/commands/setup.hpp"
#include "core/fd_io.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "github/config.hpp"

namespace {

namespace fs = std::filesystem;

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A reply can be megabytes: its JSON goes out as it is, not copied into one line first.
void print_reply(const std::string& head, const std::string& json) {
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
}

// One input line as a call. The arguments stay text: the router reads them, as it does the page's.
struct Line {
    std::string name;
    std::string args;
    bool overlapping = false;
};

// None for a blank line. A CR ending the line (a file written on another system) is no part of it.
std::optional<Line> parse_line(std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) return std::nullopt;
    Line out;
    const auto tab = line.find('\t');
    out.name = line.substr(0, tab);
    if (tab == std::string::npos) {
        out.args = "{}";
    } else {
        // The arguments may be megabytes of file text: they are moved, not copied.
        line.erase(0, tab + 1);
        out.args = std::move(line);
    }
    if (out.name.starts_with('&')) {
        out.overlapping = true;
        out.name.erase(0, 1);
    }
    return out;
}

// Standard input as lines, read in large blocks: a line of megabytes costs a few reads, not a
// character at a time through a stream. A last line without its line feed is a line too.
class LineReader {
  public:
    // Reading ends early once `stop` is readable.
    explicit LineReader(int stop) : stop_(stop) {}

    bool next(std::string& line) {
        for (;;) {
            if (const auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
                if (nl - start_ < kBlock) {
                    line.assign(pending_, start_, nl - start_);
                    start_ = scanned_ = nl + 1;
                    return true;
                }
                // A long line takes the buffer itself; only what follows it is copied back.
                line = std::move(pending_);
                pending_.assign(line, nl + 1);
                line.resize(nl);
                line.erase(0, start_);
                start_ = scanned_ = 0;
                return true;
            }
            if (ended_) {
                if (start_ == pending_.size()) return false;
                line.assign(pending_, start_);
                start_ = scanned_ = pending_.size();
                return true;
            }
            // Lines already handed out make room before the next block comes in.
            pending_.erase(0, start_);
            start_ = 0;
            scanned_ = pending_.size();
            // Reads grow with the line, so a line of megabytes takes a few of them.
            const std::size_t block = std::max(kBlock, scanned_);
            ssize_t got = 0;
            pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ended_ = true;
                continue;
            }
            if (ready[1].revents != 0) {
                stopped_ = true;
                return false;
            }
            pending_.resize_and_overwrite(scanned_ + block, [&](char* data, std::size_t) {
                got = ::read(STDIN_FILENO, data + scanned_, block);
                return scanned_ + (got > 0 ? static_cast<std::size_t>(got) : 0);
            });
            if (got == 0 || (got < 0 && errno != EINTR)) ended_ = true;
        }
    }

    // Reading ended because `stop` became readable, not at the end of input.
    bool stopped() const { return stopped_; }

  private:
    static constexpr std::size_t kBlock = 1 << 16;
    int stop_;
    bool stopped_ = false;
    std::string pending_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // bytes before this hold no line feed past start_
    bool ended_ = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tavlen-invoke --data-dir DIR [--github-api ORIGIN] [--github-web ORIGIN] "
                 "[--tailnet-range CIDR]...\n");
    return 2;
}

// "http://127.0.0.1:8080/" as the API base: no trailing slash.
std::string api_origin(std::string origin) {
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
}

// The host of an origin, without scheme, port or path: what repository addresses name.
std::string origin_host(const std::string& origin) {
    std::string rest = origin;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

// The overlapping calls still waiting for their replies.
class Outstanding {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return count_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    tavlen::core::fill_closed_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    fs::path data_dir;
    tavlen::github::GitHubConfig github;
    std::vector<tavlen::app::AddressRange> extra_ranges;
    for (int i = 1; i < argc; ++i) {
        // A switch this build does not know is refused, so nothing runs without what its caller asked for.
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return usage();
        if (option == "--data-dir") {
            data_dir = argv[++i];
        } else if (option == "--github-api") {
            github.api_base = api_origin(argv[++i]);
        } else if (option == "--github-web") {
            github.web_origin = api_origin(argv[++i]);
            github.web_host = origin_host(github.web_origin);
        } else if (option == "--tailnet-range") {
            // Added to the default ranges, so tests can play tailnet devices on 127.0.0.x.
            auto range = tavlen::app::parse_address_range(argv[++i]);
            if (!range) return usage();
            extra_ranges.push_back(*range);
        } else {
            return usage();
        }
    }
    if (data_dir.empty()) return usage();

    // The quit signals reach one thread only, through a descriptor; every thread started from here on
    // inherits the blocked mask (children get an empty one from the process runner).
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit_signals, sig);
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
    const tavlen::core::UniqueFd signals(::signalfd(-1, &quit_signals, SFD_CLOEXEC));
    // `quitting` becomes readable when a quit signal came (it stops the reader); `ended` when the program
    // ends (it stops the signal watcher).
    int quitting[2] = {-1, -1}, ended[2] = {-1, -1};
    if (!signals || ::pipe2(quitting, O_CLOEXEC) != 0 || ::pipe2(ended, O_CLOEXEC) != 0) {
        std::perror("tavlen-invoke: cannot watch for quit signals");
        return 1;
    }
    const tavlen::core::UniqueFd quitting_read(quitting[0]), ended_read(ended[0]);
    tavlen::core::UniqueFd quitting_write(quitting[1]), ended_write(ended[1]);

    tavlen::app::ConsoleShell shell(
        [](std::string_view, const std::string& payload) { print_line("event " + payload); });
    tavlen::core::Runtime runtime(4, 4);
    tavlen::app::App app(shell, runtime);

    // The program's own start-up; a failure has shown its dialog on standard error and quits the loop
    // with its exit code.
    auto remote_options =
        std::make_shared<tavlen::app::RemoteOptions>(*tavlen::app::RemoteOptions::defaults());
    for (auto& range : extra_ranges) remote_options->tailnet_ranges.push_back(range);
    tavlen::app::app_setup(app, data_dir, {}, tavlen::core::loopback_only_guard(), std::move(github),
                           std::move(remote_options));
    if (!app.state()) {
        const int code = shell.run();
        shell.drain_and_close();
        return code;
    }

    // Counting: after a quit, main adds one permit for a reader that may still wait on a reply.
    std::counting_semaphore<> answered(0);
    Outstanding outstanding;
    std::atomic<bool> quit_signalled{false};
    std::thread watcher([&] {
        pollfd ready[2] = {{signals.get(), POLLIN, 0}, {ended_read.get(), POLLIN, 0}};
        while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
        }
        if (ready[0].revents == 0) return;
        // As closing the window: the loop ends, then the runtime stops the running work.
        quit_signalled = true;
        quitting_write.reset();
        shell.quit(0);
    });
    std::thread reader([&] {
        LineReader input(quitting_read.get());
        std::string text;
        int overlapping_calls = 0;
        while (input.next(text)) {
            auto line = parse_line(std::move(text));
            if (!line) continue;
            const int number = line->overlapping ? ++overlapping_calls : 0;
            if (number) outstanding.add();
            const bool posted = shell.post_to_main([&app, &shell, &answered, &outstanding, number,
                                                    line = std::move(*line)]() mutable {
                // Replies come back through the main thread too, so they are printed in order with events.
                tavlen::app::ReplySlot reply([&shell, &answered, &outstanding, number](tavlen::app::Reply r) {
                    shell.post_to_main([&answered, &outstanding, number, r = std::move(r)] {
                        const char* kind = r.ok ? "ok" : "error";
                        if (number) {
                            print_reply(fmt::format("{{\"call\":{},\"{}\":", number, kind), r.json);
                            outstanding.done();
                        } else {
                            print_reply(fmt::format("{{\"{}\":", kind), r.json);
                            answered.release();
                        }
                    });
                });
                tavlen::app::dispatch_call(
                    app,
                    {std::move(line.name), tavlen::app::ArgsText{std::move(line.args)}, std::move(reply)});
            });
            // The program is quitting: a call still waiting for its reply gets none.
            if (!posted) return;
            if (!number) answered.acquire();
        }
        if (input.stopped()) return;
        outstanding.wait_idle();
        // Work that replies started (streams, tasks) still runs; wait for it before ending.
        while (runtime.busy() != 0 && !quit_signalled)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (quit_signalled) return;
        tavlen::app::restart_remote_server(app, 0, false);
        shell.post_to_main([&shell] { shell.quit(0); });
    });
    const int code = shell.run();
    // Running work ends here (on a quit signal it is stopped first), posting its last replies and events,
    // which are printed before the shell closes.
    const bool all_ended = runtime.stop();
    shell.drain_and_close();
    if (!all_ended) {
        // Blocking work left running may still reach the state: end without freeing it.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    // A plain call whose reply never came (the quit stopped it without one) no longer holds the reader.
    answered.release();
    reader.join();
    ended_write.reset();
    watcher.join();
    return code;
}
