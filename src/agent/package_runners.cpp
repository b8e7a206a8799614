// Package runners fetch a package and run one of its programs, or run a command handed to them: find
// that command and check it as a program of its own.

#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"

namespace tavlen::agent {

namespace {

// `--package=` carries its value with it, so it neither leaves a value pending nor counts as an
// option of unknown meaning.
bool takes_no_value(std::string_view option) {
    return tables::contains(tables::kRunnerNoValueOptions, option) || option.starts_with("--package=");
}

}  // namespace

std::optional<std::size_t> runner_subcommand_position(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "x" || args[i] == "dlx" || args[i] == "exec") return i;
    }
    return std::nullopt;
}

// The text names the flag from the table, not the argument as typed: `-yc` is reported as `-c`.
Refusal check_runner_code_flag(std::string_view key, std::string_view arg) {
    for (std::string_view flag : tables::kRunnerCodeFlags) {
        if (flag_matches(flag, arg)) return inline_code_text(key, flag);
    }
    return std::nullopt;
}

// Walks the arguments once. Those before `start` are only looked at for code flags and options;
// from `start` on, the first plain argument is taken as the command.
Refusal check_package_runner(std::string_view key, Args args, std::size_t start, ConfineContext& ctx) {
    const bool confined = ctx.project_folder.has_value();
    bool value_pending = false;
    bool seen_option = false;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (auto refusal = check_runner_code_flag(key, arg); refusal && confined) return refusal;
        if (i >= start) {
            if (arg == "--") {
                if (i + 1 == args.size()) return std::nullopt;
                return check_confined_program(args[i + 1], args.subspan(i + 2), ctx);
            }
            if (arg == "-p" || arg == "--package") {
                // Steps over the value as well, since it names a package to fetch and not the
                // command to run.
                i += 2;
                continue;
            }
        }
        if (arg.starts_with("-")) {
            if (takes_no_value(arg)) {
                value_pending = false;
            } else {
                seen_option = true;
                // An unknown option may or may not own the next argument. With `--foo bar dash`
                // both bar and dash are checked; with `--foo=bar x sh` only x is.
                value_pending = arg.find('=') == std::string::npos;
            }
            ++i;
            continue;
        }
        if (i < start) {
            value_pending = false;
            ++i;
            continue;
        }
        // After an option of unknown meaning, its code may sit anywhere before "--".
        if (seen_option) {
            // The outer loop can return at the command before it reaches a later flag, as in
            // `--foo x y -c z`.
            for (std::size_t j = i; j < args.size() && args[j] != "--"; ++j) {
                if (auto refusal = check_runner_code_flag(key, args[j])) {
                    if (confined) return refusal;
                    break;
                }
            }
        }
        if (auto refusal = check_confined_program(arg, args.subspan(i + 1), ctx)) return refusal;
        // With no value pending this was the command, and the remaining arguments belong to it.
        if (!value_pending) return std::nullopt;
        value_pending = false;
        ++i;
    }
    return std::nullopt;
}

}  // namespace tavlen::agent
