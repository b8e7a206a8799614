#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_error.hpp"

namespace tavlen::providers {

// The line splitter of one streamed reply, owned by that reply's reader. Lines end at a line feed, with
// one carriage return before it dropped; each byte is examined once however the body is cut.
struct StreamLines {
    std::size_t max_line_bytes = 4194304;
    std::uint64_t max_reply_bytes = 134217728;

    // Received bytes not yet part of a returned line: never more than one unfinished line, after the
    // `taken` bytes of the lines take_stream_lines last handed out.
    std::string buffer;
    // How far into `buffer` it is known that no line feed occurs.
    std::size_t scan_from = 0;
    // Body bytes received in this reply.
    std::uint64_t total = 0;
    std::size_t taken = 0;
    // The lines take_stream_lines last handed out, kept so that their room is reused.
    std::vector<std::string_view> views;
};

// Appends one received piece and returns the lines it completed, in order. On a failure the reply is
// abandoned: "the reply is too long", "server sent an over-long line" (even before its line feed) or
// "server sent invalid UTF-8", as unexpected_response.
std::expected<std::vector<std::string>, ProviderError> push_stream_bytes(StreamLines& lines, std::string_view bytes);

// The same with the lines as views into `lines`, valid until its next use: the reader of a reply
// parses each line where it lies instead of copying every line out.
std::expected<std::span<const std::string_view>, ProviderError> take_stream_lines(StreamLines& lines,
                                                                                  std::string_view bytes);

// At the end of the body: what is left after the last line feed (a carriage return at its end kept), or
// none when nothing is.
std::expected<std::optional<std::string>, ProviderError> finish_stream_lines(StreamLines& lines);

// The UTF-8 check of one line.
std::expected<std::string, ProviderError> decode_line(std::string_view bytes);

}  // namespace tavlen::providers
