/*
 * Builds the system text and the tool list for one model request. The chat's access and approval
 * modes are read first and reduced to one effective access; when that is None, the team, the
 * workspace pieces and the tools are skipped, and only the mode note, the unreviewed note and the
 * skills can remain. The pieces go into numbered slots and are joined in slot order. The root
 * note, the project notes and the roster are looked up in the run's record before they are
 * computed, and the root note also in a memory kept for each chat.
 */
#include "app/chat/system_prompt.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "agent/execute.hpp"
#include "agent/tool_registry.hpp"
#include "app/base/app_state.hpp"
#include "app/chat/context_window.hpp"
#include "app/chat/project_notes.hpp"
#include "app/chat/prompt_pieces.hpp"
#include "app/chat/prompt_skills.hpp"
#include "app/chat/provider_lookup.hpp"
#include "app/chat/run_context.hpp"
#include "app/chat/team_hooks.hpp"
#include "app/base/run_registry.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "storage/chats.hpp"
#include "storage/settings.hpp"
#include "storage/workspaces.hpp"
#include "workspace/folder_listing.hpp"

namespace tavlen::app {

namespace {

using storage::AccessMode;
using storage::ApprovalMode;

// The prompt's budgets count the rate in steps of half a character per token, so that a rate that
// wobbles between turns leaves the prompt's pieces as they were.
std::optional<float> rounded_rate(std::optional<float> rate) {
    if (!rate) return std::nullopt;
    // Doubling, rounding and halving gives the nearest half: 1.4 becomes 2.8, then 3, then 1.5,
    // and 1.6 ends at 1.5 too.
    return static_cast<float>(std::round(static_cast<double>(*rate) * 2.0) / 2.0);
}

// A settings flag, false when the settings cannot be read.
template <typename Pick>
bool settings_flag(AppState& state, Pick pick) {
    auto db = state.db.lock();
    auto settings = storage::load_settings(db->connection);
    return settings && pick(*settings);
}

// Computes the chat's root note when the chat has no earlier answer: the workspace's root folder as it
// is now. None when the chat already holds an answer or anything on the way fails.
core::Task<std::optional<std::string>> list_root_note(AppState& state, const std::string& session_id,
                                                      const std::string& workspace_id) {
    // The lambda's scope releases the database lock before the wait below. A failed lookup counts
    // as answered, so an error leaves the note out instead of showing a listing that may be too
    // late.
    const bool answered = [&] {
        auto db = state.db.lock();
        auto found = storage::has_answer(db->connection, session_id);
        return !found || *found;
    }();
    // The note describes the root as the chat began. Once there is an answer, the folder may
    // already have been changed, so a listing made now could no longer claim that.
    if (answered) co_return std::nullopt;
    // A lambda handed to co_await as a temporary is destroyed twice by g++ 12: keep it named.
    auto listing = [&state, workspace_id] {
        // This body runs on the blocking pool. It owns its copy of the id but only refers to the
        // state, which must outlive it.
        auto root = load_workspace(state, workspace_id);
        if (!root) return std::optional<std::string>();
        auto entries = workspace::list_workspace_folder(*root, "");
        if (!entries) return std::optional<std::string>();
        return root_listing_note(*entries);
    };
    std::optional<std::string> note = co_await core::run_blocking_within(kDatabaseWorkBound, "listing the workspace for the prompt", std::move(listing));
    co_return note;
}

// The root note piece, computed once per reply and per chat.
core::Task<std::optional<std::string>> root_note_piece(RunContext& run, AppState& state) {
    // The record holds an optional inside an optional: the outer one tells whether the note was
    // settled, the inner one whether there is a note. A settled "none" therefore returns here as
    // well.
    if (auto kept = run.root_note.get()) co_return *kept;
    if (!run.workspace_id) co_return std::nullopt;
    std::optional<std::string> note = remembered_root_note(state, run.session_id);
    if (!note) {
        auto listing = list_root_note(state, run.session_id, *run.workspace_id);
        note = co_await std::move(listing);
        // Only a chat whose reply is still registered keeps it: a measurement from outside a reply must
        // not decide what later replies show.
        if (note && is_session_running(state, run.session_id)) remember_root_note(state, run.session_id, *note);
    }
    // A missing note is recorded too, so later turns of the reply do not list the folder again.
    co_return run.root_note.set_or_get(std::move(note));
}

// The project notes piece: read once per reply, tried again at the next turn while the workspace cannot
// be found.
core::Task<std::optional<std::string>> project_notes_piece(RunContext& run, AppState& state,
                                                           std::optional<std::uint32_t> window) {
    if (auto kept = run.project_notes.get()) co_return *kept;
    if (!run.workspace_id) co_return std::nullopt;
    const std::string workspace_id = *run.workspace_id;
    auto lookup = [&state, workspace_id] { return load_workspace(state, workspace_id); };
    auto root = co_await core::run_blocking_within(kDatabaseWorkBound, "finding the workspace for its notes", std::move(lookup));
    // Returning before anything is recorded is what lets the next turn try again. Once the folder
    // is found, the outcome is recorded even when there are no notes.
    if (!root) co_return std::nullopt;
    // The window of the turn that first reads the notes sets their size for the whole reply; later
    // turns get the same text even if their window differs.
    auto read = [folder = std::move(*root), window] {
        try {
            return read_project_notes(folder, window);
        } catch (const std::exception&) {
            return std::optional<std::string>();
        }
    };
    std::optional<std::string> notes = co_await core::run_blocking_left("reading the project notes", std::move(read));
    co_return run.project_notes.set_or_get(std::move(notes));
}

// Read anew at each turn. A failed read and a workspace without a linked repository both leave the
// piece out.
std::optional<std::string> github_piece(AppState& state, const std::optional<std::string>& workspace_id) {
    if (!workspace_id) return std::nullopt;
    auto db = state.db.lock();
    auto repository = storage::get_workspace_github_repo(db->connection, *workspace_id);
    if (!repository || !*repository) return std::nullopt;
    return github_note(**repository);
}

// The reply's roster when the chat's model leads a team now; none otherwise.
core::Task<std::optional<std::vector<LeaderWorker>>> reply_roster(RunContext& run, AppState& state,
                                                                 TeamLeadership& team) {
    // Asked before the kept roster, so a chat that stops leading during a reply loses its team
    // section at the next turn. While it still leads, the kept roster wins over the list found
    // here.
    std::optional<std::vector<LeaderWorker>> workers = team.leader_workers(run, state);
    if (!workers) co_return std::nullopt;
    if (auto kept = run.roster.get()) co_return std::move(*kept);
    auto probe = team.reply_roster(run, state, std::move(*workers));
    std::vector<LeaderWorker> roster = co_await std::move(probe);
    co_return run.roster.set_or_get(std::move(roster));
}

}  // namespace

void remember_root_note(AppState& state, std::string_view session_id, std::string text) {
    auto memory = state.prompt_memory.lock();
    (*memory)[std::string(session_id)].root_note = std::move(text);
}

std::optional<std::string> remembered_root_note(AppState& state, std::string_view session_id) {
    auto memory = state.prompt_memory.lock();
    auto found = memory->find(session_id);
    if (found == memory->end()) return std::nullopt;
    return found->second.root_note;
}

core::Task<std::expected<PromptFrame, CommandError>> build_system_prompt(PromptRequest request) {
    // The request lives in the coroutine's frame, but the run, the state and the team are only
    // referred to and must outlive the task.
    RunContext& run = request.run;
    AppState& state = request.state;
    TeamLeadership& team = request.team ? *request.team : team_leadership();

    const ApprovalMode approval = current_approval_mode(state, run.session_id);
    const AccessMode access = current_access_mode(state, run.session_id, run.access_ceiling);
    // The approval mode can lower the access: Agent access under Plan approval leaves only the
    // reading tools.
    const AccessMode effective = effective_access(access, approval);
    const bool reaches = effective != AccessMode::None;
    const bool may_change_files = effective == AccessMode::Edit || effective == AccessMode::Agent;
    const bool edits_unasked =
        approval == ApprovalMode::AcceptEdits || approval == ApprovalMode::Auto || approval == ApprovalMode::Bypass;
    // With a known rate the window is scaled by its rounded value: 20,000 tokens at 1.4 count with
    // 1.5 and come out as 10,000.
    const std::optional<std::uint32_t> window =
        scaled_window(request.num_ctx, rounded_rate(load_token_rate(state, run.session_id)));
    const bool catalog_wanted = reaches && settings_flag(state, [](const auto& s) { return s.skills_catalog; });

    const std::filesystem::path skills_folder = state.data_dir / "skills";
    // The job runs on another thread, so it gets copies of the skill list and the mode and does
    // not touch the run's record.
    std::vector<std::string> chosen = run.skills;
    const storage::ChatMode mode = run.mode;
    auto load = [skills_folder, chosen, mode, catalog_wanted]() -> std::expected<ChatSkills, std::string> {
        try {
            return load_chat_skills(skills_folder, chosen, mode, catalog_wanted);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            return std::unexpected(std::string("loading the chat's skills failed"));
        }
    };
    std::expected<ChatSkills, std::string> loaded = co_await core::run_blocking_left("loading the chat's skills", std::move(load));
    if (!loaded) co_return std::unexpected(command_error(ErrorCode::Internal, loaded.error()));

    std::optional<std::vector<LeaderWorker>> roster;
    // Without access the team is never asked, so no server is probed for a roster that nothing
    // would show.
    if (reaches) roster = co_await reply_roster(run, state, team);
    const bool leading = roster.has_value();

    // A slot's index is its place in the prompt. A new piece needs a larger vector and renumbered
    // slots after it; slots left empty add neither text nor a separator.
    std::vector<std::optional<std::string>> pieces(9);
    if (reaches) {
        const bool confine = settings_flag(state, [](const auto& s) { return s.agent_confine_commands; });
        const bool git_on = workspace_git_enabled(state, run.workspace_id);
        pieces[0] = prompt_opening(run.workspace_name, effective, approval, git_on, confine);
        pieces[1] = co_await root_note_piece(run, state);
        pieces[2] = co_await project_notes_piece(run, state, window);
        pieces[3] = github_piece(state, run.workspace_id);
        if (leading) {
            const LeaderSectionInputs inputs{*roster, effective, may_change_files, edits_unasked};
            pieces[4] = team.leader_section(run, state, inputs);
        }
    }
    // This note gets the access as set for the chat, not the effective one, into which the
    // approval mode has already been worked.
    pieces[5] = mode_note(approval, access);
    pieces[6] = request.unreviewed;
    pieces[7] = skills_catalog_section(*loaded, catalog_wanted, mode);
    pieces[8] = skills_block(*loaded, mode, effective, window, agent::brainstorming_guide());

    PromptFrame frame;
    frame.system = join_prompt_pieces(pieces);
    if (reaches) {
        // The definitions keep the registry's key order in the request.
        for (const auto& tool : agent::offered_tools(effective, workspace_git_enabled(state, run.workspace_id), leading))
            frame.tools.emplace_back(tool);
    }
    frame.closing_user_text = std::move(request.closing_user_text);
    frame.num_ctx = request.num_ctx;
    co_return frame;
}

}  // namespace tavlen::app
