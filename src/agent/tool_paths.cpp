/*
 * Decides what a path written by the model refers to and reads files for tools that change them.
 * One route is purely textual and gives the form used for comparing; another resolves the existing
 * part of a path under the root. The third expands the home folder, resolves links and then sorts
 * the result: no value leaves the path to the workspace rules, a target asks for approval, an
 * error refuses. The root must already be canonical, since resolved paths are compared with it.
 */
#include "agent/tool_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/display_text.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"
#include "workspace/change_set.hpp"
#include "workspace/file_read.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"

namespace tavlen::agent {

namespace fs = std::filesystem;

namespace {

// The segments of a "/"-separated text without empty and "." ones (".." kept).
std::vector<std::string_view> kept_segments(std::string_view text) {
    // The result holds views, so the text must outlive it. "a//./b/.." gives a, b and "..".
    std::vector<std::string_view> out;
    std::size_t position = 0;
    while (auto segment = workspace::next_path_segment(text, position)) out.push_back(*segment);
    return out;
}

// "." dropped and ".." taking away the name before it, never above "/"; links are not looked at.
fs::path lexically_folded(const fs::path& absolute) {
    // Works for paths that do not exist, which cannot be resolved. "/p/../../x" becomes "/x": the
    // first ".." removes p, the second finds nothing to remove.
    std::vector<std::string_view> names;
    for (std::string_view name : kept_segments(absolute.native())) {
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else {
            names.push_back(name);
        }
    }
    std::string out;
    for (std::string_view name : names) {
        out += '/';
        out += name;
    }
    return out.empty() ? fs::path("/") : fs::path(out);
}

bool is_folder(const fs::path& p) {
    // stat follows links, so a link to a folder counts as one; a failed stat counts as no folder.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> home_folder(const EnvLookup& env) {
    if (auto home = env("HOME")) return home;
    return env("USERPROFILE");
}

// The path a text names before links are resolved: "~" forms in the home folder, relative texts under
// the root.
fs::path candidate_path(const fs::path& root, std::string_view text, const std::optional<std::string>& home) {
    std::string candidate(text);
    // Without a home folder "~" stays an ordinary name under the root, and so does a form such as
    // "~name/x" in either case.
    if (home && text == "~") {
        candidate = *home;
    } else if (home && (text.starts_with("~/") || text.starts_with("~\\"))) {
        // Leading separators must go before joining: fs::path's operator/ drops its left side when
        // the right is absolute, so "~//etc" would otherwise become "/etc".
        std::string_view rest = text.substr(1);
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        candidate = rest.empty() ? *home : (fs::path(*home) / std::string(rest)).native();
    }
    if (candidate.starts_with('/')) return fs::path(candidate);
    // Joining an empty text would add a trailing slash to the root.
    return candidate.empty() ? root : root / candidate;
}

}  // namespace

std::string normalize_path_text(std::string_view text) {
    std::string slashed(core::trim_white_space(text));
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // One leading "/" is put back however many were written: "\\a\.\b" turns into "//a/./b" and
    // then "/a/b".
    return (slashed.starts_with('/') ? "/" : "") + workspace::normalize_change_path(slashed);
}

std::string workspace_relative_path(const fs::path& root, std::string_view text) {
    const std::string normalized = normalize_path_text(text);
    const auto segments = kept_segments(normalized);
    if (normalized.starts_with('/')) return normalized;
    for (std::string_view segment : segments)
        if (segment == "..") return normalized;

    fs::path p = root;
    for (std::string_view segment : segments) p /= std::string(segment);
    std::deque<std::string> dropped;
    // Each round tries to resolve `p`; on failure its last name moves to the front of `dropped`
    // and the parent is tried, so the names keep their order. For docs/new/file.md with only docs
    // present, two rounds drop file.md and new, then docs resolves. If docs links to manual, the
    // answer is manual/new/file.md.
    for (;;) {
        if (auto canonical = workspace::canonical_path(p)) {
            auto relative = workspace::relative_to_root(root, *canonical);
            if (!relative) return normalized;
            std::string out = *relative;
            for (const std::string& name : dropped) {
                // The root itself resolves to an empty text, and a "/" there would make the result
                // look absolute.
                if (!out.empty()) out += '/';
                out += core::utf8_lossy(name);
            }
            return out;
        }
        // Only names taken from the text are dropped; the root itself must resolve.
        if (p == root || !p.has_filename() || p.filename() == "." || p.filename() == "..") return normalized;
        dropped.push_front(p.filename().native());
        p = p.parent_path();
    }
}

std::optional<std::string> process_env(const char* name) {
    // Invariant: the program never changes its environment after start-up, so reading it here is safe.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::expected<std::optional<OutsideTarget>, PrepareError> resolve_tool_path(const ToolContext& context,
                                                                            std::string_view text, bool wants_folder,
                                                                            const EnvLookup& env) {
    if (!context.outside_reads) return std::nullopt;
    const fs::path& root = context.root;
    const fs::path candidate = candidate_path(root, text, home_folder(env));
    // Taken from the text as written, not from the candidate: "~/missing" also expands to an
    // absolute path, yet it is answered with "does not exist" rather than left to the workspace
    // rules.
    const bool given_absolute = text.starts_with('/');

    auto canonical = workspace::canonical_path(candidate);
    if (!canonical) {
        // Folding stands in for resolving when something is missing: "src/../new.txt" folds to a
        // place inside the project and gives none, "../sibling/x" folds outside and is refused.
        // Other failures, such as denied access, are reported at once.
        if (!workspace::is_missing_error(canonical.error()))
            return std::unexpected(
                PrepareError::failed(fmt::format("{}: {}", text, core::os_error_text(canonical.error()))));
        // A missing absolute path is left to the workspace rules, and so is a file still to be created
        // inside the project.
        if (given_absolute || workspace::relative_to_root(root, lexically_folded(candidate))) return std::nullopt;
        return std::unexpected(PrepareError::failed(fmt::format("does not exist: {}", text)));
    }
    // Inside the project the workspace rules hold, however the path was written.
    if (workspace::relative_to_root(root, *canonical)) return std::nullopt;

    const std::string path_text = core::path_display(*canonical);
    // Judged on the resolved path, so a link with a harmless name is refused for what it points
    // to, and before a target exists that could be put up for approval. The path is absolute, so
    // substr(1) removes just its leading "/".
    if (auto reason = workspace::protected_path_reason(canonical->native().substr(1)))
        return std::unexpected(PrepareError::not_allowed(fmt::format("{}: {}", path_text, *reason)));

    OutsideTarget target;
    if (is_folder(*canonical)) {
        if (!wants_folder)
            return std::unexpected(
                PrepareError::invalid_arguments(fmt::format("{} is a folder; list it with workspace_list", path_text)));
        target.folder = *canonical;
    } else {
        if (wants_folder)
            return std::unexpected(
                PrepareError::invalid_arguments(fmt::format("{} is a file; read it with workspace_read", path_text)));
        target.folder = canonical->parent_path();
        target.name = core::utf8_lossy(canonical->filename().native());
    }
    // The folder comes from a canonical path; it differs only when the file system changed meanwhile.
    auto again = workspace::canonical_path(target.folder);
    if (!again)
        return std::unexpected(PrepareError::failed(fmt::format(
            "cannot resolve {}: {}", core::path_display(target.folder), core::os_error_text(again.error()))));
    if (*again != target.folder)
        return std::unexpected(PrepareError::failed("invalid path: workspace root must be canonical"));

    target.path_text = path_text;
    target.reason = fmt::format("{} is outside the project", path_text);
    target.preview = storage::ActionPreview{storage::ActionPreview::Outside{target.path_text, target.reason}};
    return target;
}

std::expected<std::string, PrepareError> read_text_for_tool(const fs::path& root, std::string_view text) {
    auto content = workspace::read_workspace_file(root, text);
    if (!content) return std::unexpected(PrepareError::failed(content.error().message()));
    // Asked before size and content, so a secret file gets this answer even when it is also too
    // large or binary.
    if (content->is_protected)
        return std::unexpected(
            PrepareError::not_allowed(fmt::format("{} may contain secrets, so Tavlen does not read it", text)));
    // The reader has already decided `too_large`; kToolReadLimitMb only fills the message here, so
    // the two must stay in step.
    if (content->too_large)
        return std::unexpected(PrepareError::failed(fmt::format(
            "{} is {:.1f} MB, over the {} MB limit for this; workspace_read can still read it a line range at a time",
            text, static_cast<double>(content->size) / 1048576.0, kToolReadLimitMb)));
    if (content->binary || !content->text) return std::unexpected(PrepareError::failed(fmt::format("{} is not a text file", text)));
    return std::move(*content->text);
}

}  // namespace tavlen::agent
