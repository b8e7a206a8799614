/*
 * Sorts out which arguments of a command line can name files, and where such names lead on disk.
 * path_operands returns a mask as long as the arguments in which true means "not a path": a
 * pattern, script or message. The marking functions only ever set entries, so their results add
 * up. check_path_inside then turns one text into a resolved path, and other functions dig file
 * names or expressions out of options, tar and sed syntax and upload arguments. Nothing is
 * remembered between calls, and the disk is read only to resolve paths and test for existence.
 */
#include "agent/path_operands.hpp"

#include "agent/confine_tables.hpp"
#include "core/utf8.hpp"

#include <array>
#include <deque>
#include <system_error>

namespace tavlen::agent {

namespace {

namespace fs = std::filesystem;
using tables::contains;
using tables::is_ascii_letter;
using tables::is_digit;
using tables::option_name;

// Ties a program to the options whose value is an exclusion pattern. The span only points at its
// array, so the arrays below must live as long as the table does.
struct PatternOptions {
    std::string_view program;
    std::span<const std::string_view> options;
};
constexpr std::array<std::string_view, 1> kExclude = {"--exclude"};
constexpr std::array<std::string_view, 2> kFdExclude = {"--exclude", "-E"};
constexpr std::array<std::string_view, 2> kAgIgnore = {"--ignore", "--ignore-dir"};
constexpr std::array<std::string_view, 1> kIgnore = {"--ignore"};
constexpr std::array<std::string_view, 2> kAckIgnore = {"--ignore-dir", "--ignore-directory"};
constexpr std::array<std::string_view, 2> kGrepExclude = {"--exclude", "--exclude-dir"};
constexpr std::array<std::string_view, 1> kTreeIgnore = {"-I"};
// Options are listed per program because the same letter differs between them: -E excludes for fd
// but selects extended expressions for grep. The size has to follow the number of rows, since a
// larger one would leave blank rows at the end.
constexpr std::array<PatternOptions, 22> kPatternOptions = {{
    {"du", kExclude},        {"tar", kExclude},        {"gtar", kExclude},       {"bsdtar", kExclude},
    {"diff", kExclude},      {"ruff", kExclude},       {"mypy", kExclude},       {"rsync", kExclude},
    {"black", kExclude},     {"isort", kExclude},      {"flake8", kExclude},     {"fd", kFdExclude},
    {"fdfind", kFdExclude},  {"ag", kAgIgnore},        {"ls", kIgnore},          {"pytest", kIgnore},
    {"ack", kAckIgnore},     {"grep", kGrepExclude},   {"egrep", kGrepExclude},  {"fgrep", kGrepExclude},
    {"ggrep", kGrepExclude}, {"tree", kTreeIgnore},
}};

constexpr std::array<std::string_view, 9> kWriters = {"cp",    "mv",      "ln",       "rm",      "tee",
                                                      "touch", "mkdir",   "install",  "truncate"};

// Entries must be lower case, because is_url lowers the scheme before it looks here. "file" is not
// among them: such a text names a local path, and check_path_inside unpacks it.
constexpr std::array<std::string_view, 29> kUrlSchemes = {
    "http",  "https", "ftp",      "ftps",       "ssh",         "sftp",   "git",    "git+ssh", "git+https", "git+http",
    "ws",    "wss",   "s3",       "gs",         "rsync",       "svn",    "tcp",    "udp",     "postgres",  "postgresql",
    "mysql", "mongodb", "mongodb+srv", "redis", "rediss",      "amqp",   "amqps",  "docker",  "oci"};

constexpr std::array<std::string_view, 8> kFindNamePredicates = {"-name",  "-path",     "-iname",     "-ipath",
                                                                 "-regex", "-iregex",   "-wholename", "-iwholename"};
constexpr std::array<std::string_view, 6> kFindActions = {"-ok", "-fls", "-exec", "-okdir", "-delete", "-execdir"};

// These take the following argument as their value. The attached form, such as `--git-dir=x`, does
// not match an entry and so skips nothing.
constexpr std::array<std::string_view, 9> kGitValueOptions = {"-C",          "-c",           "--git-dir",
                                                              "--namespace", "--work-tree",  "--config-env",
                                                              "--attr-source", "--shallow-file", "--super-prefix"};

constexpr std::array<std::string_view, 2> kSedFamily = {"sed", "gsed"};
constexpr std::array<std::string_view, 4> kAwkFamily = {"awk", "gawk", "mawk", "nawk"};
constexpr std::array<std::string_view, 5> kGrepFamily = {"grep", "egrep", "fgrep", "ggrep", "rg"};
constexpr std::array<std::string_view, 3> kTarPrograms = {"tar", "gtar", "bsdtar"};

constexpr std::array<std::string_view, 5> kMessageSubcommands = {"tag", "merge", "stash", "notes", "commit"};

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = tables::ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Handles both spellings. `--exclude build` marks the argument after the option, while
// `--exclude=build` marks the argument itself. An option in last place has no value to mark.
void mark_pattern_options(std::string_view key, Args args, std::vector<bool>& mask) {
    for (const auto& row : kPatternOptions) {
        if (row.program != key) continue;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            for (std::string_view option : row.options) {
                if (arg == option && i + 1 < args.size()) mask[i + 1] = true;
                if (arg.starts_with("--") && arg.find('=') != std::string::npos && option_name(arg) == option) {
                    mask[i] = true;
                }
            }
        }
    }
}

// The prefix covers -fprint, -fprint0 and -fprintf together.
bool is_find_action(std::string_view arg) { return contains(kFindActions, arg) || arg.starts_with("-fprint"); }

// Patterns that only exclude (before -prune, after -not) are not paths; every other find argument is.
void mark_find_exclusions(Args args, std::vector<bool>& mask) {
    // One action anywhere leaves the whole mask alone, since find then does more than list names.
    // All arguments are scanned first because an action usually comes last.
    for (const std::string& arg : args) {
        if (is_find_action(arg)) return;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-prune") {
            std::size_t j = i;
            while (j > 0 && (args[j - 1] == "-a" || args[j - 1] == "-and")) --j;
            // Nothing stands before -prune, so there is no pattern to mark.
            if (j == 0) continue;
            std::size_t before = j - 1;
            // In `. -name x -prune` the last test before -prune is -name at 1, so x at 2 is
            // marked.
            if (before > 0 && find_name_predicate(args, before - 1)) {
                mask[before] = true;
            } else if (args[before] == ")" || args[before] == "\\)") {
                std::size_t depth = 0;
                // Walks back to the bracket that opens this group. depth counts inner groups
                // closed on the way, so that their opening brackets are not mistaken for it.
                std::size_t open = before;
                while (open > 0) {
                    --open;
                    if (args[open] == ")" || args[open] == "\\)") ++depth;
                    if (args[open] == "(" || args[open] == "\\(") {
                        if (depth == 0) break;
                        --depth;
                    }
                }
                // Marks the pattern of every name test in the group. For `. ( -name a -o -name b )
                // -prune` the group runs from 1 to 7, and the entries at 3 and 6 are marked.
                for (std::size_t k = open; k + 1 < before; ++k) {
                    if (contains(kFindNamePredicates, args[k])) mask[k + 1] = true;
                }
            }
        } else if ((args[i] == "-not" || args[i] == "!") && find_name_predicate(args, i + 1)) {
            // find_name_predicate has already made sure that i + 2 is in range.
            mask[i + 2] = true;
        }
    }
}

// sed, awk and grep take their script or pattern as the first positional unless an option gave it.
void mark_script_operand(std::string_view key, Args args, std::vector<bool>& mask) {
    const bool sed = contains(kSedFamily, key);
    const bool awk = contains(kAwkFamily, key);
    bool script_given = false;
    // Only remembered here and marked after the loop, because an option that supplies the script
    // may still follow: in `grep src -e foo`, src is a path after all.
    std::optional<std::size_t> first_positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") {
            // After the dashes the next argument is positional even if it starts with "-".
            if (!first_positional && i + 1 < args.size()) first_positional = i + 1;
            break;
        }
        if (arg.starts_with("--")) {
            std::string_view name = option_name(arg.substr(2));
            if (name == "regexp" || name == "source" || name == "expression") {
                script_given = true;
                if (arg.find('=') != std::string_view::npos) {
                    mask[i] = true;
                } else if (i + 1 < args.size()) {
                    // Advancing i here also keeps the value from being taken for the first
                    // positional.
                    mask[++i] = true;
                }
            } else if (name == "file" || name == "load" || name == "exec" || name == "files" || name == "include" ||
                       name == "type-list") {
                // The value is left unmarked, so a script or pattern file is still treated as a
                // path. In `grep --file pats src` neither pats nor src is marked.
                script_given = true;
            }
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-') {
            // For awk, -v and -F take an assignment or a separator, attached or as the next
            // argument. Neither is a path and neither supplies the program text, so script_given
            // stays as it was.
            if (awk && (arg[1] == 'v' || arg[1] == 'F')) {
                if (arg.size() > 2) {
                    mask[i] = true;
                } else if (i + 1 < args.size()) {
                    mask[++i] = true;
                }
                continue;
            }
            // Reads joined short options letter by letter. In `-ne` the e comes last, so the next
            // argument is the script; in `-es/a/b/` the rest of the same argument is.
            for (std::size_t c = 1; c < arg.size(); ++c) {
                char letter = arg[c];
                if (letter == 'e') {
                    script_given = true;
                    if (c + 1 < arg.size()) {
                        mask[i] = true;
                    } else if (i + 1 < args.size()) {
                        mask[++i] = true;
                    }
                    break;
                }
                // The script comes from a file, whose name stays unmarked so that it is treated as
                // a path.
                if (letter == 'f') {
                    script_given = true;
                    break;
                }
                // Without this stop the e in `-i.save` would be read as the option -e.
                if (sed && (letter == 'i' || letter == 'I')) break;  // the rest is a backup suffix
            }
            continue;
        }
        if (!first_positional) first_positional = i;
    }
    if (!script_given && first_positional) mask[*first_positional] = true;
}

// Recognises git's short forms `:!` and `:^` and the long form with a word list.
// `:(top,exclude)build` is split into "top" and "exclude", and the second word decides.
bool is_exclude_pathspec(std::string_view arg) {
    if (arg.starts_with(":!") || arg.starts_with(":^")) return true;
    if (!arg.starts_with(":(")) return false;
    std::size_t close = arg.find(')');
    if (close == std::string_view::npos) return false;
    std::string_view words = arg.substr(2, close - 2);
    while (true) {
        std::size_t comma = words.find(',');
        // With no comma left, comma is npos and substr yields all that remains, so the last word
        // is compared too.
        if (words.substr(0, comma) == "exclude") return true;
        if (comma == std::string_view::npos) return false;
        words.remove_prefix(comma + 1);
    }
}

bool has_any(Args args, std::initializer_list<std::string_view> words) {
    for (const std::string& arg : args) {
        for (std::string_view word : words) {
            if (arg == word) return true;
        }
    }
    return false;
}

// Whether a git subcommand with these arguments only touches the index, never the files they name.
bool only_touches_index(std::string_view sub, Args rest) {
    if (sub == "rm") return has_any(rest, {"--cached"});
    // The defaults differ: reset leaves files alone unless one of these options is present, while
    // restore writes to them unless --staged stands without --worktree.
    if (sub == "reset") return !has_any(rest, {"--hard", "--merge", "--keep", "-p", "--patch"});
    if (sub == "restore") {
        return has_any(rest, {"--staged", "-S"}) && !has_any(rest, {"--worktree", "-W", "-p", "--patch"});
    }
    return sub == "check-ignore";
}

// Marks what git does not open as a file: names that only concern the index, excluding pathspecs,
// and messages. Without a subcommand nothing is marked.
void mark_git_operands(Args args, std::vector<bool>& mask) {
    auto position = git_subcommand_position(args);
    if (!position) return;
    const std::string_view sub = args[*position];
    const bool index_only = only_touches_index(sub, args.subspan(*position + 1));
    const bool has_message = contains(kMessageSubcommands, sub);
    bool after_dashes = false;
    for (std::size_t i = *position + 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // i - 1 is at least the subcommand's position, so the look back stays in range. The value
        // of --pathspec-from-file is a file git reads and therefore stays a path.
        if (index_only && args[i - 1] != "--pathspec-from-file" && arg != "--" &&
            (!arg.starts_with("-") || after_dashes)) {
            mask[i] = true;
        }
        if (is_exclude_pathspec(arg)) mask[i] = true;
        // After "--" an argument such as `-m` is a file name, so messages are looked for only
        // before it.
        if (has_message && !after_dashes) {
            if ((arg == "--message" || arg == "-m") && i + 1 < args.size()) mask[i + 1] = true;
            if (arg.starts_with("--message=") || (arg.starts_with("-m") && arg.size() > 2)) mask[i] = true;
        }
        if (arg == "--") after_dashes = true;
    }
}

// "%2F" becomes 2 * 16 + 15 = 47, the slash. A percent sign without two hex digits after it is
// kept as typed. Conversion to UTF-8 waits until the end because one character may be spread over
// several escapes.
std::string percent_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return core::utf8_lossy(bytes);
}

// The path by hand, for one that does not exist (wholly or in part): links are followed where they
// are, missing components are kept.
std::optional<fs::path> resolve_by_hand(const fs::path& absolute) {
    // Bounds the work when links point at each other in a circle: the 41st link gives no result.
    constexpr int kMaxLinks = 40;
    std::deque<std::string> pending;
    // Puts the parts ahead of what is still pending, in their own order, so a link's target is
    // walked before the rest of the original path. Empty parts from doubled slashes are dropped.
    auto queue_front = [&](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t slash = text.find('/', start);
            if (slash == std::string::npos) slash = text.size();
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    queue_front(absolute.string());

    std::vector<std::string> resolved;
    auto joined = [&] {
        fs::path path("/");
        for (const std::string& part : resolved) path /= part;
        return path;
    };
    int links = 0;
    // Example: for /p/link/new with link pointing to ../x, link is removed again and "..", "x",
    // "new" are pending. The ".." then removes p, and the result is /x/new.
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // Applied only after the links before it were followed, so it means the parent of the
            // link's target. At the root it changes nothing.
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        std::error_code ec;
        fs::path here = joined();
        if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
        fs::path target = fs::read_symlink(here, ec);
        // A link that cannot be read stays in the path under its own name.
        if (ec) continue;
        if (++links > kMaxLinks) return std::nullopt;
        // The link's name gives way to its target. A relative target starts from the link's
        // folder, which is what remains in resolved; an absolute one starts again from the root.
        resolved.pop_back();
        if (target.is_absolute()) resolved.clear();
        queue_front(target.string());
    }
    return joined();
}

}  // namespace

// The pattern table applies to every program, and the rules of one family are added to it. For
// `grep --exclude=*.o foo src` the first pass marks 0, the second marks 1 as the pattern, and only
// src is left as a path.
std::vector<bool> path_operands(std::string_view key, Args args) {
    std::vector<bool> mask(args.size(), false);
    mark_pattern_options(key, args, mask);
    if (key == "find") {
        mark_find_exclusions(args, mask);
    } else if (contains(kSedFamily, key) || contains(kAwkFamily, key) || contains(kGrepFamily, key)) {
        mark_script_operand(key, args, mask);
    } else if (key == "git") {
        mark_git_operands(args, mask);
    }
    return mask;
}

bool is_file_writer(std::string_view program) { return contains(kWriters, program_key(program)); }

// The arguments are searched as well as the program, so a name handed to another program counts,
// as in `xargs rm`. The entries in names must have the form that program_key returns.
bool names_one_of(std::string_view program, Args args, std::span<const std::string_view> names) {
    auto named = [&](std::string_view text) {
        const std::string key = program_key(text);
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    if (named(program)) return true;
    for (const std::string& arg : args) {
        if (named(arg)) return true;
    }
    return false;
}

// Resolves text but does not compare the result with any folder. No value means a URL, and the
// literal path "~" stands for the home folder and for whatever cannot be resolved. working_folder
// must be absolute, because resolve_by_hand starts everything from "/".
std::optional<fs::path> check_path_inside(std::string_view text, const fs::path& working_folder) {
    std::string current(text);
    // Decoding can uncover another URL or another "file:", so the tests are repeated until neither
    // is left.
    while (true) {
        if (is_url(current)) return std::nullopt;
        if (current.size() < 5 || !tables::ascii_iequals(std::string_view(current).substr(0, 5), "file:")) break;
        std::string_view rest = std::string_view(current).substr(5);
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            std::size_t slash = rest.find('/');
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
        // rest still points into current, so the decoded text must be complete before it replaces
        // current.
        current = percent_decoded(rest);
    }

    if (current == "~" || current.starts_with("~/") || current.starts_with("~\\")) return fs::path("~");

    fs::path path;
    if (current.starts_with("/")) {
        path = current;
    } else if (is_absolute_path(current)) {
        // "\x" and "C:\x" name nothing here; taken from "/", they land outside the project, never in
        // whatever folder this process happens to run in.
        path = fs::path("/") / current;
    } else {
        path = working_folder / current;
    }

    std::error_code ec;
    // exists follows links, so a link whose target is missing fails here and is followed by
    // resolve_by_hand instead.
    if (fs::exists(path, ec)) {
        fs::path canonical = fs::canonical(path, ec);
        if (!ec) return canonical;
    }
    if (auto resolved = resolve_by_hand(path)) return resolved;
    return fs::path("~");
}

// Lists each reading of an argument that might hold a file name, without deciding between them.
// `--a=b=@c` gives itself, "b=@c", "@c" and finally "c"; `-I/usr` gives itself and "/usr".
std::vector<std::string> split_option_value(std::string_view arg) {
    std::vector<std::string> candidates{std::string(arg)};
    for (std::size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
        candidates.emplace_back(arg.substr(eq + 1));
    }
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') candidates.emplace_back(arg.substr(2));
    // The count is fixed before the loop because the loop appends to the same list. Only one "@"
    // is therefore taken off each candidate.
    const std::size_t plain = candidates.size();
    for (std::size_t i = 0; i < plain; ++i) {
        if (candidates[i].starts_with("@")) candidates.push_back(candidates[i].substr(1));
    }
    return candidates;
}

// Collects the values of tar's renaming options, each with its index in the full argument list. If
// the program is not tar itself, the search starts after the first argument that names tar.
std::vector<std::pair<std::size_t, std::string>> tar_paths(std::string_view program, Args args) {
    std::vector<std::pair<std::size_t, std::string>> found;
    std::size_t start = 0;
    if (!contains(kTarPrograms, program_key(program))) {
        std::size_t k = 0;
        while (k < args.size() && !contains(kTarPrograms, program_key(args[k]))) ++k;
        if (k == args.size()) return found;
        start = k + 1;
    }
    // In the style without a dash, the letters come first and their values follow as separate
    // arguments. Which value belongs to s is not worked out, so each later argument that is not an
    // option is reported.
    const bool old_style = start < args.size() && !args[start].empty() && !args[start].starts_with("-") &&
                           args[start].find('s') != std::string::npos;
    // Accepts shortened long options of two letters or more, so `--trans` counts as --transform.
    auto is_prefix_of = [](std::string_view name, std::string_view word, std::size_t longest) {
        return name.size() >= 2 && name.size() <= longest && word.starts_with(name);
    };
    for (std::size_t i = start; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.starts_with("--")) {
            std::string_view name = option_name(arg.substr(2));
            if (is_prefix_of(name, "transform", 9) || is_prefix_of(name, "xform", 5)) {
                if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
                    found.emplace_back(i, arg.substr(eq + 1));
                } else if (i + 1 < args.size()) {
                    ++i;
                    found.emplace_back(i, args[i]);
                }
                continue;
            }
        } else if (arg.size() >= 2 && arg[0] == '-') {
            for (std::size_t c = 1; c < arg.size(); ++c) {
                char letter = arg[c];
                // Each of these letters takes a value, so the first one found ends the joined
                // options. In `-cfs` the s is the archive name given to f, while `-czs,a,b,`
                // yields ",a,b,".
                if (std::string_view("CTXbfs").find(letter) == std::string_view::npos) continue;
                if (letter == 's') {
                    if (c + 1 < arg.size()) {
                        found.emplace_back(i, arg.substr(c + 1));
                    } else if (i + 1 < args.size()) {
                        found.emplace_back(i + 1, args[i + 1]);
                    }
                }
                break;
            }
        }
        if (old_style && i > start && (arg.size() < 2 || !arg.starts_with("-"))) found.emplace_back(i, arg);
    }
    return found;
}

// Returns the delimiter and raw replacement of each substitution. For "s/a/b/;s,c,d," that is '/'
// with "b" and ',' with "d". Backslashes in a replacement are kept.
std::vector<std::pair<char, std::string>> sed_commands(std::string_view script) {
    struct Command {
        char delimiter;
        std::string replacement;
        std::size_t close;  // index of the delimiter that ends the replacement
    };
    // The command whose delimiter stands at `at`.
    auto read = [&](std::size_t at) -> std::optional<Command> {
        if (at >= script.size()) return std::nullopt;
        const char delimiter = script[at];
        auto closing = [&](std::size_t from) -> std::optional<std::size_t> {
            for (std::size_t i = from; i < script.size(); ++i) {
                if (script[i] == '\\') {
                    // Steps over the escaped character, so `\/` does not end the part.
                    ++i;
                } else if (script[i] == delimiter) {
                    return i;
                }
            }
            return std::nullopt;
        };
        auto pattern_end = closing(at + 1);
        if (!pattern_end) return std::nullopt;
        auto replacement_end = closing(*pattern_end + 1);
        if (!replacement_end) return std::nullopt;
        return Command{delimiter, std::string(script.substr(*pattern_end + 1, *replacement_end - *pattern_end - 1)),
                       *replacement_end};
    };

    std::vector<std::pair<char, std::string>> commands;
    // Tries the text as one that begins right at its delimiter, with no leading s, as in ",a,b,".
    // A script that does start with s is then also read from its second character.
    if (auto first = read(0)) commands.emplace_back(first->delimiter, first->replacement);
    if (!script.starts_with("s")) return commands;
    std::size_t at = 1;
    while (auto command = read(at)) {
        commands.emplace_back(command->delimiter, command->replacement);
        // Searching from the closing delimiter passes over flags such as g. Reading goes on only
        // if an s directly follows the semicolon; a trailing semicolon ends it.
        std::size_t separator = script.find(';', command->close);
        if (separator == std::string_view::npos || separator + 1 >= script.size() || script[separator + 1] != 's') {
            break;
        }
        at = separator + 2;
    }
    return commands;
}

// Takes what follows each "@" as a possible file name, and for form fields also what follows "=<".
// With form_field set, "file=@a.txt;type=x" gives "a.txt;type=x", "a.txt" and "type=x".
std::vector<std::string> url_arguments(std::span<const std::string> candidates, bool form_field) {
    std::vector<std::string> files;
    for (std::string_view candidate : candidates) {
        std::vector<std::size_t> positions;
        for (std::size_t at = candidate.find('@'); at != std::string_view::npos; at = candidate.find('@', at + 1)) {
            // From here on the sign belongs to a URL's user part.
            if (candidate.substr(0, at).find("://") != std::string_view::npos) break;
            positions.push_back(at + 1);
        }
        if (form_field) {
            for (std::size_t lt = candidate.find("=<"); lt != std::string_view::npos; lt = candidate.find("=<", lt + 1)) {
                positions.push_back(lt + 2);
            }
        }
        for (std::size_t position : positions) {
            std::string_view rest = candidate.substr(position);
            // The unsplit text is kept too, since a file name may itself contain a comma or
            // semicolon.
            files.emplace_back(rest);
            if (!form_field || rest.find_first_of(";,") == std::string_view::npos) continue;
            std::size_t start = 0;
            while (start <= rest.size()) {
                std::size_t end = rest.find_first_of(";,", start);
                if (end == std::string_view::npos) end = rest.size();
                if (end > start) files.emplace_back(rest.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    return files;
}

// Looks at the entry itself and not through a link, so a link with a missing target still counts
// as existing. An error while looking counts as absent.
bool exists_under_root(std::string_view component) {
    std::error_code ec;
    return fs::symlink_status(fs::path("/") / component, ec).type() != fs::file_type::not_found && !ec;
}

bool is_url(std::string_view text) {
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme(text.substr(0, sep));
    for (char& c : scheme) c = tables::ascii_lower(c);
    return contains(kUrlSchemes, scheme);
}

// A leading backslash and a drive letter with a colon count as well, even "C:" alone, so
// check_path_inside does not join such text to the working folder.
bool is_absolute_path(std::string_view text) {
    if (text.starts_with("/") || text.starts_with("\\")) return true;
    return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

// True only if a pattern follows the test, so callers may use index + 1 without checking it again.
bool find_name_predicate(Args args, std::size_t index) {
    return index + 1 < args.size() && contains(kFindNamePredicates, args[index]);
}

// For `-C /r commit` the option skips its value and the result is 2. An empty argument counts as
// the subcommand.
std::optional<std::size_t> git_subcommand_position(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty() || !args[i].starts_with("-")) return i;
        if (contains(kGitValueOptions, args[i])) ++i;
    }
    return std::nullopt;
}

// The result is an index into args, not an offset from start. A start beyond the end finds
// nothing.
std::optional<std::size_t> next_arg_in(Args args, std::size_t start, std::span<const std::string_view> names) {
    for (std::size_t i = start; i < args.size(); ++i) {
        if (std::find(names.begin(), names.end(), args[i]) != names.end()) return i;
    }
    return std::nullopt;
}

}  // namespace tavlen::agent
