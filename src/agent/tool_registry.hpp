#pragma once

// The fixed table of the tools a model may call: names, the access each needs, the category stored
// with every tool action, and the definitions (description and parameter schema) sent with a model
// request. Static data; everything here is pure and safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/chats.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::agent {

using storage::AccessMode;
using storage::ToolCategory;

// Stored as its id (u8) and by name in the tool column of tool actions; the order is the ids' order.
enum class Tool : std::uint8_t {
    WorkspaceList,
    WorkspaceRead,
    WorkspaceSearch,
    GitStatus,
    GitDiff,
    SkillLoad,
    EditFile,
    WriteFile,
    RunCommand,
    GitCommit,
    TeamDelegate,
    TeamWait,
    TeamReview,
};

inline constexpr std::size_t kToolCount = 13;

// Every tool in id order.
const std::vector<Tool>& all_tools();

// The name a model sends in a call, such as "workspace_list".
std::string_view tool_name(Tool tool);
// The lowest access at which the tool exists.
AccessMode tool_level(Tool tool);
ToolCategory tool_category(Tool tool);
// git_status, git_diff and git_commit: offered only while Git is on for the workspace.
bool is_git_tool(Tool tool);
// team_delegate, team_wait and team_review: offered only to the leader of a team with a worker.
bool is_team_tool(Tool tool);

// The description sent as the definition's "description".
std::string_view tool_description(Tool tool);

// The parameter schema: {"type":"object","properties":{...},"required":[...]} ("required" left out when
// no parameter is required). Keys are in ascending byte order wherever the value is written.
nlohmann::json tool_parameters(Tool tool);

// {"type":"function","function":{"name","description","parameters"}}.
nlohmann::json tool_definition(Tool tool);

// The definitions offered to a chat's or task's model for one request, in id order: nothing at access
// none; otherwise each tool whose level the access reaches, the Git tools only with Git on and the team
// tools only when the run's model leads a team with at least one worker.
std::vector<nlohmann::json> offered_tools(AccessMode access, bool git_enabled, bool leads_team);

// The tool whose name is exactly `name` (case and every byte), or none.
std::optional<Tool> tool_from_name(std::string_view name);

// "unknown tool {}" with the name as the model sent it.
std::string unknown_tool_text(std::string_view name);

}  // namespace tavlen::agent
