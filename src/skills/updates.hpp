#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/catalog.hpp"
#include "skills/skills_error.hpp"

// Bringing cloned skill packs up to date: which packs have news upstream, and moving one pack to its
// upstream without throwing away anything of the user's. Everything here blocks and runs git; call it on
// the blocking pool.
namespace tavlen::skills {

// One checked pack: how far its upstream is ahead, or why that could not be told.
struct UpdateRow {
    std::string name;
    std::optional<std::uint32_t> behind;
    std::optional<std::string> error;
};
void to_json(Json& j, const UpdateRow& row);

struct PackUpdate {
    SkillCatalog catalog;
    std::uint32_t pulled = 0;
};
void to_json(Json& j, const PackUpdate& update);

// Reads rev-list's count: trimmed, an optional "+", digits only, within 32 bits.
std::expected<std::uint32_t, SkillsError> read_commit_count(std::string_view output);

std::expected<std::string, SkillsError> pack_head(const std::filesystem::path& folder);
std::expected<void, SkillsError> fetch_pack(const std::filesystem::path& folder);
std::expected<std::uint32_t, SkillsError> count_pack_commits(const std::filesystem::path& folder,
                                                             std::string_view range);
// Whether HEAD is a commit the upstream branch once pointed to, as its reflog remembers.
std::expected<bool, SkillsError> upstream_origin_commit(const std::filesystem::path& folder);

// Fetches every cloned pack (one after another) and counts what its upstream has that it has not. A pack
// without an origin gets no row; a pack's failure is its row's error; only the catalog scan fails it all.
std::expected<std::vector<UpdateRow>, SkillsError> check_skill_updates(
    const std::filesystem::path& skills_folder);

// Fast-forwards a pack to its upstream, or moves a clean shallow clone whose upstream was rewritten to the
// new upstream when its HEAD was an upstream commit; anything else is refused with nothing changed.
std::expected<PackUpdate, SkillsError> update_skill_pack(const std::filesystem::path& skills_folder,
                                                         std::string_view name);

}  // namespace tavlen::skills
