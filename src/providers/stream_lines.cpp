/*
 * Cuts the body of a streamed reply into lines while it arrives in pieces of any size. Each take
 * first drops the lines handed out before, then appends the new piece, searches only the new bytes
 * for line feeds and leaves the unfinished line in the buffer. The caller feeds all pieces in
 * order and calls finish_stream_lines once at the end; after an error the splitter is not used
 * again.
 */
#include "providers/stream_lines.hpp"

#include <cstring>

#include "core/utf8.hpp"

namespace tavlen::providers {

namespace {
ProviderError over_long() { return ProviderError::unexpected_response("server sent an over-long line"); }
ProviderError invalid_utf8() { return ProviderError::unexpected_response("server sent invalid UTF-8"); }

// Forgets the lines handed out last; the unfinished line moves to the front.
void drop_taken(StreamLines& lines) {
    lines.buffer.erase(0, lines.taken);
    // Cannot wrap: a successful take leaves `taken` at or below scan_from, and a failed one leaves
    // it at 0.
    lines.scan_from -= lines.taken;
    lines.taken = 0;
    lines.views.clear();
}
}  // namespace

std::expected<std::string, ProviderError> decode_line(std::string_view bytes) {
    if (!core::is_valid_utf8(bytes)) return std::unexpected(invalid_utf8());
    return std::string(bytes);
}

std::expected<std::span<const std::string_view>, ProviderError> take_stream_lines(StreamLines& lines,
                                                                                  std::string_view bytes) {
    drop_taken(lines);
    lines.total += bytes.size();
    // Checked before the append, so a piece that breaks the limit is never buffered.
    if (lines.total > lines.max_reply_bytes)
        return std::unexpected(ProviderError::unexpected_response("the reply is too long"));
    lines.buffer.append(bytes);

    std::size_t line_start = 0;
    // With "tw" left over and "o\n" appended, the search starts at 2 while the line starts at 0,
    // giving "two".
    std::size_t at = lines.scan_from;
    const char* data = lines.buffer.data();
    const std::size_t size = lines.buffer.size();
    while (at < size) {
        const void* found = std::memchr(data + at, '\n', size - at);
        if (!found) break;
        const std::size_t feed = std::size_t(static_cast<const char*>(found) - data);
        std::size_t end = feed;
        // The first test keeps an empty line from looking at the byte before it.
        if (end > line_start && data[end - 1] == '\r') --end;
        if (end - line_start > lines.max_line_bytes) return std::unexpected(over_long());
        const std::string_view line(data + line_start, end - line_start);
        if (!core::is_valid_utf8(line)) return std::unexpected(invalid_utf8());
        lines.views.push_back(line);
        line_start = feed + 1;
        at = line_start;
    }
    lines.taken = line_start;
    lines.scan_from = size;

    std::size_t rest = size - line_start;
    // This carriage return may turn out to belong to a line ending, so it does not count yet.
    if (rest > 0 && lines.buffer.back() == '\r') --rest;
    if (rest > lines.max_line_bytes) return std::unexpected(over_long());
    return std::span<const std::string_view>(lines.views);
}

std::expected<std::vector<std::string>, ProviderError> push_stream_bytes(StreamLines& lines, std::string_view bytes) {
    auto taken = take_stream_lines(lines, bytes);
    if (!taken) return std::unexpected(std::move(taken.error()));
    std::vector<std::string> out(taken->begin(), taken->end());
    drop_taken(lines);
    return out;
}

std::expected<std::optional<std::string>, ProviderError> finish_stream_lines(StreamLines& lines) {
    drop_taken(lines);
    lines.scan_from = 0;
    if (lines.buffer.empty()) return std::optional<std::string>();
    std::string rest = std::move(lines.buffer);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    lines.buffer.clear();
    if (rest.size() > lines.max_line_bytes) return std::unexpected(over_long());
    auto line = decode_line(rest);
    if (!line) return std::unexpected(line.error());
    return std::optional<std::string>(std::move(*line));
}

}  // namespace tavlen::providers
