#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "skills/skill_file.hpp"
#include "skills/skills_error.hpp"

// The installed skill packs, read afresh from the skills folder on every call (nothing is cached, no
// locks): the catalog every skill command replies with, and the lookups the reply loop uses. Call these
// on the blocking pool.
namespace tavlen::skills {

inline constexpr std::size_t kMaxSkillsPerPack = 200;

// Where the pack that kind 0 of known_pack_kind names is published.
inline constexpr std::string_view kOfficialSuperpowersUrl = "https://github.com/obra/superpowers";

struct Skill {
    std::string id;
    std::string name;
    std::string description;

    bool operator==(const Skill&) const = default;
};

struct SkillPack {
    std::string name;
    std::string path;
    // The origin remote's url as the pack's git configuration writes it. Internal only: the JSON form
    // drops any credentials it holds.
    std::optional<std::string> source_url;
    std::vector<Skill> skills;
};

struct SkillCatalog {
    std::string root;
    std::vector<SkillPack> packs;
    std::vector<std::string> problems;
};

void to_json(Json& j, const Skill& s);
void to_json(Json& j, const SkillPack& p);
void to_json(Json& j, const SkillCatalog& c);

// Scans the skills folder, creating it when missing. Fails only when it cannot be created or listed;
// trouble inside a pack becomes a problem text.
std::expected<SkillCatalog, SkillsError> load_skill_catalog(const std::filesystem::path& skills_folder);

// The skill whose id is exactly `id`, body included; reads only the pack the id names.
std::expected<LoadedSkill, SkillsError> find_skill(const std::filesystem::path& skills_folder, std::string_view id);

// The skill the model asks for by id or by front-matter name; nothing when there is none or reading fails.
std::optional<LoadedSkill> load_skill(const std::filesystem::path& skills_folder, std::string_view name);

// 0 for the official Superpowers pack, 1 for the built-in essentials pack, 2 for every other pack.
int known_pack_kind(const SkillPack& pack);

// The longest pack name: the pack's folder and its hidden partial folder must both fit in a file name.
inline constexpr std::size_t kMaxPackNameBytes = 100;

// Message "invalid name {quoted}" unless the name is non-empty, at most kMaxPackNameBytes long, does not
// start with "." and holds only ASCII letters, digits, "-", "." and "_".
std::optional<SkillsError> check_pack_name(std::string_view name);

// The url of [remote "origin"] in a git configuration's text, if any.
std::optional<std::string> origin_url_from_config(std::string_view config_text);

}  // namespace tavlen::skills
