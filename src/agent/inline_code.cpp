// Code typed on an interpreter's command line, data: URLs and programs fetched by deno: none of them
// lies in a file of the project, so nothing shows what it reaches.

#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"
#include "agent/path_operands.hpp"

#include <algorithm>
#include <vector>

namespace tavlen::agent {

namespace {

using tables::is_digit;
using tables::is_ascii_letter;
using tables::is_hex_digit;
using tables::in;
using tables::ascii_iequals;

// The cast matters where char is signed: a byte from 0x80 up would be negative there and pass the
// comparison.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// An option cluster such as "-Bc": two or more characters, one dash.
using tables::is_short_cluster;

// These options take the next argument as their value, so find_script_position steps over both.
// Otherwise a value holding a slash would be taken for the script. Other programs get an empty
// span.
std::span<const std::string_view> value_options(std::string_view lookup) {
    using namespace tables;
    if (contains(kPythonFamily, lookup)) return kPythonValueOptions;
    if (lookup == "ruby") return kRubyValueOptions;
    if (lookup == "perl") return kPerlValueOptions;
    if (contains(kJavaScriptRuntimes, lookup)) return kJavaScriptValueOptions;
    return {};
}

// Either slash is enough, even without an extension. Otherwise the text after the last dot
// decides, in any letter case, so "a.MJS" matches.
bool is_script_name(std::string_view arg) {
    if (arg.find_first_of("/\\") != std::string_view::npos) return true;
    std::size_t dot = arg.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = arg.substr(dot + 1);
    for (std::string_view known : tables::kScriptExtensions) {
        if (ascii_iequals(ext, known)) return true;
    }
    return false;
}

// The flag a Python option cluster runs code with, if any.
std::optional<std::string_view> python_code_flag(Args before_script, std::size_t i) {
    std::string_view arg = before_script[i];
    // Letters are read left to right: in "-Bc" the B takes no value, so the walk reaches c. A
    // letter outside the list below ends it, since the rest may be that option's value: the c in
    // "-Wc" is a warning filter, not code.
    for (std::size_t c = 1; c < arg.size(); ++c) {
        char letter = arg[c];
        if (!is_ascii(letter)) break;
        if (letter == 'c') return "-c";
        if (letter == 'm') {
            std::string_view module;
            if (c + 1 < arg.size()) {
                module = arg.substr(c + 1);
            } else if (i + 1 < before_script.size()) {
                // A detached module name is still inside before_script because
                // find_script_position counts it in with its -m.
                module = before_script[i + 1];
            }
            if (module == "pdb" || module == "timeit") return "-m";
            break;
        }
        if (!in("bBdEhiIOPqRsSuvVx?", letter)) break;
    }
    return std::nullopt;
}

bool is_perl_module_char(char c) { return is_ascii_letter(c) || is_digit(c) || in("_:=,.-", c); }

std::optional<std::string_view> perl_code_flag(std::string_view arg) {
    std::size_t c = 1;
    while (c < arg.size()) {
        char letter = arg[c];
        if (!is_ascii(letter)) break;
        // Digits after 0 or l are that option's value and must be stepped over to reach the
        // letters behind them. In "-0x1Fpe" the walk skips "0x1F", passes p and finds e.
        if (letter == '0') {
            ++c;
            if (c < arg.size() && arg[c] == 'x') {
                ++c;
                while (c < arg.size() && is_hex_digit(arg[c])) ++c;
            } else {
                while (c < arg.size() && is_digit(arg[c])) ++c;
            }
            continue;
        }
        if (letter == 'l') {
            ++c;
            while (c < arg.size() && is_digit(arg[c])) ++c;
            continue;
        }
        if (letter == 'e' || letter == 'E') return "-e";
        if (letter == 'i') {
            // An e that ends the cluster right after i counts as code: "-pie" has size 4 with i at
            // 2. A suffix such as "-i.bak" does not.
            if (arg.size() == c + 2 && arg[c + 1] == 'e') return "-e";
            break;  // the rest is the in-place suffix
        }
        if (letter == 'M' || letter == 'm' || letter == 'd') {
            // A module list may carry import arguments ("-MFoo=bar,baz"), never code.
            for (std::size_t m = c + 1; m < arg.size(); ++m) {
                // Perl turns the module text into a use statement, so a ";" in it ends that
                // statement and starts code: "-MFoo;print" is reported, "-MFoo::Bar=baz" is not.
                if (!is_perl_module_char(arg[m])) return "-M";
            }
            break;
        }
        if (!in("acfgnpsStTuUvwWX", letter)) break;
        ++c;
    }
    return std::nullopt;
}

std::optional<std::string_view> ruby_code_flag(std::string_view arg) {
    std::size_t c = 1;
    while (c < arg.size()) {
        char letter = arg[c];
        if (!is_ascii(letter)) break;
        if (letter == '0' || letter == 'W') {
            ++c;
            while (c < arg.size() && is_digit(arg[c])) ++c;
            continue;
        }
        if (letter == 'e') return "-e";
        if (!in("acdhlnpsSvwyU", letter)) break;
        ++c;
    }
    return std::nullopt;
}

// A make variable given on the command line is expanded by make, so "$(shell ...)" or "${shell ...}"
// in it runs a command, and so does the shell assignment "!=".
bool make_assignment_runs_code(std::string_view arg) {
    if (arg.empty() || arg.front() == '-') return false;
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return false;
    // The test for eq > 0 keeps the index in range when the argument starts with "=".
    if (eq > 0 && arg[eq - 1] == '!') return true;
    // The whole argument is searched, name side included, and for no particular function:
    // "CC=${X}" counts although it merely names a variable, while "CC=$CC" does not.
    return arg.find("$(") != std::string_view::npos || arg.find("${") != std::string_view::npos;
}

}  // namespace

bool flag_matches(std::string_view flag, std::string_view arg) {
    if (arg == flag) return true;
    if (flag.starts_with("--")) {
        // The size test comes before the index it protects. For "--eval", "--eval=x" has "=" at
        // index 6 and matches; "--evalx" does not.
        return arg.starts_with("--") && arg.size() > flag.size() && arg.substr(2, flag.size() - 2) == flag.substr(2) &&
               arg[flag.size()] == '=';
    }
    // A flag without a dash is a subcommand such as "eval" and matches only as a whole word.
    if (!flag.starts_with("-")) return false;
    if (!arg.starts_with("-") || (arg.size() > 1 && arg[1] == '-')) return false;
    if (arg.starts_with(flag)) return true;
    // Up to four letters after the dash may be a cluster, so "-pqre" holds "-e" but "-pqrse" does
    // not. Longer arguments are taken for words.
    if (arg.size() > 5) return false;
    std::string_view letters = arg.substr(1);
    for (char c : letters) {
        if (!is_ascii_letter(c)) return false;
    }
    return letters.find(flag.substr(1)) != std::string_view::npos;
}

// Returns the index where the interpreter's own arguments end, or args.size() when no script is
// found. Callers search what lies before it, so an index that is too small would hide a code flag.
std::size_t find_script_position(std::string_view key, Args args) {
    const std::string lookup = lookup_key(key);
    // make runs no script: every argument is its own, so all of them are looked at.
    if (lookup == "make") return args.size();
    const bool python = tables::contains(tables::kPythonFamily, lookup);
    const auto options = value_options(lookup);
    std::size_t p = 0;
    while (p < args.size()) {
        std::string_view a = args[p];
        if (a == "--") return p;
        if (a.size() >= 2 && a[0] == '-') {
            if (python && a[1] != '-') {
                // The first of these letters decides, as whatever follows it is its value: "-Wc"
                // is a W with the value "c".
                std::size_t at = a.find_first_of("cmQWX", 1);
                if (at != std::string_view::npos) {
                    const bool attached = at + 1 < a.size();
                    if (a[at] == 'c') {
                        p += 1;
                    } else if (a[at] == 'm') {
                        // The module acts as the script, so its name is included and the scan
                        // stops: "-m mod a" gives 2, "-mmod a" gives 1. The minimum covers a final
                        // "-m" with no name.
                        return std::min(p + (attached ? 1 : 2), args.size());
                    } else {
                        p += attached ? 1 : 2;
                    }
                    continue;
                }
            }
            bool takes_value = std::find(options.begin(), options.end(), a) != options.end();
            p += takes_value ? 2 : 1;
            continue;
        }
        if (is_script_name(a)) return p;
        if (lookup == "bun" && (a == "x" || a == "test" || a == "run")) return p;
        // A bare word does not end the scan, so a subcommand such as "eval" stays in the searched
        // part.
        p += 1;
    }
    return args.size();
}

Refusal check_inline_code(std::string_view key, Args args, const ConfineContext& ctx) {
    if (!ctx.project_folder) return std::nullopt;
    const std::string lookup = lookup_key(key);
    Args before = args.first(std::min(find_script_position(key, args), args.size()));

    if (tables::contains(tables::kPythonFamily, lookup)) {
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (!is_short_cluster(before[i])) continue;
            if (auto flag = python_code_flag(before, i)) return inline_code_text(key, *flag);
        }
        return std::nullopt;
    }
    if (lookup == "perl" || lookup == "ruby") {
        // Perl and Ruby need their own readers: flag_matches would find "-e" in "-Mre", which
        // merely loads a module.
        for (const std::string& arg : before) {
            if (!is_short_cluster(arg)) continue;
            auto flag = lookup == "perl" ? perl_code_flag(arg) : ruby_code_flag(arg);
            if (flag) return inline_code_text(key, *flag);
        }
        return std::nullopt;
    }
    for (const auto& row : tables::kInlineCodeFlags) {
        if (row.key != lookup) continue;
        for (const std::string& arg : before) {
            for (std::string_view flag : row.flags) {
                // The first matching flag in table order is the one named in the refusal, which
                // matters for "-pe", where both "-p" and "-e" match.
                if (flag_matches(flag, arg)) return inline_code_text(key, flag);
            }
            // This runs only inside a matching row, so make needs a row in the table for its
            // assignments to be checked.
            if (lookup == "make" && make_assignment_runs_code(arg)) return inline_code_text(key, arg);
        }
    }
    return std::nullopt;
}

// Every argument is searched, those after the script too. There is no project folder test here, so
// the caller decides whether the check applies.
Refusal check_data_arguments(std::string_view key, Args args) {
    if (!tables::contains(tables::kJavaScriptRuntimes, lookup_key(key))) return std::nullopt;
    auto is_data_url = [](std::string_view candidate) {
        return candidate.size() >= 5 && ascii_iequals(candidate.substr(0, 5), "data:");
    };
    for (std::string_view arg : args) {
        for (const std::string& candidate : split_option_value(arg)) {
            if (is_data_url(candidate)) return inline_code_text(key, "data:");
        }
    }
    return std::nullopt;
}

// Position does not matter: a URL handed to a local script is refused like one that names the
// program.
Refusal check_deno_remote(Args args) {
    for (std::string_view arg : args) {
        if ((arg.size() >= 7 && arg.starts_with("http://")) || (arg.size() >= 8 && arg.starts_with("https://"))) {
            return std::string(kDenoRemoteText);
        }
    }
    return std::nullopt;
}

}  // namespace tavlen::agent
