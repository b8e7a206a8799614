/*
 * Decides whether a command may run by reducing the program's path to a lower-case key, looking
 * that key up in the tables, and passing the arguments through one rule after another until one
 * refuses. Wrappers such as timeout, cross-env or npx are unwrapped by running the same check on
 * the rest of the arguments, with one ConfineContext shared by all levels. An empty result means
 * that no rule objected. A rule that answers whatever the context has to sit behind a test of
 * project_folder, or it would refuse with confinement off.
 */
#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"

#include "agent/path_operands.hpp"

#include <fmt/format.h>

#include <vector>

namespace tavlen::agent {

namespace {

using tables::is_digit;

// Tells lookup_key which keys to leave whole. A table entry that ends in a digit, like "python3",
// has to be found here, or the digit would be cut off before the tables are consulted. ruby and
// perl are named because none of these tables lists them.
bool known_key(std::string_view key) {
    using namespace tables;
    if (contains(kNeverRun, key) || contains(kRunAnything, key) || contains(kPrefixPrograms, key) ||
        contains(kDispatchKeys, key) || contains(kPythonFamily, key) || contains(kJavaScriptRuntimes, key) ||
        key == "ruby" || key == "perl") {
        return true;
    }
    for (const auto& row : kInlineCodeFlags) {
        if (row.key == key) return true;
    }
    for (const auto& row : kRunWrappers) {
        if (row.program == key) return true;
    }
    return false;
}

// Removes what `-?[0-9][0-9.]*$` matches: the leftmost digit from which only digits and dots run to
// the end, with one "-" before it.
std::string_view without_version(std::string_view key) {
    std::size_t run = key.size();
    while (run > 0 && (is_digit(key[run - 1]) || key[run - 1] == '.')) --run;
    // The run may begin with dots, so this steps on to its first digit. "gawk-5" has its digit at
    // 5 and, with the "-" before it, is cut to "gawk"; a key without such a digit comes back
    // whole.
    std::size_t start = run;
    while (start < key.size() && !is_digit(key[start])) ++start;
    if (start == key.size()) return key;
    if (start > 0 && key[start - 1] == '-') --start;
    return key.substr(0, start);
}

// Drops a refusal unless confinement is on; a never-run refusal is never built through here.
Refusal when_confined(Refusal refusal, const ConfineContext& ctx) {
    if (!ctx.project_folder) return std::nullopt;
    return refusal;
}

// Words with "=" are passed over as assignments; the first one without it may be an option or the
// command, which check_prefix_program sorts out. With a project folder env itself is refused
// earlier through kRunAnything, so there this serves cross-env.
Refusal check_env_command(std::string_view key, Args args, ConfineContext& ctx) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('=') == std::string::npos) return check_prefix_program(key, args.subspan(i), ctx);
    }
    return std::nullopt;
}

Refusal check_runner_subcommand(std::string_view key, std::string_view lookup, Args args, ConfineContext& ctx) {
    if (auto k = runner_subcommand_position(args)) {
        if (auto refusal = check_package_runner(key, args, *k + 1, ctx)) return refusal;
    }
    if (lookup != "yarn") return std::nullopt;
    // Only the first word that isn't an option counts: "yarn node -e x" is checked as node with
    // "-e x", while "yarn add node" stops at add.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i].empty() && args[i].front() == '-') continue;
        if (args[i] == "node") return check_confined_program("node", args.subspan(i + 1), ctx);
        break;
    }
    return std::nullopt;
}

Refusal check_tar(std::string_view key, std::string_view lookup, Args args) {
    if (auto option = tar_program_option(args)) return runs_program_text(key, *option);
    std::vector<std::string> expressions;
    for (auto& [index, expression] : tar_paths(lookup, args)) expressions.push_back(std::move(expression));
    if (auto expression = tar_name_rewrite(expressions)) return name_rewrite_text(key, *expression);
    // Members written to absolute paths lead outside the project just as rewritten names do.
    if (auto option = tar_absolute_names(args)) return name_rewrite_text(key, *option);
    return std::nullopt;
}

Refusal check_dotnet(std::string_view key, Args args) {
    if (auto property = dotnet_unsafe_property(args)) return inline_code_text(key, "-p:" + *property);
    if (auto option = dotnet_logger_option(args)) return runs_program_text(key, *option);
    return std::nullopt;
}

Refusal check_go(std::string_view key, Args args) {
    if (auto option = go_program_option(args)) return inline_code_text(key, *option);
    if (!args.empty() && args[0] == "env") {
        for (const std::string& arg : args) {
            // A lasting setting could name such a program for every later go command.
            if (arg == "-w") return inline_code_text(key, "env -w");
        }
    }
    return std::nullopt;
}

// The rules that only refuse, for keys whose rules never unwrap an inner command.
Refusal check_confined_only_rules(std::string_view key, std::string_view lookup, Args args,
                                  const ConfineContext& ctx) {
    if (lookup == "sed" || lookup == "gsed") return check_sed_scripts(key, args, ctx);
    if (lookup == "awk" || lookup == "gawk" || lookup == "mawk" || lookup == "nawk") {
        return check_awk_programs(key, args, ctx);
    }
    // sed and awk stand above this line because their checks look at the project folder
    // themselves. The rules below answer whatever the context, so above it they would refuse with
    // confinement off.
    if (!ctx.project_folder) return std::nullopt;
    if (lookup == "tar" || lookup == "gtar" || lookup == "bsdtar") return check_tar(key, lookup, args);
    if (lookup == "rsync") {
        if (auto option = rsync_program_option(args)) return inline_code_text(key, *option);
    } else if (lookup == "dotnet") {
        return check_dotnet(key, args);
    } else if (lookup == "cargo") {
        if (cargo_inline_config(args)) return inline_code_text(key, "--config");
    } else if (lookup == "go") {
        return check_go(key, args);
    } else if (lookup == "deno") {
        return check_deno_remote(args);
    } else if (lookup == "git") {
        if (auto refusal = check_git_runs_commands(args)) return refusal;
        // With false, only a revision:path or a word after "--" counts as a path, so a plain
        // argument such as a branch name isn't refused for its name.
        if (auto named = check_git_command(args, false)) return git_protected_path_text(named->first, named->second);
    }
    return std::nullopt;
}

// Step 9 of the driver: the rules of single programs.
Refusal check_program_rules(std::string_view key, std::string_view lookup, Args args, ConfineContext& ctx) {
    if (lookup == "find") return check_find_exec(args, ctx);
    if (lookup == "env" || lookup == "cross-env") return check_env_command(key, args, ctx);
    if (lookup == "npx" || lookup == "bunx" || lookup == "pnpx") return check_package_runner(key, args, 0, ctx);
    if (lookup == "npm" || lookup == "bun" || lookup == "pnpm" || lookup == "yarn") {
        return check_runner_subcommand(key, lookup, args, ctx);
    }
    if (lookup == "uvx") return check_prefix_program(key, args, ctx);
    return check_confined_only_rules(key, lookup, args, ctx);
}

}  // namespace

// Gives no hint at the settings, because this refusal holds with confinement off as well.
std::string never_run_text(std::string_view key) { return fmt::format("{} is never run by Tavlen", key); }

std::string run_anything_text(std::string_view key) {
    return fmt::format(
        "{} can run anything on this computer, so it isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)",
        key);
}

std::string inline_code_text(std::string_view key, std::string_view flag) {
    return fmt::format(
        "{} {} runs code given on the command line, which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent); put the code in a file in the project instead",
        key, flag);
}

std::string program_key(std::string_view program) {
    // The last component that is a name: empty and "." components fall away as path readers drop them.
    std::string_view name;
    std::size_t end = program.size();
    // Walks back from the end one component at a time: "/usr/bin/." skips "." and stops at "bin".
    // A path of slashes alone leaves name empty, and the whole text then becomes the key.
    while (end > 0) {
        std::size_t slash = program.rfind('/', end - 1);
        std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part = program.substr(start, end - start);
        if (!part.empty() && part != ".") {
            name = part;
            break;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }

    std::string key;
    if (name.empty() || name == "..") {
        key = program;
    } else {
        // Only the last dot cuts, and not a leading one: "npm.cmd" gives "npm", while ".run" stays
        // whole.
        std::size_t dot = name.rfind('.');
        key = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    }
    for (char& c : key) c = tables::ascii_lower(c);
    return key;
}

std::string lookup_key(std::string_view key) {
    if (known_key(key)) return std::string(key);
    std::string_view bare = without_version(key);
    if (bare == "nodejs") return "node";
    return std::string(bare);
}

bool never_run_program(std::string_view key) { return tables::contains(tables::kNeverRun, key); }

// Words that may be an option's value are tried as the command too, since the prefix's own options
// aren't known here. In "timeout -s KILL 5 npm test", KILL is tried and clears maybe_value, 5 is
// tried and clears skip_value, then npm is tried and ends the loop, so test is left alone. An
// option with "=" carries its value itself and leaves nothing pending.
Refusal check_prefix_program(std::string_view key, Args args, ConfineContext& ctx) {
    bool skip_value = tables::contains(tables::kPrefixWithValue, lookup_key(key));
    bool maybe_value = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() >= 2 && arg.front() == '-') {
            maybe_value = arg.find('=') == std::string::npos;
            continue;
        }
        if (auto refusal = check_confined_program(arg, args.subspan(i + 1), ctx)) return refusal;
        if (maybe_value) {
            maybe_value = false;
        } else if (skip_value) {
            skip_value = false;
        } else {
            break;
        }
    }
    return std::nullopt;
}

Refusal check_confined_program(std::string_view program, Args args, ConfineContext& ctx) {
    // Nested checks must pass a tail that runs to the end of the top-level list, or two different
    // programs could share a count and one would go unchecked. The count also keeps wrappers
    // inside wrappers from checking the same tail repeatedly. Each top-level check needs a fresh
    // context, as a used one would let a repeated count through.
    if (!ctx.seen_arg_counts.insert(args.size()).second) return std::nullopt;

    const std::string key = program_key(program);
    const std::string lookup = lookup_key(key);

    if (never_run_program(lookup)) return never_run_text(key);

    if (ctx.project_folder && tables::contains(tables::kRunAnything, lookup)) return run_anything_text(key);

    if (auto refusal = check_inline_code(key, args, ctx)) return refusal;

    if (tables::contains(tables::kPrefixPrograms, lookup)) {
        if (auto refusal = check_prefix_program(key, args, ctx)) return refusal;
    }

    // check_data_arguments knows no context, hence when_confined; check_inline_code above reads
    // ctx itself.
    if (auto refusal = when_confined(check_data_arguments(key, args), ctx)) return refusal;

    for (const auto& wrapper : tables::kRunWrappers) {
        if (wrapper.program != lookup) continue;
        // The first argument equal to the subcommand starts the inner command: "uv run pytest"
        // checks pytest. The break leaves only this loop, as a program may have more rows, like
        // mise with exec and x.
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] != wrapper.subcommand) continue;
            if (auto refusal = check_prefix_program(key, args.subspan(i + 1), ctx)) return refusal;
            break;
        }
    }

    return check_program_rules(key, lookup, args, ctx);
}

}  // namespace tavlen::agent
