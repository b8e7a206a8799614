#include "agent/text_replace.hpp"

#include <string.h>

#include <cstdint>
#include <vector>

namespace tavlen::agent {

namespace {

// Knuth-Morris-Pratt: every match of needle in text, overlapping ones included, in O(text + needle).
// `on_match` gets each match's start and returns false to stop.
template <typename OnMatch>
void for_each_match(std::string_view text, std::string_view needle, OnMatch&& on_match) {
    if (needle.empty()) {
        for (std::size_t k = 0; k <= text.size(); ++k)
            if (!on_match(k)) return;
        return;
    }
    std::vector<std::size_t> border(needle.size(), 0);
    for (std::size_t k = 1, b = 0; k < needle.size(); ++k) {
        while (b > 0 && needle[k] != needle[b]) b = border[b - 1];
        if (needle[k] == needle[b]) ++b;
        border[k] = b;
    }
    for (std::size_t k = 0, matched = 0; k < text.size(); ++k) {
        while (matched > 0 && text[k] != needle[matched]) matched = border[matched - 1];
        if (text[k] == needle[matched]) ++matched;
        if (matched == needle.size()) {
            if (!on_match(k + 1 - needle.size())) return;
            matched = border[matched - 1];
        }
    }
}

}  // namespace

std::string_view detect_line_ending(std::string_view text) {
    // Line to line with memchr: every edit's check runs this over the whole file.
    std::size_t pairs = 0;
    std::size_t feeds = 0;
    for (std::size_t k = text.find('\n'); k != std::string_view::npos; k = text.find('\n', k + 1)) {
        ++feeds;
        if (k > 0 && text[k - 1] == '\r') ++pairs;
    }
    return pairs > feeds - pairs ? "\r\n" : "\n";
}

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k)
        if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) out += text[k];
    return out;
}

std::string convert_line_endings(std::string_view text, std::string_view ending) {
    if (ending == "\n" && text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : crlf_to_lf(text)) {
        if (c == '\n') out += ending;
        else out += c;
    }
    return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t limit) {
    std::size_t count = 0;
    if (limit == 0) return 0;
    for_each_match(text, needle, [&](std::size_t) { return ++count < limit; });
    return count;
}

std::size_t find_text(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    // glibc's memmem stays linear for long needles (two-way) and is several times faster than the
    // byte-at-a-time search; finding an old text runs for every edit a model proposes.
    const void* at = ::memmem(text.data(), text.size(), needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

std::pair<std::string, std::string> replace_keeping_line_endings(std::string_view text, std::string_view old_text,
                                                                 std::string_view new_text) {
    const std::string_view ending = detect_line_ending(text);
    std::string old1 = convert_line_endings(old_text, ending);
    if (find_text(text, old1) != std::string_view::npos || text.find('\r') == std::string_view::npos)
        return {std::move(old1), convert_line_endings(new_text, ending)};

    // Match with line endings ignored: the text with each "\r\n" as "\n", and where each of its bytes
    // stands in the file's text (a reduced "\n" stands where the file has its "\n").
    std::string reduced;
    std::vector<std::size_t> position;
    reduced.reserve(text.size());
    position.reserve(text.size() + 1);
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
        reduced += text[k];
        position.push_back(k);
    }
    position.push_back(text.size());

    const std::string old2 = crlf_to_lf(old_text);
    std::size_t at = std::string_view::npos;
    std::size_t matches = 0;
    for_each_match(reduced, old2, [&](std::size_t start) {
        if (matches++ == 0) at = start;
        return matches < 2;
    });
    if (matches != 1) return {std::move(old1), convert_line_endings(new_text, ending)};

    std::size_t start = position[at];
    if (start != 0 && text[start] == '\n' && text[start - 1] == '\r') --start;
    std::size_t end = position[at + old2.size()];
    if (end < text.size() && end > start && text[end] == '\n' && text[end - 1] == '\r') --end;
    std::string old_place(text.substr(start, end - start));
    std::string_view new_ending = ending;
    if (old_place.find("\r\n") != std::string::npos) new_ending = "\r\n";
    else if (old_place.find('\n') != std::string::npos) new_ending = "\n";
    return {std::move(old_place), convert_line_endings(new_text, new_ending)};
}

}  // namespace tavlen::agent
