/*
 * Holds the fixed lists that the command checks consult: which programs are refused outright,
 * which run another command given in their arguments, and which options carry code. The tables are
 * constexpr, so they need no start-up code and can be read from any thread. Lookups compare
 * exactly, so program keys stand in lower case, as program_key makes them, while options keep
 * their own case. A program may stand in several tables, and the order of tests in
 * check_confined_program decides which one speaks first.
 */
#pragma once

// The static tables of the confinement rules and the small text tests they share. Internal to
// src/agent: the public surface is confine.hpp.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tavlen::agent::tables {

// Changes A to Z only, whatever the locale, so the bytes of non-ASCII UTF-8 text pass through as
// they are.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Plain range tests that take any char value: std::isdigit is undefined for a negative one other
// than EOF, and std::isalpha depends on the locale.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `c` is one of `chars`.
constexpr bool in(std::string_view chars, char c) { return chars.find(c) != std::string_view::npos; }

// A cluster of short options ("-xzf"), not a long option.
constexpr bool is_short_cluster(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-'; }

// An option's name: its text before the first "=".
constexpr std::string_view option_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

// A linear, case-sensitive search. N has to equal the number of entries: with fewer, the array is
// filled up with empty strings, and an empty key, such as lookup_key makes of "5", would then
// match.
template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& table, std::string_view key) {
    return std::find(table.begin(), table.end(), key) != table.end();
}

// su, sudo and doas are in kRunAnything as well; check_confined_program tests this table first, so
// they get the never-run text with confinement on or off.
inline constexpr std::array<std::string_view, 11> kNeverRun = {
    "su", "dd", "sudo", "doas", "mkfs", "runas", "fdisk", "pkexec", "reboot", "diskutil", "shutdown"};

// The last twelve are Linux programs that run any command handed to them, as the others do.
inline constexpr std::array<std::string_view, 64> kRunAnything = {
    "powershell", "pwsh",      "cmd",         "bash",        "sh",          "zsh",       "fish",
    "dash",       "ksh",       "ash",         "mksh",        "csh",         "tcsh",      "tclsh",
    "wish",       "wsl",       "cscript",     "wscript",     "mshta",       "rundll32",  "regsvr32",
    "reg",        "regedit",   "schtasks",    "sc",          "taskkill",    "env",       "xargs",
    "nohup",      "osascript", "launchctl",   "systemctl",   "crontab",     "sudo",      "doas",
    "su",         "script",    "watch",       "busybox",     "flock",       "parallel",  "expect",
    "open",       "hyperfine", "cross-env-shell", "ssh",     "scp",         "sftp",      "nodemon",
    "concurrently", "watchexec", "nix-shell",
    "strace",     "ltrace",    "gdb",         "valgrind",    "tmux",        "screen",    "systemd-run",
    "fakeroot",   "xvfb-run",  "dbus-launch", "unshare",     "setpriv"};

// nohup, xargs and flock are also in kRunAnything, which refuses them when there is a project
// folder. They are needed here for when there is none: the command behind them must still be
// searched for a never-run program.
inline constexpr std::array<std::string_view, 20> kPrefixPrograms = {
    "nice",    "time",    "chrt",    "arch",    "xcrun",   "nohup",    "xargs",    "flock",    "stdbuf",   "setsid",
    "ionice",  "dotenv",  "timeout", "taskset", "command", "builtin",  "chronic",  "gtimeout", "unbuffer", "caffeinate"};

// Prefix programs whose first positional argument is their own value (a priority, a lock file, a
// duration, a CPU list).
inline constexpr std::array<std::string_view, 5> kPrefixWithValue = {"chrt", "flock", "timeout", "taskset",
                                                                     "gtimeout"};

// A row applies only when the subcommand is among the arguments, so "uv pip install" matches none.
// A program with two such subcommands takes two rows, as mise does.
struct RunWrapper {
    std::string_view program;
    std::string_view subcommand;
};
inline constexpr std::array<RunWrapper, 16> kRunWrappers = {{
    {"uv", "run"},     {"poetry", "run"}, {"pipenv", "run"},  {"pdm", "run"},        {"hatch", "run"},
    {"rye", "run"},    {"bundle", "exec"}, {"bundler", "exec"}, {"pipx", "run"},      {"conda", "run"},
    {"mamba", "run"},  {"micromamba", "run"}, {"pixi", "run"}, {"mise", "exec"},      {"mise", "x"},
    {"asdf", "exec"},
}};

// Keys with rules of their own at the end of the driver.
inline constexpr std::array<std::string_view, 26> kDispatchKeys = {
    "go",  "awk",  "gawk", "mawk", "nawk", "sed", "gsed", "tar", "gtar", "bsdtar", "rsync", "env",   "cross-env",
    "npx", "bunx", "pnpx", "npm",  "bun",  "pnpm", "yarn", "uvx", "git", "find",   "deno",  "cargo", "dotnet"};

// The entries that end in a digit are kept whole by known_key; a version not listed, such as
// "python4", is cut to "python".
inline constexpr std::array<std::string_view, 7> kPythonFamily = {"py",      "pypy",    "pypy3", "python",
                                                                  "python2", "python3", "pythonw"};

inline constexpr std::array<std::string_view, 5> kJavaScriptRuntimes = {"node", "deno", "tsx", "bun", "ts-node"};
inline constexpr std::array<std::string_view, 3> kPythonValueOptions = {"-W", "-X", "-Q"};
// Case matters here: ruby's -C takes a folder, while -c only checks the syntax.
inline constexpr std::array<std::string_view, 6> kRubyValueOptions = {"-r", "-I", "-E", "-C", "-T", "-F"};
inline constexpr std::array<std::string_view, 3> kPerlValueOptions = {"-I", "-M", "-m"};
inline constexpr std::array<std::string_view, 10> kJavaScriptValueOptions = {
    "-r", "-C", "--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type",
    "--env-file", "--title"};

inline constexpr std::array<std::string_view, 17> kScriptExtensions = {
    "r", "js", "ts", "py", "rb", "pl", "pm", "jl", "mjs", "cjs", "jsx", "mts", "cts", "tsx", "pyw", "php", "lua"};

// flags is a view that owns nothing, so it must point at an array with static storage, like those
// below.
struct InlineCodeFlags {
    std::string_view key;
    std::span<const std::string_view> flags;
};
inline constexpr std::array<std::string_view, 4> kEvalPrintFlags = {"-e", "--eval", "-p", "--print"};
// deno takes code through a subcommand, so the bare word eval stands among its flags.
inline constexpr std::array<std::string_view, 2> kDenoFlags = {"eval", "--eval"};
inline constexpr std::array<std::string_view, 1> kPhpFlags = {"-r"};
inline constexpr std::array<std::string_view, 1> kDashEFlags = {"-e"};
inline constexpr std::array<std::string_view, 4> kJuliaFlags = {"-e", "--eval", "-E", "--print"};
inline constexpr std::array<std::string_view, 2> kMakeFlags = {"--eval", "-E"};
// The keys are what program_key yields, so Rscript and R stand as "rscript" and "r".
inline constexpr std::array<InlineCodeFlags, 11> kInlineCodeFlags = {{
    {"node", kEvalPrintFlags},
    {"tsx", kEvalPrintFlags},
    {"ts-node", kEvalPrintFlags},
    {"deno", kDenoFlags},
    {"bun", kEvalPrintFlags},
    {"php", kPhpFlags},
    {"lua", kDashEFlags},
    {"rscript", kDashEFlags},
    {"r", kDashEFlags},
    {"julia", kJuliaFlags},
    {"make", kMakeFlags},
}};

inline constexpr std::array<std::string_view, 3> kRunnerCodeFlags = {"-c", "--call", "--shell-mode"};
// These leave the next word free: in "npx -y tool", tool is the package and not a value of -y.
inline constexpr std::array<std::string_view, 13> kRunnerNoValueOptions = {
    "-y", "-q", "-s", "-b", "--no", "--yes", "--bun", "--quiet", "--silent", "--offline", "--no-install",
    "--prefer-offline", "--ignore-existing"};

}  // namespace tavlen::agent::tables
