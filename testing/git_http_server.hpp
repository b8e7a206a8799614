#pragma once

// A git server over plain HTTP on a loopback address, for tests that fetch from (or push to) a remote
// the way the program reaches GitHub: each request runs `git http-backend` as a CGI program over the
// bare repositories under a folder the test made, so a repository ROOT/Octo/Repo.git is served at
// http://127.0.0.1:PORT/Octo/Repo.git. One request per connection; pushes are allowed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavlen::testing {

class GitHttpServer {
  public:
    // Listens on `host` (loopback only; port 0 picks a free port). Throws std::runtime_error when it
    // cannot listen or the host is not a loopback address.
    explicit GitHttpServer(std::filesystem::path root, const std::string& host = "127.0.0.1",
                           std::uint16_t port = 0);
    // Stops listening and waits for the requests being answered.
    ~GitHttpServer();
    GitHttpServer(const GitHttpServer&) = delete;
    GitHttpServer& operator=(const GitHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://HOST:PORT", no trailing slash: what the program takes as the GitHub web origin.
    std::string origin() const;
    // "METHOD TARGET STATUS" of every request answered so far, in order.
    std::vector<std::string> requests() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tavlen::testing
