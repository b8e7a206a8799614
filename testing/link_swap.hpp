#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace tavlen::testing {

// Keeps exchanging two names (a workspace folder and a link to a folder outside, say) with renameat2's
// RENAME_EXCHANGE on its own thread while a test's operations go through one of them. A round counts
// once at least one operation was counted since the last, so `rounds` rounds overlap that many
// operations at least; the test runs operations until `done()`.
class LinkSwapper {
public:
    LinkSwapper(std::filesystem::path first, std::filesystem::path second, int rounds);
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    bool done() const { return done_.load(); }
    void count_operation() { operations_.fetch_add(1); }
    // Waits for the thread and gives the failure that stopped it early, or an empty text.
    std::string finish();

private:
    std::filesystem::path first_, second_;
    int rounds_;
    std::atomic<std::uint64_t> operations_{0};
    std::atomic<bool> done_{false};
    std::string failure_;
    std::thread thread_;
};

// Lays out the folders of a search race: both hold "sub/g.txt" and "sub/deep/h.txt", the one `inside`
// with the line "needle inside", the one `outside` with "needle outside" and a file named
// "sub/needle-outside.txt" besides; no search through the workspace may show the word "outside".
void write_search_swap_folders(const std::filesystem::path& inside, const std::filesystem::path& outside);

}  // namespace tavlen::testing
