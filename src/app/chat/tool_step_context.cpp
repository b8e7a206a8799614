/*
 * Gathers what one run's tools work with into an agent::ToolContext: settings, finished team jobs,
 * file claims and the workspace root. build_tool_context reads in stages, the database first and
 * the job registry after it, and lets go of each lock before the next stage, so this code never
 * holds both. ready_result turns a finished job's stored result into the replacements and files
 * the context offers. describe_team_call stands apart: it records a call as a failed tool action
 * and closes it through finish_tool_action.
 */
#include "app/chat/tool_step_context.hpp"

#include <fmt/format.h>

#include "agent/command_prep.hpp"
#include "agent/job_records.hpp"
#include "agent/job_registry.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/team_hooks.hpp"
#include "app/chat/tool_step.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "core/json_reader.hpp"
#include "storage/settings.hpp"
#include "storage/store_error.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;
using storage::TeamJob;

// The changes a finished job proposes, read from its stored result with the tolerant reader: a result
// that is missing or unreadable proposes nothing. The checks that made the result ran when the job
// finished; applying it checks the files again.
agent::FinishedJob ready_result(const TeamJob& job) {
    agent::FinishedJob out;
    // Filled before the early returns, so a job that proposes nothing still carries its id, type,
    // provider and model.
    out.provenance = {job.id, job.job_type, job.provider_id, job.model_id};
    if (!job.result || !storage::job_changes_files(job.job_type)) return out;
    auto stored = agent::read_stored_result(job.job_type, *job.result);
    if (!stored) return out;
    const auto replacements = [&](const std::vector<agent::Replacement>& from) {
        for (const auto& r : from) out.replacements.push_back({r.path, r.old_text, r.new_text, r.file_hash});
    };
    const auto file = [&](const agent::NewFile& f) { out.files.push_back({f.path, f.content, f.file_hash}); };
    // The stored result holds one of several shapes; one not matched here leaves both lists empty.
    // A code task with two replacements and one new file gives two entries in out.replacements and
    // one in out.files, each with its file hash.
    if (const auto* docstrings = std::get_if<agent::DocstringsOut>(&*stored)) {
        replacements(docstrings->replacements);
    } else if (const auto* written = std::get_if<agent::NewFile>(&*stored)) {
        file(*written);
    } else if (const auto* code = std::get_if<agent::CodeTaskOut>(&*stored)) {
        replacements(code->replacements);
        for (const auto& f : code->files) file(f);
        if (!code->notes.empty()) out.notes = code->notes;
    }
    return out;
}

}  // namespace

// Fails with a readable text when the run has no workspace, when the job rows cannot be read or
// when the workspace cannot be loaded. Takes the database lock, then the registry's; the caller
// holds neither.
std::expected<agent::ToolContext, std::string> build_tool_context(AppState& state, const RunContext& run) {
    if (!run.workspace_id) return std::unexpected(std::string("this chat has no workspace"));
    const std::string& workspace_id = *run.workspace_id;
    agent::ToolContext context;
    context.outside_reads = true;
    context.sandbox = state.command_sandbox;
    std::vector<TeamJob> finished;
    {
        auto db = state.db.lock();
        auto& c = db->connection;
        auto settings = storage::load_settings(c);
        // Unreadable settings don't fail the build as unreadable jobs do: confinement then stays
        // on, the stricter choice.
        context.confine_commands = settings ? settings->agent_confine_commands : true;
        auto rows = storage::load_ready_jobs(c, run.session_id);
        if (!rows) return std::unexpected(rows.error().text());
        finished = std::move(*rows);
        auto direct = storage::load_direct_jobs(c, run.session_id);
        if (!direct) return std::unexpected(direct.error().text());
        for (const auto& job : *direct) context.direct_jobs.insert(job.id);
    }
    // Which finished jobs may be applied is decided under the registry's lock; reading their results
    // waits until it is released.
    std::vector<const TeamJob*> ready;
    {
        auto registry = state.job_registry.lock();
        // The pointers lead into `finished`, which must not change until the results are read
        // below. A job the registry still counts as running is left out even though its row was
        // loaded as ready.
        for (const auto& job : finished)
            if (!job.direct && !agent::job_is_running(*registry, job.id)) ready.push_back(&job);
        if (auto claims = registry->claims.find(workspace_id); claims != registry->claims.end())
            for (const auto& [path, holder] : claims->second)
                context.claims.emplace(
                    path, agent::FileClaim{holder, agent::job_hold_state(*registry, holder, run.session_id)});
        // Only the id is copied out, as the pointer comes from the registry and is not used after
        // the lock is released.
        if (const agent::RunningJob* busy = agent::busy_direct_job(*registry, workspace_id))
            context.busy_job = busy->job_id;
    }
    for (const TeamJob* job : ready) context.finished_jobs.emplace(job->id, ready_result(*job));
    auto root = load_workspace(state, workspace_id);
    if (!root) return std::unexpected(root.error().message);
    context.root = std::move(*root);
    context.skills_dir = state.data_dir / "skills";
    context.leads_team = team_leadership().leader_workers(run, state).has_value();
    context.git_enabled = workspace_git_enabled(state, run.workspace_id);
    return context;
}

// The row is stored as Running and then finished as Failed, so the call takes the usual closing
// path with its event. `text` fills both text fields of the outcome.
void describe_team_call(RunContext& run, AppState& state, std::string_view message_id,
                        const providers::ToolCall& call, std::string_view text) {
    // An unknown name gives no tool: the summary stays "Call" plus the name, and the row's
    // category falls back to Read.
    const auto tool = agent::tool_from_name(call.name);
    std::string summary = fmt::format("Call {}", call.name);
    if (tool == agent::Tool::RunCommand) {
        if (auto title = agent::command_title_of(call.arguments)) summary = std::move(*title);
    }
    if (tool == agent::Tool::TeamDelegate) {
        // Arguments that don't parse, are no object or lack a known job_type keep the general
        // summary.
        if (auto args = json::parse(call.arguments); args && args->kind == json::Kind::Object) {
            const json::Value* type = args->find("job_type");
            if (type != nullptr && type->kind == json::Kind::String && storage::parse_job_type(type->string))
                summary = fmt::format("Delegate {}", type->string);
        }
    }
    storage::NewToolAction row{run.session_id,
                               std::string(message_id),
                               call.id,
                               call.name,
                               std::move(summary),
                               call.arguments,
                               run.provider_id,
                               run.model_id,
                               tool ? agent::tool_category(*tool) : storage::ToolCategory::Read,
                               storage::ActionStatus::Running,
                               std::nullopt,
                               std::nullopt};
    // Declared outside the block so the database lock is released before finish_tool_action, which
    // takes it itself. When the insert fails, nothing is finished and no event goes out.
    std::string id;
    {
        auto db = state.db.lock();
        auto inserted = storage::insert_tool_action(db->connection, row);
        if (!inserted) return;
        id = inserted->id;
    }
    finish_tool_action(
        run, state, id,
        {storage::ActionStatus::Failed, std::nullopt, std::nullopt, std::string(text), std::string(text)});
}

}  // namespace tavlen::app
