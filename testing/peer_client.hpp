#pragma once

// A blocking HTTP client bound to a chosen loopback address, so a test can play one of the user's tailnet
// devices against the remote server. It writes bytes as given and reads raw responses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavlen::testing {

class PeerClient {
  public:
    // A receive buffer of `receive_buffer` bytes (when not 0) keeps what the server can send ahead small.
    PeerClient(const char* from, const char* to, std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &remote.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~PeerClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // One response: the head, then as many body bytes as its content-length says. Empty when the server
    // closed without a byte.
    std::string response(bool bodiless = false) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos)
            if (!read_more(head)) return head;
        const auto end = head.find("\r\n\r\n") + 4;
        std::string rest = head.substr(end);
        head.resize(end);
        std::size_t length = 0;
        const auto at = lower(head).find("content-length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        while (!bodiless && rest.size() < length && read_more(rest)) {
        }
        return head + rest;
    }

    // Reads what comes until the server closes; a server that closes at once gives "".
    std::string until_closed() {
        std::string all;
        while (read_more(all)) {
        }
        return all;
    }

    // The head of a response whose body has no length.
    std::string head() {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos)
            if (!read_more(got)) return got;
        const auto end = got.find("\r\n\r\n") + 4;
        pending_ = got.substr(end);
        got.resize(end);
        return got;
    }
    // What arrives within `wait`, after anything left over from head(); stops early once `until` shows.
    std::string read_for(std::chrono::milliseconds wait, std::string_view until = {}) {
        std::string got = std::exchange(pending_, {});
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end &&
               (until.empty() || got.find(until) == std::string::npos)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!read_more(got, static_cast<int>(std::max<long>(1, left.count())))) {
                if (closed_) break;
            }
        }
        return got;
    }
    // Whether the server closed the connection within `wait` (anything it sent meanwhile is dropped).
    bool closes_within(std::chrono::milliseconds wait) {
        read_for(wait);
        return closed_;
    }

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

  private:
    bool read_more(std::string& into, int wait_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char buf[65536];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

// A port nothing listens on at `address` now (bound once and let go).
inline std::uint16_t free_port(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace tavlen::testing
