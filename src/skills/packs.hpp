#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "skills/catalog.hpp"
#include "skills/skills_error.hpp"

// Installing skill packs by a shallow git clone, removing them, and what every pack operation shares: the
// folder lookup, the git runner for packs and the one lock. Everything here blocks; call it on the
// blocking pool.
namespace tavlen::skills {

// Held by every operation that changes the skills folder (install, the essentials install, removal,
// update) for the whole of its file and git work, so they run one at a time. Never hold it across an
// await.
std::unique_lock<std::mutex> lock_skills_folder();

// The folder of the installed pack `name`: an invalid name is refused by check_pack_name; a name that is
// missing, not a folder or a symbolic link gives NoPack.
std::expected<std::filesystem::path, SkillsError> pack_dir(const std::filesystem::path& skills_folder,
                                                           std::string_view name);

// Runs one git command for a pack in `folder`: hooks off, network on, Git LFS smudging skipped, the work
// tree pinned when git would take it from elsewhere. Gives standard output as text; a failure is
// GitFailed with the git error's text.
std::expected<std::string, SkillsError> run_pack_git(const std::vector<std::string>& args,
                                                     const std::filesystem::path& folder, unsigned timeout_secs);

// What an install URL gives: the URL as the parser writes it back, and the pack's name from its path.
struct PackSource {
    std::string url;
    std::string name;
};

// Reads an install URL: white space trimmed, parsed as a URL, https only, no user name or password, the
// last non-empty path piece less one lower-case ".git" as a valid pack name. A refusal is a Message.
std::expected<PackSource, SkillsError> read_pack_url(std::string_view text);

// Clones the URL's repository (depth 1) into a hidden partial folder and renames it into place. Refuses
// a name that is taken by anything, a file or a link included. A failed clone leaves nothing behind.
std::expected<SkillCatalog, SkillsError> install_skill_pack(const std::filesystem::path& skills_folder,
                                                            std::string_view url);

// Deletes an installed pack; links inside it are removed, never followed.
std::expected<SkillCatalog, SkillsError> remove_skill_pack(const std::filesystem::path& skills_folder,
                                                           std::string_view name);

// Removes `path` with everything below it without following any symbolic link: a link, at `path` or
// inside, is removed as a link. Nothing there is success. Gives the first error met.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace tavlen::skills
