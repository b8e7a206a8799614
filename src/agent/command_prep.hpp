#pragma once

// Turns a run_command call into the command that may run: the program word tidied and judged, git's
// read commands hardened, the working folder resolved, the confinement check applied while commands are
// kept inside the project, the time limit bounded and the words shown for approval built. Synchronous;
// runs on the blocking thread of the call's preparation and only reads the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/confine.hpp"
#include "agent/prepare_error.hpp"
#include "agent/prepared_call.hpp"
#include "agent/tool_args.hpp"
#include "agent/tool_context.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::agent {

// A run_command call that passed every check, as the prepared call carries it.
struct PreparedCommand {
    std::string program;
    std::vector<std::string> args;       // what the program receives, unquoted
    std::filesystem::path cwd;           // absolute, canonical, under the workspace root
    std::string cwd_text;                // the working folder as the model wrote it, "." when empty
    std::uint64_t timeout_seconds = 0;   // 1 to 600
    std::string command_line;            // the words quoted for display, joined by spaces
    std::string title;                   // "Run {command_line}"
    std::optional<std::string> outside;  // why it reaches outside the project; the user is asked
    storage::ActionPreview preview;      // kind command
    std::optional<std::filesystem::path> confined_to;  // see CommandAction

    CommandAction action() const { return {program, args, cwd, timeout_seconds, confined_to}; }
};

// All steps in order; the first refusal ends the preparation.
std::expected<PreparedCommand, PrepareError> prepare_run_command(const ToolContext& context, CommandArgs args);

// "Run {command line}" for a run_command call's argument text, as the card of a prepared command is
// titled; none when the text is no command record. A refused call's card names what was refused.
std::optional<std::string> command_title_of(std::string_view arguments);

// ---- The steps ----

// A whole command line typed into `program` with no `args` becomes the program and its arguments, when it
// holds nothing but white space, letters, digits and "_-./=:,+@%" (no quoting to undo).
void split_program_text(CommandArgs& args);

// Refuses a program word that is empty, holds shell syntax, names a path other than "./name", or is a
// never-run program.
Refusal check_program_word(std::string_view program);

// The rules that hold whether or not commands are kept inside the project: never-run programs, also
// behind prefix programs and run-wrappers.
Refusal check_command_always(std::string_view program, Args args);

// git log, diff, show and blame with "--no-ext-diff" and "--no-textconv" after the subcommand, so the
// repository's configuration cannot run a program of its choosing; other commands unchanged.
std::vector<std::string> guard_git_read_args(std::string_view program, Args args);

// The program and each argument through shell_quote.
std::vector<std::string> display_command_words(std::string_view program, Args args);

// The word as a POSIX shell would need it: unchanged when it is not empty and holds only letters, digits
// and "_-./=:,+@%", otherwise in single quotes with each "'" written '\''.
std::string shell_quote(std::string_view word);

// absent gives 120, 0 gives 1, at most 600.
std::uint64_t command_time_limit(std::optional<std::uint64_t> timeout_seconds);

}  // namespace tavlen::agent
