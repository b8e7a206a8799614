/*
 * Copies the text in one left-to-right pass, putting the mark in place of each match.
 */
#include "core/secret_text.hpp"

namespace tavlen::core {

std::string hide_secret(std::string_view text, std::string_view secret, std::string_view mark) {
    // An empty secret matches without advancing, so the loop below would never end.
    if (secret.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        const std::size_t hit = text.find(secret, at);
        if (hit == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, hit - at));
        out.append(mark);
        // The search resumes past the match, so an inserted mark is never searched itself.
        at = hit + secret.size();
    }
}

}  // namespace tavlen::core
