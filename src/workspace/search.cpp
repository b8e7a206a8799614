#include "workspace/search.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "core/text_case.hpp"
#include "core/utf8.hpp"
#include "workspace/beneath.hpp"
#include "workspace/caseless_find.hpp"
#include "workspace/glob.hpp"
#include "workspace/ordered_pool.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"
#include "core/unicode_text.hpp"
#include "workspace/walker.hpp"

namespace tavlen::workspace {
namespace {

constexpr std::size_t kHitCap = 200;
constexpr std::size_t kContextCap = 5;
constexpr std::size_t kFileCap = 20000;
constexpr std::uint64_t kMaxFileBytes = 1048576;
constexpr std::size_t kNulWindow = 8192;
constexpr std::size_t kMaxLineChars = 200;

// One line of a file's text: [start, end) without its "\n" and one "\r" before it; `next` starts the
// following line.
struct LineSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t next = 0;
};

LineSpan line_at(std::string_view text, std::size_t pos) {
    LineSpan span;
    const void* before = pos == 0 ? nullptr : ::memrchr(text.data(), '\n', pos);
    span.start = before ? static_cast<const char*>(before) - text.data() + 1 : 0;
    const void* after = ::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t nl = after ? static_cast<const char*>(after) - text.data() : text.size();
    span.next = after ? nl + 1 : text.size();
    span.end = nl > span.start && text[nl - 1] == '\r' ? nl - 1 : nl;
    return span;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    for (std::size_t s = 0; s < text.size();) {
        LineSpan span = line_at(text, s);
        if (!fn(span)) return;
        s = span.next;
    }
}

bool is_ascii(std::string_view s) { return core::first_non_ascii(s) == std::string_view::npos; }

// The only characters whose full lower-case mapping holds ASCII: U+0130 (to "i" and a combining dot)
// and the Kelvin sign U+212A (to "k"). Anywhere else an ASCII needle is found by ASCII case folding alone.
constexpr std::string_view kDottedCapitalI = "\xC4\xB0";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

bool lowers_to_ascii_at(std::string_view text, std::size_t at) {
    return text.substr(at).starts_with(kDottedCapitalI) || text.substr(at).starts_with(kKelvinSign);
}

// The first place at or after `from` where such a character starts; npos when there is none.
std::size_t next_lowering_to_ascii(std::string_view text, std::size_t from) {
    for (std::size_t at = core::first_non_ascii(text, from); at != std::string_view::npos;
         at = core::first_non_ascii(text, at + 1))
        if (lowers_to_ascii_at(text, at)) return at;
    return std::string_view::npos;
}

// RE2 keeps \d, \w and \s to ASCII; these are their Unicode classes (and complements), as class bodies.
struct PerlClasses {
    std::string digit, not_digit, word, not_word, space, not_space;
};

std::string class_body(const icu::UnicodeSet& set) {
    std::string out;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        UChar32 lo = set.getRangeStart(i), hi = set.getRangeEnd(i);
        out += fmt::format("\\x{{{:x}}}", lo);
        if (hi > lo) out += fmt::format("-\\x{{{:x}}}", hi);
    }
    return out;
}

const PerlClasses& perl_classes() {
    static const PerlClasses classes = [] {
        auto make = [](const char* pattern, std::string& body, std::string& negated) {
            UErrorCode status = U_ZERO_ERROR;
            icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
            set.remove(0xD800, 0xDFFF);
            body = class_body(set);
            set.complement();
            set.remove(0xD800, 0xDFFF);
            negated = class_body(set);
        };
        PerlClasses c;
        make("[[:Nd:]]", c.digit, c.not_digit);
        make("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]", c.word, c.not_word);
        make("[[:White_Space:]]", c.space, c.not_space);
        return c;
    }();
    return classes;
}

// The pattern with \d \w \s and their negations replaced by Unicode classes, inside and outside
// bracketed classes; quoted text (\Q...\E), \p{..} names and [:..:] classes are left alone.
std::string unicode_perl_classes(std::string_view p) {
    const PerlClasses& classes = perl_classes();
    std::string out;
    bool in_class = false;
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        const char c = p[i];
        if (c == '\\' && i + 1 < n) {
            const char e = p[i + 1];
            const std::string* body = e == 'd'   ? &classes.digit
                                      : e == 'D' ? &classes.not_digit
                                      : e == 'w' ? &classes.word
                                      : e == 'W' ? &classes.not_word
                                      : e == 's' ? &classes.space
                                      : e == 'S' ? &classes.not_space
                                                 : nullptr;
            if (body) {
                out += in_class ? *body : "[" + *body + "]";
                i += 2;
            } else if (e == 'Q' && !in_class) {
                std::size_t close = p.find("\\E", i + 2);
                std::size_t end = close == std::string_view::npos ? n : close + 2;
                out.append(p.substr(i, end - i));
                i = end;
            } else if ((e == 'p' || e == 'P') && i + 2 < n && p[i + 2] == '{') {
                std::size_t close = p.find('}', i + 3);
                std::size_t end = close == std::string_view::npos ? n : close + 1;
                out.append(p.substr(i, end - i));
                i = end;
            } else {
                out += c, out += e;
                i += 2;
            }
        } else if (!in_class && c == '[') {
            in_class = true;
            out += c, ++i;
            if (i < n && p[i] == '^') out += '^', ++i;
            if (i < n && p[i] == ']') out += ']', ++i;
        } else if (in_class && c == '[' && i + 1 < n && p[i + 1] == ':') {
            std::size_t close = p.find(":]", i + 2);
            std::size_t end = close == std::string_view::npos ? i + 1 : close + 2;
            out.append(p.substr(i, end - i));
            i = end;
        } else {
            if (in_class && c == ']') in_class = false;
            out += c, ++i;
        }
    }
    return out;
}

std::string_view parse_reason(RE2::ErrorCode code) {
    switch (code) {
        case RE2::ErrorMissingParen: return "unclosed group";
        case RE2::ErrorUnexpectedParen: return "unopened group";
        case RE2::ErrorMissingBracket: return "unclosed character class";
        case RE2::ErrorBadEscape: return "unrecognized escape sequence";
        case RE2::ErrorTrailingBackslash: return "incomplete escape sequence, reached end of pattern prematurely";
        case RE2::ErrorRepeatArgument: return "repetition operator missing expression";
        case RE2::ErrorRepeatSize: return "invalid repetition count";
        case RE2::ErrorRepeatOp: return "invalid repetition operator";
        case RE2::ErrorBadCharRange: return "invalid character class range, the start must be <= the end";
        case RE2::ErrorBadCharClass: return "invalid character class";
        case RE2::ErrorBadUTF8: return "pattern can't contain invalid UTF-8";
        case RE2::ErrorBadNamedCapture: return "invalid capture group name";
        default: return {};
    }
}

// The report shown for a pattern that does not parse: the pattern, markers under the faulty part and
// the reason.
std::string parse_error_report(std::string_view pattern, const RE2& re) {
    std::string_view reason = parse_reason(re.error_code());
    std::string out = "regex parse error:\n";
    std::size_t line_start = 0;
    bool single_line = pattern.find('\n') == std::string_view::npos;
    while (line_start <= pattern.size()) {
        std::size_t nl = pattern.find('\n', line_start);
        std::size_t end = nl == std::string_view::npos ? pattern.size() : nl;
        out += "    ";
        out.append(pattern.substr(line_start, end - line_start));
        out += '\n';
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }
    const std::string& arg = re.error_arg();
    std::size_t at = arg.empty() ? std::string_view::npos : pattern.find(arg);
    if (single_line && at != std::string_view::npos) {
        std::size_t column = core::count_chars(pattern.substr(0, at));
        std::size_t width = re.error_code() == RE2::ErrorMissingParen ? 1 : std::max<std::size_t>(1, core::count_chars(arg));
        out += "    " + std::string(column, ' ') + std::string(width, '^') + "\n";
    }
    out += "error: ";
    out += reason.empty() ? std::string_view(re.error()) : reason;
    return out;
}

// Tests paths and lines: literal text without regard to case, or a regular expression.
class Matcher {
public:
    static std::expected<Matcher, WorkspaceError> build(const SearchQuery& q) {
        Matcher m;
        if (!q.regex) {
            m.needle_ = core::lowercase(core::trim_white_space(q.query));
            m.needle_ascii_ = is_ascii(m.needle_);
            if (m.needle_ascii_) m.ascii_finder_ = std::make_shared<AsciiCaselessFinder>(m.needle_);
            return m;
        }
        m.is_regex_ = true;
        m.regex_empty_ = q.query.empty();
        RE2::Options options;
        options.set_case_sensitive(false);
        options.set_never_capture(true);
        options.set_log_errors(false);
        const std::string pattern = unicode_perl_classes(q.query);
        m.re_ = std::make_shared<RE2>(pattern, options);
        if (m.re_->ok()) {
            // A line's match is also a match in the whole text once "^" and "$" may sit at line ends,
            // unless the pattern sets its own flags or anchors to the text's ends.
            const std::string_view text = q.query;
            if (text.find("(?") == std::string_view::npos && text.find("\\A") == std::string_view::npos &&
                text.find("\\z") == std::string_view::npos) {
                auto whole = std::make_shared<RE2>("(?m)" + pattern, options);
                if (whole->ok()) m.whole_text_re_ = std::move(whole);
                m.has_dollar_ = text.find('$') != std::string_view::npos;
            }
            return m;
        }
        // Report faults against the caller's own text; a pattern that parses as written only fails here
        // for its compiled size.
        RE2 as_written(q.query, options);
        if (as_written.ok() || as_written.error_code() == RE2::ErrorPatternTooLarge)
            return std::unexpected(WorkspaceError::invalid_search(fmt::format(
                "Compiled regex exceeds size limit of {} bytes.", RE2::Options::kDefaultMaxMem)));
        return std::unexpected(WorkspaceError::invalid_search(parse_error_report(q.query, as_written)));
    }

    bool empty() const { return is_regex_ ? regex_empty_ : needle_.empty(); }

    bool matches(std::string_view text) const {
        if (is_regex_) return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
        if (needle_ascii_) {
            if (next_lowering_to_ascii(text, 0) == std::string_view::npos)
                return ascii_finder_->find(text) != std::string_view::npos;
        } else if (is_ascii(text)) {
            return false;  // lower-casing keeps ASCII text ASCII, so it cannot hold this needle
        }
        return core::lowercase(text).find(needle_) != std::string::npos;
    }

    // The first `want` matching lines of `text`, in order.
    std::vector<LineSpan> matching_lines(std::string_view text, std::size_t want) const {
        std::vector<LineSpan> out;
        if (!is_regex_) return needle_ascii_ ? ascii_needle_lines(text, want) : wide_needle_lines(text, want);
        // One pass over the whole text rules out most files; "$" does not meet a line's "\r" there.
        if (whole_text_re_ && !(has_dollar_ && text.find('\r') != std::string_view::npos) &&
            !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *whole_text_re_))
            return out;
        for_each_line(text, [&](const LineSpan& span) {
            if (matches(text.substr(span.start, span.end - span.start))) out.push_back(span);
            return out.size() < want;
        });
        return out;
    }

private:
    // An ASCII needle is found in place in the whole text at once, which decides every line but those
    // holding a character that lowers to ASCII; those few lines alone go through ICU.
    std::vector<LineSpan> ascii_needle_lines(std::string_view text, std::size_t want) const {
        std::vector<LineSpan> found;
        if (needle_.find('\n') != std::string::npos) return found;  // no line holds a line end
        for (std::size_t from = 0; found.size() < want;) {
            const std::size_t pos = ascii_finder_->find(text, from);
            if (pos == std::string_view::npos) break;
            LineSpan span = line_at(text, pos);
            if (pos + needle_.size() <= span.end) {
                found.push_back(span);
                from = span.next;
            } else {
                from = pos + 1;  // ran into the line's "\r"
            }
        }
        std::size_t special = next_lowering_to_ascii(text, 0);
        if (special == std::string_view::npos) return found;

        std::vector<LineSpan> other;
        while (other.size() < want && special != std::string_view::npos) {
            LineSpan span = line_at(text, special);
            if (matches(text.substr(span.start, span.end - span.start))) other.push_back(span);
            special = next_lowering_to_ascii(text, span.next);
        }
        std::vector<LineSpan> merged;
        std::merge(found.begin(), found.end(), other.begin(), other.end(), std::back_inserter(merged),
                   [](const LineSpan& a, const LineSpan& b) { return a.start < b.start; });
        merged.erase(std::unique(merged.begin(), merged.end(),
                                 [](const LineSpan& a, const LineSpan& b) { return a.start == b.start; }),
                     merged.end());
        if (merged.size() > want) merged.resize(want);
        return merged;
    }

    // A needle with other characters can only be in lines that hold some too.
    std::vector<LineSpan> wide_needle_lines(std::string_view text, std::size_t want) const {
        std::vector<LineSpan> found;
        for (std::size_t wide = core::first_non_ascii(text, 0); found.size() < want && wide != std::string_view::npos;) {
            LineSpan span = line_at(text, wide);
            if (matches(text.substr(span.start, span.end - span.start))) found.push_back(span);
            wide = core::first_non_ascii(text, span.next);
        }
        return found;
    }

    bool is_regex_ = false;
    bool regex_empty_ = false;
    std::string needle_;
    bool needle_ascii_ = true;
    std::shared_ptr<const AsciiCaselessFinder> ascii_finder_;
    std::shared_ptr<RE2> re_;
    std::shared_ptr<RE2> whole_text_re_;  // the pattern in multi-line mode, when it may rule files out
    bool has_dollar_ = false;
};

std::string shown(std::string_view line) { return std::string(core::first_chars(core::trim_white_space(line), kMaxLineChars)); }

// What became of one file's contents.
struct FileRead {
    enum Outcome { Read, TooLarge, Skipped } outcome = Skipped;
    std::string_view bytes;  // when Read
};

// Reads at most kMaxFileBytes of the regular file `name` in the open folder `folder` into `buffer`
// (which holds that many bytes); a file whose size is over that is left unread. Opening first and asking
// the open file for its size costs one lookup instead of two; a file that cannot be opened still has its
// size checked by name.
FileRead read_head(int folder, const char* name, char* buffer) {
    // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a FIFO since the walk saw it is not read.
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        const bool too_large = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes;
        return {too_large ? FileRead::TooLarge : FileRead::Skipped, {}};
    }
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return {};
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return {FileRead::TooLarge, {}};
    }
    // Reading stops at the size just seen or at the end of the file, whichever comes first; a file that
    // grows meanwhile is read as far as one read reaches, never past the limit.
    const std::size_t expected = static_cast<std::size_t>(st.st_size);
    std::size_t got = 0;
    bool ok = true;
    while (got < kMaxFileBytes) {
        ssize_t r = ::read(fd, buffer + got, kMaxFileBytes - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
        if (got >= expected && S_ISREG(st.st_mode)) break;
    }
    ::close(fd);
    if (!ok) return {};
    return {FileRead::Read, std::string_view(buffer, got)};
}

}  // namespace

void to_json(Json& out, const SearchResult& result) {
    Json matches = Json::array();
    for (const auto& m : result.matches)
        matches.push_back(Json{{"path", m.path}, {"line", m.line ? Json(*m.line) : Json(nullptr)}, {"text", m.text}});
    out = Json{{"too_large", result.too_large}, {"matches", std::move(matches)}, {"truncated", result.truncated}};
}

namespace {

// What one file gave: a hit on its path and its first matching lines, as many as the search can still
// keep when the file's turn comes.
struct FileHits {
    std::optional<SearchMatch> path_hit;
    std::vector<SearchMatch> lines;
    bool too_large = false;
    bool deferred = false;      // its lines did not fit the budget: the collector reads it again
    std::size_t reserved = 0;   // the lines it holds of the budget
};

// The content hits that scanners have made and the collector has not taken yet, held to about the hit
// limit. Without it, files full of hits behind one that is slow to finish would each keep up to a limit's
// worth of hits with their context lines while they wait. A scanner whose lines do not fit keeps none of
// them, and the collector reads that file again itself when its turn comes (or never, when the search
// has ended before it).
class HitBudget {
public:
    explicit HitBudget(std::size_t most) : most_(most) {}

    bool reserve(std::size_t lines) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (held + lines > most_) return false;
        } while (!held_.compare_exchange_weak(held, held + lines, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t lines) { held_.fetch_sub(lines, std::memory_order_relaxed); }

private:
    const std::size_t most_;
    std::atomic<std::size_t> held_{0};
};

// Reads and matches one file at a time; one per thread, each with its own buffers.
class FileScanner {
public:
    FileScanner(const std::filesystem::path& root, const Matcher& matcher, const std::optional<GlobMatcher>& glob,
                std::size_t width)
        : root_(root), matcher_(matcher), glob_(glob), width_(width),
          buffer_(std::make_unique_for_overwrite<char[]>(kMaxFileBytes)) {}

    // The file's hits, with at most `want` content hits; with a budget, only when they fit in it.
    FileHits scan(const WalkEntry& file, std::size_t want, HitBudget* budget = nullptr) {
        FileHits out;
        auto relative = relative_to_root(root_, file.path);
        if (!relative) return out;
        if (glob_ && !glob_->matches(*relative)) return out;
        if (matcher_.matches(*relative)) out.path_hit = SearchMatch{*relative, std::nullopt, *relative, {}};
        if (protected_path_reason(*relative)) return out;

        // The buffer is never cleared: only the bytes just read are looked at.
        const FileRead read = read_head(file.folder->get(), file.path.filename().c_str(), buffer_.get());
        out.too_large = read.outcome == FileRead::TooLarge;
        if (read.outcome != FileRead::Read) return out;
        if (std::memchr(read.bytes.data(), '\0', std::min(read.bytes.size(), kNulWindow))) return out;

        std::string_view text = read.bytes;
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (!core::is_valid_utf8(text)) {
            repaired_ = core::utf8_lossy(text);
            text = repaired_;
        }
        auto lines = matcher_.matching_lines(text, want);
        if (lines.empty()) return out;
        if (budget) {
            if (!budget->reserve(lines.size())) {
                out.deferred = true;
                return out;
            }
            out.reserved = lines.size();
        }

        // Line numbers come from counting line ends up to each hit, once over the text: no table of
        // every line's start, which a file of a million short lines would make large.
        std::size_t counted_to = 0, index = 0;  // `index`: the 0-based line of the hit
        std::vector<ContextLine> before;
        for (const LineSpan& span : lines) {
            index += static_cast<std::size_t>(std::count(text.begin() + counted_to, text.begin() + span.start, '\n'));
            counted_to = span.start;
            SearchMatch hit{*relative, static_cast<std::uint32_t>(index + 1),
                            shown(text.substr(span.start, span.end - span.start)), {}};
            before.clear();
            for (std::size_t k = 1, at = span.start; k <= width_ && at > 0; ++k) {
                const LineSpan prev = line_at(text, at - 1);
                before.push_back({static_cast<std::uint32_t>(index + 1 - k), shown(text.substr(prev.start, prev.end - prev.start))});
                at = prev.start;
            }
            hit.context.assign(std::make_move_iterator(before.rbegin()), std::make_move_iterator(before.rend()));
            // A line starts at every place before the end of the text; nothing follows a final "\n".
            for (std::size_t k = 1, at = span.next; k <= width_ && at < text.size(); ++k) {
                const LineSpan after = line_at(text, at);
                hit.context.push_back({static_cast<std::uint32_t>(index + 1 + k), shown(text.substr(after.start, after.end - after.start))});
                at = after.next;
            }
            out.lines.push_back(std::move(hit));
        }
        return out;
    }

private:
    const std::filesystem::path& root_;
    const Matcher& matcher_;
    const std::optional<GlobMatcher>& glob_;
    std::size_t width_;
    std::unique_ptr<char[]> buffer_;
    std::string repaired_;
};

// Takes the files' hits in walk order and keeps what the search keeps, as if it read one file after
// the other: the hit limit and the file limit are met at the same file, with the same `truncated`.
class HitCollector {
public:
    explicit HitCollector(std::size_t limit) : limit_(limit) {}

    std::size_t hits() const { return path_hits_.size() + content_hits_.size(); }

    // Whether a file may still be looked at; false (and truncated) once the limit is met.
    bool admit() {
        if (hits() >= limit_) truncated_ = true;
        return !truncated_;
    }

    // Takes an admitted file's hits; false once the limit is met in it.
    bool take(FileHits&& file) {
        if (file.path_hit) path_hits_.push_back(std::move(*file.path_hit));
        if (file.too_large) ++too_large_;
        for (auto& line : file.lines) {
            if (hits() >= limit_) {
                truncated_ = true;
                return false;
            }
            content_hits_.push_back(std::move(line));
        }
        return true;
    }

    void stop() { truncated_ = true; }

    SearchResult result() && {
        SearchResult out;
        out.matches = std::move(path_hits_);
        std::move(content_hits_.begin(), content_hits_.end(), std::back_inserter(out.matches));
        out.truncated = truncated_;
        out.too_large = too_large_;
        return out;
    }

private:
    std::size_t limit_;
    std::vector<SearchMatch> path_hits_, content_hits_;
    bool truncated_ = false;
    std::uint32_t too_large_ = 0;
};

// Files in walk order, read by one thread; the hits of each file at the same place (fewer hits than
// files when the search was cancelled meanwhile).
struct FileBatch {
    std::vector<WalkEntry> files;
    std::vector<FileHits> hits;
};

constexpr unsigned kMaxScanners = 8;
// The files the walking thread reads itself before it starts scanners: a small tree needs no threads.
constexpr std::size_t kAlone = 32;
// The files handed out at once: the pool's lock and its wake-ups are paid per batch, not per file.
constexpr std::size_t kBatch = 64;
// At most this many batches (256 files) are between the walk and the collector: it bounds the files
// waiting for an earlier one and the folders held open for them.
constexpr std::size_t kWindowBatches = 16;

}  // namespace

// One fewer than the cores this process may run on. The walk is one thread's work and, once the scanners
// keep up with it, the whole search waits on it: a scanner per core would take turns with it. The walking
// thread also reads files itself whenever it waits, so no core idles. The cores counted are those the
// process may use: a program pinned to a few (taskset, a container's CPU set) that started a scanner per
// core of the machine would have its threads wait for each other.
unsigned default_search_scanners() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    const unsigned count = cores > 0 ? static_cast<unsigned>(cores) : std::thread::hardware_concurrency();
    return std::clamp(count > 1 ? count - 1 : 1u, 1u, kMaxScanners);
}

std::expected<SearchResult, WorkspaceError> search_workspace(const std::filesystem::path& root,
                                                             const SearchQuery& query) {
    return search_workspace(root, query, {});
}

std::expected<SearchResult, WorkspaceError> search_workspace(const std::filesystem::path& root,
                                                             const SearchQuery& query, const SearchRun& run) {
    auto matcher = Matcher::build(query);
    if (!matcher) return std::unexpected(matcher.error());

    std::optional<GlobMatcher> glob;
    if (query.glob) {
        std::string_view trimmed = core::trim_white_space(*query.glob);
        if (!trimmed.empty()) {
            auto compiled = GlobMatcher::compile(trimmed, GlobDialect::Search);
            if (!compiled)
                return std::unexpected(WorkspaceError::invalid_search(
                    fmt::format("error parsing glob '{}': {}", trimmed, compiled.error().reason)));
            glob = std::move(*compiled);
        }
    }
    const std::size_t limit =
        !query.max_results ? kHitCap : *query.max_results == 0 ? 1 : std::min(*query.max_results, kHitCap);
    const std::size_t width = std::min(query.context, kContextCap);

    if (matcher->empty()) return SearchResult{};
    HitCollector collector(limit);
    auto cancelled = [&] { return run.cancel && run.cancel->load(std::memory_order_relaxed); };

    // The walk starts from the root's descriptor and reads every file through its folder's, so that a
    // folder swapped for a link to somewhere else meanwhile leads nowhere outside.
    auto root_fd = open_root(root);
    if (!root_fd) return std::move(collector).result();
    WorkspaceWalker walker = workspace_walker(root, root);
    walker.set_start_descriptor(root_fd->get());
    Walk walk = walker.run();

    // This thread walks and collects; scanner threads read and match the batches in between, and the
    // collector takes the batches back in walk order whichever finishes first. `kept` is the collector's
    // count, so that scanners read no more lines of a file than could still be kept.
    std::atomic<std::size_t> kept{0};
    HitBudget budget(limit + 1);
    auto want = [&] { return limit - std::min(limit, kept.load(std::memory_order_relaxed)) + 1; };
    FileScanner own(root, *matcher, glob, width);
    auto scan_batch = [&](FileScanner& files, FileBatch& batch) {
        batch.hits.reserve(batch.files.size());
        for (const WalkEntry& file : batch.files) {
            if (cancelled()) return;
            batch.hits.push_back(files.scan(file, want(), &budget));
        }
    };
    auto make_scanner = [&]() -> OrderedPool<FileBatch>::Worker {
        auto files = std::make_shared<FileScanner>(root, *matcher, glob, width);
        return [files, &scan_batch](FileBatch& batch) { scan_batch(*files, batch); };
    };
    const unsigned count = run.scanners ? run.scanners : default_search_scanners();
    OrderedPool<FileBatch> pool(count, make_scanner, [&](FileBatch& batch) { scan_batch(own, batch); },
                                run.start_scanner);

    // Takes one file's hits as if read in turn; false when the search ends there.
    // The shared counts are written only when they change: every scanner reads them, and a write per
    // file would move their cache line between cores once per file.
    auto collect_file = [&](const WalkEntry& file, FileHits&& hits) {
        if (hits.reserved) budget.release(hits.reserved);
        if (!collector.admit()) return false;
        if (hits.deferred) hits = own.scan(file, want());
        const bool more = collector.take(std::move(hits));
        if (collector.hits() != kept.load(std::memory_order_relaxed))
            kept.store(collector.hits(), std::memory_order_relaxed);
        return more;
    };
    // Takes the batches done at the front (with `wait`, the oldest one at least); false when the search
    // ends in them.
    bool stopped = false;  // cancelled while a batch was read
    auto collect = [&](bool wait) {
        while (auto batch = pool.take(wait)) {
            if (batch->hits.size() < batch->files.size()) {
                stopped = true;
                return false;
            }
            for (std::size_t i = 0; i < batch->files.size(); ++i)
                if (!collect_file(batch->files[i], std::move(batch->hits[i]))) return false;
            wait = false;
        }
        return true;
    };

    std::size_t files = 0;
    bool going = true, cap_met = false;
    FileBatch filling;
    while (going) {
        auto item = walk.next();
        if (!item || cancelled()) break;
        if (!item->has_value() || (*item)->type != EntryType::File) continue;
        if (++files > kFileCap) {
            cap_met = true;  // meeting a file past the limit ends the search
            break;
        }
        if (files <= kAlone) {
            // No scanner runs yet: this thread reads the file itself.
            going = collect_file(**item, own.scan(**item, want()));
            continue;
        }
        filling.files.push_back(std::move(**item));
        if (filling.files.size() < kBatch) continue;
        // A full window waits for its oldest batch.
        while (going && pool.pending() >= kWindowBatches) going = collect(true);
        if (!going) break;
        pool.push(std::exchange(filling, {}));
        going = collect(false);
    }
    if (going && !filling.files.empty()) pool.push(std::exchange(filling, {}));
    while (going && pool.pending() > 0 && !cancelled()) going = collect(true);
    // A cancelled search, or one that met the file limit, stopped before the walk ended.
    if (cancelled() || stopped || (going && cap_met)) collector.stop();
    return std::move(collector).result();
}

}  // namespace tavlen::workspace
