#include "workspace/line_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace tavlen::workspace {
namespace {

using Index = std::ptrdiff_t;

// The set bits among the first `bits` of a row. The walk back of a large box counts these at every
// step, which costs several times more through the library's bit count than through the processor's
// own instruction; x86-64's baseline lacks it, so the choice is made once, when the program loads.
// Not under ThreadSanitizer: the loader runs the clones' resolver while relocating, before the sanitizer's
// runtime is set up, and the resolver g++ generates is instrumented (even with no_sanitize_thread), so
// the test binary would crash before main; there the library's bit count serves.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
Index line_diff_set_bits(const std::uint64_t* row, Index bits) {
    Index set = 0;
    for (Index k = 0; k < bits / 64; ++k) set += __builtin_popcountll(row[k]);
    if (bits % 64) set += __builtin_popcountll(row[bits / 64] & ((std::uint64_t{1} << (bits % 64)) - 1));
    return set;
}

using LineId = std::uint32_t;

// Invariant breaks here mean the comparison itself is wrong; carrying on would write a corrupt patch.
void require(bool holds) {
    if (!holds) std::abort();
}

// One number per distinct line text, so that the comparison looks at integers, not strings.
struct InternedLines {
    std::vector<LineId> old_ids;
    std::vector<LineId> new_ids;
    std::size_t distinct = 0;
};

// Open addressing over a power-of-two table at most half full: one allocation for all lines
// instead of one node per distinct line.
InternedLines intern(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines) {
    // 0 marks a free slot, so ids are stored plus one; the hash is kept in part to skip most
    // comparisons of texts.
    struct Slot {
        std::uint32_t hash = 0;
        LineId id_plus_one = 0;
    };
    std::size_t capacity = 16;
    while (capacity < 2 * (old_lines.size() + new_lines.size())) capacity *= 2;
    std::vector<Slot> slots(capacity);
    std::vector<std::string_view> texts;
    const std::hash<std::string_view> hasher;

    auto id_of = [&](std::string_view line) {
        const std::size_t hash = hasher(line);
        const auto short_hash = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
            Slot& slot = slots[at];
            if (slot.id_plus_one == 0) {
                texts.push_back(line);
                slot = {short_hash, static_cast<LineId>(texts.size())};
                return slot.id_plus_one - 1;
            }
            if (slot.hash == short_hash && texts[slot.id_plus_one - 1] == line) return slot.id_plus_one - 1;
        }
    };
    InternedLines out;
    out.old_ids.reserve(old_lines.size());
    for (auto line : old_lines) out.old_ids.push_back(id_of(line));
    out.new_ids.reserve(new_lines.size());
    for (auto line : new_lines) out.new_ids.push_back(id_of(line));
    out.distinct = texts.size();
    return out;
}

// Myers' divide-and-conquer search for a shortest edit script in linear space. It flags changed
// lines in `deleted` and `inserted`, which must start out all clear.
class ShortestScript {
public:
    ShortestScript(std::span<const LineId> a, std::span<const LineId> b, std::span<char> deleted,
                   std::span<char> inserted, const DiffDeadline& deadline)
        : a_(a), b_(b), deleted_(deleted), inserted_(inserted), deadline_(deadline) {
        const Index n = static_cast<Index>(a.size());
        const Index m = static_cast<Index>(b.size());
        // Diagonals k = x - y run from -m to n; one extra slot each side holds the sentinels.
        offset_ = m + 1;
        forward_.resize(static_cast<std::size_t>(n + m + 3));
        backward_.resize(static_cast<std::size_t>(n + m + 3));
        for (LineId id : a) symbols_ = std::max<std::size_t>(symbols_, id + std::size_t{1});
        for (LineId id : b) symbols_ = std::max<std::size_t>(symbols_, id + std::size_t{1});
    }

    void run() {
        std::vector<Box> pending{{0, static_cast<Index>(a_.size()), 0, static_cast<Index>(b_.size())}};
        while (!pending.empty()) {
            Box box = pending.back();
            pending.pop_back();
            while (box.x0 < box.x1 && box.y0 < box.y1 && a_[box.x0] == b_[box.y0]) ++box.x0, ++box.y0;
            while (box.x0 < box.x1 && box.y0 < box.y1 && a_[box.x1 - 1] == b_[box.y1 - 1]) --box.x1, --box.y1;
            if (box.x0 == box.x1 || box.y0 == box.y1 || gave_up_ || (gave_up_ = deadline_.passed())) {
                replace_whole(box);
                continue;
            }
            const auto split = middle_snake(box);
            if (split.over_budget) {
                if (!trace_bit_parallel(box)) {
                    gave_up_ = true;
                    replace_whole(box);
                }
                continue;
            }
            if (!split.point) {
                gave_up_ = true;
                replace_whole(box);
                continue;
            }
            // Invariant: the split lies inside the box and is neither corner, so both halves shrink.
            const Point mid = *split.point;
            require(box.x0 <= mid.x && mid.x <= box.x1 && box.y0 <= mid.y && mid.y <= box.y1);
            require((mid.x != box.x0 || mid.y != box.y0) && (mid.x != box.x1 || mid.y != box.y1));
            pending.push_back({mid.x, box.x1, mid.y, box.y1});
            pending.push_back({box.x0, mid.x, box.y0, mid.y});
        }
    }

private:
    struct Box {
        Index x0, x1, y0, y1;
    };
    struct Point {
        Index x, y;
    };

    void replace_whole(const Box& box) {
        for (Index x = box.x0; x < box.x1; ++x) deleted_[x] = 1;
        for (Index y = box.y0; y < box.y1; ++y) inserted_[y] = 1;
    }

    Index& fwd(Index k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
    Index& bwd(Index k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

    struct Split {
        std::optional<Point> point;  // none once the deadline passes
        bool over_budget = false;    // the box is better compared bit-parallel
    };

    // Myers' search costs about (width + height) steps per edit, the bit-parallel comparison about
    // width * height / 64 word steps in all; past the edit count where the first overtakes the second,
    // a box that the bit-parallel comparison can hold goes there instead.
    static Index edit_budget(const Box& box) {
        const Index w = box.x1 - box.x0, h = box.y1 - box.y0;
        if (w < 64 || h < 64 || words_of(w) * h > kMaxTraceWords) return std::numeric_limits<Index>::max();
        return std::max<Index>(8, w / 16 * h / (w + h));
    }

    // A point on some shortest path through a box whose first and last lines differ, found by
    // running the search from both corners until the two fronts meet.
    Split middle_snake(const Box& box) {
        const Index lowest = box.x0 - box.y1;
        const Index highest = box.x1 - box.y0;
        const Index forward_mid = box.x0 - box.y0;
        const Index backward_mid = box.x1 - box.y1;
        const bool odd = ((forward_mid - backward_mid) & 1) != 0;
        // Larger than any x, so a sentinel never wins the backward minimum.
        const Index far = box.x1 + 1;

        Index fmin = forward_mid, fmax = forward_mid, bmin = backward_mid, bmax = backward_mid;
        fwd(forward_mid) = box.x0;
        bwd(backward_mid) = box.x1;

        const Index budget = edit_budget(box);
        for (Index edits = 0;; ++edits) {
            if (deadline_.passed()) return {};
            if (edits > budget) return {std::nullopt, true};

            // Forward: each diagonal one edit further; a diagonal at the box's edge steps inwards to
            // keep the parity, a new outer one gets a sentinel neighbour that never wins.
            if (fmin > lowest) fwd(--fmin - 1) = -1; else ++fmin;
            if (fmax < highest) fwd(++fmax + 1) = -1; else --fmax;
            for (Index k = fmax; k >= fmin; k -= 2) {
                Index x = fwd(k - 1) >= fwd(k + 1) ? fwd(k - 1) + 1 : fwd(k + 1);
                Index y = x - k;
                while (x < box.x1 && y < box.y1 && a_[x] == b_[y]) ++x, ++y;
                fwd(k) = x;
                if (odd && bmin <= k && k <= bmax && bwd(k) <= x) return {Point{x, y}};
            }

            if (bmin > lowest) bwd(--bmin - 1) = far; else ++bmin;
            if (bmax < highest) bwd(++bmax + 1) = far; else --bmax;
            for (Index k = bmax; k >= bmin; k -= 2) {
                Index x = bwd(k - 1) < bwd(k + 1) ? bwd(k - 1) : bwd(k + 1) - 1;
                Index y = x - k;
                while (x > box.x0 && y > box.y0 && a_[x - 1] == b_[y - 1]) --x, --y;
                bwd(k) = x;
                if (!odd && fmin <= k && k <= fmax && x <= fwd(k)) return {Point{x, y}};
            }
        }
    }

    static constexpr Index kMaxTraceWords = Index{1} << 22;  // 32 MiB of rows
    static Index words_of(Index bits) { return (bits + 63) / 64; }

    // The longest common subsequence of a box by the bit-parallel method of Crochemore et al.: one
    // bit per old line, a row per new line, each row from the one before in a few word operations.
    // Bit i of row j is clear where the common length of the first i + 1 old lines and the first j
    // new lines is one more than that of the first i old lines. The rows are kept and walked back
    // from the box's far corner to flag the changed lines. False once the deadline passes.
    bool trace_bit_parallel(const Box& box) {
        const Index w = box.x1 - box.x0, h = box.y1 - box.y0;
        const Index words = words_of(w);
        // Where each line text occurs on the old side of the box.
        std::vector<std::uint32_t> starts(symbols_ + 1, 0);
        for (Index x = box.x0; x < box.x1; ++x) ++starts[a_[x] + 1];
        for (std::size_t s = 1; s < starts.size(); ++s) starts[s] += starts[s - 1];
        std::vector<std::uint32_t> places(static_cast<std::size_t>(w));
        {
            std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
            for (Index x = box.x0; x < box.x1; ++x) places[fill[a_[x]]++] = static_cast<std::uint32_t>(x - box.x0);
        }
        // Texts found at more places than the row has words get their match row built once.
        std::vector<std::int32_t> dense_slot(symbols_, -1);
        std::vector<std::uint64_t> dense, scratch(static_cast<std::size_t>(words), 0);
        auto match_row = [&](LineId s, bool& built) -> const std::uint64_t* {
            const std::uint32_t from = starts[s], to = starts[s + 1];
            built = false;
            if (to - from > static_cast<std::uint32_t>(words)) {
                if (dense_slot[s] < 0) {
                    dense_slot[s] = static_cast<std::int32_t>(dense.size() / static_cast<std::size_t>(words));
                    dense.resize(dense.size() + static_cast<std::size_t>(words), 0);
                    std::uint64_t* row = dense.data() + dense.size() - static_cast<std::size_t>(words);
                    for (std::uint32_t k = from; k < to; ++k) row[places[k] / 64] |= std::uint64_t{1} << (places[k] % 64);
                }
                return dense.data() + static_cast<std::size_t>(dense_slot[s]) * static_cast<std::size_t>(words);
            }
            for (std::uint32_t k = from; k < to; ++k) scratch[places[k] / 64] |= std::uint64_t{1} << (places[k] % 64);
            built = true;
            return scratch.data();
        };

        // rows[j] follows the first j + 1 new lines; before any, every bit is set.
        // Every row is written before it is read, so the rows start uninitialised.
        const auto rows = std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>(words * h));
        std::vector<std::uint64_t> start(static_cast<std::size_t>(words), ~std::uint64_t{0});
        for (Index j = 0; j < h; ++j) {
            if ((j & 255) == 0 && deadline_.passed()) return false;
            const std::uint64_t* before = j == 0 ? start.data() : &rows[static_cast<std::size_t>((j - 1) * words)];
            std::uint64_t* row = &rows[static_cast<std::size_t>(j * words)];
            const LineId s = b_[box.y0 + j];
            if (starts[s] == starts[s + 1]) {
                std::copy(before, before + words, row);
                continue;
            }
            bool built = false;
            const std::uint64_t* match = match_row(s, built);
            unsigned carry = 0;
            for (Index k = 0; k < words; ++k) {
                const std::uint64_t v = before[k], m = match[k];
                const unsigned __int128 sum = static_cast<unsigned __int128>(v) + (v & m) + carry;
                row[k] = static_cast<std::uint64_t>(sum) | (v & ~m);
                carry = static_cast<unsigned>(sum >> 64);
            }
            if (built)
                for (std::uint32_t k = starts[s]; k < starts[s + 1]; ++k) scratch[places[k] / 64] = 0;
        }

        // The clear bits among the first i of row j (row -1 being the start).
        auto row_of = [&](Index j) { return j < 0 ? start.data() : &rows[static_cast<std::size_t>(j * words)]; };
        auto clear_below = [&](Index j, Index i) { return i - line_diff_set_bits(row_of(j), i); };
        auto bit = [&](Index j, Index i) { return (row_of(j)[i / 64] >> (i % 64)) & 1; };
        // Walking back: `here` is the common length of the first i old and the first j new lines,
        // `above` the same with one new line fewer.
        Index i = w, j = h;
        Index here = clear_below(j - 1, i), above = clear_below(j - 2, i);
        while (i > 0 && j > 0) {
            if (bit(j - 1, i - 1)) {
                // The old line adds nothing to the common length here: it is deleted.
                deleted_[box.x0 + i - 1] = 1;
                --i;
                above -= 1 - static_cast<Index>(bit(j - 2, i));
            } else if (above == here) {
                inserted_[box.y0 + j - 1] = 1;
                --j;
                here = above;
                above = clear_below(j - 2, i);
            } else {
                // Invariant: neither neighbour keeps the common length, so both lines are equal.
                require(a_[box.x0 + i - 1] == b_[box.y0 + j - 1]);
                --i, --j;
                here = above - (1 - static_cast<Index>(bit(j - 1, i)));
                above = clear_below(j - 2, i);
            }
        }
        for (Index x = 0; x < i; ++x) deleted_[box.x0 + x] = 1;
        for (Index y = 0; y < j; ++y) inserted_[box.y0 + y] = 1;
        return true;
    }

    std::span<const LineId> a_, b_;
    std::span<char> deleted_, inserted_;
    const DiffDeadline& deadline_;
    std::size_t symbols_ = 0;  // one more than the largest line number on either side
    std::vector<Index> forward_, backward_;
    Index offset_ = 0;
    bool gave_up_ = false;
};

// The lines of one side that also occur on the other, with their places; the others are flagged
// as changed at once.
struct SharedLines {
    std::vector<LineId> ids;
    std::vector<std::size_t> places;
    std::vector<char> changed;  // filled in by the search, one flag per shared line

    SharedLines(const std::vector<LineId>& side, const std::vector<char>& on_other_side, std::vector<char>& flags) {
        for (std::size_t i = 0; i < side.size(); ++i) {
            if (on_other_side[side[i]]) {
                ids.push_back(side[i]);
                places.push_back(i);
            } else {
                flags[i] = 1;
            }
        }
        changed.assign(ids.size(), 0);
    }

    void copy_to(std::vector<char>& flags) const {
        for (std::size_t i = 0; i < ids.size(); ++i) flags[places[i]] = changed[i];
    }
};

// Lines that never occur on the other side can only be changed, and leaving them out keeps every
// common subsequence, so the search runs on the rest: unrelated texts then cost next to nothing.
void find_changes(const InternedLines& lines, LineChanges& out, const DiffDeadline& deadline) {
    std::vector<char> in_old(lines.distinct, 0), in_new(lines.distinct, 0);
    for (auto id : lines.old_ids) in_old[id] = 1;
    for (auto id : lines.new_ids) in_new[id] = 1;

    SharedLines a(lines.old_ids, in_new, out.deleted);
    SharedLines b(lines.new_ids, in_old, out.inserted);
    ShortestScript(a.ids, b.ids, a.changed, b.changed, deadline).run();
    a.copy_to(out.deleted);
    b.copy_to(out.inserted);
}

// One side's change flags with a clear slot before the first and after the last line, seen as
// groups: a group is the (possibly empty) run of changed lines in front of an unchanged line or the
// end. Unchanged lines pair up in order, so group number i of one side faces group number i of the
// other side.
class Groups {
public:
    struct Group {
        Index start, end;
    };

    Groups(std::span<const LineId> ids, std::vector<char>& flags) : ids_(ids), n_(static_cast<Index>(ids.size())) {
        padded_.reserve(flags.size() + 2);
        padded_.push_back(0);
        padded_.insert(padded_.end(), flags.begin(), flags.end());
        padded_.push_back(0);
    }

    void copy_to(std::vector<char>& flags) const { flags.assign(padded_.begin() + 1, padded_.end() - 1); }

    Group first() const {
        Group g{0, 0};
        while (changed(g.end)) ++g.end;
        return g;
    }

    bool next(Group& g) const {
        if (g.end == n_) return false;
        g.start = g.end + 1;
        g.end = g.start;
        while (changed(g.end)) ++g.end;
        return true;
    }

    bool previous(Group& g) const {
        if (g.start == 0) return false;
        g.end = g.start - 1;
        g.start = g.end;
        while (changed(g.start - 1)) --g.start;
        return true;
    }

    // Moves a non-empty group one line up when the line above equals its last line, joining any
    // group it then touches.
    bool slide_up(Group& g) {
        if (g.start == 0 || ids_[g.start - 1] != ids_[g.end - 1]) return false;
        set(--g.start, 1);
        set(--g.end, 0);
        while (changed(g.start - 1)) --g.start;
        return true;
    }

    bool slide_down(Group& g) {
        if (g.end == n_ || ids_[g.start] != ids_[g.end]) return false;
        set(g.start++, 0);
        set(g.end++, 1);
        while (changed(g.end)) ++g.end;
        return true;
    }

private:
    bool changed(Index i) const { return padded_[static_cast<std::size_t>(i + 1)] != 0; }
    void set(Index i, char v) { padded_[static_cast<std::size_t>(i + 1)] = v; }

    std::span<const LineId> ids_;
    Index n_;
    std::vector<char> padded_;
};

// Slides every run of changes on `side` as far up and down as equal lines allow, merging runs that
// meet, and then leaves it level with a run of the other side where one was passed on the way, so
// that a deletion and its insertion end up in one place.
void compact(Groups& side, Groups& other) {
    auto g = side.first();
    auto go = other.first();
    for (;;) {
        if (g.end != g.start) {
            Index size = 0, earliest_end = 0, end_matching_other = -1;
            do {
                size = g.end - g.start;
                end_matching_other = -1;
                while (side.slide_up(g)) require(other.previous(go));
                earliest_end = g.end;
                if (go.end > go.start) end_matching_other = g.end;
                while (side.slide_down(g)) {
                    require(other.next(go));
                    if (go.end > go.start) end_matching_other = g.end;
                }
            } while (size != g.end - g.start);

            if (g.end != earliest_end && end_matching_other != -1) {
                while (go.end == go.start) {
                    require(side.slide_up(g));
                    require(other.previous(go));
                }
            }
        }
        if (!side.next(g)) break;
        require(other.next(go));
    }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Line feeds and carriage returns are each found by the library's vectorised search rather than
    // a byte at a time. Each search resumes only once its last find is used up: most texts have no
    // carriage return, and a text of carriage returns alone is not searched again at every line.
    std::size_t start = 0, cr = text.find('\r'), lf = text.find('\n');
    while (start < text.size()) {
        if (lf < start) lf = text.find('\n', start);
        if (cr < start) cr = text.find('\r', start);
        const std::size_t end = cr < lf ? (cr + 1 == lf ? lf : cr) : lf;
        if (end == std::string_view::npos) break;
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

LineChanges compare_lines(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                          const DiffDeadline& deadline) {
    LineChanges out;
    out.deleted.assign(old_lines.size(), 0);
    out.inserted.assign(new_lines.size(), 0);
    const auto lines = intern(old_lines, new_lines);
    find_changes(lines, out, deadline);

    Groups old_side(lines.old_ids, out.deleted);
    Groups new_side(lines.new_ids, out.inserted);
    compact(old_side, new_side);
    compact(new_side, old_side);
    old_side.copy_to(out.deleted);
    new_side.copy_to(out.inserted);
    return out;
}

}  // namespace tavlen::workspace
