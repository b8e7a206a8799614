#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tavlen::skills {

// The error of the whole skills layer.
struct SkillsError {
    enum class Kind { Message, AlreadyInstalled, NoPack, NoSkill, GitFailed, Io };
    Kind kind = Kind::Message;
    // The ready text of Message, the pack name, the skill id or git's text; the reason of Io.
    std::string text;
    // Io only: the path the reason is about.
    std::filesystem::path path;

    static SkillsError message(std::string text) { return {Kind::Message, std::move(text), {}}; }
    static SkillsError already_installed(std::string pack) { return {Kind::AlreadyInstalled, std::move(pack), {}}; }
    static SkillsError no_pack(std::string pack) { return {Kind::NoPack, std::move(pack), {}}; }
    static SkillsError no_skill(std::string id) { return {Kind::NoSkill, std::move(id), {}}; }
    static SkillsError git_failed(std::string text) { return {Kind::GitFailed, std::move(text), {}}; }
    static SkillsError io(std::filesystem::path p, std::string reason) { return {Kind::Io, std::move(reason), std::move(p)}; }
    // The reason is the system's text for errno `error`.
    static SkillsError io(std::filesystem::path p, int error);

    bool operator==(const SkillsError&) const = default;
};

std::string format_skills_error(const SkillsError& error);

// The command error code the error becomes: "invalid_input", "not_found" or "internal".
std::string_view skills_error_code(const SkillsError& error);

// For test failure messages.
void PrintTo(const SkillsError& error, std::ostream* os);

}  // namespace tavlen::skills
