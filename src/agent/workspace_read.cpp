#include "agent/workspace_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "workspace/beneath.hpp"
#include "workspace/file_read.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::agent {

namespace {

constexpr std::size_t kChunkBytes = 65536;
constexpr std::size_t kStreamTextBudget = 65536;

// Counts every line of a file fed to it piece by piece and collects the lines from `start` on, at
// most `line_budget` of them and `text_budget` bytes of their text together. The line that overruns the
// text budget is cut there and ends the collecting; counting goes on.
class LineStream {
public:
    LineStream(std::uint64_t start, std::uint64_t line_budget, std::size_t text_budget)
        : start_(start), line_budget_(line_budget), text_left_(text_budget) {
        open_line();
    }

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            if (!piece.empty()) pending_ = true;
            if (collecting_) take(piece);
            if (end == std::string_view::npos) return;
            end_line();
            bytes.remove_prefix(end + 1);
        }
    }

    // A last line without a line feed still counts.
    void finish() {
        if (pending_) end_line();
    }

    std::uint64_t total() const { return total_; }
    bool cut() const { return collector_.cut; }
    std::vector<std::string>& lines() { return collector_.lines; }

private:
    void open_line() {
        collecting_ = total_ + 1 >= start_ && collector_.lines.size() < line_budget_ && !collector_.cut;
    }

    void take(std::string_view piece) {
        const std::size_t fits = std::min(piece.size(), text_left_);
        line_.append(piece.substr(0, fits));
        text_left_ -= fits;
        if (fits == piece.size()) return;
        collector_.cut = true;
        workspace::line_text(collector_, line_);
        collecting_ = false;
    }

    void end_line() {
        ++total_;
        pending_ = false;
        if (collecting_) workspace::line_text(collector_, line_);
        open_line();
    }

    std::uint64_t start_;
    std::uint64_t line_budget_;
    std::size_t text_left_;
    std::uint64_t total_ = 0;
    bool pending_ = false;     // bytes of a line not yet ended
    bool collecting_ = false;  // the current line is being collected
    std::string line_;
    workspace::LineCollector collector_;
};

ToolError secret_refusal(std::string_view shown) {
    return ToolError::not_allowed(fmt::format("{} may contain secrets, so Tavlen does not read it", shown));
}

ToolError not_text(std::string_view shown) { return ToolError::failed(fmt::format("{} is not a text file", shown)); }

// Fills `chunk` from fd as far as the file goes; the byte count, 0 at the end, or -1 with errno set.
ssize_t read_chunk(int fd, std::string& chunk) {
    std::size_t have = 0;
    while (have < chunk.size()) {
        const ssize_t n = ::read(fd, chunk.data() + have, chunk.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

std::expected<ToolOutput, ToolError> stream_read(const std::filesystem::path& root, std::string_view path,
                                                 std::string_view shown, LineStream stream, std::uint64_t start,
                                                 const std::atomic<bool>& stop) {
    auto opened = workspace::open_regular_file(root, path);
    if (!opened) return std::unexpected(workspace_failure(opened.error()));
    if (workspace::protected_path_reason(opened->display_path)) return std::unexpected(secret_refusal(shown));
    auto fd = workspace::reopen(opened->place, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(workspace_failure(workspace::WorkspaceError::cannot_resolve(opened->path, fd.error())));

    std::string chunk(kChunkBytes, '\0');
    bool first = true;
    for (;;) {
        const ssize_t n = read_chunk(fd->get(), chunk);
        if (n < 0) return std::unexpected(workspace_failure(workspace::WorkspaceError::cannot_resolve(opened->path, errno)));
        if (n == 0) break;
        std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
        if (first) {
            first = false;
            if (bytes.substr(0, workspace::kBinaryTestBytes).find('\0') != std::string_view::npos)
                return std::unexpected(not_text(shown));
            bytes = workspace::strip_bom(bytes);
        }
        stream.feed(bytes);
        if (stop.load()) return std::unexpected(ToolError::failed("the read was stopped"));
    }
    stream.finish();
    return format_read_result(shown, stream.lines(), start, stream.total(), stream.cut());
}

}  // namespace

std::expected<ToolOutput, ToolError> run_workspace_read(const ToolContext& context, const ReadAction& read,
                                                        const std::atomic<bool>& stop) {
    const std::filesystem::path& root = read.outside ? read.outside->folder : context.root;
    const std::string_view path = read.outside ? std::string_view(read.outside->name) : std::string_view(read.path);
    const std::string_view shown = read.outside ? std::string_view(read.outside->path_text) : std::string_view(read.path);

    const std::uint64_t start = std::max<std::uint64_t>(read.start_line.value_or(1), 1);
    std::uint64_t line_budget = kReadLineLimit;
    if (read.end_line) line_budget = *read.end_line < start ? 0 : std::min(kReadLineLimit, *read.end_line - start + 1);

    auto file = workspace::read_workspace_file(root, path);
    if (!file) return std::unexpected(workspace_failure(file.error()));
    if (file->is_protected) return std::unexpected(secret_refusal(shown));
    if (file->too_large)
        return stream_read(root, path, shown, LineStream(start, line_budget, kStreamTextBudget), start, stop);
    if (!file->text) return std::unexpected(not_text(shown));
    LineStream whole(start, line_budget, std::numeric_limits<std::size_t>::max());
    whole.feed(*file->text);
    whole.finish();
    return format_read_result(shown, whole.lines(), start, whole.total(), false);
}

std::expected<ToolOutput, ToolError> format_read_result(std::string_view shown_path,
                                                        const std::vector<std::string>& lines, std::uint64_t start,
                                                        std::uint64_t total, bool cut) {
    const std::string count = total == 1 ? std::string("1 line") : fmt::format("{} lines", total);
    if (start > std::max<std::uint64_t>(total, 1))
        return std::unexpected(ToolError::invalid_arguments(
            fmt::format("start_line {} is past the end of {} ({})", start, shown_path, count)));

    std::size_t used = 0;
    std::size_t fitting = 0;
    for (const auto& line : lines) {
        if (used + line.size() + 1 > kToolTextLimit) break;
        used += line.size() + 1;
        ++fitting;
    }

    if (fitting == 0 && !lines.empty()) {
        std::string header = fmt::format("{} (line {} of {})", shown_path, start, total);
        const std::string_view first = lines.front();
        std::string model = fmt::format("{}\n{}\n… (line {} is too long to show whole; continue with start_line {})",
                                        header, first.substr(0, core::floor_char_boundary(first, kToolTextLimit)),
                                        start, start + 1);
        return ToolOutput{std::move(header), std::move(model)};
    }

    const std::uint64_t last = start + fitting - 1;
    std::string header = start == 1 && last == total
                             ? fmt::format("{} ({})", shown_path, count)
                             : fmt::format("{} (lines {}–{} of {})", shown_path, start, last, total);
    std::string model = header;
    model += '\n';
    for (std::size_t i = 0; i < fitting; ++i) {
        if (i > 0) model += '\n';
        model += lines[i];
    }
    if (cut || fitting < lines.size())
        model += fmt::format("\n… (truncated at line {} of {}; continue with start_line {})", last, total, last + 1);
    return ToolOutput{std::move(header), std::move(model)};
}

}  // namespace tavlen::agent
