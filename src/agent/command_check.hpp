#pragma once

// Whether one command line stays inside the project folder: the program rules, the working folder, and
// every name an argument may reach. A guard for the model's commands, not a sandbox: it reads canonical
// paths and existence only, keeps no state, and the file system may change before the command runs.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/confine.hpp"

namespace tavlen::agent {

struct CommandCheck {
    enum class Kind {
        Clear,
        Outside,  // reaches outside the project but touches nothing protected; text names the first name
        Refused,  // must not run; text for the model
    };
    Kind kind = Kind::Clear;
    std::string text;

    static CommandCheck clear() { return {}; }
    static CommandCheck outside(std::string text) { return {Kind::Outside, std::move(text)}; }
    static CommandCheck refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    bool operator==(const CommandCheck&) const = default;
};

// `args` are the ones the command will run with (after the git read guard); `root` is the canonical
// workspace root and `working_folder` the canonical folder under it where the command runs. Safe on any
// thread.
CommandCheck check_command_line(std::string_view program, Args args, const std::filesystem::path& root,
                                const std::filesystem::path& working_folder);

}  // namespace tavlen::agent
