/*
 * Table-driven tests of both glob dialects, going only through GlobMatcher: each row is compiled,
 * then matched against one text. The search tables also pin the exact fault reasons, while the
 * ignore table passes a match start with each pattern. Globs that must fail to compile stand apart
 * from the match tables, because a row there needs a compiled matcher before its text can be
 * tested.
 */
#include "workspace/glob.hpp"

#include <gtest/gtest.h>

namespace tavlen::workspace {
namespace {

struct MatchCase {
    const char* glob;
    const char* text;
    bool matches;
};

TEST(GlobTest, SearchDialectMatchesWholePathsWithStarsCrossingFolders) {
    const MatchCase cases[] = {
        {"*.rs", "main.rs", true},
        {"*.rs", "src/lib.rs", true},
        {"*.rs", "main.RS", false},
        {"src/*", "src/a.rs", true},
        {"src/*", "src/a/b.rs", true},
        {"src/*", "lib/src/a.rs", false},
        {"?", "/", true},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"**", "a/b/c", true},
        {"**/x.rs", "x.rs", true},
        {"**/x.rs", "a/b/x.rs", true},
        {"a/**", "a/b/c", true},
        {"a/**", "a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"{a,b}.rs", "b.rs", true},
        {"{a,b}.rs", "c.rs", false},
        {"{src/**,*.md}", "src/x/y", true},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"a.b", "axb", false},
        {"(x)+", "(x)+", true},
    };
    for (const auto& c : cases) {
        auto m = GlobMatcher::compile(c.glob, GlobDialect::Search);
        // A failed compile ends the test here, since the next line dereferences the result; a
        // wrong match is only recorded and the loop goes on.
        ASSERT_TRUE(m) << c.glob << ": " << m.error().reason;
        EXPECT_EQ(m->matches(c.text), c.matches) << c.glob << " vs " << c.text;
    }
}

// Reasons are compared word for word, so rewording one breaks this test. "[]" counts as unclosed
// because a "]" right after "[" is a member of the class, as in "[]]" above.
TEST(GlobTest, SearchDialectReportsEachFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"a**", "invalid use of **; must be one path component"},
        {"**a", "invalid use of **; must be one path component"},
        {"a/**b", "invalid use of **; must be one path component"},
        {"***", "invalid use of **; must be one path component"},
        {"[ab", "unclosed character class; missing ']'"},
        {"[]", "unclosed character class; missing ']'"},
        {"[z-a]", "invalid range; 'z' > 'a'"},
        {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
        {"{a", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
        {"{a,{b}}", "nested alternate groups are not allowed"},
        {"a\\", "dangling '\\'"},
    };
    for (const auto& [glob, reason] : cases) {
        auto m = GlobMatcher::compile(glob, GlobDialect::Search);
        ASSERT_FALSE(m) << glob;
        EXPECT_EQ(m.error().reason, reason) << glob;
    }
}

TEST(GlobTest, IgnoreDialectFollowsGitWildmatch) {
    struct Case {
        const char* glob;
        std::size_t match_start;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"a*", 0, "abc", true},
        {"a*", 0, "a/b", false},
        {"a?c", 0, "a/c", false},
        {"[!b]", 0, "/", false},
        {"[/]", 0, "/", false},
        {"**/foo", 0, "foo", true},
        {"**/foo", 0, "x/y/foo", true},
        {"a/**", 0, "a/x/y", true},
        {"a/**/b", 0, "a/b", true},
        {"a/**/b", 0, "a/x/y/b", true},
        {"a**b", 0, "axxb", true},
        {"a**b", 0, "a/b", false},
        {"foo**/bar", 3, "foo/x/bar", true},  // git starts matching behind the plain "foo"
        {"foo**/bar", 3, "foobar/bar", true},
        {"[[:digit:]]x", 0, "7x", true},
        {"[[:space:]]", 0, "\v", false},
        {"[[:alpha:]-]", 0, "-", true},
        {"[[:]", 0, ":", true},
        {"[z-a]", 0, "m", false},
        {"?", 0, "\xC3\xA9", false},  // bytes, not characters
        {"??", 0, "\xC3\xA9", true},
        {"[\\]]", 0, "]", true},
        {"\\[a]", 0, "[a]", true},
    };
    for (const auto& c : cases) {
        auto m = GlobMatcher::compile(c.glob, GlobDialect::Ignore, c.match_start);
        ASSERT_TRUE(m) << c.glob << ": " << m.error().reason;
        EXPECT_EQ(m->matches(c.text), c.matches) << c.glob << " vs " << c.text;
    }
    // These are faults at compile time, unlike "[z-a]" above, which compiles in this dialect and
    // then fails to match "m".
    for (const char* never : {"[ab", "[[:nope:]]", "ab\\"})
        EXPECT_FALSE(GlobMatcher::compile(never, GlobDialect::Ignore)) << never;
}

}  // namespace
}  // namespace tavlen::workspace
