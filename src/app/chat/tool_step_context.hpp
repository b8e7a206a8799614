#pragma once

// What a chat's tool call is prepared and run against, built afresh for each call so that a setting or
// a team job that changed during a long reply counts at the next call; and the record of a call that
// ended before it could be stored in full.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_context.hpp"
#include "providers/chat_stream.hpp"

namespace tavlen::app {

struct AppState;
struct RunContext;

// The tool context of a chat's reply: its workspace root (through load_workspace), the skills folder,
// whether commands are kept inside the project (on when the settings cannot be read), outside reads
// (always allowed for a chat, with approval), Git for the workspace, whether the chat leads a team
// (leader_workers), the chat's direct jobs, every claimed file of the workspace with how its job stands
// for this chat, the direct job busy in the workspace, and the chat's finished jobs whose results may be
// applied (done, undecided or accepted, neither direct nor still on the job registry's board; a result
// the tolerant reader cannot read gives an entry without changes). Fails with "this chat has no
// workspace", the workspace's lookup text or a storage text. Takes the database lock, then the job
// registry's, one after the other, and reads the file system: call it from blocking work, holding none
// of AppState's locks.
std::expected<agent::ToolContext, std::string> build_tool_context(AppState& state, const RunContext& run);

// Records a call that failed before it was stored in full: a tool action inserted as running (the tool
// name as the model wrote it, "Delegate {job type}" for a team_delegate naming a known job type, else
// "Call {name}", the category by name, no preview and no provenance), then finished as failed with no
// decision and no result, `text` as both its model result and its error; one tool_action_updated. A
// storage failure drops the record silently. Takes the database lock twice; the caller holds none.
void describe_team_call(RunContext& run, AppState& state, std::string_view message_id,
                        const providers::ToolCall& call, std::string_view text);

}  // namespace tavlen::app
