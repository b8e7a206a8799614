#include "agent/delegate_check.hpp"

namespace tavlen::agent {

// Until the team jobs exist no chat leads a team, so preparation refuses team_delegate before it gets
// here; should a caller still arrive, nothing is delegated.
std::expected<DelegateCheck, PrepareError> check_delegate_call(const ToolContext&, const DelegateArgs&, AccessMode) {
    return std::unexpected(PrepareError::failed("team jobs cannot be delegated in this version of Tavlen"));
}

}  // namespace tavlen::agent
