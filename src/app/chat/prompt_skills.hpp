#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skills/catalog.hpp"
#include "storage/chats.hpp"

// What of the chat's skills reaches the system prompt: the catalog of installed skills by name and
// description, and the full texts of the skills the user enabled, within a budget that follows the
// model's window. Brainstorm mode works through the skill named "brainstorming".

namespace tavlen::app {

inline constexpr std::string_view kBrainstormingSkill = "brainstorming";

struct PromptSkill {
    std::string name;
    std::string description;
    std::string body;

    bool operator==(const PromptSkill&) const = default;
};

struct ChatSkills {
    std::optional<PromptSkill> brainstorm;  // brainstorm mode: the installed "brainstorming" skill
    std::vector<PromptSkill> enabled;       // the chosen skills that could be loaded, in the chosen order
    std::vector<skills::Skill> catalog;     // every installed skill, when the catalog is wanted
};

// Loads what one model turn needs from the skills folder. Never fails: a skill that cannot be found or
// read is left out, and a catalog scan that fails gives an empty catalog. Reads files: call it on a
// blocking thread.
ChatSkills load_chat_skills(const std::filesystem::path& skills_folder, std::span<const std::string> chosen_ids,
                            storage::ChatMode mode, bool catalog_wanted);

// The section listing the catalog (at most 60 entries), or none when nothing is listed.
std::optional<std::string> skills_catalog_section(const ChatSkills& loaded, bool catalog_wanted, storage::ChatMode mode);

// The bytes the enabled skills' sections may take: three quarters of the scaled window, at most 98304.
std::size_t prompt_skill_budget(std::optional<std::uint32_t> window);

// The brainstorming text and the enabled skills' sections, or none when there is neither.
// `builtin_brainstorming` is the guide used in brainstorm mode when no "brainstorming" skill is installed
// (the same text skill_load answers for it).
std::optional<std::string> skills_block(const ChatSkills& loaded, storage::ChatMode mode,
                                        storage::AccessMode effective_access, std::optional<std::uint32_t> window,
                                        std::string_view builtin_brainstorming);

}  // namespace tavlen::app
