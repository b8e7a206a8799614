/*
 * Cuts lines off the front of a shrinking view, without copying characters.
 */
#include "core/text_lines.hpp"

namespace tavlen::core {

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        if (feed == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, feed);
        // Removes one return at most: "one\r\r\n" gives "one\r".
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // After a final feed nothing remains, so no empty line is added.
        text.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace tavlen::core
