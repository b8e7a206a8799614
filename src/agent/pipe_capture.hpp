#pragma once

// The output of a command's pipes, drained by one thread per pipe that keeps only a bounded tail, so
// memory stays bounded whatever the command writes and the model is shown how the output ended.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavlen::agent {

// Bytes past which the reader drops earlier output, and what it keeps then.
inline constexpr std::size_t kPipeBufferLimit = 65536;
inline constexpr std::size_t kPipeKeptTail = 32768;
// What a collected stream shows at most: its last 32 KiB.
inline constexpr std::size_t kCollectedTail = 32768;
inline constexpr std::string_view kEarlierOutputOmitted = "\u2026 (earlier output omitted)\n";

// The output of one pipe so far, as the child wrote it.
struct PipeBuffer {
    std::string bytes;       // at most 65,536 bytes seen from outside the lock
    bool truncated = false;  // earlier output was dropped
};

// Shared by the reader thread and the collector; whichever lets go last frees it.
struct SharedPipeBuffer {
    std::mutex mutex;
    PipeBuffer buffer;           // guarded by mutex
    std::atomic<bool> finished{false};  // read_pipe has returned and closed its descriptor
};

// The body of a reader thread: reads 8 KiB at a time until end of file or an error (an interrupted read
// is retried), appending under the lock and trimming to the last 32,768 bytes whenever more than
// 65,536 are held. Takes ownership of `fd` and closes it at the end.
void read_pipe(std::shared_ptr<SharedPipeBuffer> shared, int fd);

// A running reader: its buffer and its thread.
struct PipeReader {
    std::shared_ptr<SharedPipeBuffer> shared;
    std::thread thread;
};

// Starts read_pipe on a thread of its own for `fd`, which it then owns. When the thread cannot be
// started the descriptor is closed and the errno value comes back.
std::expected<PipeReader, int> spawn_pipe_reader(int fd);

// Waits, looking every 10 ms, until the reader has ended or the deadline has passed; takes the output
// then, keeps its last 32,768 bytes, decodes it as UTF-8 with U+FFFD for what is not, and puts
// "… (earlier output omitted)\n" in front when anything was cut. The reader's thread is detached: one
// still blocked (a grandchild holds the pipe) ends on its own when the pipe closes.
std::string collect_pipe_output(PipeReader reader, std::chrono::steady_clock::time_point deadline);

}  // namespace tavlen::agent
