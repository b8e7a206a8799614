#include "agent/pipe_capture.hpp"

#include "core/signal_stack.hpp"
#include "core/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavlen::agent {

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr auto kCollectPoll = std::chrono::milliseconds(10);

}  // namespace

void read_pipe(std::shared_ptr<SharedPipeBuffer> shared, int fd) {
    char chunk[kReadSize];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal meant for some other part of the process must not cut the output short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(shared->mutex);
        PipeBuffer& buffer = shared->buffer;
        buffer.bytes.append(chunk, static_cast<std::size_t>(n));
        if (buffer.bytes.size() > kPipeBufferLimit) {
            // Invariant: outside the lock the buffer never holds more than kPipeBufferLimit bytes.
            buffer.bytes.erase(0, buffer.bytes.size() - kPipeKeptTail);
            buffer.truncated = true;
        }
    }
    ::close(fd);
    shared->finished.store(true, std::memory_order_release);
}

std::expected<PipeReader, int> spawn_pipe_reader(int fd) {
    PipeReader reader{std::make_shared<SharedPipeBuffer>(), {}};
    try {
        reader.thread = std::thread([shared = reader.shared, fd] {
            core::ensure_signal_stack();
            read_pipe(shared, fd);
        });
    } catch (const std::system_error& e) {
        ::close(fd);
        return std::unexpected(e.code().value());
    }
    return reader;
}

std::string collect_pipe_output(PipeReader reader, std::chrono::steady_clock::time_point deadline) {
    while (!reader.shared->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kCollectPoll);
    }
    std::string bytes;
    bool truncated = false;
    {
        std::lock_guard lock(reader.shared->mutex);
        bytes = reader.shared->buffer.bytes;
        truncated = reader.shared->buffer.truncated;
    }
    if (reader.thread.joinable()) reader.thread.detach();
    if (bytes.size() > kCollectedTail) {
        bytes.erase(0, bytes.size() - kCollectedTail);
        truncated = true;
    }
    if (!truncated) return core::utf8_lossy(bytes);
    // A cut inside a character leaves up to three of its continuation bytes: they show as one
    // replacement character, as the one character they were part of.
    std::size_t partial = 0;
    while (partial < 3 && partial < bytes.size() && (static_cast<unsigned char>(bytes[partial]) & 0xC0) == 0x80) {
        ++partial;
    }
    std::string text(kEarlierOutputOmitted);
    if (partial > 0) text += "\uFFFD";
    text += core::utf8_lossy(std::string_view(bytes).substr(partial));
    return text;
}

}  // namespace tavlen::agent
