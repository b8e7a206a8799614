#include "app/commands/workspace_commands.hpp"

namespace tavlen::app {

// The workspace family fills this in; until then opening by path answers like a command without a body.
std::expected<storage::Workspace, CommandError> open_workspace_by_path(App&, const std::filesystem::path&) {
    return std::unexpected(command_error(ErrorCode::Internal, "open_workspace_path is not available yet"));
}

}  // namespace tavlen::app
