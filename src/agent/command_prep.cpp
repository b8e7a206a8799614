/*
 * Turns a run_command call into a PreparedCommand or the first error met. prepare_run_command
 * leads the way: it splits a command line typed as the program, judges the program word and the
 * rules that hold under any setting, hardens git's read commands, resolves the folder, looks at
 * the repository's configuration and, when confinement is on, checks what the command reaches.
 * Splitting has to come first, because the word check refuses white space. The hardened arguments
 * are the ones checked, shown and run, so the user approves the same words the program receives.
 */
#include "agent/command_prep.hpp"

#include "agent/command_check.hpp"
#include "agent/command_run.hpp"
#include "agent/confine_tables.hpp"
#include "core/unicode_text.hpp"
#include "git/repo_config.hpp"
#include "workspace/paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>

namespace tavlen::agent {

namespace {

namespace fs = std::filesystem;

// Shared by split_program_text and shell_quote: a character added here is both split without
// regard to quoting and shown bare.
constexpr std::string_view kPlainPunctuation = "_-./=:,+@%";
constexpr std::string_view kShellCharacters = "|&;<>$`*?(){}";
constexpr std::string_view kShellSyntaxText = "give a single program name without shell syntax; put arguments in args";
constexpr std::string_view kProgramPathText = "use a program on PATH, or ./name for a program inside the workspace";

// Calls `each` with every character of the text; an ill-formed sequence arrives as -1.
template <typename Each>
bool all_chars(std::string_view text, Each each) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    // U8_NEXT moves i past the whole character and gives a negative c for an ill-formed sequence,
    // so the loop always advances.
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (!each(c)) return false;
    }
    // Empty text also ends here as true, so callers that mind an empty word test for it
    // themselves.
    return true;
}

bool is_plain_char(UChar32 c) {
    if (c < 0) return false;
    // The range test must precede the cast: U+203A cut to one byte is 0x3A and would pass as ":".
    if (c < 0x80 && kPlainPunctuation.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return core::is_alphanumeric(static_cast<char32_t>(c));
}

// The last "/" part in ASCII lower case with every trailing ".exe" removed ("Sudo.exe.exe" is "sudo").
std::string word_key(std::string_view program) {
    std::size_t slash = program.rfind('/');
    std::string key(slash == std::string_view::npos ? program : program.substr(slash + 1));
    // Lower case comes before the suffix test, so that "Sudo.EXE" loses its ending too.
    for (char& c : key) c = tables::ascii_lower(c);
    while (key.ends_with(".exe")) key.resize(key.size() - 4);
    return key;
}

}  // namespace

void split_program_text(CommandArgs& args) {
    // With arguments given, the program field is taken as one word; "ls -la" beside {"x"} stays
    // whole and is refused later for its space.
    if (!args.args.empty()) return;
    const bool plain = all_chars(args.program, [](UChar32 c) {
        return is_plain_char(c) || (c >= 0 && core::is_white_space(static_cast<char32_t>(c)));
    });
    // A quote or "$" leaves the text whole: "cat 'a b'" is not cut at the space inside the quotes.
    if (!plain) return;
    auto words = core::split_white_space(args.program);
    if (words.empty()) return;
    // Copied before program is overwritten, since the words may be views into that same string.
    std::vector<std::string> rest(words.begin() + 1, words.end());
    args.program = std::string(words.front());
    args.args = std::move(rest);
}

Refusal check_program_word(std::string_view program) {
    const bool shell_free = all_chars(program, [](UChar32 c) {
        if (c >= 0 && core::is_white_space(static_cast<char32_t>(c))) return false;
        return !(c >= 0 && c < 0x80 && kShellCharacters.find(static_cast<char>(c)) != std::string_view::npos);
    });
    if (program.empty() || !shell_free) return std::string(kShellSyntaxText);

    if (program.find('/') != std::string_view::npos) {
        // What follows "./" must be a relative name: "./" leaves nothing, ".//x" leaves "/x" and
        // "./C:x" starts with a drive, so all three are refused. For "bin/tool" the prefix is
        // missing and the path is refused as well.
        std::string_view rest = program.starts_with("./") ? program.substr(2) : std::string_view();
        const bool workspace_program =
            program.starts_with("./") && !rest.empty() && rest[0] != '/' && !(rest.size() >= 2 && rest[1] == ':');
        if (!workspace_program) return std::string(kProgramPathText);
    }
    // Also catches what the test above lets through, such as "./../x". Two dots are refused
    // anywhere in the word, even in "my..tool".
    if (program.find("..") != std::string_view::npos || program.find('\\') != std::string_view::npos) {
        return std::string(kProgramPathText);
    }

    // Judged by the last path part, so "./tools/Sudo.exe" counts as "sudo".
    const std::string key = word_key(program);
    if (never_run_program(key)) return never_run_text(key);
    return std::nullopt;
}

Refusal check_command_always(std::string_view program, Args args) {
    // A newly made context takes nothing from the call's ToolContext, so the answer rests on the
    // program and its arguments.
    ConfineContext fresh;
    return check_confined_program(program, args, fresh);
}

std::vector<std::string> guard_git_read_args(std::string_view program, Args args) {
    std::vector<std::string> out(args.begin(), args.end());
    if (word_key(program) != "git" || args.empty()) return out;
    const std::string& sub = args.front();
    if (sub == "log" || sub == "diff" || sub == "show" || sub == "blame") {
        // Placed directly after the subcommand, ahead of any "--" or path, where git still reads
        // them as options: {"show", "HEAD"} becomes {"show", "--no-ext-diff", "--no-textconv",
        // "HEAD"}.
        out.insert(out.begin() + 1, {"--no-ext-diff", "--no-textconv"});
    }
    return out;
}

std::string shell_quote(std::string_view word) {
    // An empty word has to be quoted, or it would vanish from the joined line; it comes out as ''.
    if (!word.empty() && all_chars(word, is_plain_char)) return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // A single-quoted string cannot hold its own quote, so this closes it, adds an escaped
            // quote and opens it again.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::string> display_command_words(std::string_view program, Args args) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(shell_quote(program));
    for (const auto& arg : args) words.push_back(shell_quote(arg));
    return words;
}

std::uint64_t command_time_limit(std::optional<std::uint64_t> timeout_seconds) {
    if (!timeout_seconds) return 120;
    return std::clamp<std::uint64_t>(*timeout_seconds, 1, 600);
}

std::optional<std::string> command_title_of(std::string_view arguments) {
    auto call = parse_tool_args<CommandArgs>(arguments);
    if (!call) return std::nullopt;
    // The git options of guard_git_read_args are not added here, so the title shows the call as it
    // was written.
    split_program_text(*call);
    return fmt::format("Run {}", fmt::join(display_command_words(call->program, call->args), " "));
}

std::expected<PreparedCommand, PrepareError> prepare_run_command(const ToolContext& context, CommandArgs call) {
    split_program_text(call);
    if (auto refusal = check_program_word(call.program)) return std::unexpected(PrepareError::not_allowed(*refusal));
    if (auto refusal = check_command_always(call.program, call.args)) {
        return std::unexpected(PrepareError::not_allowed(*refusal));
    }

    PreparedCommand command;
    command.program = call.program;
    command.args = guard_git_read_args(call.program, call.args);

    auto folder = workspace::resolve_workspace_path(context.root, call.cwd);
    if (!folder) return std::unexpected(PrepareError::failed(folder.error().message()));
    std::error_code ec;
    // The error_code overload does not throw; a folder that cannot be examined is reported as not
    // a folder.
    if (!fs::is_directory(*folder, ec)) {
        return std::unexpected(PrepareError::invalid_arguments(fmt::format("{} is not a folder", call.cwd)));
    }
    command.cwd = std::move(*folder);
    command.cwd_text = call.cwd.empty() ? "." : call.cwd;

    // git takes these keys' first value, so the override that keeps every other program key of the
    // repository from running cannot replace them. The neutralising holds whatever the setting, so this
    // refusal does too: an approved fetch in a hostile clone would otherwise run the clone's program.
    if (auto key = git::first_value_program_key(command.cwd, named_git_folders(command.args, command.cwd))) {
        return std::unexpected(PrepareError::not_allowed(fmt::format(
            "{} in the repository's git configuration can run any command, which isn't allowed while commands are kept inside the project folder (Settings → Agent)",
            *key)));
    }

    if (context.confine_commands) {
        // Takes the resolved folder and the hardened arguments, as relative names are judged from
        // where the command will run.
        CommandCheck check = check_command_line(command.program, command.args, context.root, command.cwd);
        switch (check.kind) {
            case CommandCheck::Kind::Refused:
                return std::unexpected(PrepareError::not_allowed(std::move(check.text)));
            case CommandCheck::Kind::Outside:
                // With outside_reads the same text becomes the reason shown to the user instead of
                // a refusal. A Refused verdict has no such way out.
                if (!context.outside_reads) return std::unexpected(PrepareError::not_allowed(std::move(check.text)));
                command.outside = std::move(check.text);
                break;
            case CommandCheck::Kind::Clear:
                break;
        }
        // The user is asked before a call that reaches outside runs (approval.hpp); what they allow
        // runs as they saw it, without the kernel's confinement.
        if (!command.outside) command.confined_to = context.root;
    }

    command.timeout_seconds = command_time_limit(call.timeout_seconds);
    command.command_line = fmt::format("{}", fmt::join(display_command_words(command.program, command.args), " "));
    command.title = fmt::format("Run {}", command.command_line);
    // The preview holds the unquoted words and the folder as the model wrote it, not the resolved
    // path.
    command.preview.value = storage::ActionPreview::Command{command.program, command.args, command.cwd_text,
                                                            command.outside};
    return command;
}

}  // namespace tavlen::agent
