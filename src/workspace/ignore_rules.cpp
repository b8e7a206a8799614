/*
 * Turns ignore files into rule lists and finds git's global excludes file. Bytes are read from a
 * regular file, cut into lines and stored as rules in file order, each in the cheapest form that
 * can test it: equality, ending or compiled glob. Matching walks that list backwards, so the order
 * of the rules carries meaning. The global file is found by scanning the configuration files in
 * rising priority, all writing to one shared value.
 */
#include "workspace/ignore_rules.hpp"

#include "core/text_case.hpp"
#include "workspace/glob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace tavlen::workspace {
namespace {

// The backslash counts too: a pattern with an escape cannot be compared byte for byte with a name.
bool is_wildcard(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Length of the plain-text start of a pattern, up to its first wildcard.
std::size_t plain_length(std::string_view pattern) {
    std::size_t i = 0;
    while (i < pattern.size() && !is_wildcard(pattern[i])) ++i;
    return i;
}

// git drops trailing spaces unless a backslash escapes them; a lone trailing backslash keeps them all.
std::string_view trim_trailing_spaces(std::string_view line) {
    // Start of the current run of unescaped spaces, or npos when the last character was something
    // else. For "a b  " it is set at 1, cleared by "b", set again at 3, and the result is "a b".
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (cut == std::string_view::npos) cut = i;
        } else if (line[i] == '\\') {
            // Steps over the escaped character, so an escaped space never starts a run.
            if (++i >= line.size()) return line;
            cut = std::string_view::npos;
        } else {
            cut = std::string_view::npos;
        }
    }
    return cut == std::string_view::npos ? line : line.substr(0, cut);
}

}  // namespace

// One parsed line. `text` serves Exact and Suffix, `glob` is set only for Glob.
struct IgnoreRules::Rule {
    enum class Kind { Exact, Suffix, Glob } kind = Kind::Exact;
    bool negated = false;
    bool dir_only = false;
    bool name_only = false;  // no "/" in the rule: it tests the last name at any depth
    std::string text;        // Exact: the whole name or path; Suffix: the ending
    // Optional because a GlobMatcher can only come from a successful compile.
    std::optional<GlobMatcher> glob;
};

// These are defined here because the vector needs the complete Rule, which the header only
// declares.
IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;

IgnoreRules IgnoreRules::parse(std::string_view bytes) {
    IgnoreRules out;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    while (!bytes.empty()) {
        // Without a "\n" the position is npos, which makes the rest of the bytes the last line.
        std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        // Must come before the trimming, or the "\r" would shield the spaces in front of it.
        if (line.back() == '\r') line.remove_suffix(1);
        line = trim_trailing_spaces(line);

        Rule rule;
        // The order of these steps matters. "!/build/" becomes negated, then folders only, leaving
        // "/build"; its "/" makes it anchored, and only then is that "/" removed, leaving "build".
        if (line.starts_with('!')) rule.negated = true, line.remove_prefix(1);
        if (line.ends_with('/')) rule.dir_only = true, line.remove_suffix(1);
        rule.name_only = line.find('/') == std::string_view::npos;
        // A leading "/" only anchors the rule, which every rule with a "/" already is.
        if (!rule.name_only && line.starts_with('/')) line.remove_prefix(1);
        // Lines such as "/" and "!" have nothing left to test.
        if (line.empty()) continue;

        const std::size_t plain = plain_length(line);
        if (plain == line.size()) {
            rule.kind = Rule::Kind::Exact;
            rule.text = line;
        } else if (rule.name_only && line[0] == '*' && plain_length(line.substr(1)) == line.size() - 1) {
            // "*.txt" is kept as the ending ".txt", and a lone "*" as an empty ending that fits
            // any name. This holds only for rules on the last name: in a path the "*" would have
            // to stop at "/".
            rule.kind = Rule::Kind::Suffix;
            rule.text = line.substr(1);
        } else {
            auto glob = GlobMatcher::compile(line, GlobDialect::Ignore, rule.name_only ? 0 : plain);
            if (!glob) continue;  // git would never let this rule match
            rule.kind = Rule::Kind::Glob;
            rule.glob = std::move(*glob);
        }
        out.rules_.push_back(std::move(rule));
    }
    return out;
}

// Tests this one path and not its parents: the rule "build/" says nothing about the file
// "build/x", so a caller must also ask about the folder "build".
IgnoreMatch IgnoreRules::match(std::string_view relative, bool is_dir) const {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // Backwards, so the first hit is the last matching rule. With "*.txt" then "!keep.txt",
    // "keep.txt" hits the negated rule first and is kept.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        const Rule& rule = *it;
        if (rule.dir_only && !is_dir) continue;
        const std::string_view subject = rule.name_only ? name : relative;
        bool hit = false;
        switch (rule.kind) {
            case Rule::Kind::Exact: hit = subject == rule.text; break;
            case Rule::Kind::Suffix: hit = subject.ends_with(rule.text); break;
            case Rule::Kind::Glob: hit = rule.glob->matches(subject); break;
        }
        if (hit) return rule.negated ? IgnoreMatch::Keep : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

namespace {

// The whole content of a regular file (links followed); none for anything else or on failure. `path`
// is relative to the open folder `at`, or absolute with AT_FDCWD.
std::optional<std::string> read_regular_file(int at, const char* path) {
    // O_NONBLOCK: a FIFO planted under an ignore file's name must not stall the walk.
    int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // Checks the opened descriptor, not the path, so the file tested is the one read. A folder can
    // be opened for reading too and is turned away here.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data;
        char buf[16384];
        for (;;) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0) {
                // A partial read is dropped as a whole, since half a file could lack the rules
                // that override earlier ones.
                data.clear();
                ::close(fd);
                return std::nullopt;
            }
            if (got == 0) break;
            data.append(buf, static_cast<std::size_t>(got));
        }
        out = std::move(data);
    }
    ::close(fd);
    return out;
}

// The value of the last "core.excludesFile" in one git configuration file, if any. Reads the format
// git writes and documents: sections, comments, quoting, escapes and continued lines; includes are not
// followed.
void scan_config_for_excludes(std::string_view text, std::optional<std::string>& value) {
    // `value` is written only when the key is found, so a caller can pass it through several files
    // and the last setting wins.
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool in_core = false;
    auto skip_line = [&] {
        while (i < n && text[i] != '\n') ++i;
    };
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#' || c == ';') {
            skip_line();
        } else if (c == '[') {
            std::size_t close = text.find(']', i);
            // An unclosed header ends the scan; a value found before it stays.
            if (close == std::string_view::npos) return;
            std::string_view header = text.substr(i + 1, close - i - 1);
            while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
            // The whole header is compared, so [core "sub"] is not taken for [core].
            in_core = core::equals_ignoring_ascii_case(header, "core");
            // Scanning resumes right behind the "]", so a key on the same line is read as well.
            i = close + 1;
        } else {
            std::size_t start = i;
            while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
            std::string_view name = text.substr(start, i - start);
            if (name.empty()) {
                // Nothing was consumed for the name, so without this skip the loop would stay on
                // the same character for ever.
                skip_line();
                continue;
            }
            while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i >= n || text[i] != '=') {
                skip_line();  // a bare name is a boolean, never a file
                continue;
            }
            ++i;
            // `pending` holds unquoted blanks until another character shows that they lie inside
            // the value; trailing ones are never added.
            std::string out, pending;
            bool quoted = false;
            while (i < n) {
                c = text[i];
                if (c == '\n' && !quoted) break;
                if (c == '\\' && i + 1 < n) {
                    char e = text[i + 1];
                    i += 2;
                    // A backslash at the line's end joins the next line to the value.
                    if (e == '\n') continue;
                    if (e == '\r' && i < n && text[i] == '\n') {
                        ++i;
                        continue;
                    }
                    c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
                } else if (c == '"') {
                    quoted = !quoted;
                    ++i;
                    continue;
                } else if (!quoted && (c == '#' || c == ';')) {
                    skip_line();
                    break;
                } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
                    if (!out.empty()) pending += c;
                    ++i;
                    continue;
                } else {
                    ++i;
                }
                out += pending;
                pending.clear();
                out += c;
            }
            // Keys of other sections are parsed in full too, so that their continued lines are not
            // mistaken for new keys.
            if (in_core && core::equals_ignoring_ascii_case(name, "excludesfile")) value = std::move(out);
        }
    }
}

}  // namespace

std::shared_ptr<const IgnoreRules> read_ignore_file(const std::filesystem::path& path) {
    return read_ignore_file(AT_FDCWD, path.c_str());
}

std::shared_ptr<const IgnoreRules> read_ignore_file(int folder, const char* name) {
    auto data = read_regular_file(folder, name);
    if (!data) return nullptr;
    auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(*data));
    // A file without rules gives the same null as a missing one, so callers have a single case to
    // handle.
    if (rules->empty()) return nullptr;
    return rules;
}

GitUserConfig git_user_config_from_environment() {
    GitUserConfig config;
    // A variable that is set but empty counts as unset, here and below.
    if (const char* home = std::getenv("HOME"); home && *home) config.home = home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config.xdg_config_home = xdg;
    if (const char* nosystem = std::getenv("GIT_CONFIG_NOSYSTEM"); nosystem && *nosystem) {
        std::string_view v = nosystem;
        // The variable says "no system file", so a false value such as "0" keeps reading on and
        // any other text, such as "1", turns it off.
        config.read_system = v == "0" || core::equals_ignoring_ascii_case(v, "false") || core::equals_ignoring_ascii_case(v, "no") ||
                             core::equals_ignoring_ascii_case(v, "off");
    }
    return config;
}

std::optional<std::filesystem::path> global_excludes_file(const GitUserConfig& config) {
    std::filesystem::path xdg = config.xdg_config_home;
    if (xdg.empty() && !config.home.empty()) xdg = config.home / ".config";

    // From lowest to highest priority, as a later file overwrites the value of an earlier one.
    std::vector<std::filesystem::path> files;
    if (config.read_system) files.emplace_back("/etc/gitconfig");
    if (!xdg.empty()) files.push_back(xdg / "git" / "config");
    if (!config.home.empty()) files.push_back(config.home / ".gitconfig");

    std::optional<std::string> value;
    for (const auto& file : files)
        if (auto text = read_regular_file(AT_FDCWD, file.c_str())) scan_config_for_excludes(*text, value);

    if (value && !value->empty()) {
        if (value->starts_with("~/")) {
            if (config.home.empty()) return std::nullopt;
            // Both characters of "~/" are cut: joining a path that begins with "/" would replace
            // the home folder.
            return config.home / value->substr(2);
        }
        std::filesystem::path p = *value;
        if (p.is_absolute()) return p;
        // A relative path names no file here, and the default is not used in its place.
        return std::nullopt;
    }
    if (xdg.empty()) return std::nullopt;
    return xdg / "git" / "ignore";
}

}  // namespace tavlen::workspace
