#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tavlen::workspace {

// The two glob dialects of the workspace. Both are translated here, in one place, into an RE2 pattern
// that must match the whole tested text.
enum class GlobDialect {
    // The search filter: "*" and "?" also match "/", "**" must stand as a whole path component,
    // "{a,b}" alternatives, classes of UTF-8 characters. Faults are reported with their reasons.
    Search,
    // One gitignore pattern read the way git's wildmatch reads it: "*", "?" and classes never match
    // "/", "**" is special only between "/" (or the pattern's ends), "[!..]", "[^..]" and POSIX classes,
    // no braces, bytes instead of characters (the result must be compiled as Latin-1). A pattern that
    // git would never let match (unclosed class, unknown POSIX class, trailing "\") is a fault.
    Ignore,
};

struct GlobError {
    std::string reason;
};

// The RE2 pattern for `glob` in `dialect`, or the reason it is not a glob.
// `match_start` serves the ignore dialect: git compares the part of a pattern before its first wildcard
// as plain text and starts its matcher behind it, so a "**" at that index counts as the pattern's start.
std::expected<std::string, GlobError> glob_to_regex(std::string_view glob, GlobDialect dialect,
                                                    std::size_t match_start = 0);

// RE2 source that matches exactly the given bytes (escaped so that it reads the same in UTF-8 and in
// Latin-1 mode).
std::string regex_literal(std::string_view bytes);

// A compiled glob. Copies share the compiled form; safe to use from several threads at once.
class GlobMatcher {
public:
    // Compiles `glob` in `dialect`. For the search dialect a failure carries the text that follows
    // "error parsing glob '{}': " (one of the reasons above, or the regular-expression engine's own).
    static std::expected<GlobMatcher, GlobError> compile(std::string_view glob, GlobDialect dialect,
                                                         std::size_t match_start = 0);

    // Whether the whole of `text` matches.
    bool matches(std::string_view text) const;

private:
    explicit GlobMatcher(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
    std::shared_ptr<const re2::RE2> re_;
};

}  // namespace tavlen::workspace
