/*
 * Finds the repository around a folder by reading files, asks git for configuration entries with
 * their scope, and picks out those the repository sets itself. locate_git_dir gives the work tree,
 * and read_gitdir_file leads from there to the git folder whose config scan_repo_config_files
 * searches. config_get_regexp starts git and passes the output to parse_config_entries;
 * repo_filter_drivers then sorts the entries by scope. On failure the scan answers yes, while the
 * query gives an empty list, so an empty list does not prove that nothing is configured.
 */
#include "git/config_readers.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/utf8.hpp"
#include "git/git_child.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;

// The character after the prefix must be a slash or the end: "refs" and "refs/heads/x" match
// "refs", but "refsx" does not.
bool starts_with_component(std::string_view path, std::string_view component) {
    return path.starts_with(component) && (path.size() == component.size() || path[component.size()] == '/');
}

// Accepts three forms of HEAD: a symbolic link into refs, a "ref:" line naming something under
// refs/, and a detached commit hash.
bool head_is_valid(const fs::path& git_dir) {
    const fs::path head = git_dir / "HEAD";
    struct stat st;
    // lstat looks at the link itself. A linked HEAD may name a branch without commits, whose file
    // does not exist yet, and stat would fail on it.
    if (::lstat(head.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto target = fs::read_symlink(head, ec);
        return !ec && starts_with_component(target.string(), "refs");
    }
    auto bytes = detail::read_file(head, 255);
    if (!bytes) return false;
    std::string text = core::utf8_lossy(*bytes);
    std::string_view t = text;
    if (t.starts_with("ref:")) {
        t.remove_prefix(4);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        return t.starts_with("refs/");
    }
    // The size test comes first so that begin() + 40 stays in range. Only the first 40 characters
    // are looked at, so a line feed or a longer hash passes.
    return t.size() >= 40 && std::all_of(t.begin(), t.begin() + 40, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// On a folder X_OK asks for permission to enter it; a missing folder fails as well.
bool searchable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

bool is_git_folder(const fs::path& g) {
    // A linked work tree has its own HEAD but shares objects and refs with the main git folder,
    // which "commondir" names. From .git/worktrees/w the text "../.." leads back to .git; an
    // absolute path replaces g altogether.
    fs::path common = g;
    if (auto text = detail::read_file(g / "commondir")) {
        std::string_view t = *text;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        common = g / fs::path(std::string(t));
    }
    return head_is_valid(g) && searchable(common / "objects") && searchable(common / "refs");
}

std::string ascii_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A fresh empty folder in the system temporary folder, removed on destruction.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "tavlen-config-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string, so the pattern holds the real name
        // afterwards. If it fails, path_ stays empty, which the destructor and config_get_regexp
        // both test for.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

bool is_trusted(const ConfigEntry& entry) { return entry.scope != "local" && entry.scope != "worktree"; }

std::optional<std::string> trusted_value(const std::vector<ConfigEntry>& entries, std::string_view key) {
    std::optional<std::string> value;
    // Later entries overwrite earlier ones. Git lists the wider scopes first, so the last match is
    // the one that takes effect.
    for (const auto& e : entries)
        if (e.key == key && is_trusted(e)) value = e.value;
    return value;
}

std::optional<fs::path> locate_git_dir(const fs::path& folder) {
    std::error_code ec;
    fs::path current = fs::absolute(folder, ec).lexically_normal();
    if (ec) return std::nullopt;
    // "/a/b/" has an empty file name; dropping it gives "/a/b", so the first step upward reaches
    // "/a" and does not test the same folder twice.
    if (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
    for (;;) {
        const fs::path g = current / ".git";
        // A ".git" file is accepted without reading where it points. A ".git" folder that fails
        // the check below does not end the search; it goes on in the parent.
        if (fs::is_regular_file(g, ec)) return current;
        if (is_git_folder(g)) return current;
        // The root is tested before this line ends the loop. It must end here, because the parent
        // of "/" is "/" again.
        if (!current.has_relative_path()) return std::nullopt;
        current = current.parent_path();
    }
}

std::optional<fs::path> read_gitdir_file(const fs::path& repository) {
    const fs::path dot_git = repository / ".git";
    std::error_code ec;
    if (fs::is_directory(dot_git, ec)) return dot_git;
    auto bytes = detail::read_file(dot_git, 64 * 1024);
    if (!bytes) return std::nullopt;
    std::string text = core::utf8_lossy(*bytes);
    std::string_view t = text;
    // "gitdir: ../x\n" leaves "../x" once the 7 characters and the white space are gone.
    if (!t.starts_with("gitdir:")) return std::nullopt;
    return repository / fs::path(std::string(detail::trim(t.substr(7))));
}

std::vector<ConfigEntry> config_get_regexp(const std::optional<fs::path>& repository, std::string_view expression) {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    fs::path working_dir;
    // Declared out here so that the folder outlives the branch that creates it and still exists
    // while git runs in it.
    std::optional<ScratchFolder> scratch;
    std::error_code ec;
    // symlink_status does not follow links, so a ".git" link with a missing target still counts as
    // present and takes the -C branch.
    if (repository && !fs::exists(fs::symlink_status(*repository / ".git", ec)) &&
        fs::is_regular_file(*repository / "HEAD", ec)) {
        // A git folder named directly, as --git-dir names it: found from inside, git would take it for
        // an implicit bare repository, which safe.bareRepository may forbid, and list nothing of it.
        args = {"--git-dir", repository->string()};
    } else if (repository) {
        args = {"-C", repository->string()};
    } else {
        // From an empty folder with GIT_DIR pointing at nothing, git finds no repository and lists the
        // system and global configuration alone.
        scratch.emplace();
        if (!scratch->path().empty()) {
            working_dir = scratch->path();
            extra_env.push_back("GIT_DIR=" + (scratch->path() / "none").string());
        }
    }
    // parse_config_entries depends on both --show-scope and -z; without either, the fields would
    // no longer come in NUL-ended pairs.
    for (std::string a : {"config", "--show-scope", "-z", "--get-regexp"}) args.push_back(a);
    args.emplace_back(expression);
    auto result = detail::run_git_direct(args, working_dir, extra_env);
    // The exit code is not examined: git config exits with 1 when no key matches, and the empty
    // output parses to an empty list.
    if (!result || result->end != core::ProcessEnd::Exited) return {};
    return parse_config_entries(core::utf8_lossy(result->stdout_data));
}

std::vector<ConfigEntry> parse_config_entries(std::string_view text) {
    const auto fields = detail::split_at_nul(text);
    std::vector<ConfigEntry> entries;
    // "local", NUL, "filter.crypt.clean", line feed, "cat", NUL becomes one entry with those three
    // parts. The split is at the first line feed, so a value may hold more of them. A variable
    // written without "=" has no line feed and gets an empty value. A last field without a partner
    // is dropped.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::string_view body = fields[i + 1];
        auto nl = body.find('\n');
        ConfigEntry e{std::string(fields[i]), std::string(body.substr(0, nl)), {}};
        if (nl != std::string_view::npos) e.value = std::string(body.substr(nl + 1));
        entries.push_back(std::move(e));
    }
    return entries;
}

bool scan_repo_config_files(const fs::path& repository) {
    auto git_dir = read_gitdir_file(repository);
    if (!git_dir) return true;
    std::error_code ec;
    // Either file means that settings may also live outside this one config, so searching it alone
    // could not justify a no.
    if (fs::exists(fs::symlink_status(*git_dir / "commondir", ec)) ||
        fs::exists(fs::symlink_status(*git_dir / "config.worktree", ec)))
        return true;
    auto bytes = detail::read_file(*git_dir / "config");
    if (!bytes) return true;
    std::string text = ascii_lower(core::utf8_lossy(*bytes));
    // Section names ignore case, hence the lowered text. "include" has no bracket and covers both
    // include and includeIf, whose files could hold any setting. A chance match elsewhere in the
    // text merely costs a git call.
    for (std::string_view needle : {"[filter", "[hook", "[diff", "[merge", "include"})
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

std::vector<std::string> repo_filter_drivers(const std::vector<ConfigEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (is_trusted(e) || !e.key.starts_with("filter.")) continue;
        auto last_dot = e.key.rfind('.');
        // "filter.clean" has its last dot at 6 and so names no driver. In "filter.crypt.clean" it
        // is at 12, and the 5 characters from 7 on are "crypt". Using the last dot keeps dots
        // inside a driver name.
        if (last_dot < 7) continue;
        std::string_view variable = std::string_view(e.key).substr(last_dot + 1);
        if (variable != "clean" && variable != "smudge" && variable != "process") continue;
        // The comparison is per key, not per driver: if the global configuration sets just
        // filter.x.clean and the repository sets clean and process, x is still listed because of
        // process.
        bool defined_elsewhere = std::any_of(entries.begin(), entries.end(), [&](const ConfigEntry& other) {
            return other.key == e.key && other.scope != e.scope && is_trusted(other);
        });
        if (defined_elsewhere) continue;
        std::string name = e.key.substr(7, last_dot - 7);
        // One driver often sets both clean and smudge; its name is kept once, where it first
        // appears.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> submodule_entries(std::string_view listing) {
    std::vector<std::string> paths;
    for (std::string_view record : detail::split_at_nul(listing)) {
        // 160000 is the mode git gives a gitlink. The path is what follows the first tab, so tabs
        // inside it survive. In a merge conflict git lists a path once per stage, and such repeats
        // are kept.
        if (!record.starts_with("160000 ")) continue;
        auto tab = record.find('\t');
        if (tab != std::string_view::npos) paths.emplace_back(record.substr(tab + 1));
    }
    return paths;
}

}  // namespace tavlen::git
