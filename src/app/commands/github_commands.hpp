#pragma once

// The GitHub commands. Each but the three sign-in commands starts with github_connection and reports
// GitHub's failures through command_error_from_github. The database lock is held only around loading
// and saving the settings, never across gh, the credential store or a request.

#include <expected>

#include "app/commands/command_table.hpp"
#include "github/client.hpp"
#include "storage/settings.hpp"

namespace tavlen::app {

struct AppState;

// credentials for BadToken, not_found for NotFound, git_hub for the rest; the message is the error's text.
CommandError command_error_from_github(const github::GitHubError& error);

// The client of this command call: the source from the settings, its token read on the blocking pool.
core::Task<std::expected<github::GitHubClient, CommandError>> github_connection(AppState& state);

// Stores the source in the settings under the database lock; sends no event.
std::expected<void, CommandError> set_github_source(AppState& state, storage::GitHubSource source);

// {"source", "login", "error"}: who is signed in, asking GitHub /user each time the source is not none.
// Fails only when the settings cannot be loaded.
core::Task<CommandResult> github_status(App& app, Args args);
// Signs in with a pasted token (stored in the credential store once GitHub accepted it) or with gh's
// token (read afresh), stores the source and sends settings_changed.
core::Task<CommandResult> github_connect(App& app, Args args);
// Forgets gh's token and the stored token, sets the source none and sends settings_changed.
core::Task<CommandResult> github_disconnect(App& app, Args args);

// The user's repositories, most recently updated first.
core::Task<CommandResult> github_repos(App& app, Args args);
// A repository's open issues (at most 50), one issue with its latest comments, and its 20 latest pull
// requests with the checks of the open ones. `owner` and `name` must each be a plain GitHub name
// (invalid_input "use the form owner/name" before any request), so no argument can change which API
// path is asked with the user's token.
core::Task<CommandResult> github_issues(App& app, Args args);
core::Task<CommandResult> github_issue(App& app, Args args);
core::Task<CommandResult> github_pulls(App& app, Args args);

}  // namespace tavlen::app
