// tavlen-git-server ROOT [--host ADDRESS] [--port N]: serves the bare repositories under ROOT over HTTP
// (see git_http_server.hpp) on a loopback address, prints "listening http://HOST:PORT/" once it listens,
// and runs until its standard input ends.
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

#include "testing/git_http_server.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavlen-git-server ROOT [--host ADDRESS] [--port N]\n");
        return 2;
    }
    std::string host = "127.0.0.1";
    int port = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--host")
            host = argv[i + 1];
        else if (option == "--port")
            port = std::stoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: tavlen-git-server ROOT [--host ADDRESS] [--port N]\n");
            return 2;
        }
    }
    try {
        tavlen::testing::GitHttpServer server(argv[1], host, static_cast<std::uint16_t>(port));
        std::printf("listening %s/\n", server.origin().c_str());
        std::fflush(stdout);
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
