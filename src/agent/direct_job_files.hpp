#pragma once

// The file side of a direct team job, where a worker changes its own files while it works: whether Git
// could put every owned file back, each file as it was when the job began, the state of each as the
// worker last saw it whole (so a later edit can tell whether the file changed in between), and at the
// end the diff of everything that changed with the text that tells the leader about it. Synchronous;
// the file and Git work runs on the job's blocking thread, one call at a time per job.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/delegate_check.hpp"
#include "agent/job_records.hpp"
#include "agent/tool_context.hpp"
#include "core/guarded.hpp"
#include "git/git_error.hpp"

namespace tavlen::agent {

// The owned files of a direct job and what its worker last saw of each.
using DirectFileState = WorkerScope;

// The longest diff a direct job hands its leader, in bytes.
inline constexpr std::size_t kDirectDiffMaxBytes = 60000;

// Whether Git's checkout could give back every owned file that exists: each must be tracked, without
// any uncommitted change, and not flagged skip-worktree or assume-unchanged. Missing files are skipped
// (the job would create them); no paths at all give true. A repository that can't be opened, a path
// git would refuse and a failing git run give the Git error. Never writes; runs git twice per file.
std::expected<bool, git::GitError> git_can_restore(const std::filesystem::path& root,
                                                   std::span<const std::string> owned_paths);

// `path` (inside `toplevel`, "/" or "\" separated) spelled as the folders hold it: each component that
// matches exactly one entry of its folder when case is ignored takes that entry's name; a component that
// matches none or several stays as given. Empty and "." components are dropped.
std::string spelled_as_on_disk(const std::filesystem::path& toplevel, std::string_view path);

// One owned file when a direct job began; `text` is none when the file did not exist.
struct StartFile {
    std::string path;  // as the job holds it
    std::optional<std::string> text;
    bool operator==(const StartFile&) const = default;
};

struct DirectSnapshot {
    std::shared_ptr<DirectFileState> files;
    std::vector<StartFile> start;  // in owned-file order
};

// The owned files' state for the worker's tools (each seen as the input it was handed, or not at all)
// and their texts now. A path through a symbolic link, a file that can't be hashed and one the tools
// would not read refuse the job, with the text saying why; nothing is written.
std::expected<DirectSnapshot, std::string> snapshot_direct_files(const std::filesystem::path& root,
                                                                 std::span<const std::string> owned_paths,
                                                                 std::span<const JobInput> inputs);

struct DirectChanges {
    std::vector<std::string> files;  // owned-file order: changed since the start, or could not be compared
    std::string diff;                // at most kDirectDiffMaxBytes
    bool cut = false;                // the diff was longer and was cut at a line break

    bool operator==(const DirectChanges&) const = default;
};

struct DirectFinish {
    std::optional<std::string> notes;  // trimmed; none after a failure
    std::optional<JobFailure> failure;
    DirectChanges changes;
};

// How a worker's run ended: its final answer, or the failure that ended it.
using DirectOutcome = std::expected<std::string, JobFailure>;

// Ends a direct job's writes (sets `run_stop` under its lock, which every write holds for its whole
// length, so none is half done and none comes after), reads a final answer as the notes record, and
// compares every start file with the file now. The comparison runs after a failure too: the leader
// always learns what changed. A file that can't be read is listed with why, and the next one goes on.
DirectFinish finish_direct_job(core::Guarded<bool>& run_stop, const std::filesystem::path& root,
                               std::span<const StartFile> start, const DirectOutcome& outcome,
                               std::string_view worker_name);

// The diff cut to `limit` bytes just after its last line break below the last character boundary at or
// before `limit` (everything when there is no such break); the bool says whether it was cut.
std::pair<std::string, bool> cut_direct_diff(std::string diff, std::size_t limit = kDirectDiffMaxBytes);

// What the leader reads when a direct job ended: who did it and how long it took, how it ended, its
// notes, and the changed files with their diff and how to decide on them. Pure.
std::string direct_job_report(std::string_view job_id, std::string_view worker_name, float elapsed_secs,
                              const std::optional<std::string>& notes, const DirectChanges& changes,
                              const std::optional<std::string>& failure);

// The paths a job may change, each in the one form tool paths are compared in, order and repeats kept.
std::vector<std::string> normalize_owned_paths(std::span<const std::string> writable_paths);

// After a successful call of the worker (its tool name, arguments text and the ToolOutput's `result`):
// a write_file, an edit_file or a whole-file workspace_read of one of the job's own files records the
// file's current content hash (none when it no longer exists). Anything else, and a file whose hash
// cannot be taken, leaves the record as it is. The hash is taken before the lock, which is held for
// the one update.
void note_file_seen(WorkerScope& files, const std::filesystem::path& root, std::string_view tool,
                    std::string_view arguments, std::string_view result);

}  // namespace tavlen::agent
