#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen::git {

// One configuration entry as git lists it with its scope ("system", "global", "local", "worktree",
// "command", ...). Keys come as git prints them: section and variable lower case, subsection as written.
struct ConfigEntry {
    std::string scope;
    std::string key;
    std::string value;
    bool operator==(const ConfigEntry&) const = default;
};

// Entries of a repository's own files (and of files those include) can be written by whoever made the
// repository, so they are never trusted.
bool is_trusted(const ConfigEntry& entry);

// The value of the last trusted entry whose key equals `key` byte for byte, or none.
std::optional<std::string> trusted_value(const std::vector<ConfigEntry>& entries, std::string_view key);

// The nearest of `folder` and its ancestors that is the top of a git work tree: it holds a ".git" file,
// or a ".git" folder with a valid HEAD and searchable "objects" and "refs". Reads files only.
std::optional<std::filesystem::path> locate_git_dir(const std::filesystem::path& folder);

// The git folder of a work tree: its ".git" folder, or the folder its ".git" file names after "gitdir:"
// (relative to the work tree unless absolute). None when neither can be read.
std::optional<std::filesystem::path> read_gitdir_file(const std::filesystem::path& repository);

// Every configuration entry whose key matches `expression`, as git sees it from `repository`, or from
// no repository (system and global configuration only) when none is given. Never fails: git that
// cannot start or does not answer in time gives the empty list.
std::vector<ConfigEntry> config_get_regexp(const std::optional<std::filesystem::path>& repository,
                                           std::string_view expression);

// Reads the output of git config with "--show-scope" and "-z": NUL-ended fields in pairs, the scope and
// then the key, a line feed and the value.
std::vector<ConfigEntry> parse_config_entries(std::string_view text);

// Whether the repository's own configuration may hold filter, hook, diff or merge settings; yes when it
// cannot tell.
bool scan_repo_config_files(const std::filesystem::path& repository);

// The filter drivers that the repository's own configuration defines (clean, smudge or process) and no
// trusted entry also defines, in listing order.
std::vector<std::string> repo_filter_drivers(const std::vector<ConfigEntry>& entries);

// The gitlink paths of a "git ls-files --stage -z" listing.
std::vector<std::string> submodule_entries(std::string_view listing);

}  // namespace tavlen::git
