#pragma once

#include <map>
#include <string>

#include "providers/chat_stream.hpp"

namespace tavlen::providers {

// One learned think start: `pending` while it was learned in this run and is not yet stored.
struct ThinkStartEntry {
    bool pending = false;
    ThinkStart start = ThinkStart::Unknown;
};

// The learned think starts of the process, keyed by think-start key (which begins with the server key).
using ThinkStartMap = std::map<std::string, ThinkStartEntry>;

}  // namespace tavlen::providers
