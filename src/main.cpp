#include <csignal>

#include "app/program/run.hpp"
#include "core/fd_io.hpp"

int main() {
    tavlen::core::fill_closed_standard_descriptors();
    // A write to a closed pipe must return EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return tavlen::app::run();
}
