#pragma once

// The replacements a worker proposes, checked against the texts its job was given: each one applied in
// the worker's order to a private copy of its file, and for write_docstrings held to adding
// documentation only. Never reads or writes the workspace. Pure and safe on any thread.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/comment_syntax.hpp"
#include "agent/delegate_check.hpp"
#include "agent/job_records.hpp"

namespace tavlen::agent {

// The checked replacements in the answer's order, each carrying its input's path and content hash; or
// the message of the first one that fails.
std::expected<std::vector<Replacement>, std::string> check_replacements(
    const JobRequest& request, std::span<const ReplacementIn> replacements, bool documentation_only);

// Whether a text stands for code the worker did not write out: only dots and ellipses, "<the whole …>",
// or "<its replacement>".
bool is_placeholder(std::string_view text);

// Whether the text is made of comment lines and blank lines only. With `last_line_blank` the piece after
// the last line break must be blank and is not looked at further.
bool comment_lines_only(std::string_view text, bool last_line_blank, const CommentSyntax& syntax);

// Whether a line is a directive or pragma of the file's kind rather than documentation.
bool is_directive_line(const CommentSyntax& syntax, std::string_view line);

// Whether documentation lines can't go at byte `position` of the text: inside a string, inside an open
// parenthesis or bracket, or inside open braces when the new text adds triple-quoted strings.
bool blocks_documentation_at(std::string_view text, std::size_t position, const CommentSyntax& syntax,
                             std::string_view old_text, std::string_view new_text);

// A text in double quotes with backslash escapes for quotes, backslashes, line breaks, tabs, NUL and
// other unprintable characters (\u{hex}), so the model sees exactly what did not match.
std::string escaped_text(std::string_view text);

}  // namespace tavlen::agent
