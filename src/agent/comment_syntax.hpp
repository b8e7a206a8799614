#pragma once

// How comments are written in a kind of file, known by its name: what the documentation checks of a
// write_docstrings job need to tell a comment from code. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlen::agent {

struct CommentSyntax {
    // The opening and closing of a block comment the flags below do not cover ("{-" "-}", "--[[" "]]").
    std::optional<std::pair<std::string, std::string>> block;
    // Line beginnings that make a trimmed line a directive (a pragma) rather than documentation.
    std::vector<std::string> directive_starts;
    // Texts that make a line a directive when the line, lower-cased and without white space, holds one.
    std::vector<std::string> directive_marks;
    bool double_slash = false;  // "//" line comments
    bool slash_star = false;    // "/*" ... "*/" block comments
    bool hash = false;          // "#" line comments
    bool docstrings = false;    // triple-quoted documentation strings
    bool double_dash = false;   // "--" line comments

    bool operator==(const CommentSyntax&) const = default;
};

// By the file name after the last "/", in ASCII lower case: a few whole names (Dockerfile, Makefile,
// CMakeLists.txt ...), else the extension after the last "."; none for a kind Tavlen does not know.
std::optional<CommentSyntax> comment_syntax(std::string_view path);

}  // namespace tavlen::agent
