#pragma once

// A room's process-wide state held by AppState without base knowing its type: the room's accessor makes
// it on first use and casts it back, so base never includes a room above it.

#include <memory>
#include <mutex>
#include <type_traits>

namespace tavlen::app {

class RoomStateSlot {
  public:
    // What a room's state derives from, so that the slot can destroy it.
    struct Held {
        virtual ~Held() = default;
    };

    RoomStateSlot() = default;
    RoomStateSlot(const RoomStateSlot&) = delete;
    RoomStateSlot& operator=(const RoomStateSlot&) = delete;

    // The held state, default-made by the first call; every call of one slot names the same T. Any
    // thread; the object lives as long as the slot.
    template <class T>
    T& get() {
        static_assert(std::is_base_of_v<Held, T>);
        std::call_once(once_, [this] { held_ = std::make_unique<T>(); });
        return static_cast<T&>(*held_);
    }

  private:
    std::once_flag once_;
    std::unique_ptr<Held> held_;
};

}  // namespace tavlen::app
