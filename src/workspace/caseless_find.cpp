/*
 * Searches by filtering and then confirming. The constructor lowers the needle, builds a mask that
 * folds its letters, and picks the two offsets whose bytes should be rarest in text. The search
 * tests those two bytes at each possible start, sixteen starts at once where SSE2 exists, and
 * compares the whole needle only where both agree.
 */
#include "workspace/caseless_find.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavlen::workspace {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes roughly from the most to the least common in source code and prose; letters stand for both
// cases. A byte not listed counts as rarer than all of them.
constexpr std::string_view kCommonFirst =
    " e\ntarionslcdu_p\tmh(f),;.=g\"b/*y-wv{}:<>x0k1#&[]2'+\\3465qj789z!|%?@$~^`";

// A higher result means a rarer byte: 'E' is looked up as 'e' and gives 1, 'h' gives 18.
std::size_t commonness(char c) {
    const char key = is_ascii_letter(c) ? static_cast<char>(c | 0x20) : c;
    const std::size_t at = kCommonFirst.find(key);
    return at == std::string_view::npos ? kCommonFirst.size() : at;
}

// Copying allows any alignment, which a cast pointer would not.
std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

AsciiCaselessFinder::AsciiCaselessFinder(std::string_view needle) : lowered_(needle), fold_(needle.size(), '\0') {
    for (std::size_t i = 0; i < lowered_.size(); ++i) {
        if (!is_ascii_letter(lowered_[i])) continue;
        lowered_[i] = static_cast<char>(lowered_[i] | 0x20);
        fold_[i] = 0x20;
    }
    // For "the" the ranks are 3, 18 and 1, so first_ is 1 and second_ becomes 0. On a tie the
    // earlier offset stays.
    for (std::size_t i = 1; i < lowered_.size(); ++i)
        if (commonness(lowered_[i]) > commonness(lowered_[first_])) first_ = i;
    second_ = first_;
    for (std::size_t i = 0; i < lowered_.size(); ++i)
        if (i != first_ && (second_ == first_ || commonness(lowered_[i]) > commonness(lowered_[second_]))) second_ = i;
}

// The caller must ensure that a whole needle's length is readable from here.
bool AsciiCaselessFinder::equal_at(const char* at) const {
    const std::size_t n = lowered_.size();
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        if ((load64(at + j) | load64(fold_.data() + j)) != load64(lowered_.data() + j)) return false;
    for (; j < n; ++j)
        if ((at[j] | fold_[j]) != lowered_[j]) return false;
    return true;
}

std::size_t AsciiCaselessFinder::find(std::string_view text, std::size_t from) const {
    const std::size_t n = lowered_.size();
    // Tested first, because the subtraction below would wrap around.
    if (from > text.size()) return std::string_view::npos;
    if (n == 0) return from;
    if (text.size() - from < n) return std::string_view::npos;
    const char* data = text.data();
    const std::size_t last = text.size() - n;  // the last place the needle can start
    std::size_t p = from;
#if defined(__SSE2__)
    // Sixteen candidate starts at a time; both loads stay inside the text because every start tested
    // here leaves room for the whole needle.
    const __m128i want1 = _mm_set1_epi8(lowered_[first_]), fold1 = _mm_set1_epi8(fold_[first_]);
    const __m128i want2 = _mm_set1_epi8(lowered_[second_]), fold2 = _mm_set1_epi8(fold_[second_]);
    // With 20 bytes of text and a needle of 5, last is 15: one block tests starts 0 to 15 and
    // reads no further than byte 19.
    for (; p + 16 <= last + 1; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + first_));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + second_));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1), want1),
                                          _mm_cmpeq_epi8(_mm_or_si128(b, fold2), want2));
        // Taking the lowest set bit first keeps the earliest match first.
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
            const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(mask));
            if (equal_at(data + at)) return at;
        }
    }
#endif
    // Handles the starts left over from the blocks, or all of them without SSE2.
    const char want = lowered_[first_], fold = fold_[first_];
    for (; p <= last; ++p)
        if ((data[p + first_] | fold) == want && equal_at(data + p)) return p;
    return std::string_view::npos;
}

}  // namespace tavlen::workspace
