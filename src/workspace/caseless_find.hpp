#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlen::workspace {

// Finds an ASCII needle in bytes, in place, with ASCII letters matching in either case; every other
// byte (those of multi-byte characters included) must be equal. Candidates come from a vector scan for
// the needle's two least common bytes, so a text is looked at once, without a lowered copy.
class AsciiCaselessFinder {
public:
    // `needle` must be ASCII; its letters may be of either case.
    explicit AsciiCaselessFinder(std::string_view needle);

    // Where the needle first starts at or after `from` in `text`; npos when it does not occur. An
    // empty needle is found at `from` (when `from` lies within the text).
    std::size_t find(std::string_view text, std::size_t from = 0) const;

    std::size_t size() const { return lowered_.size(); }

private:
    bool equal_at(const char* at) const;

    std::string lowered_;  // the needle with its letters lowered
    std::string fold_;     // per needle byte: 0x20 for a letter (OR-ing it lowers an upper-case letter), else 0
    std::size_t first_ = 0;   // the offset of the needle's rarest byte
    std::size_t second_ = 0;  // the offset of its next rarest byte at another offset (first_ for one byte)
};

}  // namespace tavlen::workspace
