/*
 * Turns a model's request to edit or write a file into one FileChange with a preview and a title,
 * leaving the writing to later. prepare_edit and prepare_write both begin with common_checks,
 * build the new content from the given text or from a finished job, and end in with_preview. A
 * change carries the hash of the content it starts from, or none when there is no file yet, so
 * that a file altered in the meantime can be noticed when the change is applied. Failures come
 * back as PrepareError, many with a text that tells the model what to do next.
 */
#include "agent/file_change.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/text_replace.hpp"
#include "agent/tool_paths.hpp"
#include "core/display_text.hpp"
#include "storage/job_type.hpp"
#include "workspace/change_preview.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {

namespace fs = std::filesystem;

namespace {

// The result has two levels: an error when the file can't be hashed, and an empty optional when
// there is no such file. Callers use the inner one to tell replacing from creating.
std::expected<std::optional<std::string>, PrepareError> file_hash_now(const fs::path& root, std::string_view path) {
    auto hash = workspace::current_file_hash(root, path);
    if (!hash) return std::unexpected(PrepareError::failed(hash.error().message()));
    return std::move(*hash);
}

// The text of a file that already exists, fitted to the line endings that file uses.
std::expected<std::string, PrepareError> fitted_to_file(const fs::path& root, std::string_view path,
                                                        std::string_view content) {
    // The old text is read only to learn its line endings. Callers come here only after a hash has
    // shown that the file exists, since a new file has no endings to follow.
    auto text = read_text_for_tool(root, path);
    if (!text) return std::unexpected(std::move(text.error()));
    return convert_line_endings(content, detect_line_ending(*text));
}

std::expected<PreparedFileChange, PrepareError> with_preview(const fs::path& root, workspace::FileChange change,
                                                             const FinishedJob* job, std::string title) {
    // Must run before change is moved into the result below. A change that can't be previewed ends
    // here and is never handed on for approval.
    auto files = preview_file_change(root, change);
    if (!files) return std::unexpected(std::move(files.error()));
    PreparedFileChange out;
    out.change = std::move(change);
    // A change made without a job leaves provenance unset.
    if (job) out.provenance = job->provenance;
    out.preview = storage::ActionPreview{storage::ActionPreview::Patch{std::move(*files)}};
    out.title = std::move(title);
    return out;
}

// Steps common to both tools: the worker's limits, the named job, the claim. Gives the path to use and
// the job from_job names (null without one).
struct CommonChecks {
    // For a worker this is the spelling under which the file was assigned, not the one the model
    // typed.
    std::string path;
    // Points into context.finished_jobs, so it holds only while that map is left alone.
    const FinishedJob* job = nullptr;
};

// The order matters: the worker's check comes first, so a worker that names a job is refused
// before any lookup, and the claim is then checked on the path that check returned.
std::expected<CommonChecks, PrepareError> common_checks(const ToolContext& context, std::string_view path,
                                                        const std::optional<std::string>& from_job) {
    CommonChecks out;
    auto checked = check_worker_file(context, path, from_job);
    if (!checked) return std::unexpected(std::move(checked.error()));
    out.path = std::move(*checked);
    if (from_job) {
        auto job = find_finished_job(context, *from_job);
        if (!job) return std::unexpected(std::move(job.error()));
        out.job = *job;
    }
    // Passing from_job on lets a job's own claim through, so that its result can be applied to the
    // file it holds.
    if (auto claim = check_file_claim(context, out.path, from_job); !claim) return std::unexpected(std::move(claim.error()));
    return out;
}

std::string_view job_type_name(const FinishedJob& job) { return storage::to_text(job.provenance.job_type); }

}  // namespace

std::string FilesBusy::text() const {
    // Each state leads to different advice, since waiting, applying or rejecting is possible only
    // in some of them. There is no default, so a compiler can warn about a new state; the return
    // after the switch covers a value outside the list.
    switch (state) {
        case HoldState::Running:
            return fmt::format("files_busy: {} belongs to job {}; wait for it with team_wait or reject it first", path, job);
        case HoldState::ResultReady:
            return fmt::format(
                "files_busy: {} belongs to job {}; its result is ready: apply it with from_job, or reject it with team_review",
                path, job);
        case HoldState::Stopping:
            return fmt::format(
                "files_busy: {} belongs to job {}, which was dropped and is still stopping; nothing is left to collect or reject, try again shortly",
                path, job);
        case HoldState::OtherChat:
            return fmt::format(
                "files_busy: {} belongs to job {} of another chat in this project; this chat can't wait for it or reject it. The file is free once that chat has decided on the job",
                path, job);
    }
    return fmt::format("files_busy: {} belongs to job {}", path, job);
}

// Outside a worker the path passes through unchanged. A worker may change only a file it owns, and
// only if the file still has the hash recorded when the worker last read it.
std::expected<std::string, PrepareError> check_worker_file(const ToolContext& context, std::string_view path,
                                                           const std::optional<std::string>& from_job) {
    if (!context.worker_scope) return std::string(path);
    WorkerScope& scope = *context.worker_scope;
    if (from_job)
        return std::unexpected(PrepareError::not_allowed(
            "from_job is not available here: write the change yourself with old_text and new_text, or content"));
    // Owned files and seen hashes share this normalized key, while the value in owned keeps the
    // path as it was given.
    const std::string key = normalize_path_text(path);
    const auto owned = scope.owned.find(key);
    if (owned == scope.owned.end()) {
        std::vector<std::string> names;
        for (const auto& [normalized, given] : scope.owned) names.push_back(given);
        // Sorted so that the message lists the files in the same order whatever the order of the
        // map.
        std::sort(names.begin(), names.end());
        return std::unexpected(PrepareError::not_allowed(fmt::format(
            "{} is not one of the files you own; you may change only {}", path, fmt::join(names, ", "))));
    }
    // The hash is taken before the lock: the lock guards one lookup, never file-system work.
    auto now = file_hash_now(context.root, owned->second);
    if (!now) return std::unexpected(std::move(now.error()));
    // A file with no entry in seen counts as changed, so a worker that never read its file gets
    // the same refusal as one whose file was altered.
    const bool unchanged = scope.seen.with([&](const auto& seen) {
        const auto it = seen.find(key);
        return it != seen.end() && it->second == *now;
    });
    if (!unchanged)
        return std::unexpected(
            PrepareError::failed(fmt::format("{} changed since you last read it; read the whole file again", path)));
    // Later steps use the assigned spelling for the hash, the change and the title.
    return owned->second;
}

// Returns a pointer into the context's map rather than a copy, so the context must outlive it.
std::expected<const FinishedJob*, PrepareError> find_finished_job(const ToolContext& context, std::string_view from_job) {
    const std::string id(from_job);
    // Looked up first because such a job has already written its files: there is nothing left to
    // apply, only a decision to make.
    if (context.direct_jobs.contains(id))
        return std::unexpected(PrepareError::invalid_arguments(fmt::format(
            "job {} changed files directly; its change is already in the project. Decide with team_review accept, tests_failed or reject.",
            from_job)));
    if (auto it = context.finished_jobs.find(id); it != context.finished_jobs.end()) return &it->second;
    // The id matched nothing and is the model's own text, so it is quoted in the message.
    return std::unexpected(PrepareError::invalid_arguments(fmt::format(
        "from_job {} is not a finished team_delegate job in this chat (collect a background job with team_wait first)",
        core::debug_quoted(from_job))));
}

std::expected<void, PrepareError> check_file_claim(const ToolContext& context, std::string_view path,
                                                   const std::optional<std::string>& from_job) {
    // With no claims at all, the path work below is skipped.
    if (context.claims.empty()) return {};
    auto claim = context.claims.find(normalize_path_text(path));
    // The path as written is tried first, then its form relative to the workspace root, so a claim
    // is also found when the model names the file in another form.
    if (claim == context.claims.end())
        claim = context.claims.find(normalize_path_text(workspace_relative_path(context.root, path)));
    if (claim == context.claims.end()) return {};
    const FileClaim& held = claim->second;
    if (from_job && *from_job == held.job_id) return {};
    // A job among the finished ones overrides the state stored in the claim. If j1's claim still
    // says Running but j1 is in finished_jobs, the model is told to apply or reject the result
    // instead of waiting for it.
    const HoldState state = context.finished_jobs.contains(held.job_id) ? HoldState::ResultReady : held.state;
    return std::unexpected(PrepareError::not_allowed(FilesBusy{std::string(path), held.job_id, state}.text()));
}

// Succeeds only when the old text occurs exactly once, so there is no doubt about which place is
// meant.
std::expected<workspace::FileChange, PrepareError> replace_text_in_file(const fs::path& root, std::string_view path,
                                                                        std::string_view old_text,
                                                                        std::string_view new_text) {
    // An empty text would match at every position, so it can't name a place.
    if (old_text.empty())
        return std::unexpected(PrepareError::invalid_arguments("old_text is empty; use write_file to create a file"));
    auto text = read_text_for_tool(root, path);
    if (!text) return std::unexpected(std::move(text.error()));
    // Both texts are adapted to the file's line endings, so from here on old_place, not old_text,
    // is what gets searched and measured.
    auto [old_place, replacement] = replace_keeping_line_endings(*text, old_text, new_text);
    // Counting stops at 2, enough to tell none, one and several apart. For "a" in "a a a" this
    // gives 2, and the full count of 3 is made only for the message.
    const std::size_t count = count_occurrences(*text, old_place, 2);
    if (count == 0)
        return std::unexpected(PrepareError::invalid_arguments(
            fmt::format("old_text was not found in {}; read the file and copy the text exactly", path)));
    if (count > 1) {
        const std::size_t all = count_occurrences(*text, old_place);
        return std::unexpected(PrepareError::invalid_arguments(
            fmt::format("old_text appears {} times in {}; include more surrounding text", all, path)));
    }
    std::string content = *text;
    content.replace(find_text(content, old_place), old_place.size(), replacement);
    // The hash is that of the text before the replacement, because that is what must still be on
    // disk when the change is applied.
    return workspace::FileChange{std::string(path), workspace::content_hash(*text), std::move(content), std::nullopt};
}

// Applies a job's replacements for this one file; those for other files are ignored and need calls
// of their own.
std::expected<workspace::FileChange, PrepareError> apply_job_replacements(const fs::path& root, std::string_view path,
                                                                          const FinishedJob& job) {
    const std::string key = normalize_path_text(path);
    std::vector<const JobReplacement*> taken;
    for (const JobReplacement& r : job.replacements)
        if (normalize_path_text(r.path) == key) taken.push_back(&r);
    if (taken.empty())
        return std::unexpected(PrepareError::invalid_arguments(
            fmt::format("job {} has no replacements for {}", job.provenance.job_id, path)));
    auto text = read_text_for_tool(root, path);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string hash = workspace::content_hash(*text);
    // Checked for all of them before the first is applied: one replacement made against other
    // content refuses the whole change.
    for (const JobReplacement* r : taken)
        if (r->hash != hash)
            return std::unexpected(PrepareError::failed(
                fmt::format("{} changed since the worker read it; delegate the job again or edit it yourself", path)));
    std::string content = std::move(*text);
    // They run in the job's order, each on the result of the one before. With "a b c", replacing
    // "a b" by "x" gives "x c"; a second one looking for "b" then finds nothing and is skipped.
    for (const JobReplacement* r : taken) {
        auto [old_place, replacement] = replace_keeping_line_endings(content, r->old_text, r->new_text);
        // An earlier replacement of the same job may have taken this text away; the job's answer was
        // checked for one occurrence each when it came in, so that is no error.
        const std::size_t at = find_text(content, old_place);
        if (at != std::string::npos) content.replace(at, old_place.size(), replacement);
    }
    // The hash still describes the file as read, not the content built above.
    return workspace::FileChange{std::string(path), hash, std::move(content), std::nullopt};
}

// Takes the whole file a job wrote, provided the file on disk is still as it was when the worker
// was asked.
std::expected<workspace::FileChange, PrepareError> take_job_file(const fs::path& root, std::string_view path,
                                                                 const FinishedJob& job) {
    const std::string key = normalize_path_text(path);
    const auto file = std::find_if(job.files.begin(), job.files.end(),
                                   [&](const JobFile& f) { return normalize_path_text(f.path) == key; });
    if (file == job.files.end())
        return std::unexpected(
            PrepareError::invalid_arguments(fmt::format("job {} did not write {}", job.provenance.job_id, path)));
    auto now = file_hash_now(root, path);
    if (!now) return std::unexpected(std::move(now.error()));
    // A file deleted since then is refused too, because an absent hash differs from a recorded
    // one.
    if (file->hash != *now)
        return std::unexpected(PrepareError::failed(
            fmt::format("{} changed since the worker was asked; delegate the job again or write it yourself", path)));
    std::string content = file->content;
    // Only an existing file has line endings to keep; a new one gets the worker's content as it
    // is.
    if (*now) {
        auto fitted = fitted_to_file(root, path, content);
        if (!fitted) return std::unexpected(std::move(fitted.error()));
        content = std::move(*fitted);
    }
    return workspace::FileChange{std::string(path), *now, std::move(content), std::nullopt};
}

std::expected<std::vector<storage::FileDiff>, PrepareError> preview_file_change(const fs::path& root,
                                                                                const workspace::FileChange& change) {
    // The preview works on sets of changes, so the single change is passed as a span of length
    // one, without a copy.
    auto files = workspace::preview_change_set(root, std::span<const workspace::FileChange>(&change, 1), true);
    if (files) return std::move(*files);
    const workspace::WorkspaceError& error = files.error();
    // These two kinds concern the path itself, so the model learns that it may not touch the file;
    // other errors are reported as a failed attempt.
    if (error.kind == workspace::WorkspaceError::Kind::Outside || error.kind == workspace::WorkspaceError::Kind::Protected)
        return std::unexpected(PrepareError::not_allowed(error.text));
    return std::unexpected(PrepareError::failed(error.message()));
}

std::expected<PreparedFileChange, PrepareError> prepare_edit(const ToolContext& context, const EditArgs& args) {
    auto checks = common_checks(context, args.path, args.from_job);
    if (!checks) return std::unexpected(std::move(checks.error()));
    const std::string& path = checks->path;
    // Given texts win over a job's replacements. If from_job is set as well, the job only supplies
    // the provenance.
    if (args.old_text && args.new_text) {
        auto change = replace_text_in_file(context.root, path, *args.old_text, *args.new_text);
        if (!change) return std::unexpected(std::move(change.error()));
        return with_preview(context.root, std::move(*change), checks->job, fmt::format("Edit {}", path));
    }
    // Requires both texts to be absent: from_job together with just new_text falls through to the
    // error below instead of dropping that text.
    if (!args.old_text && !args.new_text && checks->job) {
        const FinishedJob& job = *checks->job;
        auto change = apply_job_replacements(context.root, path, job);
        if (!change) return std::unexpected(std::move(change.error()));
        return with_preview(context.root, std::move(*change), &job,
                            fmt::format("Apply {} from {} to {}", job_type_name(job), job.provenance.model_id, path));
    }
    return std::unexpected(PrepareError::invalid_arguments(
        "give old_text and new_text, or only from_job to apply a delegated job's replacements"));
}

std::expected<PreparedFileChange, PrepareError> prepare_write(const ToolContext& context, const WriteArgs& args) {
    auto checks = common_checks(context, args.path, args.from_job);
    if (!checks) return std::unexpected(std::move(checks.error()));
    const std::string& path = checks->path;
    // Read once, before any content is built. It chooses the verb, decides whether line endings
    // are fitted, and becomes the hash in the change when content was given.
    auto now = file_hash_now(context.root, path);
    if (!now) return std::unexpected(std::move(now.error()));
    const std::string_view verb = *now ? "Replace" : "Create";
    // Tests whether content was given, not whether it has any length, so an empty text is a valid
    // request for an empty file.
    if (args.content) {
        std::string content = *args.content;
        if (*now) {
            auto fitted = fitted_to_file(context.root, path, content);
            if (!fitted) return std::unexpected(std::move(fitted.error()));
            content = std::move(*fitted);
        }
        // The hash was taken before the file was read for its line endings, so a change between
        // the two leaves a hash that no longer matches.
        return with_preview(context.root, workspace::FileChange{path, *now, std::move(content), std::nullopt},
                            checks->job, fmt::format("{} {}", verb, path));
    }
    if (checks->job) {
        const FinishedJob& job = *checks->job;
        // Takes a hash of its own and compares it with the job's, so the one read above only
        // decides the verb here.
        auto change = take_job_file(context.root, path, job);
        if (!change) return std::unexpected(std::move(change.error()));
        return with_preview(context.root, std::move(*change), &job,
                            fmt::format("{} {} from {}'s {}", verb, path, job.provenance.model_id, job_type_name(job)));
    }
    return std::unexpected(
        PrepareError::invalid_arguments("give content, or only from_job to write a delegated job's file"));
}

}  // namespace tavlen::agent
