/*
 * Runs the pipe readers on real pipes and threads: a test writes known bytes, closes the write end
 * so that the reader meets end of file, and compares what was kept. The reader owns the read end,
 * so the tests close the write end alone. The 30-second deadlines matter only when a reader fails
 * to finish.
 */
#include "agent/pipe_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "core/fd_io.hpp"

namespace tavlen::agent {
namespace {

using Clock = std::chrono::steady_clock;

struct TestPipe {
    TestPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    // The read end is left out because read_pipe closes it; a second close could hit a descriptor
    // opened since. The -1 left by close_write makes repeated calls harmless.
    ~TestPipe() { close_write(); }
    void close_write() {
        if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
    }
    int fds[2] = {-1, -1};
};

// Bytes whose every position is told apart by its neighbours.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Steps of 7 run through the alphabet, and i / 26 shifts each row by one: position 0 gives
    // 'a', position 26 gives 'b'. A tail cut one byte off therefore does not compare equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// Feeds `bytes` through a reader and collects them.
std::string through_reader(const std::string& bytes) {
    TestPipe pipe;
    // The reader must run before the write: a pipe holds a limited amount, and a large write would
    // block with nobody draining it.
    auto reader = spawn_pipe_reader(pipe.fds[0]);
    EXPECT_TRUE(reader);
    EXPECT_TRUE(core::write_all(pipe.fds[1], bytes));
    pipe.close_write();
    return collect_pipe_output(std::move(*reader), Clock::now() + std::chrono::seconds(30));
}

TEST(CollectPipeOutput, KeepsTheLast32KiBAndSaysWhenItCut) {
    const std::string prefix(kEarlierOutputOmitted);
    EXPECT_EQ(through_reader(""), "");
    const std::string whole = pattern(32768);
    EXPECT_EQ(through_reader(whole), whole);
    // 32769 and 65536 bytes pass the reader whole and are cut by the collector; 65537 is the first
    // size the reader itself trims. The result is the same because the reader keeps at least the
    // last 32768.
    for (std::size_t size : {32769u, 40000u, 65536u, 65537u, 1000000u}) {
        const std::string bytes = pattern(size);
        EXPECT_EQ(through_reader(bytes), prefix + bytes.substr(size - 32768)) << size;
    }
}

TEST(CollectPipeOutput, DecodesWithReplacementCharacters) {
    EXPECT_EQ(through_reader("ok \xff\xfe end"), "ok \uFFFD\uFFFD end");
    // The cut falls after the first byte of a three-byte character.
    std::string bytes = pattern(40000);
    // The collected tail starts at 7232, and the character is put at 7231 to 7233. Two
    // continuation bytes remain, show as one U+FFFD, and plain text goes on from 7234.
    bytes.replace(40000 - 32768 - 1, 3, "\u20ac");
    EXPECT_EQ(through_reader(bytes), std::string(kEarlierOutputOmitted) + "\uFFFD" + bytes.substr(40000 - 32768 + 2));
}

TEST(ReadPipe, TrimsOnlyPast64KiB) {
    for (std::size_t size : {65536u, 65537u}) {
        TestPipe pipe;
        auto shared = std::make_shared<SharedPipeBuffer>();
        std::thread reader(read_pipe, shared, pipe.fds[0]);
        const std::string bytes = pattern(size);
        ASSERT_TRUE(core::write_all(pipe.fds[1], bytes));
        pipe.close_write();
        // After the join no other thread uses the buffer, so it is read below without the mutex.
        reader.join();
        EXPECT_TRUE(shared->finished);
        if (size == 65536) {
            EXPECT_EQ(shared->buffer.bytes, bytes);
            EXPECT_FALSE(shared->buffer.truncated);
        } else {
            EXPECT_EQ(shared->buffer.bytes, bytes.substr(size - 32768));
            EXPECT_TRUE(shared->buffer.truncated);
        }
    }
}

TEST(ReadPipe, OneFullPipeNeverStallsTheOther) {
    TestPipe idle;
    TestPipe busy;
    auto idle_reader = spawn_pipe_reader(idle.fds[0]);
    auto busy_reader = spawn_pipe_reader(busy.fds[0]);
    ASSERT_TRUE(idle_reader && busy_reader);
    const std::string bytes = pattern(1 << 20);
    ASSERT_TRUE(core::write_all(busy.fds[1], bytes));
    busy.close_write();
    EXPECT_EQ(collect_pipe_output(std::move(*busy_reader), Clock::now() + std::chrono::seconds(30)),
              std::string(kEarlierOutputOmitted) + bytes.substr(bytes.size() - 32768));
    // Its reader has been blocked all along; without this close the collector would wait out its
    // deadline.
    idle.close_write();
    EXPECT_EQ(collect_pipe_output(std::move(*idle_reader), Clock::now() + std::chrono::seconds(30)), "");
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Whether the thread is blocked in the read system call now.
bool blocked_in_read(pid_t tid) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_read;
}

TEST(ReadPipe, AnInterruptedReadGoesOn) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    TestPipe pipe;
    auto shared = std::make_shared<SharedPipeBuffer>();
    std::atomic<pid_t> tid{0};
    std::thread reader([&, fd = pipe.fds[0]] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        read_pipe(shared, fd);
    });
    while (tid == 0 || !blocked_in_read(tid)) std::this_thread::yield();
    const int before = g_signals;
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    while (g_signals == before) std::this_thread::yield();

    // Written after the handler has run, so the text arrives only if the reader went back to
    // reading.
    ASSERT_TRUE(core::write_all(pipe.fds[1], "after the signal"));
    pipe.close_write();
    reader.join();
    EXPECT_EQ(shared->buffer.bytes, "after the signal");
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace tavlen::agent
