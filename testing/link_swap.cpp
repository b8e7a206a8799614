/*
 * Races two path names against a test: a thread swaps them without pause and counts a round when
 * the test's operation counter has moved, so finish() waits forever unless operations are counted
 * or a swap fails.
 */
#include "testing/link_swap.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "testing/temp_dir.hpp"

namespace tavlen::testing {

LinkSwapper::LinkSwapper(std::filesystem::path first, std::filesystem::path second, int rounds)
    : first_(std::move(first)), second_(std::move(second)), rounds_(rounds) {
    thread_ = std::thread([this] {
        int rounds = 0;
        std::uint64_t seen = operations_.load();
        while (rounds < rounds_) {
            if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) != 0) {
                failure_ = std::string("exchange: ") + std::strerror(errno);
                break;
            }
            // Several operations between two looks make one round: a counter going from 4 to 7
            // adds 1.
            if (const auto now = operations_.load(); now != seen) {
                seen = now;
                ++rounds;
            }
        }
        done_ = true;
    });
}

LinkSwapper::~LinkSwapper() { finish(); }

std::string LinkSwapper::finish() {
    // The join comes before the read because the thread writes failure_ without a lock.
    if (thread_.joinable()) thread_.join();
    return failure_;
}

void write_search_swap_folders(const std::filesystem::path& inside, const std::filesystem::path& outside) {
    for (const char* name : {"sub/g.txt", "sub/deep/h.txt"}) {
        write_text_file(inside / name, "needle inside\n");
        write_text_file(outside / name, "needle outside\n");
    }
    write_text_file(outside / "sub/needle-outside.txt", "x\n");
}

}  // namespace tavlen::testing
