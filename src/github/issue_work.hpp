#pragma once

// What starting work on an issue makes of the issue: the branch name's slug and the first message that
// hands the issue to a model. The issue's texts come from anyone who can write on GitHub, so they reach
// the model only inside the <issue> block, with every attempt to close or reopen it defused, and reach a
// branch name only through the slug.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "github/browse.hpp"

namespace tavlen::github {

// The issue text stops growing at this many bytes, so one issue cannot fill the model's context.
inline constexpr std::size_t kIssueTextCap = 24576;

// 1 to 40 bytes of lower-case ASCII letters, digits and single hyphens, never starting or ending with a
// hyphen; "work" when the title has no ASCII letter or digit.
std::string issue_slug(std::string_view title);

// "issue-{number}-{slug}".
std::string issue_branch(std::uint64_t number, std::string_view title);

// The text with the "<" of every opening or closing issue tag (any letter case, white space inside
// the brackets, attributes after the name) written "&lt;". Tags named issues, issue-x or issue_x stay.
std::string escape_issue_tags(std::string_view text);

// The title, body and comments as one escaped text, cut at the cap on a character boundary, with the
// notes that it was cut and that comments were left out.
std::string issue_text(const IssueDetail& issue);

// The first message of the chat or task: the issue text in its fenced block, with the linked
// repository's owner and name and the branch the work happens on.
std::string issue_prompt(std::string_view owner, std::string_view name, const IssueDetail& issue,
                         std::string_view branch);

}  // namespace tavlen::github
