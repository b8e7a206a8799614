/*
 * Decides whether a command line is clear, reaches outside the project, or must be refused.
 * check_command_line first applies the program rules and judges the working folder, then turns
 * each examined argument into candidate names, resolves them from the folder they are relative to,
 * and compares the result with the project root and the protected paths. The helpers above it find
 * names hidden in option clusters, in the targets of ln and in tar's name transforms. A refusal
 * returns at once, while an outside path is only remembered, because a later argument may still
 * call for a refusal.
 */
#include "agent/command_check.hpp"

#include "agent/confine_tables.hpp"
#include "agent/path_operands.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace tavlen::agent {

namespace {

namespace fs = std::filesystem;
using tables::contains;

// Compilers and linkers read their own attached values ("-isystem/x", "-Wl,...") in ways too varied to
// judge here; their arguments are still examined whole.
constexpr std::array<std::string_view, 10> kCompilers = {"cc",  "ld",  "gcc",   "g++",   "c++",
                                                         "lld", "clang", "clang++", "rustc", "cmake"};

// Letters are matched by case: tar's row holds "C" but not "c", so in "-cf/x" the scan passes over
// c and takes "/x" as the value of f.
struct ValueLetters {
    std::string_view key;
    std::string_view letters;
};
// Short options that take a value attached to their cluster, per program.
constexpr std::array<ValueLetters, 12> kValueLetters = {{{"tar", "bCfTX"},
                                                         {"gtar", "bCfTX"},
                                                         {"bsdtar", "bCfTX"},
                                                         {"sed", "efiI"},
                                                         {"gsed", "efiI"},
                                                         {"awk", "eEfFilvW"},
                                                         {"gawk", "eEfFilvW"},
                                                         {"mawk", "eEfFilvW"},
                                                         {"nawk", "eEfFilvW"},
                                                         {"make", "CEfIjlOoW"},
                                                         {"gmake", "CEfIjlOoW"},
                                                         {"ninja", "Cdfjkltw"}}};

constexpr std::string_view kSettingsTail = "(Settings \u2192 Agent)";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

std::optional<std::string_view> value_letters_of(std::string_view key) {
    for (const auto& row : kValueLetters) {
        if (row.key == key) return row.letters;
    }
    return std::nullopt;
}

// A value attached to a cluster of any program: after "-" and its letters and digits, a text that can
// only be meant as a path.
std::optional<std::string> general_attached_value(std::string_view arg) {
    std::size_t end = 1;
    while (end < arg.size() && is_ascii_alnum(arg[end])) ++end;
    // At least one letter or digit must follow the "-", so "-/x" yields nothing here.
    if (end == 1) return std::nullopt;
    std::string_view rest = arg.substr(end);
    if (rest == "~" || rest.starts_with("~/") || rest.starts_with("..") || rest.starts_with("@")) {
        return std::string(rest);
    }
    // A slash after option letters may be ordinary text, so the rest counts as a path only if
    // exists_under_root accepts its first component. For "-o/etc/x" the rest is "/etc/x" and the
    // component asked about is "etc".
    if (rest.starts_with("/")) {
        std::string_view component = rest.substr(1, rest.find('/', 1) == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : rest.find('/', 1) - 1);
        if (!component.empty() && exists_under_root(component)) return std::string(rest);
    }
    return std::nullopt;
}

// Finds the value glued to a short option cluster, or nothing for long options, plain words and
// compilers. Programs with a row in kValueLetters are read by their own letters first; if no such
// letter turns up, the general rule still applies, so tar's "-x../a" yields "../a".
std::optional<std::string> attached_value(std::string_view key, std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return std::nullopt;
    if (contains(kCompilers, key)) return std::nullopt;
    if (auto letters = value_letters_of(key)) {
        for (std::size_t i = 1; i < arg.size(); ++i) {
            if (letters->find(arg[i]) != std::string_view::npos) {
                // With the value letter last in the cluster, the value is the next argument, which
                // the caller's loop examines in its own turn.
                if (i + 1 == arg.size()) return std::nullopt;
                return std::string(arg.substr(i + 1));
            }
            if (!is_ascii_alnum(arg[i])) break;
        }
    }
    return general_attached_value(arg);
}

// Long options may be shortened, so "--sym" has to count as "symbolic". The empty name is excluded
// because every word starts with it.
bool is_prefix_of(std::string_view name, std::string_view word, std::size_t longest) {
    return !name.empty() && name.size() <= longest && word.starts_with(name);
}

// Where `text` leads from `base`. A base of "~" (the home folder, or a folder that could not be
// resolved) lies outside every project, and so does any relative name taken from it.
std::optional<fs::path> resolve_from(std::string_view text, const fs::path& base) {
    if (base.is_absolute()) return check_path_inside(text, base);
    if (is_url(text)) return std::nullopt;
    // These forms do not depend on the base, so "/" can stand in for a base that is not absolute.
    if (is_absolute_path(text) || text.starts_with("~") || tables::ascii_iequals(text.substr(0, 5), "file:")) {
        return check_path_inside(text, "/");
    }
    return fs::path("~");
}

// Symbolic links made by ln name their target relative to the link's folder, not the working folder:
// argument index -> the folder its operand is judged from.
std::map<std::size_t, fs::path> link_bases(std::string_view program, Args args, const fs::path& working_folder) {
    // Returns entries only for a symbolic link whose targets must be judged from another folder;
    // operands without an entry are judged from the working folder. The keys are indexes into the
    // full argument list, even when ln is itself an argument, so the caller can look them up
    // directly.
    std::map<std::size_t, fs::path> bases;
    std::size_t start = 0;
    // When another program starts ln, as in "env ln -s a b", the options and operands of ln begin
    // after its own name: k is 0 and start becomes 1.
    if (program_key(program) != "ln") {
        std::size_t k = 0;
        while (k < args.size() && program_key(args[k]) != "ln") ++k;
        if (k == args.size()) return bases;
        start = k + 1;
    }

    bool symbolic = false;
    bool relative = false;
    bool operands_only = false;
    std::optional<std::string> target_folder;
    std::vector<std::size_t> operands;
    for (std::size_t i = start; i < args.size(); ++i) {
        std::string_view word = args[i];
        if (operands_only) {
            operands.push_back(i);
        } else if (word == "--") {
            operands_only = true;
        } else if (word.size() >= 3 && word.starts_with("--")) {
            std::string_view body = word.substr(2);
            std::size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            // Moving i past a separate value keeps the main loop from reading that value as an
            // operand.
            auto take_value = [&]() -> std::optional<std::string> {
                if (eq != std::string_view::npos) return std::string(body.substr(eq + 1));
                if (i + 1 < args.size()) return args[++i];
                return std::nullopt;
            };
            if (name.size() == 1) {
                if (name == "r") relative = true;
                if (name == "t") target_folder = take_value();
            } else if (name.size() <= 16) {
                if (is_prefix_of(name, "symbolic", 8)) symbolic = true;
                if (is_prefix_of(name, "relative", 8)) relative = true;
                if (is_prefix_of(name, "target-directory", 16)) {
                    // The suffix has no bearing on the folder, but its separate value must be
                    // stepped over; counted as an operand, it could be mistaken for the link name
                    // at the end.
                    target_folder = take_value();
                } else if (is_prefix_of(name, "suffix", 6) && eq == std::string_view::npos && i + 1 < args.size()) {
                    ++i;
                }
            }
        } else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
            // Once t or S is met, the rest of the cluster is its value, so the loop must stop
            // there. "-st../lib" sets symbolic and then takes "../lib" as the target folder; "-st"
            // takes the next argument instead.
            for (std::size_t c = 1; c < word.size(); ++c) {
                const char letter = word[c];
                if (letter == 's') symbolic = true;
                if (letter == 'r') relative = true;
                if (letter == 't' || letter == 'S') {
                    std::optional<std::string> value;
                    if (c + 1 < word.size()) {
                        value = std::string(word.substr(c + 1));
                    } else if (i + 1 < args.size()) {
                        value = args[++i];
                    }
                    if (letter == 't') target_folder = value;
                    break;
                }
            }
        } else {
            operands.push_back(i);
        }
    }

    // Hard link operands are looked up from the working folder, and with the relative option ln
    // works out the link text itself, so neither needs another base.
    if (!symbolic || relative) return bases;
    std::string link_folder;
    if (target_folder) {
        link_folder = *target_folder;
    } else if (operands.size() >= 2) {
        // The last operand says where the link goes and is not a target, so it leaves the list and
        // is itself still judged from the working folder.
        link_folder = args[operands.back()];
        operands.pop_back();
    } else {
        // With a single operand the link is made in the working folder, which is already the
        // default base.
        return bases;
    }
    auto resolved = resolve_from(link_folder, working_folder);
    if (!resolved) return bases;
    std::error_code ec;
    // An existing folder receives the link inside it; otherwise the path is the link itself and
    // its parent is the base. In "ln -s ../x sub/link", where sub/link is no folder, "../x" is
    // judged from sub. A bare "~" has no parent path and is kept as it is. Passing ec makes a
    // failed lookup count as "not a folder" without throwing.
    fs::path base = !resolved->has_parent_path() || fs::is_directory(*resolved, ec) ? *resolved
                                                                                     : resolved->parent_path();
    for (std::size_t index : operands) bases[index] = base;
    return bases;
}

// The replacement texts of tar's name transforms, as the names they may make: argument index -> names.
std::map<std::size_t, std::vector<std::string>> transform_names(std::string_view program, Args args) {
    std::map<std::size_t, std::vector<std::string>> names;
    for (const auto& [index, expression] : tar_paths(program, args)) {
        for (const auto& [delimiter, replacement] : sed_commands(expression)) {
            std::string name;
            for (std::size_t i = 0; i < replacement.size(); ++i) {
                // Drops the backslash of an escaped delimiter, which the next round then copies as
                // a plain character: with "/" as delimiter, "a\/b" becomes "a/b".
                if (replacement[i] == '\\' && i + 1 < replacement.size() && replacement[i + 1] == delimiter) continue;
                name += replacement[i];
            }
            // A leading "~" in a replacement is taken literally by tar, not as the home folder.
            if (name.starts_with("~")) name[0] = 'x';
            names[index].push_back(std::move(name));
        }
    }
    return names;
}

// Tells whether the argument is a form field of curl, whose text url_arguments is told to read as
// such. The option may be attached, stand alone before the value, or close a cluster: in "-sF
// file=@x" the word before ends in F.
bool is_form_value(Args args, std::size_t i) {
    std::string_view arg = args[i];
    if (arg.starts_with("-F") || arg.starts_with("--form=")) return true;
    if (i == 0) return false;
    std::string_view before = args[i - 1];
    if (before == "--form") return true;
    return before.size() >= 2 && before[0] == '-' && before[1] != '-' && before.back() == 'F';
}

// The names of the path without its root, "." and "..", joined with "/".
std::string plain_components(const fs::path& path) {
    // Gives a path outside the root a relative shape, so that protected_path_reason can be asked
    // about it as about a project path: "/home/u/x" becomes "home/u/x".
    std::string out;
    for (const auto& part : path) {
        if (part == "/" || part == "." || part == ".." || part.empty()) continue;
        if (!out.empty()) out += '/';
        out += part.string();
    }
    return out;
}

// Does the same for the text as typed, without consulting the file system: "../a/./b" becomes
// "a/b".
std::string plain_text_components(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

CommandCheck check_command_line(std::string_view program, Args args, const fs::path& root,
                                const fs::path& working_folder) {
    ConfineContext ctx;
    ctx.project_folder = root;
    ctx.working_folder = working_folder;
    // The program rules come first, so their refusal wins over anything the arguments would show.
    if (auto refusal = check_confined_program(program, args, ctx)) return CommandCheck::refused(std::move(*refusal));

    const std::string folder_place = workspace::relative_to_root(root, working_folder)
                                         .value_or(working_folder.generic_string());
    // The question is put about an imaginary file "x" in the folder, so that rules covering a
    // folder's contents apply: "sub" is asked as "sub/x". For the root itself the place is empty,
    // and "x" alone avoids a leading slash.
    if (auto reason = workspace::protected_path_reason(folder_place.empty() ? "x" : folder_place + "/x")) {
        return CommandCheck::refused(fmt::format(
            "{}: {}, so commands may not run there while they are kept inside the project folder {}",
            working_folder.string(), *reason, kSettingsTail));
    }

    const std::string key = program_key(program);
    // Entries that are true mark arguments the loop below passes over. The result is indexed by
    // argument, so it must hold an entry for each of them.
    const std::vector<bool> skip = path_operands(key, args);
    // Arguments are tested as well, because a writing program may be started by another one, as in
    // "env cp a b". A single match makes the whole line count as writing.
    bool writer = is_file_writer(program);
    for (std::size_t i = 0; !writer && i < args.size(); ++i) writer = is_file_writer(args[i]);
    const auto bases = link_bases(program, args, working_folder);
    constexpr std::array<std::string_view, 1> kCurl = {"curl"};
    constexpr std::array<std::string_view, 3> kTar = {"tar", "gtar", "bsdtar"};
    const bool curl_named = names_one_of(program, args, kCurl);
    const auto transforms = names_one_of(program, args, kTar) ? transform_names(program, args)
                                                              : std::map<std::size_t, std::vector<std::string>>{};

    // Names without a folder part are set aside even when they resolve inside the project, since a
    // path found outside may change what they refer to.
    std::vector<std::string> bare_names;
    std::optional<std::string> outside_text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (skip[i]) continue;
        std::vector<std::string> candidates = split_option_value(args[i]);
        // An attached value may itself have the form of an option with a value, so it is split
        // again and all its parts join the candidates.
        if (auto value = attached_value(key, args[i])) {
            for (auto& more : split_option_value(*value)) candidates.push_back(std::move(more));
        }
        // This has to follow the attached values, as url_arguments works from the candidates
        // gathered so far.
        if (curl_named) {
            for (auto& file : url_arguments(candidates, is_form_value(args, i))) candidates.push_back(std::move(file));
        }
        if (auto found = transforms.find(i); found != transforms.end()) {
            candidates.insert(candidates.end(), found->second.begin(), found->second.end());
        }

        const auto base_entry = bases.find(i);
        const fs::path& base = base_entry != bases.end() ? base_entry->second : working_folder;
        for (const std::string& candidate : candidates) {
            if ((candidate.empty() || candidate[0] != '-') && !has_separator(candidate)) {
                bare_names.push_back(candidate);
            }
            auto resolved = resolve_from(candidate, base);
            if (!resolved) continue;
            if (auto inside = workspace::relative_to_root(root, *resolved)) {
                std::error_code ec;
                // A bare word that names no existing entry is probably not a file, so it is let
                // through. A writing command could create that file, and a separator marks the
                // word as a path, so in both cases the protected names are checked without the
                // file having to exist.
                if (has_separator(candidate) || writer || fs::exists(*resolved, ec)) {
                    // The root itself gives an empty relative path, which is asked about as ".".
                    if (auto reason = workspace::protected_path_reason(inside->empty() ? "." : *inside)) {
                        return CommandCheck::refused(fmt::format(
                            "{}: {}, so commands may not use it while they are kept inside the project folder {}",
                            candidate, *reason, kSettingsTail));
                    }
                }
                continue;
            }
            auto reason = workspace::protected_path_reason(plain_components(*resolved));
            // Resolving may lead to names other than those typed, so the typed text is checked
            // too; a protected name in either one refuses the command.
            if (!reason) reason = workspace::protected_path_reason(plain_text_components(candidate));
            if (reason) {
                return CommandCheck::refused(
                    fmt::format("{}: {}, so commands may not use it {}", candidate, *reason, kSettingsTail));
            }
            // Only the first outside name is kept for the message. Returning here would skip the
            // remaining arguments, and a protected name among them must turn the result into a
            // refusal.
            if (!outside_text) {
                outside_text = fmt::format("{} is outside the project folder; commands are kept inside it {}",
                                           candidate, kSettingsTail);
            }
        }
    }

    if (!outside_text) return CommandCheck::clear();
    // Bare names were resolved from a folder known here, but a command that also reaches elsewhere
    // may open them there. They are therefore checked again by name alone, including those let
    // through earlier because no such file exists in the project.
    for (const std::string& name : bare_names) {
        if (auto reason = workspace::protected_path_reason(name)) {
            return CommandCheck::refused(fmt::format(
                "{}: {}, and this command also reaches outside the project, where it may be that file, so it may not run while commands are kept inside the project folder {}",
                name, *reason, kSettingsTail));
        }
    }
    return CommandCheck::outside(std::move(*outside_text));
}

}  // namespace tavlen::agent
