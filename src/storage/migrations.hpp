#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavlen::storage {

// The schema version this build supports: the number of migration texts.
inline constexpr std::uint32_t kSchemaVersion = 31;

// Migration n (1-based) is kMigrations[n - 1]: one batch of statements, run in its own transaction.
extern const std::array<std::string_view, kSchemaVersion> kMigrations;

}  // namespace tavlen::storage
