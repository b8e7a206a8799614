/*
 * Applies a worker's proposed replacements, one after another, to private copies of the job's
 * input files and stops at the first that does not fit. check_replacements finds each file by
 * normalised path and demands that the old text occur exactly once in the copy as earlier
 * replacements left it. When only documentation may be added, documentation_failure compares old
 * and new text: comment_lines_only judges the inserted lines, protected_top_end guards the head of
 * the file, and blocks_documentation_at scans from the start of the copy for an open string or
 * bracket. The copies live only for one call.
 */
#include "agent/replacement_check.hpp"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/text_replace.hpp"
#include "agent/tool_paths.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"

namespace tavlen::agent {
namespace {

// Counted before escaping, so the quoted text in a message can come out longer than this.
constexpr std::size_t kQuotedOldTextChars = 40;

// The code point starting at byte i of valid UTF-8, and where the next one starts.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    UChar32 c = 0;
    auto at = static_cast<int32_t>(i);
    // U8_NEXT reads the byte at the index without a bounds check, so i must be below s.size(). It
    // moves on by at least one byte even on malformed input, which is what lets the loops built on
    // it end.
    U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
    return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(at)};
}

std::size_t next_char(std::string_view s, std::size_t i) {
    return code_point_at(s, i).second;
}

// Empty text counts as blank too.
bool is_blank(std::string_view s) {
    return core::trim_white_space(s).empty();
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The byte length of the longest common prefix of a and b, compared character by character.
std::size_t common_prefix_bytes(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size()) {
        const auto [ca, na] = code_point_at(a, i);
        const auto [cb, nb] = code_point_at(b, i);
        // Both sides share the offset i, so equal characters normally end at the same place; the
        // second test stops at malformed bytes that decode alike but differ in length. The result
        // thus falls between characters, not inside one.
        if (ca != cb || na != nb) break;
        i = na;
    }
    return i;
}

// Past the first `marker` at or after `from` and before `limit`, a backslash skipping the character
// after it; none when it is not reached.
std::optional<std::size_t> skip_past(std::string_view text, std::size_t from, std::size_t limit,
                                     std::string_view marker) {
    // Only the start of the marker has to lie before limit; its end, and so the returned offset,
    // may lie past it. Callers loop on an offset below their position and cope with that.
    for (std::size_t j = from; j < limit;) {
        if (text[j] == '\\') {
            // Two bytes are enough even before a multi-byte character, because its remaining bytes
            // can't equal a backslash or an ASCII marker.
            j += 2;
            continue;
        }
        if (text.substr(j).starts_with(marker)) return j + marker.size();
        ++j;
    }
    return std::nullopt;
}

// Counts opening and closing marks of both quote styles alike, without overlap: one finished
// docstring adds 2. Only a comparison between two texts is meaningful.
std::size_t triple_quotes(std::string_view text) {
    const auto count = [text](std::string_view marker) {
        std::size_t n = 0;
        for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 3))
            ++n;
        return n;
    };
    return count("\"\"\"") + count("'''");
}

// The block-comment pairs of a kind, in the order they are tried.
std::vector<std::pair<std::string, std::string>> block_pairs(const CommentSyntax& syntax) {
    // The order matters to comment_lines_only, which takes the first pair whose opener matches.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (syntax.slash_star) pairs.emplace_back("/*", "*/");
    if (syntax.docstrings) {
        pairs.emplace_back("\"\"\"", "\"\"\"");
        pairs.emplace_back("'''", "'''");
    }
    if (syntax.block) pairs.push_back(*syntax.block);
    return pairs;
}

// Expects a piece that starts with "--". After the run of dashes there must be nothing, white
// space or a letter or digit: "--x" passes and "--+" does not. A Lua "--[[" is refused here as
// well, so that the caller goes on to try it as a block comment.
bool double_dash_comment(std::string_view piece) {
    std::size_t k = 0;
    while (k < piece.size() && piece[k] == '-') ++k;
    if (k == piece.size()) return true;
    const char32_t c = code_point_at(piece, k).first;
    return core::is_white_space(c) || (c < 0x80 && std::isalnum(static_cast<int>(c))) ||
           core::is_alphanumeric(c);
}

// Where the lines that must stay first end: a "#!" first line and, for kinds with "#" comments, the
// directive lines among the "#" lines that follow.
std::size_t protected_top_end(std::string_view text, const CommentSyntax& syntax) {
    std::size_t pos = 0;
    std::size_t end = 0;
    bool first = true;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        // Counts the line break as part of the line, so the returned end is the offset where the
        // next line starts, and text inserted exactly there is allowed.
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line =
            core::trim_white_space(text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos));
        // In Rust "#![" opens an inner attribute, not an interpreter line.
        if (first && line.starts_with("#!") && !line.starts_with("#![")) {
            end = line_end;
        } else if (syntax.hash && line.starts_with("#")) {
            // A plain "#" comment does not move the end but keeps the scan going, so a directive
            // below it still protects both lines. The first blank or other line stops the scan.
            if (is_directive_line(syntax, line)) end = line_end;
        } else {
            break;
        }
        first = false;
        pos = line_end;
    }
    return end;
}

// For write_docstrings: why the replacement of `old_text` by `new_text` in `text` is more than added
// documentation, or none. The texts are the adapted ones; `old_text` occurs in `text` exactly once, at m.
std::optional<std::string> documentation_failure(std::string_view text, std::size_t m,
                                                 std::string_view old_text, std::string_view new_text,
                                                 std::string_view path) {
    const auto syntax = comment_syntax(path);
    if (!syntax)
        return fmt::format(
            "Tavlen does not know how comments are written in {}, so it can't tell that a replacement only adds documentation",
            path);
    // rfind starts at m - 1, which would wrap around for a match at the very start of the file.
    const std::size_t previous_nl = m == 0 ? std::string_view::npos : text.rfind('\n', m - 1);
    const std::size_t line_start = previous_nl == std::string_view::npos ? 0 : previous_nl + 1;
    // This is whatever precedes the match on its line and may be code; the blank test below
    // decides whether it really is indentation.
    const std::string_view indentation = text.substr(line_start, m - line_start);
    const std::size_t old_end = m + old_text.size();
    const bool ends_mid_line = old_end < text.size() && text[old_end] != '\r' && text[old_end] != '\n';

    // First way: comment lines around the old text.
    bool only_comments = new_text == old_text;
    // Tries each place where the old text sits in the new one until the text on both sides is
    // comments. It moves on by one character, so overlapping occurrences are tried as well.
    for (std::size_t p = new_text.find(old_text); !only_comments && p != std::string_view::npos;
         p = p < new_text.size() ? new_text.find(old_text, next_char(new_text, p)) : std::string_view::npos) {
        const std::string_view prefix = new_text.substr(0, p);
        const std::string_view suffix = new_text.substr(p + old_text.size());
        bool prefix_ok = p == 0;
        // Comments in front are accepted only if the match begins its line, apart from
        // indentation. The first inserted line uses the indentation already in the file, so the
        // prefix must end by repeating it for the old text: with "  m() {}" in the file and old
        // text "m() {}", the new text has to be "// M.", a line break, two spaces and "m() {}".
        if (!prefix_ok && is_blank(indentation)) {
            const std::size_t last_nl = prefix.rfind('\n');
            prefix_ok = last_nl != std::string_view::npos && prefix.substr(last_nl + 1) == indentation &&
                        comment_lines_only(prefix, true, *syntax);
        }
        bool suffix_ok = suffix.empty();
        // If the old text ends with a line break, the suffix starts on a fresh line and must end
        // with a break too, or the next line of the file would join the comment. Otherwise the
        // suffix continues the last code line, as in "let a = 1; // one", which is accepted only
        // where the file's line ends as well; code following there would become part of the
        // comment.
        if (!suffix_ok) {
            if (old_text.ends_with('\n'))
                suffix_ok = new_text.ends_with('\n') && comment_lines_only(suffix, true, *syntax);
            else
                suffix_ok = !ends_mid_line && comment_lines_only(suffix, false, *syntax);
        }
        only_comments = prefix_ok && suffix_ok;
    }
    // Second way: comment lines inside the old text, at one of its line boundaries.
    std::size_t offset = 0;
    if (!only_comments && new_text.size() > old_text.size()) {
        // The bound leaves out a line break that ends the old text, since that boundary belongs to
        // the first way.
        for (std::size_t nl = old_text.find('\n'); nl != std::string_view::npos && nl + 1 < old_text.size();
             nl = old_text.find('\n', nl + 1)) {
            const std::size_t k = nl + 1;
            // A trailing backslash joins this line to the next, and a comment put between them
            // would break the joined line.
            if (core::trim_trailing_white_space(old_text.substr(0, k)).ends_with('\\')) continue;
            // The new text must be the old one cut at k with something put in between. As it is
            // longer than the old text, the two halves can't overlap in it.
            if (!new_text.starts_with(old_text.substr(0, k)) || !new_text.ends_with(old_text.substr(k)))
                continue;
            // For "def f(x):" and "    return x" with their line breaks, k is 10 and the old text
            // has 23 bytes. A new text of 43 bytes with a docstring line between them gives a
            // middle of 20 bytes, exactly that line.
            const std::string_view middle = new_text.substr(k, new_text.size() - old_text.size());
            if (comment_lines_only(middle, true, *syntax)) {
                only_comments = true;
                // k is at least 1, so an offset of 0 can stand for no insertion inside the old
                // text.
                offset = k;
                break;
            }
        }
    }

    // The first byte of the file that would change. Putting "# Tool." above a "#!" line shares
    // only the "#", so with m at 0 this is 1, which lies inside the protected top. Tested before
    // the general rule so that the worker gets the more exact message.
    const std::size_t insertion = m + common_prefix_bytes(old_text, new_text);
    if (insertion < protected_top_end(text, *syntax))
        return fmt::format(
            "a replacement in {} puts documentation above the lines at the top of the file that must stay first (a #! line or a directive comment)",
            path);
    // For an insertion inside the old text both places are tested: the start of the match and the
    // boundary where the lines go, since the old text itself may open a string or bracket in
    // between.
    if (!only_comments || blocks_documentation_at(text, m, *syntax, old_text, new_text) ||
        (offset != 0 && blocks_documentation_at(text, m + offset, *syntax, old_text, new_text)))
        return fmt::format("a replacement in {} changes code, not only documentation", path);
    return std::nullopt;
}

// Where the needle occurs in the text when it occurs exactly once; else how often it occurs. The
// common case, none or one, takes two linear searches; only a needle found twice is counted in full.
std::pair<std::size_t, std::size_t> locate_once(std::string_view text, std::string_view needle) {
    const void* first = ::memmem(text.data(), text.size(), needle.data(), needle.size());
    if (first == nullptr) return {0, std::string_view::npos};
    const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - text.data());
    // Searches on from the next character, not from the end of the match, so overlapping
    // occurrences count: "aa" is found twice in "aaa".
    const std::size_t after = next_char(text, at);
    if (::memmem(text.data() + after, text.size() - after, needle.data(), needle.size()) == nullptr)
        return {1, at};
    return {count_occurrences(text, needle), std::string_view::npos};
}

// One input file as the replacements so far have left it. The path keeps the input's own spelling
// and is the key for finding the copy again.
struct WorkingCopy {
    std::string path;
    std::string text;
};

}  // namespace

std::string escaped_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, next] = code_point_at(text, i);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default: {
                const auto type = u_charType(static_cast<UChar32>(c));
                if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                    type == U_PARAGRAPH_SEPARATOR || type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(text.substr(i, next - i));
            }
        }
        i = next;
    }
    out += '"';
    return out;
}

bool is_placeholder(std::string_view text) {
    const std::string_view t = core::trim_white_space(text);
    // An empty new text is a deletion, not a placeholder.
    if (t.empty()) return false;
    bool dots = true;
    // Stops at the first character that is neither a dot nor an ellipsis, so "x..." is not a
    // placeholder.
    for (std::size_t i = 0; i < t.size() && dots;) {
        const auto [c, next] = code_point_at(t, i);
        dots = c == U'.' || c == U'\u2026';
        i = next;
    }
    if (dots) return true;
    if (t.size() >= 11 && t.starts_with("<the whole ") && t.ends_with('>')) return true;
    return t == "<its replacement>";
}

bool is_directive_line(const CommentSyntax& syntax, std::string_view line) {
    const std::string_view t = core::trim_white_space(line);
    // These starts are compared exactly, case and spacing included, unlike the marks below.
    for (const auto& start : syntax.directive_starts)
        if (t.starts_with(start)) return true;
    if (syntax.directive_marks.empty()) return false;
    const std::string lower = core::lowercase(t);
    // The marks are searched in a lower-case copy without white space, so "# Vim: set ts=4" is
    // looked at as "#vim:setts=4". A mark containing capitals or spaces could not match.
    std::string squeezed;
    for (std::size_t i = 0; i < lower.size();) {
        const auto [c, next] = code_point_at(lower, i);
        if (!core::is_white_space(c)) squeezed.append(lower, i, next - i);
        i = next;
    }
    return std::any_of(syntax.directive_marks.begin(), syntax.directive_marks.end(),
                       [&](const std::string& mark) { return contains(squeezed, mark); });
}

bool comment_lines_only(std::string_view text, bool last_line_blank, const CommentSyntax& syntax) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // Runs once even for empty text, so there is at least one piece and back() below is
            // valid.
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (last_line_blank) {
        if (!is_blank(pieces.back())) return false;
        pieces.pop_back();
    }
    const auto pairs = block_pairs(syntax);
    // Points into pairs at the block comment still open from an earlier piece, or is null between
    // comments. pairs must not change while it is in use.
    const std::pair<std::string, std::string>* inside = nullptr;
    for (const std::string_view raw : pieces) {
        const std::string_view piece = core::trim_white_space(raw);
        // Comes before the test for an open block, so a directive is refused even on a line inside
        // a block comment.
        if (!piece.empty() && is_directive_line(syntax, piece)) return false;
        if (inside) {
            // Triple quotes open and close with the same mark, so meeting the opener again is the
            // close, not nesting. For other pairs a second opener before the closer is refused,
            // because languages disagree on whether such comments nest.
            const bool differ = inside->first != inside->second;
            const std::size_t close = piece.find(inside->second);
            if (close == std::string_view::npos) {
                if (differ && contains(piece, inside->first)) return false;
                continue;
            }
            if (differ && contains(piece.substr(0, close), inside->first)) return false;
            // Anything after the closer on the same line would be code.
            if (!is_blank(piece.substr(close + inside->second.size()))) return false;
            inside = nullptr;
            continue;
        }
        if (piece.empty()) continue;
        // A bare "#x" is not accepted, only "#", "# " and "##". A final backslash is refused here
        // and for "//" because it can pull the next line into the comment.
        if (syntax.hash && (piece == "#" || piece.starts_with("# ") || piece.starts_with("##")) &&
            !piece.ends_with('\\'))
            continue;
        if (syntax.double_slash && piece.starts_with("//") && !piece.ends_with('\\')) continue;
        if (syntax.double_dash && piece.starts_with("--") && double_dash_comment(piece)) continue;
        const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                       [piece](const auto& p) { return piece.starts_with(p.first); });
        if (pair == pairs.end()) return false;
        const bool differ = pair->first != pair->second;
        // The closer is searched after the opener, or a triple quote would be taken as its own
        // end.
        const std::string_view rest = piece.substr(pair->first.size());
        const std::size_t close = rest.find(pair->second);
        if (close == std::string_view::npos) {
            if (differ && contains(rest, pair->first)) return false;
            inside = &*pair;
            continue;
        }
        if (!is_blank(rest.substr(close + pair->second.size()))) return false;
        if (differ && contains(rest.substr(0, close), pair->first)) return false;
    }
    // A block left open would swallow the code that follows the inserted text.
    return inside == nullptr;
}

bool blocks_documentation_at(std::string_view text, std::size_t position, const CommentSyntax& syntax,
                             std::string_view old_text, std::string_view new_text) {
    // Keeps the scan, which reads text[i] for each i below position, within the text.
    position = std::min(position, text.size());
    std::vector<char> open;
    std::size_t i = 0;
    // Most characters open nothing; only these can start a comment, a string or a bracket.
    std::array<bool, 256> starts{};
    for (unsigned char c : std::string_view("#/-\"'`()[]{}")) starts[c] = true;
    if (syntax.block) starts[static_cast<unsigned char>(syntax.block->first.front())] = true;
    while (i < position) {
        if (!starts[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        const std::string_view here = text.substr(i);
        // Tried before line comments, since an opener such as Lua's "--[[" also starts with "--"
        // and would be skipped only to the end of its line.
        if (syntax.block && here.starts_with(syntax.block->first)) {
            auto past = skip_past(text, i + syntax.block->first.size(), position, syntax.block->second);
            if (!past) return false;
            i = *past;
            continue;
        }
        if ((syntax.hash && here.starts_with("#")) || (syntax.double_slash && here.starts_with("//")) ||
            (syntax.double_dash && here.starts_with("--"))) {
            const std::size_t nl = text.find('\n', i);
            // The position lies on this comment's line; the brackets opened before it still
            // decide.
            if (nl == std::string_view::npos || nl >= position) break;
            i = nl + 1;
            continue;
        }
        if (syntax.slash_star && here.starts_with("/*")) {
            auto past = skip_past(text, i + 2, position, "*/");
            if (!past) return false;
            i = *past;
            continue;
        }
        // Must come before the single quote marks, or three quotes would be read as an empty
        // string and the start of another.
        if (here.starts_with("\"\"\"") || here.starts_with("'''")) {
            auto past = skip_past(text, i + 3, position, here.substr(0, 3));
            if (!past) return true;
            i = *past;
            continue;
        }
        const char c = text[i];
        // Such a string may run over line breaks here, so a quote still open at the position
        // blocks documentation.
        if (c == '"' || c == '`') {
            auto past = skip_past(text, i + 1, position, std::string_view(&text[i], 1));
            if (!past) return true;
            i = *past;
            continue;
        }
        // A single quote is paired only within its line. Without a partner it is taken as an
        // apostrophe and just the quote is skipped, so the bracket in "it's (" still counts.
        if (c == '\'') {
            const std::size_t nl = text.find('\n', i + 1);
            auto past = skip_past(text, i + 1, nl == std::string_view::npos ? text.size() : nl, "'");
            i = past ? *past : i + 1;
            continue;
        }
        // Only depth is tracked: a closer removes the latest opener whatever its kind, and one
        // without an opener is ignored, so "))(" leaves one open parenthesis.
        if (c == '(' || c == '[' || c == '{')
            open.push_back(c);
        else if ((c == ')' || c == ']' || c == '}') && !open.empty())
            open.pop_back();
        ++i;
    }
    if (open.empty()) return false;
    // The innermost open bracket decides. Braces may be a class or function body, where comment
    // lines fit, but a triple-quoted string added there could land in a Python dict and become a
    // value.
    if (open.back() != '{') return true;
    return triple_quotes(new_text) > triple_quotes(old_text);
}

std::expected<std::vector<Replacement>, std::string> check_replacements(
    const JobRequest& request, std::span<const ReplacementIn> replacements, bool documentation_only) {
    std::vector<WorkingCopy> copies;
    for (const auto& input : request.inputs) copies.push_back({input.path, input.text});
    std::vector<std::string> owned;
    for (const auto& path : request.owned_files) owned.push_back(normalize_path_text(path));

    std::vector<Replacement> out;
    for (const auto& r : replacements) {
        const std::string normalised = normalize_path_text(r.path);
        // Both sides are normalised, so ".\f.txt" finds the input "f.txt". From here on the
        // input's own spelling is used.
        const auto input =
            std::find_if(request.inputs.begin(), request.inputs.end(),
                         [&](const JobInput& in) { return normalize_path_text(in.path) == normalised; });
        if (input == request.inputs.end())
            return std::unexpected(fmt::format("{} was not one of the input files", r.path));
        const std::string& path = input->path;
        // An empty owned list means that each input may change.
        if (!owned.empty() && std::find(owned.begin(), owned.end(), normalised) == owned.end())
            return std::unexpected(fmt::format("{} is read-only context; only {} may change", path,
                                               fmt::join(request.owned_files, ", ")));
        // The search can't fail, because every input was copied above under this same path.
        auto& copy =
            *std::find_if(copies.begin(), copies.end(), [&](const WorkingCopy& c) { return c.path == path; });
        const auto [old_text, new_text] = replace_keeping_line_endings(copy.text, r.old_text, r.new_text);
        // White space alone is refused as well; this also keeps an empty needle away from
        // locate_once.
        if (is_blank(old_text)) return std::unexpected(std::string("an old_text is empty"));
        if (is_placeholder(new_text))
            return std::unexpected(fmt::format("a new_text for {} is a placeholder, not code", path));
        const auto [count, at] = locate_once(copy.text, old_text);
        if (count != 1)
            return std::unexpected(fmt::format(
                "old_text {} appears {} times in {}; it must appear exactly once",
                escaped_text(core::truncate_chars(core::trim_white_space(r.old_text), kQuotedOldTextChars)),
                count, path));
        // Has to run before the copy changes, as at and the surrounding lines refer to the text
        // without this replacement.
        if (documentation_only)
            if (auto failure = documentation_failure(copy.text, at, old_text, new_text, path))
                return std::unexpected(std::move(*failure));
        // Later replacements are matched against this result, so their order matters.
        copy.text.replace(at, old_text.size(), new_text);
        // Hands on the texts as the worker wrote them, not adapted to the file's line endings.
        out.push_back({path, r.old_text, r.new_text, input->content_hash});
    }
    return out;
}

}  // namespace tavlen::agent
