// A stand-in for the Tailscale command-line program, for tests and reviewers; never installed.
//
// Steered by the folder named in its environment as TAVLEN_STANDIN_DIR:
//   calls.log              one line per call is appended: "TAILSCALE_BE_CLI=<value|unset> pid=<pid>
//   args=<args>" <answer>.stdout        bytes written to standard output <answer>.stderr        bytes written
//   to standard error <answer>.exit          the exit status (default 0) <answer>.sleep         seconds to
//   sleep before answering (a large value plays a hung daemon)
// where <answer> is "status" for `status --json` and "whois-<ip>" for `whois --json <ip>`. An answer with
// neither an .stdout nor an .stderr file prints a message and exits 1.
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
    const auto steer = tavlen::testing::steering_folder("TAVLEN_STANDIN_DIR");
    if (!steer) return 2;
    dir = *steer;
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        const char* be_cli = std::getenv("TAILSCALE_BE_CLI");
        std::ofstream log(dir + "/calls.log", std::ios::app);
        log << "TAILSCALE_BE_CLI=" << (be_cli ? be_cli : "unset") << " pid=" << ::getpid() << " args=";
        for (std::size_t i = 0; i < args.size(); ++i) log << (i ? " " : "") << args[i];
        log << "\n";
    }
    std::string answer;
    if (args.size() == 2 && args[0] == "status" && args[1] == "--json") {
        answer = "status";
    } else if (args.size() == 3 && args[0] == "whois" && args[1] == "--json") {
        answer = "whois-" + args[2];
    } else {
        std::cerr << "the stand-in does not know this call\n";
        return 1;
    }
    std::string text;
    if (read_file(answer + ".sleep", text))
        std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(text.c_str(), nullptr)));
    std::string out, err;
    const bool has_out = read_file(answer + ".stdout", out);
    const bool has_err = read_file(answer + ".stderr", err);
    if (!has_out && !has_err) {
        std::cerr << "the stand-in has no fixture for " << answer << "\n";
        return 1;
    }
    std::cout << out << std::flush;
    std::cerr << err << std::flush;
    return read_file(answer + ".exit", text) ? std::atoi(text.c_str()) : 0;
}
