#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string_view>

#include "skills/catalog.hpp"
#include "skills/skills_error.hpp"

// The skill pack the program carries inside itself, written into the skills folder without any network,
// and the test whether the installed copy is still the built-in one.
namespace tavlen::skills {

inline constexpr std::string_view kEssentialsPack = "tavlen-essentials";

struct EssentialsFile {
    std::string_view path;  // relative to the pack's folder
    std::string_view text;
};

// The built-in files, in their fixed order.
const std::array<EssentialsFile, 6>& essentials_files();

// Writes the built-in pack into a hidden partial folder and renames it over whatever stands at the
// pack's name (a cloned pack, local edits, a link: all replaced, a link as a link). Replies with the
// catalog. Takes the skills-folder lock; blocking pool.
std::expected<SkillCatalog, SkillsError> install_essentials(const std::filesystem::path& skills_folder);

// Whether the installed pack holds exactly the six built-in files, byte for byte. False when the pack
// or the skills folder is missing (nothing is created), at a seventh file, or at a folder or file met
// twice (a link cycle); fails with Io only when a folder of the pack cannot be listed. Blocking pool.
std::expected<bool, SkillsError> essentials_current(const std::filesystem::path& skills_folder);

}  // namespace tavlen::skills
