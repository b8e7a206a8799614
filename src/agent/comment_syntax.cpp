/*
 * Maps a file path to the comment markers and directive texts of its language. The path is cut to
 * its base name and lower-cased, then compared with a few whole names, and only then is the
 * extension looked up in a table of rows. The table is built once, by the first lookup that gets
 * that far, and never changes afterwards; callers get copies of its entries.
 */
#include "agent/comment_syntax.hpp"

#include <algorithm>
#include <array>

#include "core/text_case.hpp"

namespace tavlen::agent {
namespace {

// Extensions stand in lower case and without their dot, since they are compared with a name
// already lower-cased. The views point at string literals, which outlive the table.
struct CommentSyntaxRow {
    std::vector<std::string_view> extensions;
    CommentSyntax syntax;
};

CommentSyntax hash_only() {
    CommentSyntax s;
    s.hash = true;
    return s;
}

CommentSyntax c_like() {
    CommentSyntax s;
    s.double_slash = true;
    s.slash_star = true;
    return s;
}

// The first row whose extensions hold the file's wins.
const std::vector<CommentSyntaxRow>& comment_syntax_rows() {
    static const std::vector<CommentSyntaxRow> rows = [] {
        std::vector<CommentSyntaxRow> out;
        CommentSyntax py = hash_only();
        py.docstrings = true;
        // Marks are sought in a line already lower-cased and stripped of white space, so an entry
        // with a capital or a space would never match.
        py.directive_marks = {"coding:", "coding=", "-*-", "vim:", "vi:"};
        out.push_back({{"py", "pyi", "pyw"}, py});

        CommentSyntax go = c_like();
        // The space at the end of "//line " matters: a comment that begins "//linear" isn't taken
        // for a directive.
        go.directive_starts = {"//go:", "//line ", "//export ", "//extern ", "// +build"};
        out.push_back({{"go"}, go});

        CommentSyntax js = c_like();
        js.directive_starts = {"/// <reference", "/// <amd"};
        js.directive_marks = {"@jsx"};
        out.push_back({{"js", "ts", "jsx", "mjs", "cjs", "tsx", "mts", "cts"}, js});

        CommentSyntax hs;
        hs.double_dash = true;
        hs.block = std::pair<std::string, std::string>{"{-", "-}"};
        hs.directive_starts = {"{-#"};
        out.push_back({{"hs", "elm"}, hs});

        CommentSyntax lua;
        lua.double_dash = true;
        lua.block = std::pair<std::string, std::string>{"--[[", "]]"};
        out.push_back({{"lua"}, lua});

        CommentSyntax sql;
        sql.slash_star = true;
        sql.double_dash = true;
        sql.directive_starts = {"/*!", "/*+"};
        out.push_back({{"sql"}, sql});

        CommentSyntax ada;
        ada.double_dash = true;
        out.push_back({{"adb", "ads"}, ada});

        CommentSyntax css;
        css.slash_star = true;
        out.push_back({{"css"}, css});

        CommentSyntax zig;
        zig.double_slash = true;
        out.push_back({{"zig"}, zig});

        out.push_back({{"rs",   "c",      "h",      "cc",    "cpp",   "cxx",  "hpp", "hh",    "hxx",
                        "m",    "mm",     "cs",     "java",  "swift", "kt",   "kts", "scala", "dart",
                        "php",  "groovy", "gradle", "proto", "scss",  "less", "v",   "sv",    "glsl",
                        "wgsl", "jsonc",  "json5",  "sol",   "ino",   "cu",   "d"},
                       c_like()});
        out.push_back({{"r",    "rb",   "sh",   "pl",   "pm",   "mk",   "tf",    "ex",    "jl",
                        "cr",   "zsh",  "yml",  "ps1",  "nix",  "exs",  "nim",   "cfg",   "ini",
                        "bash", "fish", "toml", "yaml", "psm1", "conf", "cmake", "coffee"},
                       hash_only()});
        return out;
    }();
    return rows;
}

}  // namespace

std::optional<CommentSyntax> comment_syntax(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string name =
        core::ascii_lowercase(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // Whole names go first because the extension test would miss them: "dockerfile" has no dot at
    // all, and "cmakelists.txt" would be looked up as "txt", which no row lists.
    if (name == "dockerfile" || name.ends_with(".dockerfile")) {
        CommentSyntax s = hash_only();
        s.directive_marks = {"#syntax=", "#escape=", "#check="};
        return s;
    }
    if (name == "gemfile" || name == "cmakelists.txt" || name == "makefile" || name == "rakefile")
        return hash_only();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    // A view into name, so it must not outlive it. "b.test.TS" gives "ts"; a name that ends in a
    // dot gives an empty extension, which no row holds.
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (const auto& row : comment_syntax_rows())
        if (std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end())
            return row.syntax;
    return std::nullopt;
}

}  // namespace tavlen::agent
