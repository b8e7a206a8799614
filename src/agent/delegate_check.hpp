#pragma once

// The leader's team_delegate call, checked before it is shown for approval or run: the job type, the
// strategy, the access a file-changing job needs, the inputs, the owned files and the input budget.
// Synchronous; runs on the blocking thread of the call's preparation and writes nothing.

#include <expected>
#include <string>

#include "agent/prepare_error.hpp"
#include "agent/tool_args.hpp"
#include "agent/tool_context.hpp"

namespace tavlen::agent {

// What a checked delegation gives the prepared call.
struct DelegateCheck {
    std::string title;     // "Delegate {job type}: {short description of the inputs}"
    DelegateArgs request;  // the job as the leadership creates it
};

// Refusals are invalid_arguments sentences for the leader model; failures of reading a file or of git
// keep the class their source gave them.
std::expected<DelegateCheck, PrepareError> check_delegate_call(const ToolContext& context, const DelegateArgs& args,
                                                               AccessMode access);

}  // namespace tavlen::agent
