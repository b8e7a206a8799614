// find runs other commands through its -exec family; sed and awk run programs written on the command
// line or in script files, and those programs can run commands or open files that no argument names.

#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"

#include <fmt/format.h>

#include <array>

namespace tavlen::agent {

namespace {

using tables::contains;

// The command to run starts in the argument after one of these. check_find_exec tells the
// per-folder forms by their "dir" ending, so a new entry has to fit that test.
constexpr std::array<std::string_view, 4> kFindExecActions = {"-exec", "-execdir", "-ok", "-okdir"};

// sed commands that touch nothing beyond the stream.
constexpr std::string_view kSedHarmless = "=DFGHNPQdghlnpqxz";
// Address marks, negation, braces and the separator. Stepping over a brace leaves the commands in
// the block to be checked like the rest: in "2,+3{p;w out}" the scan still arrives at w.
constexpr std::string_view kSedSkipped = "!$+,;{}~";

// These end in a letter, so slash_starts_regex would otherwise take them for an operand and read
// the slash after them as a division.
constexpr std::array<std::string_view, 5> kAwkRegexAfterWords = {"in", "print", "printf", "return", "getline"};

using tables::in;
using tables::is_digit;

bool is_word_char(char c) { return tables::is_ascii_letter(c) || is_digit(c) || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_decimal(std::string_view text) {
    // One leading plus is allowed, but "+" alone is no number: the empty remainder is refused
    // below.
    if (text.starts_with("+")) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// A long option "--name" or "--name=value": its name, and its value when attached.
struct LongOption {
    std::string_view name;
    std::optional<std::string_view> value;
};

// The argument must start with "--". The split is at the first "=", so "--expression=s/a=b/" gives
// the value "s/a=b/". Both parts are views into the argument and must not outlive it.
LongOption long_option(std::string_view arg) {
    std::string_view body = arg.substr(2);
    std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) return {body, std::nullopt};
    return {body.substr(0, eq), body.substr(eq + 1)};
}

// Long options may be shortened, so "--expr" has to count as "--expression". An empty name, as in
// "--=x", is ruled out because every word starts with the empty string.
bool is_beginning_of(std::string_view name, std::string_view word) { return !name.empty() && word.starts_with(name); }

// The value of an option: attached, else the next argument (which is then consumed).
std::optional<std::string> option_value(std::optional<std::string_view> attached, Args args, std::size_t& i) {
    // An attached value wins even when empty: "--expression=" gives an empty script and leaves the
    // next argument alone.
    if (attached) return std::string(*attached);
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
}

// The rest of a short cluster after position c, else the next argument (which is then consumed).
std::optional<std::string> cluster_value(std::string_view arg, std::size_t c, Args args, std::size_t& i) {
    // In "-es/a/b/" the e is at 1 and the value is "s/a/b/". In "-ne" the e is last, so the next
    // argument is the value and i moves onto it.
    if (c + 1 < arg.size()) return std::string(arg.substr(c + 1));
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
}

// Index just past the delimiter that closes a part begun at `from`, honouring backslashes; none when
// the part is not closed.
std::optional<std::size_t> past_delimited(std::string_view script, std::size_t from, char delimiter) {
    for (std::size_t i = from; i < script.size(); ++i) {
        // The character after a backslash is stepped over and can't close the part: for "a\/b/c"
        // with "/" the result is 5, not 3. A backslash used as the delimiter never matches, so the
        // caller gets none.
        if (script[i] == '\\') {
            ++i;
        } else if (script[i] == delimiter) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// ---- awk lexer ----

enum class AwkState { Code, String, Regex, Bracket, Comment };

// Whether a "/" after the code emitted so far starts a regular expression rather than a division.
bool slash_starts_regex(std::string_view code) {
    // Only blanks and tabs are dropped. A newline stays as the last character and lets the slash
    // start a regular expression, since a new statement may begin there.
    std::size_t end = code.size();
    while (end > 0 && (code[end - 1] == ' ' || code[end - 1] == '\t')) --end;
    if (end == 0) return true;
    std::size_t word = end;
    while (word > 0 && is_word_char(code[word - 1])) --word;
    if (word < end && contains(kAwkRegexAfterWords, code.substr(word, end - word))) return true;
    const char last = code[end - 1];
    // After an operand a slash divides, as in "n / 2" or "(a) / 2"; after an operator or comma, as
    // in "x, /a/", it opens a regular expression. The quote counts as an operand because
    // awk_code_only leaves "" where a literal stood.
    if (is_word_char(last) || last == '"' || last == '$' || last == ')' || last == '.' || last == ']') return false;
    std::string_view before = code.substr(0, end);
    return !(before.ends_with("++") || before.ends_with("--"));
}

// A POSIX class, equivalence class or collating symbol ("[:alpha:]", "[=a=]", "[.-.]") opening at
// `at` inside a bracket expression: the index of its closing "]", else none.
std::optional<std::size_t> bracket_class_end(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at] != '[') return std::nullopt;
    const char kind = text[at + 1];
    if (kind != ':' && kind != '=' && kind != '.') return std::nullopt;
    const char closing[] = {kind, ']', '\0'};
    // The search starts after the kind character, so the colon in "[:]" can't serve as both
    // opening and closing. For "[:alpha:]" at 0 the match is at 7 and the result 8, the closing
    // bracket itself.
    std::size_t end = text.find(closing, at + 2);
    if (end == std::string_view::npos) return std::nullopt;
    return end + 1;
}

Refusal sed_rule_for_text(std::string_view key, std::string_view text) {
    if (sed_script_reaches_files(text)) return code_reaches_files_text(key);
    return std::nullopt;
}

// getline is looked for in the raw text, so the word counts even inside a string or comment.
// awk_reaches_files looks at ">" and "@" but not at "<", so this test is what covers reading with
// getline from a named file.
bool awk_script_unsafe(std::string_view text) {
    return awk_runs_commands(text) || text.find("getline") != std::string_view::npos || awk_reaches_files(text);
}

}  // namespace

std::string code_reaches_files_text(std::string_view key) {
    return fmt::format(
        "{} code given on the command line can reach files its arguments don't name, which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)",
        key);
}

std::string script_reaches_files_text(std::string_view file, std::string_view key) {
    return fmt::format(
        "{}: this {} script can run commands or reach files its arguments don't name, which isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)",
        file, key);
}

// ---- find ----

Refusal check_find_exec(Args args, ConfineContext& ctx) {
    // An action in the last place has no command after it, so the loop stops one short and args[i
    // + 1] exists. The scan carries on through the inner command's arguments, so a later action is
    // checked too.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& action = args[i];
        if (!contains(kFindExecActions, action)) continue;
        // The inner command runs once per folder visited, so a relative script it reads is a
        // different file each time.
        const bool outer = ctx.inside_find_folder_exec;
        // A flag already set by an enclosing call stays set, so a plain -exec in a nested find
        // still counts as running once per folder.
        ctx.inside_find_folder_exec = outer || action.ends_with("dir");
        // The end of the inner command is not looked for: its arguments run to the end of args,
        // terminator and later find actions included.
        Refusal refusal = check_confined_program(args[i + 1], args.subspan(i + 2), ctx);
        // Restored before the refusal is tested, so both the early return and the next action see
        // the caller's value.
        ctx.inside_find_folder_exec = outer;
        if (refusal) return refusal;
    }
    return std::nullopt;
}

// ---- sed ----

ScriptSources sed_arguments(Args args) {
    // Positionals are held back until the loop is done, because a later -e or -f turns the first
    // one from the script into a data file.
    ScriptSources out;
    std::vector<std::string> positionals;
    bool script_given = false;
    bool bare_in_place = false;
    bool after_dashes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (after_dashes) {
            positionals.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            after_dashes = true;
            continue;
        }
        if (arg.starts_with("--")) {
            const LongOption option = long_option(arg);
            if (is_beginning_of(option.name, "expression")) {
                script_given = true;
                if (auto value = option_value(option.value, args, i)) out.texts.push_back(std::move(*value));
            } else if (option.name.size() <= 4 && is_beginning_of(option.name, "file")) {
                script_given = true;
                if (auto value = option_value(option.value, args, i)) out.files.push_back(std::move(*value));
            } else if (is_beginning_of(option.name, "line-length")) {
                // Called only to move i past a separate value. Otherwise in "--line-length 5 p"
                // the 5 would be taken for the script and p never checked.
                option_value(option.value, args, i);
            }
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-') {
            for (std::size_t c = 1; c < arg.size(); ++c) {
                const char letter = arg[c];
                if (letter == 'e' || letter == 'f') {
                    // Set before the value is looked for, so a trailing -e with nothing after it
                    // still keeps positionals from being read as the script.
                    script_given = true;
                    auto value = cluster_value(arg, c, args, i);
                    if (value) (letter == 'e' ? out.texts : out.files).push_back(std::move(*value));
                    break;
                }
                if (letter == 'l') {
                    // The next argument is taken only if it is a number: "-l 5 p" skips the 5,
                    // while in "-l p" the p remains the script.
                    if (c + 1 == arg.size() && i + 1 < args.size() && is_decimal(args[i + 1])) ++i;
                    break;
                }
                if (letter == 'i' || letter == 'I') {
                    if (c + 1 == arg.size()) bare_in_place = true;
                    break;  // the rest is the in-place suffix
                }
            }
            continue;
        }
        positionals.emplace_back(arg);
    }
    if (!script_given) {
        // A bare -i may be followed by a separate suffix. In "-i .bak s/a/b/ f" the first
        // positional starts with a dot, which no sed command does, so the script is the second; in
        // "-i s/a/b/ f" it is the first.
        std::size_t at = bare_in_place && !positionals.empty() && positionals[0].starts_with(".") ? 1 : 0;
        if (at < positionals.size()) out.texts.push_back(positionals[at]);
    }
    return out;
}

// Steps through the script command by command: harmless characters are passed, operands such as
// text, labels and patterns are skipped whole, and anything else answers true. What it doesn't
// know therefore leads to a refusal, so kSedHarmless may only gain commands that neither open a
// file nor run a command.
bool sed_script_reaches_files(std::string_view script) {
    std::size_t i = 0;
    while (i < script.size()) {
        const char c = script[i];
        if (is_space(c) || is_digit(c) || in(kSedSkipped, c) ||
            in(kSedHarmless, c)) {
            ++i;
        } else if (c == '#' || c == 'a' || c == 'c' || c == 'i') {
            ++i;
            while (i < script.size() && script[i] != '\n') i += script[i] == '\\' ? 2 : 1;
        } else if (c == ':' || c == 'T' || c == 'b' || c == 't') {
            while (i < script.size() && script[i] != ';' && script[i] != '\n') ++i;
        } else if (c == '/' || c == '\\') {
            // An address pattern is closed by "/" or, after a backslash, by the character that
            // follows it: in "\,x,p" that is the comma. In both cases the delimiter is at from -
            // 1. Skipping the pattern keeps its letters from being read as commands.
            std::size_t from = c == '/' ? i + 1 : i + 2;
            if (from > script.size()) return true;
            auto end = past_delimited(script, from, script[from - 1]);
            if (!end) return true;
            i = *end;
        } else if (c == 's' || c == 'y') {
            // Traced for "s/a/b/w out": the pattern ends before 4, the replacement before 6, and
            // the flag at 6 is w, which writes a file. In "s/w/e/g" the w and e are operands and
            // the only flag is g, so the scan goes on.
            if (i + 1 >= script.size()) return true;
            const char delimiter = script[i + 1];
            auto pattern_end = past_delimited(script, i + 2, delimiter);
            if (!pattern_end) return true;
            auto replacement_end = past_delimited(script, *pattern_end, delimiter);
            if (!replacement_end) return true;
            i = *replacement_end;
            for (; i < script.size() && !in(";}\n#", script[i]); ++i) {
                if (c == 's' && (script[i] == 'e' || script[i] == 'w')) return true;
            }
        } else {
            return true;  // e, r, R, w, W and anything not known to be harmless
        }
    }
    return false;
}

Refusal check_sed_scripts(std::string_view key, Args args, const ConfineContext& ctx) {
    // Without a project folder there is nothing to confine to, so scripts are neither parsed nor
    // read.
    if (!ctx.project_folder) return std::nullopt;
    const ScriptSources sources = sed_arguments(args);
    for (const std::string& text : sources.texts) {
        if (auto refusal = sed_rule_for_text(key, text)) return refusal;
    }
    for (const std::string& file : sources.files) {
        auto text = read_guarded_script(ctx, key, file);
        // A script file that can't be read is refused with the reader's own text instead of being
        // passed over, since its commands would stay unknown.
        if (!text) return text.error();
        if (sed_script_reaches_files(*text)) return script_reaches_files_text(file, key);
    }
    return std::nullopt;
}

// ---- awk ----

ScriptSources awk_arguments(Args args) {
    // Which positional is the program is not worked out: each goes into texts, data file names and
    // assignments included, so the program is checked wherever it stands.
    ScriptSources out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") continue;
        if (arg.starts_with("--")) {
            const LongOption option = long_option(arg);
            if (option.name.size() >= 2 && is_beginning_of(option.name, "source")) {
                if (auto value = option_value(option.value, args, i)) out.texts.push_back(std::move(*value));
            } else if (is_beginning_of(option.name, "file") || is_beginning_of(option.name, "exec") ||
                       is_beginning_of(option.name, "include") || is_beginning_of(option.name, "load")) {
                if (auto value = option_value(option.value, args, i)) out.files.push_back(std::move(*value));
            }
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-') {
            for (std::size_t c = 1; c < arg.size(); ++c) {
                const char letter = arg[c];
                // What follows these letters in the cluster is not read as more options, and the
                // next argument is not consumed.
                if (in("DLWdop", letter)) break;
                if (in("Efil", letter)) {
                    if (auto value = cluster_value(arg, c, args, i)) out.files.push_back(std::move(*value));
                    break;
                }
                if (letter == 'F' || letter == 'v') {
                    // The value is dropped but must be consumed: in "-F : prog" the colon would
                    // otherwise be taken as program text.
                    cluster_value(arg, c, args, i);
                    break;
                }
                if (letter == 'e') {
                    if (auto value = cluster_value(arg, c, args, i)) out.texts.push_back(std::move(*value));
                    break;
                }
            }
            continue;
        }
        out.texts.emplace_back(arg);
    }
    return out;
}

// Reduces a program to its code so that later searches don't trip over quoted characters: comments
// vanish, joined lines become one, and each string or regular expression shrinks to "". Thus /a|b/
// { print "x>y" } becomes "" { print "" }, with neither pipe nor redirection left, while a real
// one outside the literals stays.
std::string awk_code_only(std::string_view program) {
    std::string code;
    AwkState state = AwkState::Code;
    for (std::size_t i = 0; i < program.size(); ++i) {
        const char c = program[i];
        const bool joins_line = c == '\\' && i + 1 < program.size() && program[i + 1] == '\n';
        switch (state) {
            case AwkState::Code:
                if (joins_line) {
                    ++i;
                } else if (c == '#') {
                    state = AwkState::Comment;
                } else if (c == '"') {
                    state = AwkState::String;
                } else if (c == '/' && slash_starts_regex(code)) {
                    state = AwkState::Regex;
                } else {
                    code.push_back(c);
                }
                break;
            case AwkState::Comment:
                if (c == '\n') {
                    code.push_back(c);
                    state = AwkState::Code;
                }
                break;
            case AwkState::String:
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    // The empty pair keeps an operand in place, so that a slash right after the
                    // literal is read as a division.
                    code += "\"\"";
                    state = AwkState::Code;
                }
                break;
            case AwkState::Regex:
                if (c == '\\') {
                    ++i;
                } else if (c == '[') {
                    state = AwkState::Bracket;
                    // A leading "^" negates; a "]" right after "[" or "[^" is a member, not the end.
                    std::size_t member = i + 1;
                    // For "[^]/]" member moves past the caret and the first "]", and i is set one
                    // before it because the loop adds one. Scanning resumes at the slash, which
                    // belongs to the set, and the last "]" closes it.
                    if (member < program.size() && program[member] == '^') ++member;
                    if (member < program.size() && program[member] == ']') ++member;
                    i = member - 1;
                } else if (c == '/') {
                    code += "\"\"";
                    state = AwkState::Code;
                }
                break;
            case AwkState::Bracket:
                if (c == '\\') {
                    ++i;
                } else if (auto end = bracket_class_end(program, i)) {
                    // Lands on the class's own "]", which the loop then steps past; read by the
                    // next branch, it would end the bracket expression too early.
                    i = *end;
                } else if (c == ']') {
                    state = AwkState::Regex;
                }
                break;
        }
    }
    // An unterminated literal leaves nothing for awk to run: it refuses the program.
    if (state == AwkState::String || state == AwkState::Regex || state == AwkState::Bracket) code += "\"\"";
    return code;
}

// Looks for a call of system or a single pipe. Both are searched in the reduced code, so "system("
// in a string or "|" in a regular expression doesn't count.
bool awk_runs_commands(std::string_view program) {
    const std::string code = awk_code_only(program);
    for (std::size_t at = code.find("system"); at != std::string::npos; at = code.find("system", at + 1)) {
        // A longer name that merely ends in system, such as "mysystem(", is another function. One
        // that continues after it fails the parenthesis test below.
        if (at > 0 && is_word_char(code[at - 1])) continue;
        std::size_t next = at + 6;
        while (next < code.size() && is_space(code[next])) ++next;
        if (next < code.size() && code[next] == '(') return true;
    }
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] != '|') continue;
        // "||" is the logical or; both characters are skipped so that the second isn't taken for a
        // pipe.
        if (i + 1 < code.size() && code[i + 1] == '|') {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

// Finds output redirections and the "@" forms. A ">" is also a comparison, so it counts only after
// print or printf in the same statement and outside brackets: print a > "f" is caught, print (a >
// b) is not.
bool awk_reaches_files(std::string_view program) {
    const std::string code = awk_code_only(program);
    bool printing = false;
    int depth = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '@') {
            std::size_t end = i + 1;
            while (end < code.size() && is_word_char(code[end])) ++end;
            std::string_view name = std::string_view(code).substr(i + 1, end - i - 1);
            if (name == "load" || name == "include") return true;
            // An indirect call, "@name(...)", picks its function while the program runs, so the
            // text can't show what it will call and it is refused.
            if (!name.empty() && end < code.size() && code[end] == '(') return true;
        } else if (c == ';' || c == '{' || c == '}' || c == '\n') {
            printing = false;
            depth = 0;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            // The semicolons in a for header reset depth to 0 before its ")" arrives. Without the
            // guard depth would drop to -1, and the ">" of a print after the header would fail the
            // depth == 0 test.
            if (depth > 0) --depth;
        } else if (c == '>') {
            if (printing && depth == 0) return true;
        } else if (is_word_char(c) && (i == 0 || !is_word_char(code[i - 1]))) {
            std::size_t end = i;
            while (end < code.size() && is_word_char(code[end])) ++end;
            std::string_view word = std::string_view(code).substr(i, end - i);
            if (word == "print" || word == "printf") printing = true;
            // Jumps to the word's last character, so the loop goes on just behind it.
            i = end - 1;
        }
    }
    return false;
}

Refusal check_awk_programs(std::string_view key, Args args, const ConfineContext& ctx) {
    if (!ctx.project_folder) return std::nullopt;
    const ScriptSources sources = awk_arguments(args);
    for (const std::string& text : sources.texts) {
        // Commands and getline are tested before redirections, so a program with both gets the
        // system() message. Script files below get one message for all three cases.
        if (awk_runs_commands(text) || text.find("getline") != std::string::npos) {
            return inline_code_text(key, "system()");
        }
        if (awk_reaches_files(text)) return code_reaches_files_text(key);
    }
    for (const std::string& file : sources.files) {
        auto text = read_guarded_script(ctx, key, file);
        if (!text) return text.error();
        if (awk_script_unsafe(*text)) return script_reaches_files_text(file, key);
    }
    return std::nullopt;
}

}  // namespace tavlen::agent
