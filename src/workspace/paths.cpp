#include "workspace/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::workspace {

namespace fs = std::filesystem;

namespace {

// The segments of a "/"-separated text, empty ones dropped ("." and ".." kept).
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool equals_ascii_icase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string join_names(const auto& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += '/';
        out.append(name);
    }
    return out;
}

// The names of an absolute path after the root's, compared component by component; none when the
// path is not under the root. Raw bytes, for the checks.
std::optional<std::vector<std::string_view>> names_under_root(const fs::path& root, const fs::path& absolute) {
    const auto root_names = split_segments(root.native());
    auto names = split_segments(absolute.native());
    if (names.size() < root_names.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_names.size(); ++i)
        if (names[i] != root_names[i]) return std::nullopt;
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(root_names.size()));
    return names;
}

WorkspaceError absolute_path_refusal(const fs::path& root, std::string_view text) {
    const auto root_names = split_segments(root.native());
    auto names = split_segments(text);
    std::vector<std::string_view> candidates;
    bool under_root = names.size() >= root_names.size();
    for (std::size_t i = 0; under_root && i < root_names.size(); ++i) under_root = names[i] == root_names[i];
    if (under_root) {
        candidates.assign(names.begin() + static_cast<std::ptrdiff_t>(root_names.size()), names.end());
    } else {
        candidates = names;
        if (!candidates.empty() && equals_ascii_icase(candidates.front(), "workspace"))
            candidates.erase(candidates.begin());
        if (!candidates.empty() && !root_names.empty() && equals_ascii_icase(candidates.front(), root_names.back()))
            candidates.erase(candidates.begin());
    }
    std::vector<std::string_view> kept;
    for (auto name : candidates) {
        if (name == ".") continue;
        if (name == "..") {
            kept.clear();
            break;
        }
        kept.push_back(name);
    }
    if (kept.empty())
        return WorkspaceError::invalid_path(fmt::format(
            "{}: use a path relative to the workspace root, like src/main.rs, or \"\" for the root", text));
    return WorkspaceError::invalid_path(
        fmt::format("{}: use a path relative to the workspace root: {}", text, join_names(kept)));
}

WorkspaceError protected_error(std::string_view text, std::string_view reason) {
    return WorkspaceError::protected_path(fmt::format("{}: {}", text, reason));
}

std::expected<void, WorkspaceError> check_secret_rule(std::string_view text, const RelativePath& relative) {
    if (auto reason = protected_path_reason(relative.text())) return std::unexpected(protected_error(text, *reason));
    return {};
}

}  // namespace

std::expected<fs::path, int> canonical_path(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno);
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

bool is_missing_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::string RelativePath::text() const { return join_names(names); }

fs::path RelativePath::under(const fs::path& root) const {
    fs::path out = root;
    for (const auto& name : names) out /= name;
    return out;
}

std::expected<RelativePath, WorkspaceError> check_relative_path(const fs::path& root, std::string_view text) {
    if (text.starts_with('/')) return std::unexpected(absolute_path_refusal(root, text));
    RelativePath out;
    for (auto name : split_segments(text)) {
        if (name == ".") continue;
        if (name == "..") return std::unexpected(WorkspaceError::outside(std::string(text)));
        if (name.ends_with('.') || name.ends_with(' '))
            return std::unexpected(WorkspaceError::invalid_path(
                fmt::format("{}: file names must not end with a dot or a space", text)));
        if (name.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path(text));
        out.names.emplace_back(name);
    }
    return out;
}

WorkspaceError nul_in_path(std::string_view text) {
    return WorkspaceError::invalid_path(fmt::format("{}: file names must not contain a NUL character", text));
}

std::expected<void, WorkspaceError> check_no_backslash(std::string_view text, const RelativePath& relative) {
    for (const auto& name : relative.names)
        if (name.find('\\') != std::string::npos)
            return std::unexpected(WorkspaceError::invalid_path(
                fmt::format("{}: use / between folders; a \\ here would become part of the file name", text)));
    return {};
}

std::expected<fs::path, WorkspaceError> resolve_workspace_path(const fs::path& root, std::string_view text) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    const fs::path joined = relative->under(root);
    auto canonical = canonical_path(joined);
    if (!canonical) {
        if (is_missing_error(canonical.error())) return std::unexpected(WorkspaceError::does_not_exist(std::string(text)));
        return std::unexpected(WorkspaceError::cannot_resolve(joined, canonical.error()));
    }
    // A link that stays inside the workspace is followed; one that leaves it is refused.
    if (!names_under_root(root, *canonical)) return std::unexpected(WorkspaceError::outside(std::string(text)));
    return *canonical;
}

std::optional<std::string> relative_to_root(const fs::path& root, const fs::path& absolute) {
    auto names = names_under_root(root, absolute);
    if (!names) return std::nullopt;
    return core::utf8_lossy(join_names(*names));
}

std::expected<void, WorkspaceError> refuse_symlinked_path(const fs::path& root, std::string_view text) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    fs::path current = root;
    for (const auto& name : relative->names) {
        current /= name;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (is_missing_error(errno)) return {};  // the rest does not exist yet
            return std::unexpected(WorkspaceError::cannot_resolve(current, errno));
        }
        if (S_ISLNK(st.st_mode))
            return std::unexpected(WorkspaceError::protected_path(fmt::format("{}: {} is a symbolic link", text, name)));
    }
    return {};
}

std::expected<void, WorkspaceError> check_not_protected(const fs::path& root, std::string_view text,
                                                        const fs::path& target) {
    auto names = names_under_root(root, target);
    if (!names) return std::unexpected(WorkspaceError::outside(std::string(text)));
    if (auto reason = protected_path_reason(join_names(*names))) return std::unexpected(protected_error(text, *reason));
    return {};
}

std::expected<fs::path, WorkspaceError> resolve_existing_parent(const fs::path& root, std::string_view text) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    if (relative->empty()) return std::unexpected(WorkspaceError::invalid_path("a file name is required"));
    if (auto ok = check_secret_rule(text, *relative); !ok) return std::unexpected(ok.error());
    if (auto ok = check_no_backslash(text, *relative); !ok) return std::unexpected(ok.error());

    RelativePath parent_relative{{relative->names.begin(), relative->names.end() - 1}};
    const fs::path parent = parent_relative.under(root);
    auto canonical_parent = canonical_path(parent);
    if (!canonical_parent) {
        if (is_missing_error(canonical_parent.error()))
            return std::unexpected(WorkspaceError::invalid_path(fmt::format("{}: its folder does not exist", text)));
        return std::unexpected(WorkspaceError::cannot_resolve(parent, canonical_parent.error()));
    }
    if (!names_under_root(root, *canonical_parent)) return std::unexpected(WorkspaceError::outside(std::string(text)));

    const fs::path target = *canonical_parent / relative->names.back();
    // A folder link that leads into a secret location is refused even when the given path looks harmless.
    if (auto ok = check_not_protected(root, text, target); !ok) return std::unexpected(ok.error());

    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(WorkspaceError::protected_path(fmt::format("{}: is a symbolic link", text)));
    if (auto canonical_target = canonical_path(target)) {
        if (!names_under_root(root, *canonical_target)) return std::unexpected(WorkspaceError::outside(std::string(text)));
        if (auto ok = check_not_protected(root, text, *canonical_target); !ok) return std::unexpected(ok.error());
    }
    return target;
}

std::expected<std::vector<fs::path>, WorkspaceError> resolve_write_target(const fs::path& root, std::string_view text,
                                                                          bool create_folders) {
    auto relative = check_relative_path(root, text);
    if (!relative) return std::unexpected(relative.error());
    if (auto ok = check_secret_rule(text, *relative); !ok) return std::unexpected(ok.error());
    if (auto ok = check_no_backslash(text, *relative); !ok) return std::unexpected(ok.error());
    if (relative->empty()) return std::vector<fs::path>{};

    // The nearest existing folder of the wanted one; the names after it are missing.
    const fs::path wanted = RelativePath{{relative->names.begin(), relative->names.end() - 1}}.under(root);
    fs::path existing = wanted;
    std::vector<std::string> missing;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
        missing.insert(missing.begin(), existing.filename().native());
        existing = existing.parent_path();
    }
    auto canonical_existing = canonical_path(existing);
    if (!canonical_existing) return std::unexpected(WorkspaceError::cannot_resolve(existing, canonical_existing.error()));
    if (!names_under_root(root, *canonical_existing)) return std::unexpected(WorkspaceError::outside(std::string(text)));

    fs::path target = *canonical_existing;
    for (const auto& name : missing) target /= name;
    target /= relative->names.back();
    if (auto ok = check_not_protected(root, text, target); !ok) return std::unexpected(ok.error());

    if (::stat(canonical_existing->c_str(), &st) != 0)
        return std::unexpected(WorkspaceError::cannot_resolve(*canonical_existing, errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            WorkspaceError::invalid_path(fmt::format("{}: part of the path is a file, not a folder", text)));
    if (!create_folders || missing.empty()) return std::vector<fs::path>{};

    // Each folder is made relative to a descriptor of its checked parent, so a link swapped in on the
    // way cannot redirect the creation.
    std::vector<core::UniqueFd> folders;
    folders.emplace_back(::open(canonical_existing->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folders.back()) return std::unexpected(WorkspaceError::cannot_resolve(existing, errno));
    std::vector<std::size_t> made;  // indexes into missing
    std::vector<fs::path> created;
    auto fail = [&](const fs::path& folder, int error) {
        for (std::size_t k = made.size(); k-- > 0;)
            ::unlinkat(folders[made[k]].get(), missing[made[k]].c_str(), AT_REMOVEDIR);
        return std::unexpected(WorkspaceError::cannot_resolve(folder, error));
    };
    fs::path current = existing;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        current /= missing[i];
        const int parent = folders[i].get();
        bool made_here = false;
        if (::mkdirat(parent, missing[i].c_str(), 0777) == 0) {
            made_here = true;
            made.push_back(i);
            created.push_back(current);
        } else if (errno != EEXIST) {
            return fail(current, errno);
        }
        core::UniqueFd next(::openat(parent, missing[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Another writer was faster: fine when what it made is a folder (not a link to one).
        if (!next) return fail(current, made_here ? errno : EEXIST);
        folders.push_back(std::move(next));
    }
    return created;
}

}  // namespace tavlen::workspace
