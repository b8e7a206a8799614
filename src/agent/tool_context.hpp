#pragma once

// What the tool calls of one reply step (or one team job) are prepared and run against. The caller
// builds it once and shares it read-only; only a direct worker's seen-file states change while it
// lives, under their own lock. The team parts are snapshots taken when the context was built.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/command_sandbox.hpp"
#include "core/guarded.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::agent {

// How a claimed file is held, as the claiming job stands for this chat; the order of FilesBusy's texts.
enum class HoldState { Running, ResultReady, Stopping, OtherChat };

// The refusal that a file belongs to a team job.
struct FilesBusy {
    std::string path;  // as given
    std::string job;
    HoldState state = HoldState::Running;

    // "files_busy: {} belongs to job {}" and the state's tail.
    std::string text() const;

    bool operator==(const FilesBusy&) const = default;
};

struct FileClaim {
    std::string job_id;
    HoldState state = HoldState::Running;
};

// One replacement a finished job proposes; `hash` is the file's content hash when the worker read it.
struct JobReplacement {
    std::string path;
    std::string old_text;
    std::string new_text;
    std::string hash;
};

// One whole file a finished job wrote; `hash` is the file's content hash when the job was asked, none
// when the file did not exist then.
struct JobFile {
    std::string path;
    std::string content;
    std::optional<std::string> hash;
};

// A finished job of this chat whose result the leader may apply with from_job.
struct FinishedJob {
    storage::Provenance provenance;
    std::vector<JobReplacement> replacements;
    std::vector<JobFile> files;
    std::optional<std::string> notes;
};

// A direct team worker's limits: the files it owns and, per file, the state it last saw whole.
struct WorkerScope {
    // normalize_path_text of each owned path -> the owned path as the job gave it.
    std::map<std::string, std::string> owned;
    // normalize_path_text -> the content hash last seen, none when the file did not exist. The job
    // runner updates it after each of the worker's calls; the lock is held for one lookup or update.
    core::Guarded<std::map<std::string, std::optional<std::string>>> seen;
};

struct ToolContext {
    std::filesystem::path root;        // canonical absolute workspace root
    std::filesystem::path skills_dir;  // the data folder's "skills"
    bool confine_commands = true;      // commands are kept inside the project folder
    bool outside_reads = false;        // workspace_list and workspace_read may reach outside, with approval
    bool leads_team = false;           // the run's model leads a team with at least one worker
    bool git_enabled = false;          // Git is on for the workspace
    std::optional<std::string> busy_job;  // a direct job changing files in this workspace now
    // What confined commands are restricted with; tests put in their own home folder or switch the
    // kernel's part off.
    CommandSandbox sandbox = process_command_sandbox();

    std::shared_ptr<WorkerScope> worker_scope;         // only for a direct team worker's calls
    std::map<std::string, FinishedJob> finished_jobs;  // by job id
    std::set<std::string> direct_jobs;                 // this chat's direct jobs, already in the project
    std::map<std::string, FileClaim> claims;           // by normalize_path_text of the claimed path
};

}  // namespace tavlen::agent
