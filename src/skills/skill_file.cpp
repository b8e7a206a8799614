/*
 * Finds the SKILL.md files of a pack and turns one file into a LoadedSkill. walk_skill_dirs lists
 * paths without reading the files. parse_skill_file opens a path, checks its type, size and
 * encoding, and passes the text to read_skill_text, which splits off the front matter, gathers its
 * keys into a map and takes the name and description from there. Trouble with the file is an
 * error, while odd front matter falls back to the folder's name, an empty description or the whole
 * text as body.
 */
#include "skills/skill_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/display_text.hpp"
#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace tavlen::skills {
namespace {

constexpr std::size_t kMaxNameChars = 100;
// The pack's own folder has depth 0. A folder at depth 4 is still listed, but its subfolders are
// not.
constexpr int kMaxWalkDepth = 4;

// Both views point into the text that was split, so that text must outlive them. A missing
// front_matter means no block was found and body is the whole text; an empty one means a block
// without lines.
struct Split {
    std::optional<std::string_view> front_matter;
    std::string_view body;
};

// The opening line is exactly "---"; the block closes at the first later line that is "---" once white
// space is cut from its end. An unclosed block is no block.
Split split_front_matter(std::string_view text) {
    std::size_t pos;
    if (text.starts_with("---\n")) {
        pos = 4;
    } else if (text.starts_with("---\r\n")) {
        pos = 5;
    } else {
        return {std::nullopt, text};
    }
    for (std::size_t line_start = pos; line_start < text.size();) {
        const std::size_t feed = text.find('\n', line_start);
        const std::size_t line_end = feed == std::string_view::npos ? text.size() : feed;
        // Only the end is trimmed, so an indented "---" does not close the block. For "---\nname:
        // x\n---   \nB", pos is 4 and line_start 12: the block is "name: x\n" and the body "
        // \nB", whose blanks read_skill_text trims later.
        if (core::trim_trailing_white_space(text.substr(line_start, line_end - line_start)) == "---")
            return {text.substr(pos, line_start - pos), text.substr(line_start + 3)};
        if (feed == std::string_view::npos) break;
        line_start = feed + 1;
    }
    return {std::nullopt, text};
}

// Tells a block value from text that merely starts with "|" or ">". After a comment is cut, at
// most two signs or digits may remain: "|2-" opens a block, "| not a block" does not. The signs
// are recognised but change nothing, since read_front_matter trims the lines anyway.
bool is_block_indicator_rest(std::string_view rest) {
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    rest = core::trim_trailing_white_space(rest);
    return rest.size() <= 2 && std::all_of(rest.begin(), rest.end(), [](char c) {
               return c == '+' || c == '-' || (c >= '0' && c <= '9');
           });
}

// Where a quoted value's closing quote stands, if it has one. `text` starts with the opening quote.
std::optional<std::size_t> closing_quote(std::string_view text) {
    const char quote = text[0];
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (quote == '\'') {
            if (text[i] != '\'') continue;
            // A doubled quote stands for one quote and does not close. In 'it''s' the pair at 3
            // and 4 is skipped and the closing quote is found at 6.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            return i;
        }
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == '"') return i;
    }
    return std::nullopt;
}

std::string unquote(std::string_view text) {
    const auto close = closing_quote(text);
    // Whatever follows the closing quote is dropped. Without one, the rest of the text is taken.
    // For 'it''s' the quote is at 6, so five characters remain and become it's.
    const std::string_view inner = text.substr(1, close ? *close - 1 : std::string_view::npos);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (text[0] == '\'') {
            out += inner[i];
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
            continue;
        }
        // A backslash with nothing after it is kept. That happens only in an unclosed value, as it
        // would otherwise have escaped the closing quote.
        if (inner[i] != '\\' || i + 1 == inner.size()) {
            out += inner[i];
            continue;
        }
        const char next = inner[++i];
        // Only \n and \t have a meaning of their own; any other escaped character stands for
        // itself, which covers \" and \\.
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

std::string finish_value(std::string_view gathered) {
    gathered = core::trim_white_space(gathered);
    if (gathered.empty()) return {};
    if (gathered[0] == '\'' || gathered[0] == '"') return unquote(gathered);
    // The "#" needs a space before it to start a comment, so "C#, F#" stays whole while "plain
    // text #note" becomes "plain text".
    if (const auto comment = gathered.find(" #"); comment != std::string_view::npos) gathered = gathered.substr(0, comment);
    return std::string(core::trim_trailing_white_space(gathered));
}

// Reads top-level "key: value" lines and passes over what it cannot use, so it has no failure to
// report. A repeated key overwrites the earlier one, and keys keep their case. std::less<> allows
// lookups by literal without building a string.
std::map<std::string, std::string, std::less<>> read_front_matter(std::string_view front) {
    std::map<std::string, std::string, std::less<>> values;
    const auto lines = core::text_lines(front);
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view line = lines[i++];
        if (line.empty() || core::starts_with_white_space(line) || line.starts_with('#')) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(core::trim_white_space(line.substr(0, colon)));
        const std::string_view raw = core::trim_white_space(line.substr(colon + 1));

        if ((raw.starts_with('|') || raw.starts_with('>')) && is_block_indicator_rest(raw.substr(1))) {
            std::string joined;
            bool first = true;
            // The block ends at the first line that is neither empty nor indented; i stays on it,
            // so the outer loop reads it as the next key.
            while (i < lines.size() && (lines[i].empty() || core::starts_with_white_space(lines[i]))) {
                if (!first) joined += raw[0] == '|' ? '\n' : ' ';
                joined += core::trim_white_space(lines[i++]);
                first = false;
            }
            values[std::move(key)] = std::string(core::trim_white_space(joined));
            continue;
        }

        std::string gathered(raw);
        const bool quoted = raw.starts_with('\'') || raw.starts_with('"');
        while (i < lines.size()) {
            const std::string_view next = lines[i];
            if (next.empty() || !core::starts_with_white_space(next)) break;
            const std::string_view trimmed = core::trim_white_space(next);
            if (trimmed.empty()) break;
            // A quoted value takes lines until its quote closes, so a "#" line inside it is text;
            // a plain value stops at such a line. Indented lines left over are skipped by the
            // outer loop: after "one / two" has closed, "  three: x" is neither value nor key.
            if (quoted ? closing_quote(core::trim_white_space(gathered)).has_value() : trimmed.starts_with('#')) break;
            if (!gathered.empty()) gathered += ' ';
            gathered += trimmed;
            ++i;
        }
        values[std::move(key)] = finish_value(gathered);
    }
    return values;
}

// The front matter's name with its white space runs made single spaces, cut to its limit. A name holding
// a control character or "/" is not taken: "/" would read as a skill id, and a NUL cuts the name short
// wherever it is passed on; the folder's name stands in.
std::string collapse_name(std::string_view value) {
    const bool unfit = std::any_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // for control characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || u == 0x7f || (u < 0x20 && !core::is_white_space(u));
    });
    if (unfit) return {};
    std::string name;
    for (const std::string_view piece : core::split_white_space(value)) {
        if (!name.empty()) name += ' ';
        name += piece;
    }
    return std::string(core::first_chars(name, kMaxNameChars));
}

// The last normal component of the file's parent folder, or the pack's name where there is none.
std::string folder_name_of(const std::filesystem::path& path, std::string_view pack) {
    const std::filesystem::path folder = path.parent_path().filename();
    const std::string& name = folder.native();
    // A bare "SKILL.md" has no parent folder and ends here.
    if (name.empty() || name == "." || name == "..") return std::string(pack);
    return core::utf8_lossy(name);
}

// The leading dot also covers "." and "..", which readdir returns; without this the walk would
// re-enter the same folder and climb to its parent.
bool is_passed_over(std::string_view name) { return name.starts_with('.') || name == "node_modules"; }

}  // namespace

LoadedSkill read_skill_text(std::string_view text, std::string_view pack, std::string_view folder) {
    // A byte-order mark left in place would keep the opening "---" from being recognised.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const Split split = split_front_matter(text);
    const auto values = split.front_matter ? read_front_matter(*split.front_matter)
                                           : std::map<std::string, std::string, std::less<>>{};
    LoadedSkill skill;
    // The id is built from the folder, so changing the name in the front matter does not change
    // it.
    skill.id = fmt::format("{}/{}", pack, folder);
    if (const auto it = values.find("name"); it != values.end()) skill.name = collapse_name(it->second);
    if (skill.name.empty()) skill.name = std::string(folder);
    if (const auto it = values.find("description"); it != values.end()) skill.description = it->second;
    skill.body = std::string(core::trim_white_space(split.body));
    return skill;
}

std::expected<LoadedSkill, SkillsError> parse_skill_file(std::string_view pack, const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The checks
    // below use this descriptor, not the path, so what is checked is what is read.
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(SkillsError::io(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SkillsError::io(path, errno));
    const auto too_large = [&] {
        return SkillsError::message(
            fmt::format("{}: larger than {} KB", core::path_display(path), kMaxSkillFileBytes / 1024));
    };
    if (S_ISDIR(st.st_mode)) return std::unexpected(SkillsError::io(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(SkillsError::io(path, EINVAL));
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSkillFileBytes) return std::unexpected(too_large());

    // The file may grow between the size check and the read: read one byte past the limit, never more.
    std::string text(kMaxSkillFileBytes + 1, '\0');
    std::size_t got = 0;
    // One read may return less than was asked for, so it repeats until the end of the file or a
    // full buffer. A full buffer holds 262145 bytes, one over the limit, and is refused below.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(SkillsError::io(path, errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxSkillFileBytes) return std::unexpected(too_large());
    text.resize(got);
    if (!core::is_valid_utf8(text)) return std::unexpected(SkillsError::io(path, "stream did not contain valid UTF-8"));
    return read_skill_text(text, pack, folder_name_of(path, pack));
}

std::vector<std::filesystem::path> walk_skill_dirs(const std::filesystem::path& pack_folder) {
    std::vector<std::filesystem::path> found;
    struct Pending {
        std::filesystem::path path;
        int depth;
    };
    std::vector<Pending> stack{{pack_folder, 0}};
    while (!stack.empty()) {
        const Pending folder = std::move(stack.back());
        stack.pop_back();
        // The pack's own folder may be a link; nothing below it is followed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.depth > 0 ? O_NOFOLLOW : 0);
        core::UniqueFd fd(::open(folder.path.c_str(), flags));
        if (!fd) continue;
        DIR* dir = ::fdopendir(fd.get());
        if (dir == nullptr) continue;
        // On success the stream owns the descriptor and closedir closes it, so fd has to let go.
        // Before this point, a failed fdopendir leaves the closing to fd.
        fd.release();
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (is_passed_over(name)) continue;
            unsigned char type = entry->d_type;
            // Some file systems do not report a type. The lookup does not follow links, and DT_LNK
            // here stands for anything that is neither a folder nor a regular file, since neither
            // branch below takes it.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_REG && name == "SKILL.md") {
                found.push_back(folder.path / entry->d_name);
            } else if (type == DT_DIR && folder.depth < kMaxWalkDepth) {
                stack.push_back({folder.path / entry->d_name, folder.depth + 1});
            }
        }
        ::closedir(dir);
    }
    // path's ordering compares component by component, each component by its bytes.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace tavlen::skills
