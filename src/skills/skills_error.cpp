/*
 * Turns a SkillsError into a sentence for people and into a code word for programs, through two
 * switches over the same Kind, so a new kind needs a case in both.
 */
#include "skills/skills_error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "core/display_text.hpp"

namespace tavlen::skills {

SkillsError SkillsError::io(std::filesystem::path p, int error) {
    // The values follow the struct's field order of kind, text, path, so the errno text lands in
    // text and the path comes last.
    return {Kind::Io, core::os_error_text(error), std::move(p)};
}

std::string format_skills_error(const SkillsError& error) {
    using K = SkillsError::Kind;
    switch (error.kind) {
        case K::Message: return error.text;
        case K::AlreadyInstalled:
            return fmt::format("a skill pack named {} is already installed", core::debug_quoted(error.text));
        case K::NoPack: return fmt::format("no skill pack named {}", core::debug_quoted(error.text));
        case K::NoSkill: return fmt::format("no skill with id {}", core::debug_quoted(error.text));
        case K::GitFailed: return fmt::format("git failed: {}", error.text);
        case K::Io: return fmt::format("{}: {}", core::path_display(error.path), error.text);
    }
    // Reached only with a kind outside the enum.
    return error.text;
}

std::string_view skills_error_code(const SkillsError& error) {
    using K = SkillsError::Kind;
    switch (error.kind) {
        // A name already taken counts as the caller's bad input, while git and file failures
        // become "internal".
        case K::Message:
        case K::AlreadyInstalled: return "invalid_input";
        case K::NoPack:
        case K::NoSkill: return "not_found";
        case K::GitFailed:
        case K::Io: return "internal";
    }
    return "internal";
}

void PrintTo(const SkillsError& error, std::ostream* os) { *os << "SkillsError(" << format_skills_error(error) << ")"; }

}  // namespace tavlen::skills
