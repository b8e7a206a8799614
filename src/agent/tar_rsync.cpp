// tar and rsync run programs named in their options, and tar renames the files it writes by
// substitutions whose results no argument spells out.

#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"
#include "agent/path_operands.hpp"

#include <fmt/format.h>

#include <array>

namespace tavlen::agent {

namespace {

// Compared by prefix below, as tar accepts shortened long options.
constexpr std::array<std::string_view, 6> kTarProgramOptions = {
    "to-command", "use-compress-program", "info-script", "new-volume-script", "rsh-command", "rmt-command"};

// Short tar options whose value follows them in the same argument or the next one.
constexpr std::string_view kTarValueLetters = "bfCTX";

constexpr std::size_t kShortestCheckpointAction = 11;  // "checkpoint-" is shared with --checkpoint
constexpr std::size_t kShortestAbsoluteNames = 3;      // "--abs"

// The name of a long option "--name=value".
std::string_view long_name(std::string_view arg) { return tables::option_name(arg.substr(2)); }

using tables::is_short_cluster;

// Whether a short cluster holds one of `letters` before tar's first value letter.
bool tar_cluster_has(std::string_view arg, std::string_view letters) {
    // Letters after the first value letter belong to its value: with "FI", "-xF" matches, but in
    // "-xfF" the F is the archive's name.
    for (char c : arg.substr(1)) {
        if (tables::in(letters, c)) return true;
        if (tables::in(kTarValueLetters, c)) return false;
    }
    return false;
}

// Tar's old style puts the option letters in the first argument without a dash, as in "xf"; their
// values follow as separate arguments.
bool is_old_style(Args args) { return !args.empty() && !args[0].starts_with("-"); }

// Looks for the parts of a replacement that bring back matched text. It leans towards refusing: an
// escaped "\&" counts as well, because the character after a backslash is still looked at by
// itself.
bool copies_old_name(std::string_view replacement) {
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c == '&' || c == '~') return true;
        if (c == '\\' && i + 1 < replacement.size() && replacement[i + 1] >= '1' && replacement[i + 1] <= '9') {
            return true;
        }
    }
    return false;
}

}  // namespace

// The argument is shown as it was typed, which is why the finders below return the whole argument
// and not just the option's name.
std::string runs_program_text(std::string_view key, std::string_view arg) {
    return fmt::format(
        "{} {} runs a program named on the command line, which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)",
        key, arg);
}

std::string name_rewrite_text(std::string_view key, std::string_view expression) {
    return fmt::format(
        "{} {} makes new names from parts of the old ones (\\1, & or ~), which could lead outside the project, so it isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent); spell the new name out instead",
        key, expression);
}

// Returns the first argument that makes tar run a program, or none. Arguments after "--" are
// operands and are not looked at.
std::optional<std::string> tar_program_option(Args args) {
    // The whole word is searched without regard to value letters, since old-style values are never
    // in the same word.
    if (is_old_style(args) && args[0].find_first_of("FI") != std::string::npos) return args[0];
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        std::string_view arg = args[i];
        if (arg.starts_with("--")) {
            const std::string_view name = long_name(arg);
            // Every option starts with an empty name, so without this an argument such as "--=x"
            // would match the first entry.
            if (name.empty()) continue;
            for (std::string_view option : kTarProgramOptions) {
                // The typed name has to be a prefix of the option: "--to-com" matches to-command,
                // while "--to-stdout" does not.
                if (option.starts_with(name)) return args[i];
            }
            if (name.size() >= kShortestCheckpointAction && std::string_view("checkpoint-action").starts_with(name)) {
                std::string_view value;
                if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
                    value = arg.substr(eq + 1);
                } else if (i + 1 < args.size() && args[i + 1] != "--") {
                    // The value may also be the next argument, so "--checkpoint-action exec=cmd"
                    // is caught like the form with an equals sign.
                    value = args[i + 1];
                }
                // Only exec actions are reported here; an action such as "dot" passes.
                if (value.starts_with("exec")) return args[i];
            }
        } else if (is_short_cluster(arg) && tar_cluster_has(arg, "FI")) {
            return args[i];
        }
    }
    return std::nullopt;
}

std::optional<std::string> tar_name_rewrite(std::span<const std::string> expressions) {
    for (const std::string& expression : expressions) {
        for (const auto& [delimiter, replacement] : sed_commands(expression)) {
            if (copies_old_name(replacement)) return expression;
        }
    }
    return std::nullopt;
}

// Finds the option that makes tar keep leading slashes in names, in its old-style, short or long
// form: "xPf", "-xPf" and "--absolute" all match, but in "-xfP" the P is the value of f.
std::optional<std::string> tar_absolute_names(Args args) {
    if (is_old_style(args) && args[0].find('P') != std::string::npos) return args[0];
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        std::string_view arg = args[i];
        if (arg.starts_with("--")) {
            const std::string_view name = long_name(arg);
            if (name.size() >= kShortestAbsoluteNames && std::string_view("absolute-names").starts_with(name)) {
                return args[i];
            }
        } else if (is_short_cluster(arg) && tar_cluster_has(arg, "P")) {
            return args[i];
        }
    }
    return std::nullopt;
}

// Unlike the tar checks, this compares long names in full, with or without a value after an equals
// sign.
std::optional<std::string> rsync_program_option(Args args) {
    for (const std::string& arg : args) {
        if (arg.starts_with("--")) {
            const std::string_view name = long_name(arg);
            if (name == "rsh" || name == "rsync-path") return arg;
        } else if (is_short_cluster(arg)) {
            for (char c : std::string_view(arg).substr(1)) {
                if (c == 'e') return arg;
                // These letters take the rest of the cluster as their value, so the e in "-Te" is
                // part of a folder name, while the one in "-ave" is the option.
                if (tables::in("BMTf@", c)) break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace tavlen::agent
