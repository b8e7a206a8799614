/*
 * Compares the text built from a chat's skills with exact strings, so a change of wording or line
 * breaks in the prompt fails here. The section and budget tests fill ChatSkills by hand and touch
 * no files. The last test writes real SKILL.md files and checks how load_chat_skills fills the
 * same struct.
 */
#include "app/chat/prompt_skills.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavlen::app {
namespace {

using storage::AccessMode;
using storage::ChatMode;

constexpr std::string_view kHead =
    "# Skills\n\nThese skills are available. When one fits the task, call skill_load with its name and follow it. "
    "Don't load skills you don't need.\n";
constexpr std::string_view kBuiltinEntry =
    "\n- brainstorming: Use when the user wants to brainstorm, explore or design an idea before building it: one "
    "question at a time, ending in an agreed design.";
constexpr std::string_view kPreamble =
    "You are running inside Tavlen, a desktop coding assistant. The only tools in this chat are Tavlen's own, "
    "described above, within the access mode described there; there are no subagents, no shell and no browser. "
    "Where the instructions below mention other tools, follow their intent with the tools you do have, or through "
    "conversation when you have none for it: ask, explain, propose, and write text or code for the user to apply.";
constexpr std::string_view kGuide = "GUIDE";

skills::Skill entry(std::string name, std::string description = "d") { return {"p/" + name, name, description}; }

TEST(SkillsCatalogSection, BrainstormingEntryAndListLimits) {
    // An empty catalog still lists the built-in brainstorming entry in chat mode. Brainstorm mode
    // drops that entry, which leaves nothing to list and so no section at all, not a bare heading.
    ChatSkills none;
    EXPECT_EQ(skills_catalog_section(none, true, ChatMode::Chat), std::string(kHead) + std::string(kBuiltinEntry));
    EXPECT_EQ(skills_catalog_section(none, true, ChatMode::Brainstorm), std::nullopt);
    EXPECT_EQ(skills_catalog_section(none, false, ChatMode::Chat), std::nullopt);

    // The brainstorming entry takes one of the 60 places. With 60 other skills there are 61
    // entries, so s0 to s58 fill the remaining 59 places and s59 is the one not listed.
    ChatSkills many;
    for (int i = 0; i < 60; ++i) many.catalog.push_back(entry("s" + std::to_string(i)));
    const std::string listed = *skills_catalog_section(many, true, ChatMode::Chat);
    EXPECT_TRUE(listed.ends_with("\n- s58: d\n\n(and 1 more not listed)")) << listed;

    ChatSkills described;
    // A description of exactly 200 characters stays whole; one character more is cut back to 200
    // and gets an ellipsis. The last character of "long" takes two bytes, so a cut at 201 bytes
    // would split it.
    const std::string exactly(200, 'e');
    described.catalog = {entry("long", std::string(200, 'x') + "\u00e9"), entry("exact", exactly),
                         entry("spread", "  Use when\n\tthings\n   happen.  "), entry("brainstorming", "mine")};
    described.enabled = {{"exact", "", ""}};
    // The brainstorming skill is last in the catalog but first in the section, and its own
    // description replaces the built-in one.
    EXPECT_EQ(*skills_catalog_section(described, true, ChatMode::Chat),
              std::string(kHead) + "\n- brainstorming: mine\n- long: " + std::string(200, 'x') + "\u2026" +
                  "\n- exact (already loaded below): " + exactly + "\n- spread: Use when things happen.");
    EXPECT_EQ(*skills_catalog_section(described, true, ChatMode::Brainstorm),
              std::string(kHead) + "\n- long: " + std::string(200, 'x') + "\u2026" +
                  "\n- exact (already loaded below): " + exactly + "\n- spread: Use when things happen.")
        << "no brainstorming entry outside chat mode";
}

TEST(SkillsBlock, SectionsWithinTheBudget) {
    EXPECT_EQ(skills_block({}, ChatMode::Chat, AccessMode::Agent, std::nullopt, kGuide), std::nullopt);
    EXPECT_EQ(skills_block({}, ChatMode::Brainstorm, AccessMode::Agent, std::nullopt, kGuide), "GUIDE");
    // Three quarters of 1000 is 750. A window of 1,048,576 would give 786,432, so the cap applies,
    // as it does for an unknown window.
    EXPECT_EQ(prompt_skill_budget(std::nullopt), 98304u);
    EXPECT_EQ(prompt_skill_budget(1000), 750u);
    EXPECT_EQ(prompt_skill_budget(1u << 20), 98304u);

    // Sections of 60,000 and 30,000 bytes (heading included) with a budget of 80,000 bytes.
    auto skill_of = [](std::string name, std::size_t bytes) {
        // For "small" the fixed part is 28 + 5 = 33 bytes, which leaves a body of 67. The
        // subtraction is unsigned, so bytes must not be below fixed.
        const std::size_t fixed = std::string("## Skill: \n\nWhen to use: d\n\n").size() + name.size();
        return PromptSkill{name, "d", std::string(bytes - fixed, 'b')};
    };
    ChatSkills big;
    big.enabled = {skill_of("first", 60000), skill_of("second", 30000), skill_of("small", 100)};
    // Three quarters of 106,667 is 80,000 once rounded down. The first skill leaves about 20,000,
    // too little for the second, but the third is still tried and fits.
    const std::string block = *skills_block(big, ChatMode::Chat, AccessMode::Edit, 106667, kGuide);
    EXPECT_TRUE(block.starts_with(std::string(kPreamble) +
                                  "\n\nThe user enabled these skills for this chat. Apply each one whenever its "
                                  "\"When to use\" fits.\n\n## Skill: first\n\nWhen to use: d\n\nbbb"));
    EXPECT_NE(block.find("\n\n---\n\n## Skill: small\n\n"), std::string::npos) << "a smaller skill still fits";
    EXPECT_TRUE(block.ends_with("b\n\n(Left out to stay within size limits: second.)"));

    // Three quarters of a window of 1 is less than one byte, so no section fits and this sentence
    // replaces the whole block, preamble included.
    EXPECT_EQ(*skills_block(big, ChatMode::Chat, AccessMode::None, 1, kGuide),
              "The user enabled skills for this chat, but they are too large to send. (Left out to stay within size "
              "limits: first, second, small.)");
}

TEST(SkillsBlock, BrainstormModeSendsTheSkillOnceUnderItsHeading) {
    ChatSkills loaded;
    loaded.brainstorm = PromptSkill{"brainstorming", "d", "Ask one question."};
    loaded.enabled = {{"tdd", "tests first", "Write the test."}};
    EXPECT_EQ(*skills_block(loaded, ChatMode::Brainstorm, AccessMode::Ask, std::nullopt, kGuide),
              std::string(kPreamble) + "\n\n# Brainstorming mode\n\nAsk one question.\n\n---\n\n" +
                  "The user also enabled these skills. Apply each one whenever its \"When to use\" fits.\n\n" +
                  "## Skill: tdd\n\nWhen to use: tests first\n\nWrite the test.");
}

TEST(LoadChatSkills, ReadsTheSkillsFolder) {
    tavlen::testing::TempDir dir;
    const auto skills = dir.path() / "skills";
    // The folder and the name in the front matter may differ, as with "brain" and "brainstorming":
    // the chosen ids go by folder, while the brainstorming skill is recognised by its name.
    auto write_skill = [&](std::string folder, std::string name) {
        tavlen::testing::write_text_file(skills / "pack" / folder / "SKILL.md",
                                         "---\nname: " + name + "\ndescription: about " + name + "\n---\nbody of " + name);
    };
    write_skill("brain", "brainstorming");
    write_skill("tdd", "tdd");
    write_skill("review", "review");
    // No file is written for pack/missing and nopack/x, so they drop out silently; the other three
    // keep this order.
    const std::vector<std::string> chosen = {"pack/review", "pack/missing", "nopack/x", "pack/brain", "pack/tdd"};

    ChatSkills chat = load_chat_skills(skills, chosen, ChatMode::Chat, false);
    EXPECT_EQ(chat.brainstorm, std::nullopt);
    ASSERT_EQ(chat.enabled.size(), 3u);
    EXPECT_EQ(chat.enabled[0], (PromptSkill{"review", "about review", "body of review"}));
    EXPECT_EQ(chat.enabled[1].name, "brainstorming");
    EXPECT_TRUE(chat.catalog.empty());

    // Brainstorm mode takes pack/brain out of the enabled list, which leaves review and tdd, while
    // the catalog still counts all three.
    ChatSkills brainstorm = load_chat_skills(skills, chosen, ChatMode::Brainstorm, true);
    ASSERT_TRUE(brainstorm.brainstorm);
    EXPECT_EQ(brainstorm.brainstorm->body, "body of brainstorming");
    ASSERT_EQ(brainstorm.enabled.size(), 2u) << "the brainstorming skill is not sent twice";
    EXPECT_EQ(brainstorm.enabled[1].name, "tdd");
    EXPECT_EQ(brainstorm.catalog.size(), 3u);
}

}  // namespace
}  // namespace tavlen::app
