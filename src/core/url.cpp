/*
 * Parses an absolute URL into its parts and its normalised text with a state machine. parse_url
 * checks the size, strips stray control characters, repairs the UTF-8 and hands the result to a
 * Parser. Its run() walks the bytes with an index that states may move back to have a byte read
 * again, and collects text in one buffer that the states share, so a state normally empties it
 * before handing over. Path segments are gathered separately and joined in finish(), which also
 * writes href. For blob URLs, Url::origin() calls parse_url again on the path.
 */
#include "core/url.hpp"

#include "core/text_case.hpp"
#include "core/url_host.hpp"
#include "core/utf8.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace tavlen::core {

using namespace url_detail;

namespace {

// Checked on the raw input and again on the finished href, because percent-encoding turns one byte
// into three.
constexpr std::uint64_t kMaxUrlBytes = std::numeric_limits<std::uint32_t>::max();

// Takes an int so that the end marker -1 from at() can be passed in; it lies outside both ranges.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
// Path segments are compared with their escapes still in place, so a dot written as %2e or %2E has
// to be recognised here. is_double_dot lists its four spellings for the same reason.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

// Exactly two characters, so "C:x" is an ordinary segment. The "|" form is accepted on input and
// rewritten to ":" in the Path state.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Compares exactly, which works because the Scheme state lower-cases what it collects. The empty
// scheme, before one has been read, is not special.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Tabs and newlines anywhere are dropped, C0 controls and spaces at either end are trimmed.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
    return out;
}

// No state resolves against a base URL: whatever lacks a scheme ends in NoScheme, which fails.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Good for a single run(): finish() moves url_ out, and the index and segments are not reset.
class Parser {
public:
    explicit Parser(std::string input) : in_(std::move(input)) {}

    std::expected<Url, std::string> run() {
        State state = State::SchemeStart;
        bool at_sign_seen = false;
        bool inside_brackets = false;
        bool password_token_seen = false;
        std::string buffer;
        const auto size = static_cast<std::ptrdiff_t>(in_.size());

        for (p_ = 0;; ++p_) {
            const int c = at(p_);
            const bool special = is_special_scheme(url_.scheme);
            // A backslash counts as a slash for special schemes only; elsewhere it is ordinary
            // text.
            const bool ends_authority = c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\');
            switch (state) {
                case State::SchemeStart:
                    if (is_ascii_alpha(c)) buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = take_or_reconsume(is_ascii_alpha(c), State::Scheme, State::NoScheme);
                    break;

                case State::Scheme:
                    if (c != -1 && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                        buffer.push_back(ascii_lower(static_cast<char>(c)));
                    } else if (c == ':') {
                        url_.scheme = std::move(buffer);
                        buffer.clear();
                        if (url_.scheme == "file") {
                            state = State::File;
                        } else if (is_special_scheme(url_.scheme)) {
                            state = State::SpecialAuthoritySlashes;
                        } else if (at(p_ + 1) == '/') {
                            state = State::PathOrAuthority;
                            ++p_;
                        } else {
                            // No slash after the colon: the rest is plain text without segments.
                            // "localhost:11434" lands here too, as scheme "localhost" with path
                            // "11434".
                            url_.opaque_path = true;
                            state = State::OpaquePath;
                        }
                    } else {
                        buffer.clear();
                        state = State::NoScheme;
                        // The loop's increment brings this back to byte 0.
                        p_ = -1;
                    }
                    break;

                case State::NoScheme:
                    return std::unexpected(std::string(kRelativeWithoutBase));

                case State::SpecialAuthoritySlashes:
                    state = State::SpecialAuthorityIgnoreSlashes;
                    if (c == '/' && at(p_ + 1) == '/')
                        ++p_;
                    else
                        --p_;
                    break;

                case State::SpecialAuthorityIgnoreSlashes:
                    if (c != '/' && c != '\\') {
                        state = State::Authority;
                        --p_;
                    }
                    break;

                case State::PathOrAuthority:
                    state = take_or_reconsume(c == '/', State::Authority, State::Path);
                    break;

                // Whether the text is credentials or a host is known only at an "@" or at the end
                // of the authority, so it is buffered until then.
                case State::Authority:
                    if (c == '@') {
                        // A second "@" shows that the earlier one belonged to the credentials, so
                        // it is put back in escaped form: "a@b@h" has the user name "a%40b" and
                        // the host "h".
                        if (at_sign_seen) buffer.insert(0, "%40");
                        at_sign_seen = true;
                        for (const char b : buffer) {
                            // Only the first colon separates the name from the password; later
                            // ones, even after another "@", go into the password.
                            if (b == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            append_encoded(password_token_seen ? url_.password : url_.username,
                                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
                        }
                        buffer.clear();
                    } else if (ends_authority) {
                        if (at_sign_seen && buffer.empty()) return std::unexpected(std::string(kEmptyHost));
                        p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                        buffer.clear();
                        state = State::Host;
                    } else {
                        buffer.push_back(static_cast<char>(c));
                    }
                    break;

                case State::Host:
                    // Inside brackets a colon is part of an IPv6 address, not the start of a port.
                    if (c == ':' && !inside_brackets) {
                        if (buffer.empty()) return std::unexpected(std::string(kEmptyHost));
                        if (auto failed = set_host(buffer, special)) return std::unexpected(std::move(*failed));
                        buffer.clear();
                        state = State::Port;
                    } else if (ends_authority) {
                        --p_;
                        if (special && buffer.empty()) return std::unexpected(std::string(kEmptyHost));
                        if (auto failed = set_host(buffer, special)) return std::unexpected(std::move(*failed));
                        buffer.clear();
                        state = State::PathStart;
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer.push_back(static_cast<char>(c));
                    }
                    break;

                case State::Port:
                    if (is_ascii_digit(c)) {
                        buffer.push_back(static_cast<char>(c));
                    } else if (ends_authority) {
                        if (!buffer.empty()) {
                            std::uint32_t port = 0;
                            for (const char d : buffer) {
                                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                                // Testing after each digit keeps the sum from overflowing however
                                // many digits follow, and still allows leading zeros: ":080" is
                                // 80.
                                if (port > 0xFFFF) return std::unexpected(std::string(kInvalidPort));
                            }
                            if (default_port(url_.scheme) != port) url_.port = static_cast<std::uint16_t>(port);
                            buffer.clear();
                        }
                        state = State::PathStart;
                        --p_;
                    } else {
                        return std::unexpected(std::string(kInvalidPort));
                    }
                    break;

                case State::File:
                    url_.host_kind = Url::HostKind::Empty;
                    url_.host.clear();
                    state = take_or_reconsume(c == '/' || c == '\\', State::FileSlash, State::Path);
                    break;

                case State::FileSlash:
                    state = take_or_reconsume(c == '/' || c == '\\', State::FileHost, State::Path);
                    break;

                // A colon does not start a port here; it stays in the buffer, either as part of a
                // drive letter or for the host parser to judge.
                case State::FileHost:
                    if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                        --p_;
                        if (is_windows_drive_letter(buffer)) {
                            // The drive letter stays in the buffer and becomes the first path segment.
                            state = State::Path;
                        } else if (buffer.empty()) {
                            url_.host_kind = Url::HostKind::Empty;
                            url_.host.clear();
                            state = State::PathStart;
                        } else {
                            if (auto failed = set_host(buffer, true)) return std::unexpected(std::move(*failed));
                            if (url_.host == "localhost") {
                                url_.host_kind = Url::HostKind::Empty;
                                url_.host.clear();
                            }
                            buffer.clear();
                            state = State::PathStart;
                        }
                    } else {
                        buffer.push_back(static_cast<char>(c));
                    }
                    break;

                case State::PathStart:
                    if (special) {
                        state = State::Path;
                        if (c != '/' && c != '\\') --p_;
                    } else if (c == '?') {
                        url_.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != -1) {
                        state = State::Path;
                        if (c != '/') --p_;
                    }
                    break;

                case State::Path:
                    if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                        const bool slash = c == '/' || (special && c == '\\');
                        if (is_double_dot(buffer)) {
                            shorten_path();
                            // A dot segment at the end leaves an empty segment, which gives the
                            // trailing slash: "/a/b/.." becomes "/a/". Followed by a slash it adds
                            // nothing, so "/a/../b" becomes "/b".
                            if (!slash) segments_.emplace_back();
                        } else if (is_single_dot(buffer)) {
                            if (!slash) segments_.emplace_back();
                        } else {
                            // Only the first segment of a file URL can be a drive. Writing it with
                            // ":" lets shorten_path recognise it later.
                            if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer))
                                buffer[1] = ':';
                            segments_.push_back(buffer);
                        }
                        buffer.clear();
                        if (c == '?') {
                            url_.query.emplace();
                            state = State::Query;
                        } else if (c == '#') {
                            url_.fragment.emplace();
                            state = State::Fragment;
                        }
                    } else {
                        // Encoded on the way into the buffer, so segments are already in their
                        // final form when they are stored.
                        append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                    }
                    break;

                case State::OpaquePath:
                    if (c == '?') {
                        url_.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != -1) {
                        // Goes straight into url_.path, without segments or dot handling; finish()
                        // leaves an opaque path as it is.
                        append_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
                    }
                    break;

                case State::Query:
                    if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != -1) {
                        append_encoded(*url_.query, static_cast<unsigned char>(c),
                                       special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    }
                    break;

                case State::Fragment:
                    if (c != -1) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                    break;
            }
            if (p_ >= size) break;
        }
        return finish();
    }

private:
    int at(std::ptrdiff_t i) const {
        // Read as unsigned so that the byte 0xFF cannot be mistaken for the end marker.
        return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : -1;
    }

    // The state after the current character: `next` when it is taken, else `otherwise`, which reads
    // the character again.
    State take_or_reconsume(bool take, State next, State otherwise) {
        if (take) return next;
        --p_;
        return otherwise;
    }

    // Runs the host parser on the buffer; the failure text, or none once the host is set.
    std::optional<std::string> set_host(std::string_view buffer, bool special) {
        auto host = parse_host(buffer, !special);
        if (!host) return std::string(host.error());
        url_.host_kind = host->kind;
        url_.host = std::move(host->text);
        url_.ipv4 = host->ipv4;
        url_.ipv6 = host->ipv6;
        return std::nullopt;
    }

    void shorten_path() {
        if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
        if (!segments_.empty()) segments_.pop_back();
    }

    std::expected<Url, std::string> finish() {
        if (!url_.opaque_path) {
            url_.path.clear();
            for (const auto& segment : segments_) {
                url_.path.push_back('/');
                url_.path += segment;
            }
        }
        auto& href = url_.href;
        href = url_.scheme + ":";
        if (url_.host_kind != Url::HostKind::None) {
            href += "//";
            if (!url_.username.empty() || !url_.password.empty()) {
                href += url_.username;
                if (!url_.password.empty()) href += ":" + url_.password;
                href += "@";
            }
            href += url_.host;
            if (url_.port) href += ":" + std::to_string(*url_.port);
        } else if (!url_.opaque_path && segments_.size() > 1 && segments_[0].empty()) {
            // Without it, a path starting with an empty segment would read back as a host.
            href += "/.";
        }
        // The "/." guard goes into href alone: "foo:/.//p" has the path "//p" and the href
        // "foo:/.//p".
        href += url_.path;
        if (url_.query) href += "?" + *url_.query;
        if (url_.fragment) href += "#" + *url_.fragment;
        if (href.size() > kMaxUrlBytes) return std::unexpected(std::string(kOverflow));
        return std::move(url_);
    }

    std::string in_;
    // Signed, because stepping back from the first byte makes it -1.
    std::ptrdiff_t p_ = 0;
    Url url_;
    // Encoded segments without their slashes; an empty last one stands for a trailing slash, so
    // {"a", ""} is "/a/".
    std::vector<std::string> segments_;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<IpAddress> Url::ip_address() const {
    if (host_kind == HostKind::Ipv4) return IpAddress{ipv4};
    if (host_kind == HostKind::Ipv6) return IpAddress{ipv6};
    return std::nullopt;
}

std::optional<UrlOrigin> Url::origin() const {
    if (scheme == "blob") {
        // A blob URL carries the origin of the URL in its path, when that is an http(s) URL.
        const auto inner = parse_url(path);
        // Accepting just these two schemes also ends the recursion: a blob inside a blob has no
        // origin.
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return std::nullopt;
    }
    const auto fallback = default_port(scheme);
    if (!fallback || scheme == "file") return std::nullopt;
    return UrlOrigin{scheme, host, port.value_or(*fallback)};
}

// The parser uses this to decide which port to drop and origin() to restore it, so a change here
// alters both href and origins.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
    if (input.size() > kMaxUrlBytes) return std::unexpected(std::string(kOverflow));
    return Parser(utf8_lossy(preprocess(input))).run();
}

}  // namespace tavlen::core
