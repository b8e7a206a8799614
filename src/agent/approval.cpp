/*
 * Decides whether a prepared tool call must be put to the user before it runs. needs_approval
 * applies the rule for the tool and mode first; a call that this does not settle falls through to
 * final_checks, where a call marked outside asks in every mode.
 */
#include "agent/approval.hpp"

#include "agent/harmless_command.hpp"
#include "core/text_case.hpp"

#include <algorithm>

namespace tavlen::agent {

namespace {

// A git attributes file decides which filters and diff drivers git runs, so an edit of one always asks.
bool touches_git_attributes(const std::optional<storage::ActionPreview>& preview) {
    // Without a preview, or with one that is not a patch, there are no file paths to test.
    if (!preview) return false;
    const auto* patch = std::get_if<storage::ActionPreview::Patch>(&preview->value);
    if (!patch) return false;
    return std::ranges::any_of(patch->files, [](const storage::FileDiff& file) {
        const std::size_t sep = file.path.find_last_of("/\\");
        // Only the last path part counts, in any letter case: "sub\.GitAttributes" matches.
        const std::string_view name =
            sep == std::string::npos ? std::string_view(file.path) : std::string_view(file.path).substr(sep + 1);
        return core::equals_ignoring_ascii_case(name, ".gitattributes");
    });
}

// The checks every call passes that was not asked by tool and mode.
bool final_checks(const PreparedCall& call, ApprovalMode mode) {
    if (call.outside) return true;
    if (mode != ApprovalMode::Auto) return false;
    return call.git_secrets_risk || call.cwd_protected;
}

}  // namespace

bool needs_approval(const PreparedCall& call, ApprovalMode mode) {
    switch (call.tool) {
        case Tool::WorkspaceList:
        case Tool::WorkspaceRead:
        case Tool::WorkspaceSearch:
        case Tool::GitStatus:
        case Tool::GitDiff:
        case Tool::SkillLoad:
        case Tool::TeamDelegate:
        case Tool::TeamWait:
        case Tool::TeamReview:
            break;
        case Tool::EditFile:
        case Tool::WriteFile:
            if (mode == ApprovalMode::Manual || mode == ApprovalMode::Plan) return true;
            // Returns before the attributes test, so in this mode only an outside edit asks.
            if (mode == ApprovalMode::Bypass) return call.outside.has_value();
            if (touches_git_attributes(call.preview)) return true;
            break;
        case Tool::RunCommand:
            if (mode == ApprovalMode::Bypass) return call.outside.has_value();
            // Only a harmless command in Auto mode goes on to the final checks.
            if (mode != ApprovalMode::Auto || !is_harmless_command(call.preview)) return true;
            break;
        case Tool::GitCommit:
            if (mode != ApprovalMode::Bypass) return true;
            break;
    }
    return final_checks(call, mode);
}

std::string_view approval_decision_word(ToolCategory category, ApprovalMode mode) {
    // Reads get the same word whatever the mode.
    if (category == ToolCategory::Read) return "auto";
    return storage::to_text(mode);
}

}  // namespace tavlen::agent
