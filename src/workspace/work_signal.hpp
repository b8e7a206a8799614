#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace tavlen::workspace {

// Tells threads that look for work that some was handed in, without waking a sleeping one when a thread
// is already looking. Waking a sleeping thread costs the thread that hands work in a system call and, on a
// virtual machine, often a message between cores that takes longer than the piece of work took to make;
// the thread that hands work in usually sets the pace of the whole job, so it should seldom pay for one.
// A thread that runs out of work therefore looks for more for a short while before it sleeps.
//
// The work itself stays under its owner's lock: handed_in() is called under it after the work was added,
// and a thread that ends look() takes the lock afterwards to find the work. Then no work goes unseen: a
// looker that ended before handed_in() read `looking_` is not counted, and one counted takes the lock later.
class WorkSignal {
public:
    // Under the owner's lock, once the work is in. True when a looking thread will find it, so that no
    // sleeping one needs waking.
    bool handed_in() {
        handed_in_.fetch_add(1);
        return looking_.load() > 0;
    }

    // Pieces of work handed in so far.
    std::size_t count() const { return handed_in_.load(std::memory_order_relaxed); }

    // Without the owner's lock: returns once work is handed in after `seen` (a count() read under the
    // lock), once `stop` answers true, or after about kLookFor.
    template <class Stop>
    void look(std::size_t seen, Stop stop) {
        looking_.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + kLookFor;
        for (unsigned round = 1; handed_in_.load(std::memory_order_relaxed) == seen && !stop(); ++round) {
            // A core shared with others (a loaded machine) is given up now and then.
            if (round % 64 == 0) {
                if (std::chrono::steady_clock::now() >= until) break;
                std::this_thread::yield();
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        looking_.fetch_sub(1);
    }

private:
    // Longer than the handing thread takes to make a piece of work, shorter than one takes to do.
    static constexpr std::chrono::microseconds kLookFor{200};

    std::atomic<std::size_t> handed_in_{0};
    std::atomic<unsigned> looking_{0};
};

}  // namespace tavlen::workspace
