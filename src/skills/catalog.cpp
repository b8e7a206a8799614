/*
 * Turns the folders below the skills folder into a catalog and resolves one skill by id or by
 * front-matter name. load_skill_catalog lists the pack folders and hands each to scan_pack, which
 * parses the skill files and adds trouble to one shared list of problem texts instead of stopping.
 * load_skill searches that catalog to settle on an id; find_skill then walks the one pack again to
 * get the body, which the catalog leaves out. No state is kept between calls, so the folder may
 * change between those two steps.
 */
#include "skills/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/display_text.hpp"
#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "core/unique_fd.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace tavlen::skills {
namespace {

// A longer config is read only up to here, and the url is looked for in that first part.
constexpr std::size_t kMaxGitConfigBytes = 1024 * 1024;

// A url with a user name or password would carry them to the window and to remote devices in every
// catalog; they are dropped from what is shown. Texts that are no URL are shown as written.
std::string shown_source_url(const std::string& raw) {
    const auto url = core::parse_url(raw);
    if (!url || (url->username.empty() && url->password.empty())) return raw;
    const std::string& href = url->text();
    const std::size_t authority = url->scheme.size() + 3;  // after "scheme://"
    const std::size_t at = href.find('@', authority);
    if (!href.starts_with(url->scheme + "://") || at == std::string::npos) return raw;
    return href.substr(0, authority) + href.substr(at + 1);
}

// The names of the folders directly in `folder`, by their own type (a link to a folder is none), in
// listing order, without hidden names.
std::expected<std::vector<std::string>, int> list_pack_folders(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with('.')) continue;
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems give no type in the listing. The entry is then looked up without
        // following a link, so a link to a folder is left out here too.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_folder) names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// A config that is missing, no regular file or not UTF-8 gives nothing rather than a problem text;
// the pack is still listed, with a null source_url in its JSON form.
std::optional<std::string> read_origin_url(const std::filesystem::path& pack_folder) {
    const std::filesystem::path config = pack_folder / ".git" / "config";
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the status
    // check below then turns it away.
    const core::UniqueFd fd(::open(config.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(kMaxGitConfigBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return origin_url_from_config(text);
}

SkillPack scan_pack(const std::filesystem::path& skills_folder, const std::string& folder_name,
                    std::vector<std::string>& problems) {
    SkillPack pack;
    // The shown name can differ from the folder's bytes when they are not UTF-8, so the path below
    // is built from folder_name and not from pack.name.
    pack.name = core::utf8_lossy(folder_name);
    const std::filesystem::path folder = skills_folder / folder_name;
    pack.path = core::path_display(folder);
    std::set<std::string, std::less<>> ids;
    for (const auto& file : walk_skill_dirs(folder)) {
        // This counts kept skills, not files, and comes before the parse: with 200 kept, the next
        // file of the walk ends the scan even if it would not have parsed.
        if (pack.skills.size() == kMaxSkillsPerPack) {
            problems.push_back(fmt::format("{}: more than {} skills; the rest were skipped", pack.name, kMaxSkillsPerPack));
            break;
        }
        auto skill = parse_skill_file(pack.name, file);
        if (!skill) {
            problems.push_back(format_skills_error(skill.error()));
            continue;
        }
        // The first file in walk order keeps the id. find_skill also returns the first match of
        // that walk, so both settle on the same file as long as the pack does not change.
        if (!ids.insert(skill->id).second) {
            problems.push_back(fmt::format("{}: duplicate skill id {}", core::path_display(file), skill->id));
            continue;
        }
        pack.skills.push_back({std::move(skill->id), std::move(skill->name), std::move(skill->description)});
    }
    std::stable_sort(pack.skills.begin(), pack.skills.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
    pack.source_url = read_origin_url(folder);
    return pack;
}

}  // namespace

void to_json(Json& j, const Skill& s) { j = Json{{"id", s.id}, {"name", s.name}, {"description", s.description}}; }

void to_json(Json& j, const SkillPack& p) {
    j = Json::object();
    j["name"] = p.name;
    j["path"] = p.path;
    // The key is written in either case, as null without an origin. The tests compare dumped text,
    // so the order in which the keys are set here matters.
    j["source_url"] = p.source_url ? Json(shown_source_url(*p.source_url)) : Json(nullptr);
    j["skills"] = p.skills;
}

void to_json(Json& j, const SkillCatalog& c) {
    j = Json::object();
    j["root"] = c.root;
    j["packs"] = c.packs;
    j["problems"] = c.problems;
}

// Returns the first url in the section. The header must match in full after trimming, and any
// other header ends the section. A key with nothing after "=" gives an empty string, not nothing.
std::optional<std::string> origin_url_from_config(std::string_view config_text) {
    bool in_origin = false;
    for (std::string_view line : core::text_lines(config_text)) {
        line = core::trim_white_space(line);
        if (line.empty()) continue;
        if (line.starts_with('[')) {
            in_origin = line == "[remote \"origin\"]";
            continue;
        }
        if (!in_origin || !line.starts_with("url")) continue;
        // "url", optional white space, "="; "urls = …" is another key.
        const std::string_view rest = core::trim_white_space(line.substr(3));
        if (!rest.starts_with('=')) continue;
        return std::string(core::trim_white_space(rest.substr(1)));
    }
    return std::nullopt;
}

std::expected<SkillCatalog, SkillsError> load_skill_catalog(const std::filesystem::path& skills_folder) {
    std::error_code ec;
    std::filesystem::create_directories(skills_folder, ec);
    if (ec) return std::unexpected(SkillsError::io(skills_folder, ec.value()));
    auto names = list_pack_folders(skills_folder);
    if (!names) return std::unexpected(SkillsError::io(skills_folder, names.error()));
    // Sorting by bytes gives A, a, b whatever order the system lists them in; the problem texts
    // follow the same pack order.
    std::stable_sort(names->begin(), names->end());

    SkillCatalog catalog;
    catalog.root = core::path_display(skills_folder);
    for (const std::string& name : *names) catalog.packs.push_back(scan_pack(skills_folder, name, catalog.problems));
    return catalog;
}

std::optional<SkillsError> check_pack_name(std::string_view name) {
    // The ranges are spelled out, so no locale plays a part and the bytes of a non-ASCII letter
    // are refused. Without "/" and a leading ".", a name joined to the skills folder stays one
    // step below it.
    const bool valid = !name.empty() && name.size() <= kMaxPackNameBytes && !name.starts_with('.') && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    if (valid) return std::nullopt;
    return SkillsError::message(fmt::format("invalid name {}", core::debug_quoted(name)));
}

std::expected<LoadedSkill, SkillsError> find_skill(const std::filesystem::path& skills_folder, std::string_view id) {
    const std::size_t slash = id.find('/');
    if (slash == std::string_view::npos) return std::unexpected(SkillsError::no_skill(std::string(id)));
    const std::string_view pack = id.substr(0, slash);
    if (auto refused = check_pack_name(pack)) return std::unexpected(std::move(*refused));
    // Files that do not parse are passed over, so a broken skill answers no_skill. A pack folder
    // that is a link is walked here, though the catalog does not list it.
    for (const auto& file : walk_skill_dirs(skills_folder / pack)) {
        auto skill = parse_skill_file(pack, file);
        if (skill && skill->id == id) return std::move(*skill);
    }
    return std::unexpected(SkillsError::no_skill(std::string(id)));
}

int known_pack_kind(const SkillPack& pack) {
    if (pack.name == "superpowers") {
        if (!pack.source_url) return 0;
        std::string_view url = *pack.source_url;
        while (url.ends_with('/')) url.remove_suffix(1);
        while (url.ends_with(".git")) url.remove_suffix(4);
        const auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
        if (std::ranges::equal(url, kOfficialSuperpowersUrl, {}, lower, lower)) return 0;
        return 2;
    }
    if (pack.name == "tavlen-essentials" && !pack.source_url) return 1;
    return 2;
}

std::optional<LoadedSkill> load_skill(const std::filesystem::path& skills_folder, std::string_view name) {
    const auto catalog = load_skill_catalog(skills_folder);
    if (!catalog) return std::nullopt;
    const Skill* chosen = nullptr;
    for (const auto& pack : catalog->packs)
        for (const auto& skill : pack.skills)
            if (skill.id == name) chosen = &skill;
    if (chosen == nullptr) {
        // Without an id match, the lowest kind wins, then the lowest pack name, then the lowest
        // id. If superpowers has a foreign origin (2), tavlen-essentials has none (1) and aaa is
        // any other pack (2), the skill of tavlen-essentials is taken. The views point into the
        // catalog, which outlives them.
        std::tuple<int, std::string_view, std::string_view> best;
        for (const auto& pack : catalog->packs) {
            const int kind = known_pack_kind(pack);
            for (const auto& skill : pack.skills) {
                if (skill.name != name) continue;
                const std::tuple<int, std::string_view, std::string_view> rank{kind, pack.name, skill.id};
                if (chosen == nullptr || rank < best) {
                    chosen = &skill;
                    best = rank;
                }
            }
        }
    }
    if (chosen == nullptr) return std::nullopt;
    auto loaded = find_skill(skills_folder, chosen->id);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

}  // namespace tavlen::skills
