/*
 * Compares cloned packs with their upstreams and moves one pack forward by running git in its
 * folder. Both entry points first resolve the name to a folder with a .git directory of its own,
 * then fetch, and only then use @{upstream}, which is as fresh as the last fetch. A check turns a
 * pack's failure into a row and goes on; an update stops at the first failure it cannot explain.
 * The update holds the skills folder lock from its first step to its last and falls back from a
 * fast-forward to a reset only after several checks.
 */
#include "skills/updates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "skills/packs.hpp"

namespace tavlen::skills {
namespace {

namespace fs = std::filesystem;

// Time limits in seconds by kind of work: the fetch, the merge or reset that rewrites the work
// tree, and the short queries.
constexpr unsigned kFetchSecs = 60;
constexpr unsigned kMoveSecs = 120;
constexpr unsigned kQuickSecs = 15;

std::string trimmed(std::string_view text) {
    return std::string(core::trim_white_space(text));
}

std::expected<std::string, SkillsError> pack_git_trimmed(const std::vector<std::string>& args,
                                                         const fs::path& folder,
                                                         unsigned timeout_secs = kQuickSecs) {
    auto out = run_pack_git(args, folder, timeout_secs);
    if (!out) return std::unexpected(std::move(out.error()));
    return trimmed(*out);
}

// Without a .git folder of its own, git would look in the folders above the pack and could fetch into, or
// move, a repository that holds the data folder.
std::expected<void, SkillsError> check_own_clone(const fs::path& folder) {
    struct stat st {};
    const fs::path git_dir = folder / ".git";
    // lstat does not follow links, so a .git that is a symlink to a real repository is refused,
    // and so is a plain .git file.
    if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(SkillsError::git_failed("this pack is not a git clone, so it is not updated"));
    return {};
}

std::expected<fs::path, SkillsError> cloned_pack_dir(const fs::path& skills_folder, std::string_view name) {
    auto folder = pack_dir(skills_folder, name);
    if (!folder) return folder;
    if (auto own = check_own_clone(*folder); !own) return std::unexpected(std::move(own.error()));
    return folder;
}

bool lists_line(std::string_view output, std::string_view line) {
    const auto lines = core::text_lines(output);
    // Whole lines are compared, so a shortened hash does not match a full one.
    return std::ranges::find(lines, line) != lines.end();
}

}  // namespace

void to_json(Json& j, const UpdateRow& row) {
    j = Json::object();
    j["name"] = row.name;
    // Both keys are written for every row, with null for the one that does not apply.
    j["behind"] = row.behind ? Json(*row.behind) : Json(nullptr);
    j["error"] = row.error ? Json(*row.error) : Json(nullptr);
}

void to_json(Json& j, const PackUpdate& update) {
    j = Json::object();
    j["catalog"] = update.catalog;
    j["pulled"] = update.pulled;
}

std::expected<std::uint32_t, SkillsError> read_commit_count(std::string_view output) {
    const std::string text = trimmed(output);
    std::string_view digits = text;
    // One plus sign is dropped: "+3" reads as 3, while "++3" leaves "+3", which the digit check
    // refuses.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    // from_chars alone would stop at the x of "3x" and report success, so the whole text is
    // checked for digits first.
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // 4294967296 passes the digit check but does not fit 32 bits; from_chars reports that in
        // ec and the text ends up in the error below.
        if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
    return std::unexpected(SkillsError::git_failed("unexpected rev-list output: " + text));
}

std::expected<std::string, SkillsError> pack_head(const fs::path& folder) {
    return pack_git_trimmed({"rev-parse", "HEAD"}, folder);
}

std::expected<void, SkillsError> fetch_pack(const fs::path& folder) {
    struct stat st {};
    const fs::path commondir = folder / ".git" / "commondir";
    // A commondir file makes git keep refs and objects in the folder it names, so a fetch here
    // would write into that other repository. This has to be tested before git runs.
    if (::stat(commondir.c_str(), &st) == 0)
        return std::unexpected(SkillsError::git_failed(
            "this pack's .git folder points at another repository, so it is not updated"));
    // Naming the upload-pack program on the command line overrides one set in the pack's own git
    // config, and submodules are left out of the fetch.
    auto fetched = run_pack_git(
        {"fetch", "--quiet", "--no-recurse-submodules", "--upload-pack=git-upload-pack"}, folder, kFetchSecs);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return {};
}

std::expected<std::uint32_t, SkillsError> count_pack_commits(const fs::path& folder, std::string_view range) {
    auto out = run_pack_git({"rev-list", "--count", std::string(range)}, folder, kQuickSecs);
    if (!out) return std::unexpected(std::move(out.error()));
    return read_commit_count(*out);
}

std::expected<bool, SkillsError> upstream_origin_commit(const fs::path& folder) {
    // Gives the full name, such as refs/remotes/origin/main, which the reflog queries below build
    // on.
    auto ref = pack_git_trimmed({"rev-parse", "--symbolic-full-name", "@{upstream}"}, folder);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto head = pack_head(folder);
    if (!head) return std::unexpected(std::move(head.error()));
    // A reflog that cannot be read, or an earlier value git cannot name, only means fewer commits to match.
    const std::string history =
        run_pack_git({"log", "--walk-reflogs", "--format=%H", *ref, "--"}, folder, kQuickSecs).value_or("");
    if (lists_line(history, *head)) return true;
    // The log lists the value each entry moved to, not the one the oldest entry moved from. If the
    // single entry went from A to B, history holds B alone, and @{1} asks for A.
    const std::string earlier_ref = *ref + "@{" + std::to_string(core::text_lines(history).size()) + "}";
    const std::string earlier =
        run_pack_git({"rev-parse", "--verify", "--quiet", earlier_ref}, folder, kQuickSecs).value_or("");
    return lists_line(earlier, *head);
}

std::expected<std::vector<UpdateRow>, SkillsError> check_skill_updates(const fs::path& skills_folder) {
    auto catalog = load_skill_catalog(skills_folder);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    std::vector<UpdateRow> rows;
    for (const SkillPack& pack : catalog->packs) {
        if (!pack.source_url) continue;
        // Called on the spot, so that a failure in any of the three steps lands in one result and
        // becomes this pack's row instead of ending the loop.
        auto behind = [&]() -> std::expected<std::uint32_t, SkillsError> {
            auto folder = cloned_pack_dir(skills_folder, pack.name);
            if (!folder) return std::unexpected(std::move(folder.error()));
            if (auto fetched = fetch_pack(*folder); !fetched)
                return std::unexpected(std::move(fetched.error()));
            // Counts commits reachable from the upstream but not from HEAD. A branch without an
            // upstream fails here.
            return count_pack_commits(*folder, "HEAD..@{upstream}");
        }();
        if (behind)
            rows.push_back({pack.name, *behind, std::nullopt});
        else
            rows.push_back({pack.name, std::nullopt, format_skills_error(behind.error())});
    }
    return rows;
}

std::expected<PackUpdate, SkillsError> update_skill_pack(const fs::path& skills_folder,
                                                         std::string_view name) {
    const auto lock = lock_skills_folder();
    auto folder = cloned_pack_dir(skills_folder, name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Read before anything moves, as it is the start of the range counted at the end.
    auto old_head = pack_head(*folder);
    if (!old_head) return std::unexpected(std::move(old_head.error()));
    if (auto fetched = fetch_pack(*folder); !fetched) return std::unexpected(std::move(fetched.error()));

    auto forwarded = run_pack_git({"merge", "--quiet", "--ff-only", "@{upstream}"}, *folder, kMoveSecs);
    if (!forwarded) {
        // Asks why the fast-forward failed. With 0 commits missing upstream the histories have not
        // parted, so something else was in the way and git's own error is returned.
        auto own = pack_git_trimmed({"rev-list", "--count", "@{upstream}..HEAD"}, *folder);
        if (!own) return std::unexpected(std::move(own.error()));
        if (*own == "0") return std::unexpected(std::move(forwarded.error()));
        // A shallow clone has its history cut off, so after a rewrite even an old upstream commit
        // counts as the pack's own. Only that case goes on to the reset; a full clone or changed
        // tracked files get the merge's error.
        auto shallow = pack_git_trimmed({"rev-parse", "--is-shallow-repository"}, *folder);
        if (!shallow) return std::unexpected(std::move(shallow.error()));
        auto status = pack_git_trimmed({"status", "--porcelain", "--untracked-files=no"}, *folder);
        if (!status) return std::unexpected(std::move(status.error()));
        if (*shallow != "true" || !status->empty()) return std::unexpected(std::move(forwarded.error()));
        // Tells a commit that came from upstream from one made in the pack. It depends on the
        // fetch above having recorded the upstream's move in the reflog.
        auto was_upstream = upstream_origin_commit(*folder);
        if (!was_upstream) return std::unexpected(std::move(was_upstream.error()));
        if (!*was_upstream)
            return std::unexpected(
                SkillsError::git_failed("this pack has commits of its own, which an update would throw away; nothing was changed. Remove the pack and install it again to get the latest version"));
        // With --keep git gives up rather than overwrite a locally changed file that differs
        // between the two commits, which covers an edit made after the status query.
        auto moved = run_pack_git({"reset", "--quiet", "--keep", "@{upstream}"}, *folder, kMoveSecs);
        if (!moved) return std::unexpected(std::move(moved.error()));
    }

    auto new_head = pack_head(*folder);
    if (!new_head) return std::unexpected(std::move(new_head.error()));
    PackUpdate update;
    if (*new_head != *old_head) {
        // After a rewrite this is the number of commits the old head does not reach, not a
        // distance along one line.
        auto pulled = count_pack_commits(*folder, *old_head + ".." + *new_head);
        if (!pulled) return std::unexpected(std::move(pulled.error()));
        update.pulled = *pulled;
    }
    // Scanned after the move, so the returned catalog shows the skills the update brought or
    // removed.
    auto catalog = load_skill_catalog(skills_folder);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    update.catalog = std::move(*catalog);
    return update;
}

}  // namespace tavlen::skills
