#pragma once

#include <string_view>

namespace tavlen::app {

struct AppState;

// Ends a chat's open team work when nothing will decide it any more (its reply ended without a decision,
// its access changed, it or its workspace is going away): the chat's running jobs are stopped, and each
// stored file-changing job that waits for a decision gets its final one, "discarded", or "unreviewed" for
// a direct job (its changes are already in the project). With file_jobs_only, only running jobs that
// change files are stopped, and running direct jobs are left undecided for their runner. Database failures
// are swallowed: what could not be read or decided stays as it was. Whether anything was stopped or
// decided; the caller then emits team_changed. Takes the locks it needs, never two at once; the caller
// must hold none.
bool settle_team_jobs(AppState& state, std::string_view session_id, bool file_jobs_only);

}  // namespace tavlen::app
