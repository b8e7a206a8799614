#include "providers/stream_lines.hpp"

#include <cstring>

#include "core/utf8.hpp"

namespace tavlen::providers {

namespace {
ProviderError over_long() { return ProviderError::unexpected_response("server sent an over-long line"); }
}  // namespace

std::expected<std::string, ProviderError> decode_line(std::string_view bytes) {
    if (!core::is_valid_utf8(bytes)) return std::unexpected(ProviderError::unexpected_response("server sent invalid UTF-8"));
    return std::string(bytes);
}

std::expected<std::vector<std::string>, ProviderError> push_stream_bytes(StreamLines& lines, std::string_view bytes) {
    lines.total += bytes.size();
    if (lines.total > lines.max_reply_bytes)
        return std::unexpected(ProviderError::unexpected_response("the reply is too long"));
    lines.buffer.append(bytes);

    std::vector<std::string> out;
    std::size_t line_start = 0;
    std::size_t at = lines.scan_from;
    const char* data = lines.buffer.data();
    const std::size_t size = lines.buffer.size();
    while (at < size) {
        const void* found = std::memchr(data + at, '\n', size - at);
        if (!found) break;
        const std::size_t feed = std::size_t(static_cast<const char*>(found) - data);
        std::size_t end = feed;
        if (end > line_start && data[end - 1] == '\r') --end;
        if (end - line_start > lines.max_line_bytes) return std::unexpected(over_long());
        auto line = decode_line(std::string_view(data + line_start, end - line_start));
        if (!line) return std::unexpected(line.error());
        out.push_back(std::move(*line));
        line_start = feed + 1;
        at = line_start;
    }
    lines.buffer.erase(0, line_start);
    lines.scan_from = lines.buffer.size();

    std::size_t rest = lines.buffer.size();
    if (rest > 0 && lines.buffer.back() == '\r') --rest;
    if (rest > lines.max_line_bytes) return std::unexpected(over_long());
    return out;
}

std::expected<std::optional<std::string>, ProviderError> finish_stream_lines(StreamLines& lines) {
    lines.scan_from = 0;
    if (lines.buffer.empty()) return std::optional<std::string>();
    std::string rest = std::move(lines.buffer);
    lines.buffer.clear();
    if (rest.size() > lines.max_line_bytes) return std::unexpected(over_long());
    auto line = decode_line(rest);
    if (!line) return std::unexpected(line.error());
    return std::optional<std::string>(std::move(*line));
}

}  // namespace tavlen::providers
