#pragma once

// The two messages through which a worker model sees its job: a system message with its one narrow
// task, the exact shape of its answer and the rules, and a user message with the leader's instructions
// and the job's inputs. Also the messages of a rework, where the worker's previous answer and the
// leader's feedback come along. Pure and safe on any thread.

#include <string>
#include <string_view>

#include "agent/delegate_check.hpp"

namespace tavlen::agent {

struct WorkerMessages {
    std::string system;
    std::string user;
    bool operator==(const WorkerMessages&) const = default;
};

// The system text of a delegated job of this type, ending with the decline rule.
std::string worker_system_text(JobType type);

// The system text of a direct job, whose worker changes its owned files itself with the tools.
std::string direct_system_text();

// The first try: the type's system text and worker_user_message.
WorkerMessages worker_system_prompt(const JobRequest& request);

// worker_instructions_text followed directly by worker_input_text.
std::string worker_user_message(const JobRequest& request);

// The instructions (trimmed), the acceptance check, and, when the job owns files, the owned files and
// the inputs that are read-only context.
std::string worker_instructions_text(const JobRequest& request);

// "\nINPUT\n", a block per input file (a line range says so in its opening line), then the free text.
std::string worker_input_text(const JobRequest& request);

// A rework: the system text as on the first try, and a user message with the leader's feedback and the
// worker's previous answer. `previous_result` is the job's stored result; it is shown as compact JSON
// with sorted keys and without the keys the worker never wrote (file hashes, a code task's covers), or
// verbatim when it is not JSON.
WorkerMessages build_worker_messages(const JobRequest& request, std::string_view previous_result,
                                     std::string_view feedback);

}  // namespace tavlen::agent
