#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skills_error.hpp"

// SKILL.md files: a front-matter block in a small subset of YAML naming the skill, then the body the model
// reads. Plain functions of the file system: no state, no locks; call them on the blocking pool.
namespace tavlen::skills {

inline constexpr std::uintmax_t kMaxSkillFileBytes = 262144;

struct LoadedSkill {
    std::string id;  // "{pack}/{folder holding the SKILL.md}"
    std::string name;
    std::string description;
    std::string body;

    bool operator==(const LoadedSkill&) const = default;
};

// Reads one skill file of `pack`. Fails with Message "{path}: larger than 256 KB" before reading an
// oversized file, and with Io when the file cannot be read as UTF-8 text; content never fails.
std::expected<LoadedSkill, SkillsError> parse_skill_file(std::string_view pack, const std::filesystem::path& path);

// The skill read from a file's text (a byte-order mark included) whose holding folder is `folder`.
LoadedSkill read_skill_text(std::string_view text, std::string_view pack, std::string_view folder);

// The SKILL.md files of a pack, at most four folders down, never through links, hidden names or
// node_modules; sorted component by component, each by bytes. Never fails: what cannot be read is skipped.
std::vector<std::filesystem::path> walk_skill_dirs(const std::filesystem::path& pack_folder);

}  // namespace tavlen::skills
