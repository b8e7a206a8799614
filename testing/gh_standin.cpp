// A stand-in for the GitHub command-line program, for tests and reviewers; never installed. Tests put it
// first on PATH under the name "gh" (a link to this program).
//
// Steered by the folder named in its environment as TAVLEN_GH_STANDIN_DIR:
//   calls.log     one line per call is appended: "args=<args>"
//   token         bytes written to standard output (absent: nothing)
//   exit          the exit status (default 0)
//   sleep         seconds to sleep before answering (a large value plays a hung gh)
//   stderr_bytes  how many bytes to write to standard error before answering (a chatty gh)
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/standin_steering.hpp"

namespace {

std::string dir;

bool read_file(const std::string& name, std::string& out) {
    return tavlen::testing::read_steering_file(dir, name, out);
}

}  // namespace

int main(int argc, char** argv) {
    const auto steer = tavlen::testing::steering_folder("TAVLEN_GH_STANDIN_DIR");
    if (!steer) return 2;
    dir = *steer;
    {
        std::ofstream log(dir + "/calls.log", std::ios::app);
        log << "args=";
        for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
        log << "\n";
    }
    std::string text;
    if (read_file("stderr_bytes", text)) {
        const std::string block(64 * 1024, 'e');
        for (long left = std::atol(text.c_str()); left > 0; left -= long(block.size()))
            std::cerr.write(block.data(), std::min<long>(left, long(block.size())));
        std::cerr.flush();
    }
    if (read_file("sleep", text))
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(text.c_str())));
    if (read_file("token", text)) std::cout << text << std::flush;
    return read_file("exit", text) ? std::atoi(text.c_str()) : 0;
}
