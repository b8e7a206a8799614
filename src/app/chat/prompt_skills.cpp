/*
 * Loads the skills a chat needs and turns them into prompt text. load_chat_skills gathers them
 * into one ChatSkills, which the two text builders then only read: skills_catalog_section lists
 * what the model may load by name, and skills_block carries the full bodies of the enabled skills
 * within a byte budget. The catalog refers to enabled skills as loaded "below", so its section
 * belongs before the block in the prompt. Skills that can't be loaded are passed over without an
 * error.
 */
#include "app/chat/prompt_skills.hpp"

#include "app/chat/prompt_pieces.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavlen::app {

namespace {

using storage::ChatMode;

constexpr std::size_t kCatalogLines = 60;
constexpr std::size_t kDescriptionChars = 200;
constexpr std::size_t kMaxSkillBytes = 98304;

constexpr std::string_view kBuiltinBrainstormingDescription =
    "Use when the user wants to brainstorm, explore or design an idea before building it: one question at a time, ending in an agreed design.";
constexpr std::string_view kCatalogHead =
    "# Skills\n\nThese skills are available. When one fits the task, call skill_load with its name and follow it. Don't load skills you don't need.\n";
constexpr std::string_view kPreambleNoTools =
    "You are running inside Tavlen, a desktop coding assistant. In this chat you cannot run tools, commands, subagents or a browser, and you cannot edit files. Where the instructions below mention such tools, follow their intent through conversation instead: ask, explain, propose, and write text or code for the user to apply.";
constexpr std::string_view kPreambleWithTools =
    "You are running inside Tavlen, a desktop coding assistant. The only tools in this chat are Tavlen's own, described above, within the access mode described there; there are no subagents, no shell and no browser. Where the instructions below mention other tools, follow their intent with the tools you do have, or through conversation when you have none for it: ask, explain, propose, and write text or code for the user to apply.";
constexpr std::string_view kLeadInChat =
    "The user enabled these skills for this chat. Apply each one whenever its \"When to use\" fits.";
constexpr std::string_view kLeadInBrainstorm =
    "The user also enabled these skills. Apply each one whenever its \"When to use\" fits.";

// Moves the strings out of the loaded skill, so anything still needed from it must be read before
// this call.
PromptSkill prompt_skill(skills::LoadedSkill&& skill) {
    return {std::move(skill.name), std::move(skill.description), std::move(skill.body)};
}

// One line with single blanks, cut to 200 characters with an ellipsis.
std::string shown_description(std::string_view description) {
    std::string line;
    for (std::string_view word : core::split_white_space(description)) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Length and cut are both counted in characters, not bytes, so a multibyte character is never
    // split. The ellipsis comes on top: 201 characters become the first 200 plus the ellipsis.
    if (core::count_chars(line) > kDescriptionChars) {
        return std::string(core::first_chars(line, kDescriptionChars)) + "\u2026";
    }
    return line;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

}  // namespace

ChatSkills load_chat_skills(const std::filesystem::path& skills_folder, std::span<const std::string> chosen_ids,
                            ChatMode mode, bool catalog_wanted) {
    ChatSkills loaded;
    const bool brainstorm = mode == ChatMode::Brainstorm;
    if (brainstorm) {
        // When this skill can't be loaded, `brainstorm` stays empty and skills_block falls back to
        // the built-in text its caller passes in.
        if (auto skill = skills::load_skill(skills_folder, kBrainstormingSkill)) loaded.brainstorm = prompt_skill(std::move(*skill));
    }
    // The order of the chosen ids is kept, and it matters later: skills_block spends its budget in
    // this order, so earlier skills get the first claim on the space.
    for (const std::string& id : chosen_ids) {
        auto skill = skills::find_skill(skills_folder, id);
        if (!skill) continue;
        // Brainstorm mode already sends that skill, under its own heading.
        if (brainstorm && skill->name == kBrainstormingSkill) continue;
        loaded.enabled.push_back(prompt_skill(std::move(*skill)));
    }
    // The packs are flattened into one list, in pack order. A catalog that fails to load leaves
    // the list empty, which skills_catalog_section accepts.
    if (catalog_wanted) {
        if (auto catalog = skills::load_skill_catalog(skills_folder)) {
            for (auto& pack : catalog->packs) {
                for (auto& skill : pack.skills) loaded.catalog.push_back(std::move(skill));
            }
        }
    }
    return loaded;
}

// `catalog_wanted` should be the value given to load_chat_skills. Here it decides only about the
// brainstorming entry; the other entries depend on what was loaded into the catalog.
std::optional<std::string> skills_catalog_section(const ChatSkills& loaded, bool catalog_wanted, ChatMode mode) {
    std::vector<skills::Skill> entries;
    if (catalog_wanted && mode == ChatMode::Chat) {
        // In Chat mode brainstorming is offered first, even when it isn't installed. An installed
        // copy is preferred, so the user's own description is shown instead of the built-in one.
        auto installed = std::ranges::find(loaded.catalog, kBrainstormingSkill, &skills::Skill::name);
        entries.push_back(installed != loaded.catalog.end()
                              ? *installed
                              : skills::Skill{"", std::string(kBrainstormingSkill),
                                              std::string(kBuiltinBrainstormingDescription)});
    }
    for (const auto& skill : loaded.catalog) {
        // Left out here in every mode: in Chat mode it would be listed twice, and in Brainstorm
        // mode its instructions are already part of the prompt.
        if (skill.name != kBrainstormingSkill) entries.push_back(skill);
    }
    if (entries.empty()) return std::nullopt;

    std::string section(kCatalogHead);
    for (std::size_t i = 0; i < entries.size() && i < kCatalogLines; ++i) {
        const bool enabled = std::ranges::find(loaded.enabled, entries[i].name, &PromptSkill::name) != loaded.enabled.end();
        section += fmt::format("\n- {}{}: {}", entries[i].name, enabled ? " (already loaded below)" : "",
                               shown_description(entries[i].description));
    }
    if (entries.size() > kCatalogLines) {
        section += fmt::format("\n\n(and {} more not listed)", entries.size() - kCatalogLines);
    }
    return section;
}

std::size_t prompt_skill_budget(std::optional<std::uint32_t> window) {
    if (!window) return kMaxSkillBytes;
    // Three quarters of the window in tokens, taken as bytes: 8192 gives 6144, and from 131072
    // upwards the cap of 98304 applies. The 64-bit factor keeps the product from overflowing for
    // large windows.
    return std::min<std::size_t>(kMaxSkillBytes, std::uint64_t{3} * *window / 4);
}

// Builds up to two parts: the brainstorming instructions in Brainstorm mode, then the enabled
// skills. The access decides the preamble, which tells the model how to read instructions that
// mention tools it doesn't have.
std::optional<std::string> skills_block(const ChatSkills& loaded, ChatMode mode, storage::AccessMode effective_access,
                                        std::optional<std::uint32_t> window, std::string_view builtin_brainstorming) {
    const std::string_view preamble =
        effective_access == storage::AccessMode::None ? kPreambleNoTools : kPreambleWithTools;
    const bool brainstorm = mode == ChatMode::Brainstorm;
    std::vector<std::string> parts;
    if (brainstorm) {
        parts.push_back(loaded.brainstorm
                            ? fmt::format("{}\n\n# Brainstorming mode\n\n{}", preamble, loaded.brainstorm->body)
                            : std::string(builtin_brainstorming));
    }

    // A later, smaller skill may still fit after a larger one was left out.
    std::size_t remaining = prompt_skill_budget(window);
    std::vector<std::string> sections;
    std::vector<std::string> left_out;
    for (const auto& skill : loaded.enabled) {
        std::string section =
            fmt::format("## Skill: {}\n\nWhen to use: {}\n\n{}", skill.name, skill.description, skill.body);
        if (section.size() <= remaining) {
            remaining -= section.size();
            sections.push_back(std::move(section));
        } else {
            left_out.push_back(skill.name);
        }
    }
    std::optional<std::string> left_out_note;
    if (!left_out.empty()) {
        left_out_note = fmt::format("(Left out to stay within size limits: {}.)", join(left_out, ", "));
    }

    if (!sections.empty()) {
        std::string text;
        // In Brainstorm mode the preamble isn't repeated here, since the part for an installed
        // brainstorming skill already opens with it.
        if (!brainstorm) text += std::string(preamble) + "\n\n";
        text += brainstorm ? kLeadInBrainstorm : kLeadInChat;
        text += "\n\n" + join(sections, kPromptPieceSeparator);
        if (left_out_note) text += "\n\n" + *left_out_note;
        parts.push_back(std::move(text));
    } else if (left_out_note) {
        parts.push_back("The user enabled skills for this chat, but they are too large to send. " + *left_out_note);
    }
    // Happens only outside Brainstorm mode with no enabled skills, since Brainstorm mode adds a
    // part in either case.
    if (parts.empty()) return std::nullopt;
    return join(parts, kPromptPieceSeparator);
}

}  // namespace tavlen::app
