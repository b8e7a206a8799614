// Each known tool has a list of options without a value and a list of options with one; any other
// option could change what runs or where output goes, so it makes the command not harmless.

#include "agent/harmless_command.hpp"

#include "agent/confine_tables.hpp"
#include "core/text_case.hpp"
#include "workspace/secret_files.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <vector>

namespace tavlen::agent {

namespace {

using tables::contains;
using tables::is_ascii_letter;
using tables::is_digit;
using tables::is_hex_digit;
using tables::in;
using tables::option_name;
using Words = std::span<const std::string_view>;

bool holds_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}
bool is_option(std::string_view arg) { return arg.starts_with("-"); }
bool has_word(Words words, std::string_view word) { return std::ranges::find(words, word) != words.end(); }

// An argument equals `word` exactly.
bool has_argument(Args args, std::string_view word) { return std::ranges::find(args, word) != args.end(); }

// The first two arguments are `first` and `second`.
bool args_start_with(Args args, std::string_view first, std::string_view second) {
    return args.size() >= 2 && args[0] == first && args[1] == second;
}

// The text after the last ".", or none.
std::optional<std::string_view> extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return name.substr(dot + 1);
}

bool extension_in(std::string_view name, Words known) {
    auto ext = extension(name);
    return ext && std::ranges::any_of(known, [&](std::string_view k) { return core::equals_ignoring_ascii_case(*ext, k); });
}

// ---- The common option walk ----

struct OptionLists {
    Words flags;
    Words values;
    std::string_view flag_prefix = {};  // every option whose name begins with it is a flag as well
};

template <typename Positional>
bool walk_options(Args args, const OptionLists& lists, Positional positional) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!is_option(arg)) {
            if (!positional(arg)) return false;
            continue;
        }
        std::string_view name = option_name(arg);
        if (has_word(lists.flags, name) || (!lists.flag_prefix.empty() && name.starts_with(lists.flag_prefix))) {
            continue;
        }
        if (!has_word(lists.values, name)) return false;
        if (arg.find('=') != std::string_view::npos) continue;
        if (i + 1 == args.size()) return true;
        if (is_option(args[i + 1])) return false;
        ++i;
    }
    return true;
}

bool any_positional(std::string_view) { return true; }

// ---- Option lists ----

constexpr std::array<std::string_view, 30> kCargoFlags = {
    "--workspace", "--all",          "--all-targets", "--all-features", "--no-default-features",
    "--release",   "-r",             "--locked",      "--frozen",       "--offline",
    "--lib",       "--bins",         "--examples",    "--tests",        "--benches",
    "--doc",       "--no-run",       "--no-fail-fast", "--keep-going",  "--ignore-rust-version",
    "--timings",   "-v",             "-vv",           "--verbose",      "-q",
    "--quiet",     "--no-deps",      "--no-dedupe",   "-d",             "--duplicates"};
constexpr std::array<std::string_view, 26> kCargoValues = {
    "-p",        "-F",        "-j",      "-e",       "-i",         "-f",
    "--bin",     "--test",    "--jobs",  "--bench",  "--color",    "--edges",
    "--depth",   "--target",  "--invert", "--prefix", "--format",  "--package",
    "--exclude", "--example", "--profile", "--charset", "--features", "--message-format",
    "--format-version", "--filter-platform"};
constexpr std::array<std::string_view, 6> kCargoFmtFlags = {"-v", "-q", "--all", "--check", "--quiet", "--verbose"};
constexpr std::array<std::string_view, 3> kCargoFmtValues = {"-p", "--package", "--message-format"};
constexpr std::array<std::string_view, 9> kCargoTestTailFlags = {
    "-q", "--list", "--exact", "--quiet", "--ignored", "--nocapture", "--no-capture", "--show-output",
    "--include-ignored"};
constexpr std::array<std::string_view, 4> kCargoTestTailValues = {"--skip", "--format", "--color", "--test-threads"};
constexpr std::array<std::string_view, 6> kCargoSubcommands = {"check", "build", "test", "tree", "clippy", "metadata"};

constexpr std::array<std::string_view, 23> kPytestFlags = {
    "-q",          "-v",           "-x",          "-s",           "-l",           "--lf",
    "--ff",        "--nf",         "--co",        "--quiet",      "--verbose",    "--exitfirst",
    "--new-first", "--no-header",  "--showlocals", "--no-summary", "--full-trace", "--last-failed",
    "--failed-first", "--collect-only", "--strict-config", "--strict-markers", "--disable-warnings"};
constexpr std::array<std::string_view, 9> kPytestValues = {"-k",    "-m",        "-r",        "-n",        "--tb",
                                                           "--color", "--maxfail", "--capture", "--durations"};

constexpr std::array<std::string_view, 11> kUnittestFlags = {
    "-v", "-q", "-f", "-c", "-b", "--quiet", "--catch", "--buffer", "--locals", "--verbose", "--failfast"};
constexpr std::array<std::string_view, 2> kUnittestValues = {"-k", "--durations"};
constexpr std::array<std::string_view, 4> kDiscoverFolderOptions = {"-s", "--start-directory", "-t",
                                                                    "--top-level-directory"};
constexpr std::array<std::string_view, 2> kDiscoverPatternOptions = {"-p", "--pattern"};

constexpr std::array<std::string_view, 10> kTscFlags = {
    "--noemit",      "--pretty",        "--strict",           "--listfiles",         "--diagnostics",
    "--skiplibcheck", "--explainfiles", "--traceresolution",  "--noerrortruncation", "--extendeddiagnostics"};
constexpr std::array<std::string_view, 10> kTscValues = {"-p",      "-t",       "-m",        "--lib",     "--jsx",
                                                         "--types", "--target", "--module", "--project", "--moduleresolution"};

constexpr std::array<std::string_view, 7> kDotnetFlags = {"-t",           "--nologo",         "--no-build",
                                                          "--no-restore", "--list-tests",     "--no-incremental",
                                                          "--no-dependencies"};
constexpr std::array<std::string_view, 9> kDotnetValues = {"-c",          "-f",          "-v",
                                                           "-r",          "--filter",    "--runtime",
                                                           "--framework", "--verbosity", "--configuration"};

constexpr std::array<std::string_view, 11> kGoFlags = {"-v",     "-x",    "-n",     "-a",        "-race",     "-json",
                                                       "-cover", "-short", "-failfast", "-benchmem", "-trimpath"};
constexpr std::array<std::string_view, 14> kGoValues = {"-p",     "-run",     "-cpu",     "-tags",     "-skip",
                                                        "-list",  "-bench",   "-count",   "-timeout",  "-shuffle",
                                                        "-parallel", "-coverpkg", "-benchtime", "-covermode"};

constexpr std::array<std::string_view, 10> kDenoTestFlags = {"-q",        "--doc",      "--quiet",    "--reload",
                                                             "--no-run",  "--shuffle",  "--no-check", "--parallel",
                                                             "--fail-fast", "--trace-leaks"};
constexpr std::array<std::string_view, 1> kDenoTestValues = {"--filter"};

constexpr std::array<std::string_view, 4> kBunTestFlags = {"--bail", "--only", "--todo", "--coverage"};
constexpr std::array<std::string_view, 4> kBunTestValues = {"-t", "--timeout", "--rerun-each", "--test-name-pattern"};

constexpr std::array<std::string_view, 7> kNpmFlags = {"-s",           "-ws",          "--silent",
                                                       "--recursive",  "--if-present", "--workspaces",
                                                       "--include-workspace-root"};
constexpr std::array<std::string_view, 4> kNpmValues = {"-w", "-F", "--filter", "--workspace"};
constexpr std::array<std::string_view, 4> kNpmConfigOverrides = {"--userconfig", "--globalconfig", "--script-shell",
                                                                 "--node-options"};
constexpr std::array<std::string_view, 6> kNpmScripts = {"test", "lint", "build", "check", "typecheck", "type-check"};

constexpr std::array<std::string_view, 10> kNodeCodeOptions = {
    "-e", "-p", "-r", "--eval", "--print", "--import", "--loader", "--require", "--preload", "--experimental-loader"};

constexpr std::array<std::string_view, 8> kBunFileExtensions = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
constexpr std::array<std::string_view, 6> kNodeTestExtensions = {"js", "ts", "mjs", "cjs", "mts", "cts"};
constexpr std::array<std::string_view, 3> kNodePlainTestExtensions = {"js", "mjs", "cjs"};

struct VersionProbe {
    std::string_view program;
    std::string_view argument;
};
constexpr VersionProbe kVersionProbes[] = {
    {"py", "--version"},     {"py", "-V"},        {"python", "--version"}, {"python", "-V"},
    {"python3", "--version"}, {"python3", "-V"},  {"cargo", "--version"},  {"cargo", "-V"},
    {"rustc", "--version"},  {"rustc", "-V"},     {"deno", "--version"},   {"deno", "-V"},
    {"go", "version"},       {"go", "--version"}, {"npm", "--version"},    {"npm", "-v"},
    {"bun", "--version"},    {"bun", "-v"},       {"node", "--version"},   {"node", "-v"},
    {"pnpm", "--version"},   {"pnpm", "-v"},      {"yarn", "--version"},   {"yarn", "-v"},
    {"git", "--version"},    {"git", "-v"},       {"git", "version"},      {"java", "--version"},
    {"java", "-version"},    {"dotnet", "--version"},
};

// ---- cargo ----

bool is_harmless_cargo_test_args(Args tail) {
    return walk_options(tail, {kCargoTestTailFlags, kCargoTestTailValues}, any_positional);
}

bool is_lint_name(std::string_view lint) {
    if (lint.empty() || lint.starts_with("-")) return false;
    return std::ranges::all_of(lint, [](char c) { return is_ascii_letter(c) || is_digit(c) || in("-:_", c); });
}

bool is_harmless_clippy_args(Args tail) {
    for (std::size_t i = 0; i < tail.size(); ++i) {
        std::string_view arg = tail[i];
        if (arg.size() < 2 || arg[0] != '-' || !in("DWAF", arg[1])) return false;
        std::string_view lint = arg.substr(2);
        if (lint.empty()) {
            if (i + 1 == tail.size()) return false;
            lint = tail[++i];
        }
        if (!is_lint_name(lint)) return false;
    }
    return true;
}

bool is_harmless_cargo(std::string_view subcommand, Args rest) {
    auto dashes = std::ranges::find(rest, std::string_view("--"));
    const Args options = rest.first(static_cast<std::size_t>(dashes - rest.begin()));
    if (subcommand == "fmt") {
        if (dashes != rest.end() || rest.empty() || !has_argument(rest, "--check")) return false;
        return walk_options(rest, {kCargoFmtFlags, kCargoFmtValues}, [](std::string_view) { return false; });
    }
    if (!contains(kCargoSubcommands, subcommand)) return false;
    if (!walk_options(options, {kCargoFlags, kCargoValues}, any_positional)) return false;
    if (dashes == rest.end()) return true;
    const Args tail = rest.subspan(options.size() + 1);
    if (subcommand == "clippy") return is_harmless_clippy_args(tail);
    if (subcommand == "test") return is_harmless_cargo_test_args(tail);
    return false;
}

// ---- Python ----

bool is_pytest_path(std::string_view arg) {
    if (arg.starts_with("@")) return false;
    std::string_view path = arg.substr(0, arg.find("::"));
    if (!is_plain_relative_path(path)) return false;
    constexpr std::string_view kPython[] = {"py"};
    if (auto name = test_file_name(path); name && extension_in(*name, kPython)) {
        std::string_view stem = name->substr(0, name->rfind('.'));
        return stem.size() >= 5 && (stem.starts_with("test_") || stem.ends_with("_test"));
    }
    return !holds_any(path, "[{*?");
}

bool is_harmless_pytest(Args args) {
    std::vector<std::string> rewritten(args.begin(), args.end());
    for (std::string& arg : rewritten) {
        if (arg.size() <= 2 || arg[0] != '-' || arg[1] == '-') continue;
        const bool short_flags =
            std::ranges::all_of(std::string_view(arg).substr(1), [](char c) { return in("lqsvx", c); });
        // A cluster of plain flags, or a value letter with its value attached (-kexpr), reads as one flag.
        if (short_flags || in("kmr", arg[1])) arg = "-q";
    }
    return walk_options(rewritten, {kPytestFlags, kPytestValues}, is_pytest_path);
}

bool is_test_module_path(std::string_view arg) {
    if (arg.ends_with(".py")) {
        std::string_view path = arg.substr(0, arg.size() - 3);
        if (!is_plain_relative_path(path)) return false;
        while (true) {
            std::size_t sep = path.find_first_of("/\\");
            if (!is_test_named(path.substr(0, sep))) return false;
            if (sep == std::string_view::npos) return true;
            path.remove_prefix(sep + 1);
        }
    }
    if (arg.empty()) return false;
    while (true) {
        std::size_t dot = arg.find('.');
        if (!is_test_named(arg.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        arg.remove_prefix(dot + 1);
    }
}

bool is_harmless_unittest_discover(Args args) {
    std::size_t positionals = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!is_option(arg)) {
            // The start folder, the pattern and the top folder, in that order.
            ++positionals;
            if (positionals > 3) return false;
            if (positionals == 2 ? !is_python_test_file(arg) : !is_plain_relative_path(arg)) return false;
            continue;
        }
        const bool long_option = arg.starts_with("--");
        std::string_view name = long_option ? option_name(arg) : arg;
        std::optional<std::string_view> value;
        if (name.size() < arg.size()) value = arg.substr(name.size() + 1);
        if (contains(kUnittestFlags, name)) {
            if (value) return false;
            continue;
        }
        if (name != "-k" && !contains(kDiscoverFolderOptions, name) && !contains(kDiscoverPatternOptions, name)) {
            return false;
        }
        if (!value) {
            if (i + 1 == args.size()) return true;
            value = args[++i];
        }
        if (name == "-k" ? value->starts_with("-")
                         : contains(kDiscoverFolderOptions, name) ? !is_plain_relative_path(*value)
                                                                  : !is_python_test_file(*value)) {
            return false;
        }
    }
    return true;
}

bool is_harmless_unittest(Args args) {
    if (!args.empty() && args[0] == "discover") return is_harmless_unittest_discover(args.subspan(1));
    return walk_options(args, {kUnittestFlags, kUnittestValues}, is_test_module_path);
}

// ---- JavaScript and TypeScript ----

bool is_harmless_tsc(Args args) {
    if (args.empty()) return false;
    std::vector<std::string> lowered;
    lowered.reserve(args.size());
    for (const std::string& arg : args) lowered.push_back(core::ascii_lowercase(arg));
    if (!has_argument(lowered, "--noemit")) return false;
    return walk_options(lowered, {kTscFlags, kTscValues}, [](std::string_view arg) {
        return arg != "true" && arg != "false" && !arg.starts_with("@");
    });
}

bool is_harmless_deno_test(Args args) {
    if (std::ranges::any_of(args, [](std::string_view a) { return a.find("://") != std::string_view::npos; })) {
        return false;
    }
    return walk_options(args, {kDenoTestFlags, kDenoTestValues}, [](std::string_view arg) {
        return arg.find(':') == std::string_view::npos && !node_arg_runs_code(arg);
    });
}

bool is_bun_test_target(std::string_view arg) {
    if (node_arg_runs_code(arg)) return false;
    const bool file = holds_any(arg, "/\\") || arg.starts_with(".") || extension_in(arg, kBunFileExtensions);
    if (!file) return !holds_any(arg, "[{*?");
    auto name = test_file_name(arg);
    if (!name) return false;
    std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot < 5) return false;
    std::string_view marker = name->substr(dot - 5, 5);
    return marker == ".test" || marker == "_test" || marker == ".spec" || marker == "_spec";
}

bool is_harmless_bun_test(Args args) {
    return walk_options(args, {kBunTestFlags, kBunTestValues, "--bail"}, is_bun_test_target);
}

bool is_node_test_file(std::string_view arg) {
    if (arg.starts_with("-") || node_arg_runs_code(arg)) return false;
    auto name = test_file_name(arg);
    if (!name || !extension(*name)) return false;
    const std::string ext = core::ascii_lowercase(*extension(*name));
    if (!contains(kNodeTestExtensions, ext)) return false;
    std::string_view stem = name->substr(0, name->rfind('.'));
    if (stem.size() > 4) {
        std::string_view marker = stem.substr(stem.size() - 5);
        return marker == ".test" || marker == "-test" || marker == "_test";
    }
    return stem == "test" && contains(kNodePlainTestExtensions, ext);
}

bool is_harmless_node_test(Args args) {
    if (args.empty()) return false;
    if (args[0] == "--test") return std::ranges::all_of(args.subspan(1), is_node_test_file);
    if (args.size() == 2 && (args[0] == "-c" || args[0] == "--check")) {
        return !is_option(args[1]) && !node_arg_runs_code(args[1]);
    }
    return false;
}

bool has_npm_config_override(Args args) {
    return std::ranges::any_of(args, [](std::string_view arg) {
        return std::ranges::any_of(kNpmConfigOverrides, [&](std::string_view option) {
            return arg.starts_with(option) && (arg.size() == option.size() || arg[option.size()] == '=');
        });
    });
}

bool is_harmless_npm_run(Args rest) {
    return walk_options(rest, {kNpmFlags, kNpmValues},
                        [](std::string_view arg) { return !node_arg_runs_code(arg); });
}

bool only_plain_arguments(Args rest) {
    return std::ranges::all_of(rest, [](std::string_view arg) { return !is_option(arg) && !node_arg_runs_code(arg); });
}

// `npm_options`: npm's own options may follow the script; other package managers get plain arguments.
bool is_harmless_npm_script(Args args, bool npm_options) {
    if (has_npm_config_override(args) || args.empty()) return false;
    Args rest;
    if (args[0] == "t" || args[0] == "test") {
        rest = args.subspan(1);
    } else if ((args[0] == "run" || args[0] == "run-script") && args.size() >= 2 && contains(kNpmScripts, args[1])) {
        rest = args.subspan(2);
    } else {
        return false;
    }
    return npm_options ? is_harmless_npm_run(rest) : only_plain_arguments(rest);
}

// ---- .NET and Go ----

bool is_dotnet_value(std::string_view name, std::string_view value) {
    if (name == "--filter") return !holds_any(value, "\",;");
    return !value.empty() && std::ranges::all_of(value, [](char c) {
        return is_ascii_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.' || c == '_';
    });
}

bool is_harmless_dotnet(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = option_name(args[i]);
        if (!is_option(name) || !contains(kDotnetValues, name)) continue;
        if (name.size() < args[i].size()) {
            if (!is_dotnet_value(name, std::string_view(args[i]).substr(name.size() + 1))) return false;
        } else if (i + 1 < args.size()) {
            if (!is_dotnet_value(name, args[++i])) return false;
        }
    }
    return walk_options(args, {kDotnetFlags, kDotnetValues},
                        [](std::string_view arg) { return !arg.starts_with("/") && !arg.starts_with("@"); });
}

bool is_harmless_go_test(Args args) {
    std::vector<std::string> single_dash(args.begin(), args.end());
    for (std::string& arg : single_dash) {
        if (arg.starts_with("--")) arg.erase(0, 1);
    }
    return walk_options(single_dash, {kGoFlags, kGoValues}, any_positional);
}

// ---- git ----

bool is_harmless_git(Args args) {
    if (args.empty()) return false;
    const std::string_view sub = args[0];
    const bool shows_content = sub == "diff" || sub == "show" || sub == "log" || sub == "blame";
    if (shows_content) {
        if (!has_argument(args, "--no-ext-diff") || !has_argument(args, "--no-textconv")) return false;
    } else if (sub != "status" && sub != "rev-parse" && sub != "ls-files") {
        return false;
    }
    if (git_args_unsafe(args)) return false;
    if (sub == "log" && (next_git_log_range(args) || git_args_force_text(args) || has_argument(args, "-m"))) {
        return false;
    }
    if ((sub == "diff" || sub == "show") &&
        (git_args_force_text(args) || has_argument(args, "-m") || !are_revision_arguments(args.subspan(1)))) {
        return false;
    }
    return !check_git_command(args, true);
}

constexpr std::array<std::string_view, 12> kUnsafeLongOptions = {
    "output",    "ext-diff",   "textconv",   "no-index",     "contents",      "git-dir",
    "exec-path", "work-tree",  "config-env", "remerge-diff", "pickaxe-regex", "ignore-revs-file"};
constexpr std::array<std::string_view, 9> kSafeDiffMerges = {
    "1", "c", "cc", "off", "none", "separate", "combined", "first-parent", "dense-combined"};

bool abbreviates(std::string_view name, std::string_view option) { return !name.empty() && option.starts_with(name); }

bool long_option_unsafe(std::string_view arg) {
    std::string_view body = arg.substr(2);
    std::string_view name = option_name(body);
    std::optional<std::string_view> value;
    if (name.size() < body.size()) value = body.substr(name.size() + 1);
    if (name == "text" || name == "ignore-rev") return false;
    if (std::ranges::any_of(kUnsafeLongOptions, [&](std::string_view o) { return abbreviates(name, o); })) return true;
    if (abbreviates(name, "submodule") && value != "short") return true;
    if (abbreviates(name, "diff-merges") && !(value && contains(kSafeDiffMerges, *value))) return true;
    return false;
}

}  // namespace

// ---- git reads ----

bool git_args_unsafe(Args args) {
    return std::ranges::any_of(args, [](std::string_view arg) {
        if (arg.starts_with("--")) return arg.size() > 2 && long_option_unsafe(arg);
        return arg.starts_with("-") && holds_any(arg.substr(1), "GS");
    });
}

std::optional<std::size_t> next_git_log_range(Args args, std::size_t start) {
    for (std::size_t i = start; i < args.size(); ++i) {
        if (args[i].starts_with("-L")) return i;
    }
    return std::nullopt;
}

bool git_args_force_text(Args args) {
    return std::ranges::any_of(args, [](std::string_view arg) {
        if (arg == "--text" || arg == "--bin" || arg == "--bina" || arg == "--binar" || arg == "--binary") return true;
        if (arg.size() < 2 || arg[0] != '-') return false;
        std::string_view letters = arg.substr(1);
        return std::ranges::all_of(letters, is_ascii_letter) && letters.find('a') != std::string_view::npos;
    });
}

bool revision_may_show_file(std::string_view piece) {
    while (!piece.empty() && (piece.front() == '^' || piece.front() == '.')) piece.remove_prefix(1);
    std::string_view base = piece.substr(0, piece.find_first_of("@^~"));
    if (base.size() >= 4 && std::ranges::all_of(base, is_hex_digit)) return true;
    return piece.find(':') != std::string_view::npos || piece.find("^{") != std::string_view::npos;
}

bool are_revision_arguments(Args args) {
    for (std::string_view arg : args) {
        if (arg == "--") break;
        if (arg.starts_with("-")) continue;
        while (true) {
            std::size_t dots = arg.find("..");
            if (revision_may_show_file(arg.substr(0, dots))) return false;
            if (dots == std::string_view::npos) break;
            arg.remove_prefix(dots + 2);
        }
    }
    return true;
}

// ---- Shared tests ----

bool node_arg_runs_code(std::string_view arg) {
    if (contains(kNodeCodeOptions, option_name(arg))) return true;
    auto is_data_url = [](std::string_view text) {
        return text.size() >= 5 && core::equals_ignoring_ascii_case(text.substr(0, 5), "data:");
    };
    if (is_data_url(arg)) return true;
    for (std::size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
        if (is_data_url(arg.substr(eq + 1))) return true;
    }
    return false;
}

std::optional<std::string_view> test_file_name(std::string_view arg) {
    if (holds_any(arg, "[{*?")) return std::nullopt;
    std::size_t sep = arg.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? arg : arg.substr(sep + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

bool is_plain_relative_path(std::string_view path) {
    if (path.starts_with("/") || path.starts_with("\\") || path.starts_with("~")) return false;
    if (path.find(':') != std::string_view::npos) return false;
    while (true) {
        std::size_t sep = path.find_first_of("/\\");
        if (path.substr(0, sep) == "..") return false;
        if (sep == std::string_view::npos) return true;
        path.remove_prefix(sep + 1);
    }
}

bool is_python_test_file(std::string_view name) {
    const std::string lower = core::ascii_lowercase(name);
    return lower.size() >= 4 && (lower.starts_with("test") || lower.ends_with("test.py") || lower.ends_with("tests.py"));
}

bool is_test_named(std::string_view part) {
    const std::string lower = core::ascii_lowercase(part);
    return lower.size() >= 4 && (lower.starts_with("test") || lower.ends_with("test") || lower.ends_with("tests"));
}

// ---- The whole check ----

bool is_harmless_command(const std::optional<storage::ActionPreview>& preview) {
    if (!preview) return false;
    const auto* command = std::get_if<storage::ActionPreview::Command>(&preview->value);
    if (!command) return false;
    if (holds_any(command->program, "/\\")) return false;
    const std::string in_folder = (std::filesystem::path(command->cwd) / "x").string();
    if (workspace::protected_path_reason(in_folder)) return false;

    const std::string program = program_key(command->program);
    const Args args = command->args;
    if (args.size() == 1 && std::ranges::any_of(kVersionProbes, [&](const VersionProbe& probe) {
            return probe.program == program && probe.argument == args[0];
        })) {
        return true;
    }
    auto first_is = [&](std::initializer_list<std::string_view> words) {
        return !args.empty() && std::ranges::find(words, std::string_view(args[0])) != words.end();
    };
    const Args after_first = args.empty() ? args : args.subspan(1);

    if (program == "go") return first_is({"vet", "test", "build"}) && is_harmless_go_test(after_first);
    if (program == "py" || program == "python" || program == "python3") {
        if (args_start_with(args, "-m", "pytest") && is_harmless_pytest(args.subspan(2))) return true;
        return args_start_with(args, "-m", "unittest") && is_harmless_unittest(args.subspan(2));
    }
    if (program == "pytest") return is_harmless_pytest(args);
    if (program == "dotnet") return first_is({"test", "build"}) && is_harmless_dotnet(after_first);
    if (program == "cargo") return is_harmless_cargo(args.empty() ? "" : args[0], after_first);
    if (program == "tsc") return is_harmless_tsc(args);
    if (program == "deno") return first_is({"test"}) && is_harmless_deno_test(after_first);
    if (program == "node") return is_harmless_node_test(args);
    if (program == "bun") {
        if (first_is({"test"})) return is_harmless_bun_test(after_first);
        return is_harmless_npm_script(args, false);
    }
    if (program == "npm") return is_harmless_npm_script(args, true);
    if (program == "pnpm" || program == "yarn") return is_harmless_npm_script(args, false);
    if (program == "git") return is_harmless_git(args);
    return false;
}

}  // namespace tavlen::agent
