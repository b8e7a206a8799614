/*
 * Gathers what a tool call needs to know about its chat, and records team tool calls that end in
 * failure. The context is built in steps: settings and jobs under the database lock, then the
 * registry under its own lock, then the workspace with neither held. The finished jobs are copied
 * out of the first step, since the second decides which of them count. Their stored results are
 * turned into proposed changes on the way, and a step that fails ends the build with a text for
 * the caller.
 */
#include "app/tool_step_context.hpp"

#include <fmt/format.h>

#include "agent/tool_registry.hpp"
#include "app/app_state.hpp"
#include "app/job_registry.hpp"
#include "app/run_context.hpp"
#include "app/tool_step.hpp"
#include "app/workspace_lookup.hpp"
#include "core/json_reader.hpp"
#include "storage/settings.hpp"
#include "storage/store_error.hpp"
#include "storage/team_jobs.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;
using storage::JobType;
using storage::TeamJob;

// The placeholder takes the column list and ?1 the chat. A discarded or unreviewed job does not
// match, so only undecided and accepted results can still be applied.
constexpr std::string_view kReadyJobsSql =
    "SELECT {} FROM team_jobs WHERE session_id = ?1 AND status = 'done'\n"
    "AND (decision IS NULL OR decision = 'accepted') ORDER BY rowid";

// A missing member, one of another kind and an empty string all give "". Where that difference
// matters, optional_text_member keeps it: for {"notes":5} this gives "" and the other gives
// nothing.
std::string text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v != nullptr && v->kind == json::Kind::String ? v->string : std::string();
}

std::optional<std::string> optional_text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->kind != json::Kind::String) return std::nullopt;
    return v->string;
}

// The objects of an array member; nothing when the member is missing or of another kind.
std::vector<const json::Value*> objects_of(const json::Value& object, std::string_view key) {
    // The pointers lead into the parsed value and are good only while it lives. Items of other
    // kinds are skipped, so [{}, 3] gives one pointer.
    std::vector<const json::Value*> out;
    const json::Value* list = object.find(key);
    if (list == nullptr || list->kind != json::Kind::Array) return out;
    for (const auto& item : list->items)
        if (item.kind == json::Kind::Object) out.push_back(&item);
    return out;
}

// The hash stays optional, so a file without one can be told from a file with an empty one.
agent::JobFile job_file(const json::Value& file) {
    return {text_member(file, "path"), text_member(file, "content"), optional_text_member(file, "file_hash")};
}

// The changes a finished job proposes, read from its stored result as far as it can be read: a result
// that is missing or unreadable proposes nothing. The checks that made the result ran when the job
// finished; applying it checks the files again.
agent::FinishedJob ready_result(const TeamJob& job) {
    agent::FinishedJob out;
    // Filled in before the early returns, so a job that proposes nothing still says where it came
    // from.
    out.provenance = {job.id, job.job_type, job.provider_id, job.model_id};
    if (!job.result || !storage::job_changes_files(job.job_type)) return out;
    auto parsed = json::parse(*job.result);
    if (!parsed || parsed->kind != json::Kind::Object) return out;
    const json::Value& top = *parsed;
    // A unit test result is itself the file: {"path":"t.cpp","content":"x"} gives one entry. The
    // other kinds keep their changes in lists.
    if (job.job_type == JobType::WriteUnitTest) {
        out.files.push_back(job_file(top));
        return out;
    }
    for (const json::Value* r : objects_of(top, "replacements"))
        out.replacements.push_back({text_member(*r, "path"), text_member(*r, "old_text"), text_member(*r, "new_text"),
                                    text_member(*r, "file_hash")});
    // Only this kind can bring whole files and notes besides its replacements.
    if (job.job_type == JobType::CodeTask) {
        for (const json::Value* f : objects_of(top, "files")) out.files.push_back(job_file(*f));
        out.notes = optional_text_member(top, "notes");
    }
    return out;
}

// Expects the caller to hold the registry lock. An entry marked as stopping counts as not running,
// just like an id that is not registered.
bool job_is_running(const JobRegistry& registry, std::string_view job_id) {
    for (const auto& entry : registry.jobs)
        if (entry.id == job_id) return !registry.stopping.contains(job_id);
    return false;
}

}  // namespace

std::expected<agent::ToolContext, std::string> build_tool_context(AppState& state, const std::string& session_id,
                                                                 const std::optional<std::string>& workspace_id) {
    if (!workspace_id) return std::unexpected(std::string("this chat has no workspace"));
    agent::ToolContext context;
    context.outside_reads = true;
    std::vector<TeamJob> finished;
    {
        auto db = state.db.lock();
        auto& c = db->connection;
        auto settings = storage::load_settings(c);
        // Settings that cannot be read do not end the build; commands are then confined, the
        // stricter choice.
        context.confine_commands = settings ? settings->agent_confine_commands : true;
        auto rows = storage::collect_job_rows(c, fmt::format(fmt::runtime(kReadyJobsSql), storage::kJobColumns),
                                              session_id);
        if (!rows) return std::unexpected(rows.error().text());
        finished = std::move(*rows);
        auto direct = storage::load_direct_jobs(c, session_id);
        if (!direct) return std::unexpected(direct.error().text());
        // Direct jobs are known to the context by id only. The loop below leaves them out of the
        // finished jobs, so their work is not offered as changes still to apply.
        for (const auto& job : *direct) context.direct_jobs.insert(job.id);
    }
    {
        // The database lock is already released here, so the two locks are not held together.
        auto registry = state.job_registry.lock();
        for (const auto& job : finished) {
            // A row can say done while its runner is still registered. Such a job is left out
            // until the runner has gone or is marked as stopping.
            if (job.direct || job_is_running(*registry, job.id)) continue;
            context.finished_jobs.emplace(job.id, ready_result(job));
        }
        // The registry keeps no file claims yet; they join the context with the job runner's bookkeeping.
        for (const auto& entry : registry->jobs) {
            // Looks at the whole workspace, not just this chat: a direct job of another chat in
            // the same workspace counts as well. The first one that waits for its slot or is in a
            // later phase is enough.
            if (entry.direct && entry.workspace_id == workspace_id && entry.phase >= kJobWaitsForSlot) {
                context.busy_job = entry.id;
                break;
            }
        }
    }
    // Runs after both lock scopes have closed, because it is given the whole state and not the
    // open connection.
    auto root = load_workspace(state, *workspace_id);
    if (!root) return std::unexpected(root.error().message);
    context.root = std::move(*root);
    context.skills_dir = state.data_dir / "skills";
    // Team leadership plugs in here: a chat whose model leads a team with a worker gets leads_team, which
    // opens the team tools and the heavy-delegation rule. No chat leads a team yet.
    context.leads_team = false;
    context.git_enabled = workspace_git_enabled(state, workspace_id);
    return context;
}

void describe_team_call(RunContext& run, AppState& state, std::string_view message_id, const providers::ToolCall& call,
                        std::string_view text) {
    // An unknown tool name gives nothing here; the call is still recorded, in the read category.
    const auto tool = agent::tool_from_name(call.name);
    std::string summary = fmt::format("Call {}", call.name);
    if (tool == agent::Tool::TeamDelegate) {
        // Arguments that cannot be read only cost the better summary. {"job_type":"code_task"}
        // gives "Delegate code_task", while an unknown type keeps "Call team_delegate".
        if (auto args = json::parse(call.arguments); args && args->kind == json::Kind::Object) {
            const json::Value* type = args->find("job_type");
            if (type != nullptr && type->kind == json::Kind::String && storage::parse_job_type(type->string))
                summary = fmt::format("Delegate {}", type->string);
        }
    }
    // Stored as running first, because finish_tool_action needs the id of an existing row to set
    // the final state.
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
    std::string id;
    {
        auto db = state.db.lock();
        auto inserted = storage::insert_tool_action(db->connection, row);
        // Without a row there is no id to finish, so the call goes unrecorded.
        if (!inserted) return;
        id = inserted->id;
    }
    finish_tool_action(run, state, id,
                       {storage::ActionStatus::Failed, std::nullopt, std::nullopt, std::string(text), std::string(text)});
}

}  // namespace tavlen::app
