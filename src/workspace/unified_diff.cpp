/*
 * Turns two texts into a unified diff with its line counts. Both texts are split into lines,
 * compare_lines flags the deleted and inserted ones, edits_of groups the flags into edits, and
 * unified_diff gathers nearby edits into hunks and writes them. Context lines are taken from the
 * old text, which works because unchanged lines are the same on both sides. The deadline affects
 * the comparison alone; whatever flags come back are written in the same way.
 */
#include "workspace/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "workspace/line_diff.hpp"

namespace tavlen::workspace {
namespace {

constexpr std::size_t context_lines = 3;

// One stretch of the edit script: `old_count` lines deleted at `old_start` and `new_count` lines
// inserted at `new_start` (0-based).
struct Edit {
    std::size_t old_start, old_count, new_start, new_count;
    std::size_t old_end() const { return old_start + old_count; }
    std::size_t new_end() const { return new_start + new_count; }
};

// Walks both flag lists together. Touching deletions and insertions become one edit, so at least
// one unchanged line separates two edits. With "a", "b" turned into "a", "c", the second flag is
// set on each side and the result is {1, 1, 1, 1}.
std::vector<Edit> edits_of(const LineChanges& changes) {
    const auto& del = changes.deleted;
    const auto& ins = changes.inserted;
    std::vector<Edit> edits;
    std::size_t i = 0, j = 0;
    while (i < del.size() || j < ins.size()) {
        if ((i < del.size() && del[i]) || (j < ins.size() && ins[j])) {
            Edit e{i, 0, j, 0};
            while (i < del.size() && del[i]) ++i;
            while (j < ins.size() && ins[j]) ++j;
            e.old_count = i - e.old_start;
            e.new_count = j - e.new_start;
            edits.push_back(e);
            continue;
        }
        // Invariant: unchanged lines pair up, so both sides have one here.
        if (i >= del.size() || j >= ins.size()) std::abort();
        ++i;
        ++j;
    }
    return edits;
}

// "{first},{count}" counted from 1; a single line is its number alone, and an empty range names
// the line before it (0 at the top of the file).
std::string range_text(std::size_t start, std::size_t count) {
    // The 0-based start equals the 1-based number of the line before it, so no 1 is added: an
    // empty old file gives "0,0".
    if (count == 0) return fmt::format("{},0", start);
    if (count == 1) return fmt::format("{}", start + 1);
    return fmt::format("{},{}", start + 1, count);
}

void write_line(std::string& out, char mark, std::string_view line) {
    out += mark;
    out += line;
    // Lines carry their own endings, and a lone "\r" counts as one. The emptiness test must come
    // first, as back() on an empty view is undefined.
    const bool has_ending = !line.empty() && (line.back() == '\n' || line.back() == '\r');
    if (!has_ending) out += "\n\\ No newline at end of file\n";
}

void write_lines(std::string& out, char mark, const std::vector<std::string_view>& lines, std::size_t from,
                 std::size_t to) {
    for (std::size_t k = from; k < to; ++k) write_line(out, mark, lines[k]);
}

}  // namespace

FileDiff unified_diff(std::string_view path, std::optional<std::string_view> old_text, std::string_view new_text,
                      const DiffDeadline& deadline) {
    FileDiff result;
    result.path = std::string(path);
    result.is_new = !old_text.has_value();

    // A missing old text is compared as an empty one, making every new line an insertion; is_new
    // and the "/dev/null" head keep the two cases apart.
    const auto old_lines = split_lines(old_text.value_or(std::string_view{}));
    const auto new_lines = split_lines(new_text);
    const auto changes = compare_lines(old_lines, new_lines, deadline);
    const auto edits = edits_of(changes);
    // Without edits the diff stays empty, with no file heads either. A new empty file ends here
    // too, with is_new set.
    if (edits.empty()) return result;

    std::size_t additions = 0, deletions = 0, changed_bytes = 0;
    auto bytes_of = [](const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
        // Measures from the first line's start to the last line's end, which relies on the lines
        // being adjacent slices of one text. The from == to test keeps to - 1 from wrapping when
        // both are 0.
        return from == to ? 0 : static_cast<std::size_t>(lines[to - 1].data() + lines[to - 1].size() - lines[from].data());
    };
    for (const auto& e : edits) {
        additions += e.new_count;
        deletions += e.old_count;
        changed_bytes += bytes_of(old_lines, e.old_start, e.old_end()) + bytes_of(new_lines, e.new_start, e.new_end());
    }
    result.additions = static_cast<std::uint32_t>(additions);
    result.deletions = static_cast<std::uint32_t>(deletions);

    std::string& out = result.diff;
    // Room for the changed lines and their marks; the context and the hunk heads rarely add much more.
    out.reserve(changed_bytes + additions + deletions + 64 * edits.size() + path.size() * 2 + 64);
    out += fmt::format("--- {}\n", old_text ? fmt::format("a/{}", path) : std::string("/dev/null"));
    out += fmt::format("+++ b/{}\n", path);

    for (std::size_t first = 0; first < edits.size();) {
        // Edits whose gap fits inside the context after one and before the next share a hunk.
        std::size_t last = first;
        while (last + 1 < edits.size() && edits[last + 1].old_start - edits[last].old_end() <= 2 * context_lines)
            ++last;

        const Edit& head = edits[first];
        const Edit& tail = edits[last];
        const std::size_t before = std::min(context_lines, head.old_start);
        const std::size_t after = std::min(context_lines, old_lines.size() - tail.old_end());
        const std::size_t old_from = head.old_start - before, old_to = tail.old_end() + after;
        // The subtraction cannot wrap: the lines before an edit are unchanged up to the previous
        // edit or the top, so the new side has as many of them as the old.
        const std::size_t new_from = head.new_start - before, new_to = tail.new_end() + after;

        out += fmt::format("@@ -{} +{} @@\n", range_text(old_from, old_to - old_from),
                           range_text(new_from, new_to - new_from));
        write_lines(out, ' ', old_lines, old_from, head.old_start);
        for (std::size_t k = first; k <= last; ++k) {
            const Edit& e = edits[k];
            if (k > first) write_lines(out, ' ', old_lines, edits[k - 1].old_end(), e.old_start);
            write_lines(out, '-', old_lines, e.old_start, e.old_end());
            write_lines(out, '+', new_lines, e.new_start, e.new_end());
        }
        write_lines(out, ' ', old_lines, tail.old_end(), old_to);
        first = last + 1;
    }
    return result;
}

}  // namespace tavlen::workspace
