/*
 * Starts short git queries in a closed environment and holds the small file, path and text helpers
 * around them. run_git_direct joins base_environment and program_search_path into one request and
 * leaves the run to core::run_process. The text helpers split_at_nul and trim return views into
 * the caller's text, which must outlive them.
 */
#include "git/git_child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace tavlen::git::detail {
namespace {

// Variables a git child may see; everything else (GIT_DIR, GIT_INDEX_FILE, the program's own
// GIT_CONFIG_* pairs, pagers, editors) stays out.
const std::vector<std::string_view> copied_always = {
    "PATH", "HOME", "USER", "LOGNAME", "TZ", "TMPDIR", "TEMP", "TMP", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "GIT_EXEC_PATH", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL", "SSH_AUTH_SOCK", "GNUPGHOME", "GPG_AGENT_INFO", "GPG_TTY",
    "SystemRoot", "ComSpec", "PATHEXT", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA",
    "ProgramData", "ProgramFiles",
};

// Joined in only when base_environment is asked for network access; run_git_direct asks without
// it, so its queries get none of these tokens or prompt programs.
const std::vector<std::string_view> copied_for_network = {
    "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
    "https_proxy", "all_proxy", "no_proxy", "GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN",
};

constexpr std::chrono::seconds reader_time_limit{30};

}  // namespace

std::vector<std::string> base_environment(bool network) {
    // These make git fail instead of prompting on the terminal, skip locks it can do without, not
    // fetch missing objects of a partial clone on demand, and print untranslated messages.
    std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_NO_LAZY_FETCH=1", "LC_ALL=C"};
    for (auto& e : core::copy_environment(copied_always)) env.push_back(std::move(e));
    if (network) {
        for (auto& e : core::copy_environment(copied_for_network)) env.push_back(std::move(e));
        // Git refuses transports outside this list, such as ext, which runs a command taken from
        // the URL.
        env.push_back("GIT_ALLOW_PROTOCOL=https:http:ssh:file");
    }
    return env;
}

std::string program_search_path() {
    // Only an unset PATH gets the fallback; one that is set but empty is returned as empty.
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::expected<core::ProcessResult, core::ProcessError> run_git_direct(const std::vector<std::string>& args,
                                                                      const std::filesystem::path& working_dir,
                                                                      const std::vector<std::string>& extra_env) {
    core::ProcessRequest request;
    request.program = "git";
    request.search_path = program_search_path();
    request.args = args;
    request.working_dir = working_dir;
    request.environment = base_environment(false);
    // Appended, not merged: a name base_environment has already set would be in the list twice.
    request.environment.insert(request.environment.end(), extra_env.begin(), extra_env.end());
    request.capture_stderr = false;
    request.output_cap = std::numeric_limits<std::size_t>::max();
    // The repository's own configuration may name a FIFO or a hung mount; no query may wait forever.
    request.time_limit = reader_time_limit;
    return core::run_process(request);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking open, then only a regular file is read: a FIFO planted in a repository never blocks us.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> out;
    // The type is asked of the open descriptor, not the path, so it holds for the very file being
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.emplace();
        char chunk[8192];
        while (out->size() < max_bytes) {
            // A read may return less than asked, hence the loop. The smaller size keeps the total
            // within the limit: for 10000 bytes, at most 8192 and then 1808.
            ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, max_bytes - out->size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Text read before a failure is dropped, so callers never take a part for the
                // whole. An empty file gives an empty string, not none.
                out.reset();
                break;
            }
            if (n == 0) break;
            out->append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // The comparison is purely by name: "/a/bc" is not within "/a/b", and neither ".." nor links
    // are resolved. A slash at the end of outer adds an empty component that inner would have to
    // match.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

std::vector<std::string_view> split_at_nul(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // Empty pieces between two NULs are kept: "a\0\0b" gives "a", "" and "b", while "a\0"
        // gives just "a".
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = p[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2, C3 & 1F is
        // 3, and (3 << 6) | 29 gives U+00E9.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Moving on by one byte lets reading recover inside a broken sequence: E2 82 41 gives
            // U+FFFD twice and then "A".
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

}  // namespace tavlen::git::detail
