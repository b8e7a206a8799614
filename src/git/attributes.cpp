/*
 * Generates a gitattributes file that keeps git from printing likely secret files in diffs, and
 * stores it under a name derived from its content. Writing builds the text first, hashes it into a
 * path, and touches the disk only if this process has not yet recorded that path. Two guarded
 * statics hold the shared state: the scratch folder, which is fixed by the first call that sets
 * it, and the set of recorded paths.
 */
#include "git/attributes.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/guarded.hpp"
#include "core/utf8.hpp"
#include "git/git_child.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view header = "# Added by Tavlen: files that may hold secrets are not printed in diffs.\n";

// Spells each letter as a two-letter class, so ".env" becomes ".[eE][nN][vV]" and also matches
// ".ENV". Wildcards, digits and punctuation pass through unchanged.
std::string case_insensitive(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            out += '[';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

core::Guarded<std::optional<fs::path>>& scratch_dir() {
    static core::Guarded<std::optional<fs::path>> dir;
    return dir;
}

core::Guarded<std::set<fs::path>>& known_files() {
    static core::Guarded<std::set<fs::path>> files;
    return files;
}

fs::path attributes_folder() {
    if (auto dir = scratch_dir().with([](auto& d) { return d; })) return *dir;
    // An empty TMPDIR counts as unset. The process id keeps processes apart, and this fallback is
    // not stored, so a later call that sets the folder still takes effect.
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tavlen-git-{}", ::getpid());
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

void set_git_scratch_dir(const fs::path& folder) {
    scratch_dir().with([&](auto& d) {
        if (!d) d = folder;
    });
}

std::string attributes_file_content(const std::optional<fs::path>& user_attributes) {
    std::string content;
    if (user_attributes && !user_attributes->empty()) {
        auto bytes = detail::read_file(*user_attributes);
        // A file that cannot be read or is not UTF-8 contributes nothing, and generation goes on
        // without it.
        if (bytes && core::is_valid_utf8(*bytes)) content = std::move(*bytes);
        // Without this newline the header would be glued to the user's last rule.
        if (!content.empty() && content.back() != '\n') content += '\n';
    }
    content += header;
    // In gitattributes the last matching line decides, so these override the user's rules and the
    // exceptions must follow them: ".env.example" first matches ".env.*" and then gets its diff
    // back through "*.example".
    for (auto p : secret_diff_patterns) content += case_insensitive(p) + " -diff\n";
    for (auto p : secret_diff_exceptions) content += case_insensitive(p) + " !diff\n";
    return content;
}

std::uint64_t siphash13(std::string_view bytes) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last block holds the 0 to 7 leftover bytes, with the low eight bits of the length on
    // top. For "a" it is 0x0100000000000061.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t k = 0; i + k < n; ++k) b |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string attributes_file_name(std::string_view content) {
    std::string bytes(content);
    bytes += '\xFF';
    return fmt::format("attributes-{:016x}", siphash13(bytes));
}

std::optional<fs::path> write_attributes_file(const std::optional<fs::path>& user_attributes) {
    const std::string content = attributes_file_content(user_attributes);
    const fs::path path = attributes_folder() / attributes_file_name(content);
    // The name depends on the content, so a recorded path already stands for exactly this text and
    // the file is not checked again.
    if (known_files().with([&](auto& files) { return files.contains(path); })) return path;

    auto remember = [&] {
        known_files().with([&](auto& files) { files.insert(path); });
        return path;
    };
    if (auto existing = detail::read_file(path); existing && *existing == content) return remember();

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::nullopt;
    // Written under another name and renamed, so a git process starting meanwhile never reads half a file.
    if (!core::write_file_atomic(path, content, 0666)) return std::nullopt;
    return remember();
}

}  // namespace tavlen::git
