#include <csignal>

#include "app/program/run.hpp"

int main() {
    // A write to a closed pipe must return EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return tavlen::app::run();
}
