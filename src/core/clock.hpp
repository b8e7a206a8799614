#pragma once

#include <chrono>
#include <string>

namespace tavlen::core {

// Store time text: UTC, "T" between date and time, exactly three fraction digits, trailing "Z"
// (2026-03-05T14:07:09.123Z). Text comparison of two such times orders them in time.
std::string format_time(std::chrono::system_clock::time_point at);

// The current time as store time text; every stored time is written by it.
std::string now_text();

}  // namespace tavlen::core
