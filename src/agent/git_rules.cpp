// git runs other programs through its configuration, hooks, pagers, transports and a few subcommands,
// and prints any tracked file through a revision:path argument.

#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"
#include "agent/path_operands.hpp"
#include "workspace/secret_files.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace tavlen::agent {

namespace {

using tables::contains;
using tables::option_name;

constexpr std::array<std::string_view, 23> kAllowedGlobalOptions = {
    "-C",           "-P",           "-v",           "-h",
    "--bare",       "--help",       "--git-dir",    "--version",
    "--no-pager",   "--man-path",   "--work-tree",  "--namespace",
    "--no-advice",  "--html-path",  "--info-path",  "--attr-source",
    "--no-lazy-fetch", "--glob-pathspecs", "--icase-pathspecs", "--noglob-pathspecs",
    "--no-optional-locks", "--literal-pathspecs", "--no-replace-objects"};
constexpr std::array<std::string_view, 5> kGlobalValueOptions = {"-C", "--git-dir", "--work-tree", "--namespace",
                                                                 "--attr-source"};
constexpr std::array<std::string_view, 8> kRefusedSubcommands = {
    "daemon", "difftool", "instaweb", "mergetool", "send-email", "merge-index", "filter-branch", "for-each-repo"};
constexpr std::array<std::string_view, 8> kTransportSubcommands = {
    "pull", "push", "fetch", "archive", "remote", "ls-remote", "send-pack", "fetch-pack"};

constexpr std::array<std::string_view, 8> kConfigReadOptions = {
    "-l", "--get", "--list", "--get-all", "--get-color", "--get-regexp", "--get-urlmatch", "--get-colorbool"};
constexpr std::array<std::string_view, 6> kConfigValueOptions = {"-f",     "--url",   "--file",
                                                                 "--type", "--value", "--default"};
constexpr std::array<std::string_view, 19> kConfigFlags = {
    "-z",         "--int",        "--all",       "--null",        "--bool",        "--path",     "--local",
    "--global",   "--system",     "--regexp",    "--worktree",    "--includes",    "--name-only", "--show-scope",
    "--show-origin", "--bool-or-int", "--expiry-date", "--no-includes", "--fixed-value"};

std::string runs_commands_text(std::string_view what) {
    return fmt::format(
        "git {} can run any command, which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)",
        what);
}

bool long_option_is(std::string_view arg, std::string_view name) {
    return arg.starts_with("--") && option_name(arg.substr(2)) == name;
}

// A short cluster holds one of `letters` before any letter that takes a value (the rest is its value).
bool cluster_has(std::string_view arg, std::string_view letters, std::string_view value_letters) {
    if (!arg.starts_with("-") || arg.starts_with("--")) return false;
    for (char c : arg.substr(1)) {
        if (letters.find(c) != std::string_view::npos) return true;
        if (value_letters.find(c) != std::string_view::npos) return false;
    }
    return false;
}

bool has_word(Args rest, std::string_view word) {
    for (const std::string& arg : rest) {
        if (arg == word) return true;
    }
    return false;
}

template <typename Test>
bool any_of(Args rest, Test test) {
    for (const std::string& arg : rest) {
        if (test(arg)) return true;
    }
    return false;
}

bool config_only_reads(Args rest) {
    bool reads = false;
    bool other_option = false;
    std::size_t positionals = 0;
    bool positional_has_dot = false;
    std::size_t i = 0;
    if (!rest.empty() && (rest[0] == "get" || rest[0] == "list")) {
        reads = true;
        i = 1;
    }
    for (; i < rest.size(); ++i) {
        std::string_view arg = rest[i];
        if (arg.empty() || !arg.starts_with("-")) {
            ++positionals;
            positional_has_dot = arg.find('.') != std::string_view::npos;
            continue;
        }
        std::string_view name = option_name(arg);
        if (contains(kConfigReadOptions, name)) {
            reads = true;
        } else if (contains(kConfigValueOptions, name)) {
            if (arg.find('=') == std::string_view::npos) ++i;
        } else if (!contains(kConfigFlags, name)) {
            other_option = true;
        }
    }
    if (other_option) return false;
    return reads || (positionals == 1 && positional_has_dot);
}

Refusal transport_rule(Args rest) {
    for (std::string_view name : {"upload-pack", "receive-pack", "exec"}) {
        for (const std::string& arg : rest) {
            if (long_option_is(arg, name)) return runs_commands_text(arg);
        }
    }
    for (const std::string& arg : rest) {
        if (arg.starts_with("ext::") || arg.starts_with("fd::")) return runs_commands_text(arg);
    }
    return std::nullopt;
}

Refusal other_subcommands_rule(Args rest) {
    for (const std::string& arg : rest) {
        if (arg.starts_with("--upload-pack") || arg.starts_with("--receive-pack") || arg.starts_with("--exec")) {
            return runs_commands_text(arg);
        }
    }
    return std::nullopt;
}

// The path an argument names inside the repository: the path of a revision:path form, or the whole
// argument when it counts as a path. Pathspec magic and leading slashes are dropped, "." and ".."
// resolved; empty when there is none.
std::string repository_path(std::string_view arg, bool as_path) {
    std::string_view part;
    if (std::size_t colon = arg.find(':'); colon != std::string_view::npos) {
        part = arg.substr(colon + 1);
        // A stage number, as in ":0:path".
        if (part.size() >= 2 && part[0] >= '0' && part[0] <= '9' && part[1] == ':') part.remove_prefix(2);
    } else if (as_path) {
        part = arg;
    } else {
        return {};
    }
    if (part.starts_with("(")) {
        std::size_t close = part.find(')');
        if (close == std::string_view::npos) return {};
        part.remove_prefix(close + 1);
    }
    while (!part.empty() && (part.front() == '/' || part.front() == '\\')) part.remove_prefix(1);

    std::vector<std::string_view> components;
    while (!part.empty()) {
        std::size_t slash = part.find('/');
        std::string_view component = part.substr(0, slash);
        if (component == "..") {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        if (slash == std::string_view::npos) break;
        part.remove_prefix(slash + 1);
    }
    std::string normalised;
    for (std::string_view component : components) {
        if (!normalised.empty()) normalised += '/';
        normalised += component;
    }
    return normalised;
}

}  // namespace

Refusal check_git_runs_commands(Args args) {
    const auto position = git_subcommand_position(args);
    const std::size_t end = position.value_or(args.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (!contains(kAllowedGlobalOptions, option_name(args[i]))) return runs_commands_text(args[i]);
        if (contains(kGlobalValueOptions, args[i])) ++i;
    }
    if (!position) return std::nullopt;

    const std::string_view sub = args[*position];
    const Args rest = args.subspan(*position + 1);
    auto template_option = [&]() -> Refusal {
        if (any_of(rest, [](std::string_view a) { return long_option_is(a, "template"); })) {
            return runs_commands_text("--template");
        }
        return std::nullopt;
    };

    if (sub == "grep") {
        if (any_of(rest, [](std::string_view a) {
                return cluster_has(a, "O", "efABCm") || long_option_is(a, "open-files-in-pager");
            })) {
            return runs_commands_text("grep --open-files-in-pager");
        }
        return other_subcommands_rule(rest);
    }
    if (sub == "init") {
        if (auto refusal = template_option()) return refusal;
        return other_subcommands_rule(rest);
    }
    if (sub == "clone") {
        if (any_of(rest, [](std::string_view a) { return cluster_has(a, "cu", "obj"); })) {
            return runs_commands_text("clone -c or -u");
        }
        if (any_of(rest, [](std::string_view a) { return long_option_is(a, "config"); })) {
            return runs_commands_text("clone --config");
        }
        if (auto refusal = template_option()) return refusal;
        return transport_rule(rest);
    }
    if (sub == "config") {
        if (!config_only_reads(rest)) return runs_commands_text("config");
        return other_subcommands_rule(rest);
    }
    if (sub == "rebase") {
        if (any_of(rest, [](std::string_view a) { return cluster_has(a, "x", "sXCS") || long_option_is(a, "exec"); })) {
            return runs_commands_text("rebase --exec");
        }
        return other_subcommands_rule(rest);
    }
    if (sub == "bisect") {
        if (has_word(rest, "run")) return runs_commands_text("bisect run");
        return other_subcommands_rule(rest);
    }
    if (sub == "submodule") {
        if (has_word(rest, "foreach")) return runs_commands_text("submodule foreach");
        return transport_rule(rest);
    }
    if (contains(kRefusedSubcommands, sub)) return runs_commands_text(sub);
    if (contains(kTransportSubcommands, sub)) return transport_rule(rest);
    return other_subcommands_rule(rest);
}

std::optional<std::pair<std::string, std::string>> check_git_command(Args args, bool plain_args_are_paths) {
    const auto position = git_subcommand_position(args);
    if (!position) return std::nullopt;
    const std::vector<bool> not_paths = path_operands("git", args);
    bool after_dashes = false;
    for (std::size_t i = *position + 1; i < args.size(); ++i) {
        if (not_paths[i]) continue;
        std::string_view arg = args[i];
        if (arg == "--" && !after_dashes) {
            after_dashes = true;
            continue;
        }
        if (arg.starts_with("-") && !after_dashes) continue;
        if (is_url(arg)) continue;
        const std::string path = repository_path(arg, after_dashes || plain_args_are_paths);
        if (path.empty()) continue;
        if (auto reason = workspace::protected_path_reason(path)) return std::pair{std::string(arg), std::string(*reason)};
    }
    return std::nullopt;
}

std::string git_protected_path_text(std::string_view arg, std::string_view reason) {
    return fmt::format(
        "{}: {}, so commands may not use it while they are kept inside the project folder (Settings \u2192 Agent)",
        arg, reason);
}

}  // namespace tavlen::agent
