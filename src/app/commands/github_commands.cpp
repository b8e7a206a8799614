/*
 * Runs the GitHub commands as coroutines that hand failures back as CommandError values, except
 * that the status command carries token and GitHub failures as text in a successful reply. The
 * sign-in commands change the source kept in the settings and, for a pasted token, the credential
 * store. The browsing commands build a client from that source and turn GitHub's typed results
 * into JSON. Token reads and credential store calls go through run_command_work, while requests to
 * GitHub are awaited directly. A new source is saved first and announced afterwards.
 */
#include "app/commands/github_commands.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/commands/blocking_work.hpp"
#include "app/base/events.hpp"
#include "github/browse.hpp"
#include "github/sign_in.hpp"
#include "storage/credentials.hpp"

namespace tavlen::app {
namespace {

using storage::GitHubSource;

template <typename T>
using CommandOutcome = std::expected<T, CommandError>;

// The lock ends with this function, so callers may suspend afterwards. What they get is a
// snapshot: to change a setting, load it again under the lock, as set_github_source does.
CommandOutcome<storage::AppSettings> load_github_settings(AppState& state) {
    auto db = state.db.lock();
    auto settings = storage::load_settings(db->connection);
    if (!settings) return std::unexpected(command_error_from(settings.error()));
    return std::move(*settings);
}

// What a task of the sign-in commands that ended without a result was doing.
constexpr std::string_view kSignInWork = "GitHub sign-in";

CommandError token_error(github::TokenError error) {
    return command_error(ErrorCode::Credentials, std::move(error.message));
}

CommandError credential_error(const storage::CredentialError& error) {
    return command_error(ErrorCode::Credentials, storage::format_credential_error(error));
}

// The work captures the source and a copy of the GitHub configuration, so it holds no reference to
// the state while it runs elsewhere. The source may be None here, because github_connection does
// not filter it; github_token then supplies the error.
core::Task<CommandOutcome<std::string>> token_of(AppState& state, GitHubSource source) {
    auto read = [source, config = state.github] { return github::github_token(source, config); };
    auto to_error = token_error;
    co_return co_await run_command_work(WorkKind::Owned, kSignInWork, std::move(read), to_error);
}

// All three keys are present in each reply, with null for a missing login or error. The tests
// compare the reply as text, so the order of the keys matters too.
Json status_json(GitHubSource source, std::optional<std::string> login, std::optional<std::string> error) {
    Json out = Json::object();
    out["source"] = std::string(storage::to_text(source));
    out["login"] = login ? Json(*login) : Json(nullptr);
    out["error"] = error ? Json(*error) : Json(nullptr);
    return out;
}

// Loads the settings again, so the event carries what was really saved. It takes the database lock
// itself and must be called without it. If the reload fails no event is sent, and the command
// still succeeds because its change is already stored.
void announce_settings(App& app) {
    auto settings = load_github_settings(*app.state());
    if (settings)
        emit_app_event(app, event::SettingsChanged{RecordJson{storage::serialize_settings(*settings)}});
}

}  // namespace

CommandError command_error_from_github(const github::GitHubError& error) {
    ErrorCode code = ErrorCode::GitHub;
    if (std::holds_alternative<github::GitHubError::BadToken>(error.kind)) code = ErrorCode::Credentials;
    if (std::holds_alternative<github::GitHubError::NotFound>(error.kind)) code = ErrorCode::NotFound;
    return command_error(code, github::github_error_message(error));
}

// Only builds the client and sends no request, so a token that GitHub rejects passes here and
// fails at the caller's first request.
core::Task<std::expected<github::GitHubClient, CommandError>> github_connection(AppState& state) {
    auto settings = load_github_settings(state);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto token = co_await token_of(state, settings->github);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return github::github_client(std::move(*token), state.github);
}

// Loading, changing and saving happen under one lock. With two separate locks, a settings change
// made in between would be overwritten by the older copy saved here.
std::expected<void, CommandError> set_github_source(AppState& state, GitHubSource source) {
    auto db = state.db.lock();
    auto settings = storage::load_settings(db->connection);
    if (!settings) return std::unexpected(command_error_from(settings.error()));
    settings->github = source;
    if (auto saved = storage::save_settings(db->connection, *settings); !saved)
        return std::unexpected(command_error_from(saved.error()));
    return {};
}

core::Task<CommandResult> github_status(App& app, Args) {
    AppState& state = *app.state();
    auto settings = load_github_settings(state);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    const GitHubSource source = settings->github;
    // Without a source there is nothing to ask: no token is read and no request is sent.
    if (source == GitHubSource::None) co_return status_json(source, std::nullopt, std::nullopt);
    auto token = co_await token_of(state, source);
    // From here on a failure is part of the status, not of the command: the reply is a success
    // with a null login and the error's text.
    if (!token) co_return status_json(source, std::nullopt, token.error().message);
    const auto client = github::github_client(std::move(*token), state.github);
    auto login = co_await github::github_user(client);
    if (!login) co_return status_json(source, std::nullopt, github::github_error_message(login.error()));
    co_return status_json(source, std::move(*login), std::nullopt);
}

// The order is check, store, switch, announce. A token that cannot be read or that GitHub refuses
// returns before anything is stored. The arguments are taken by value, so they live in the
// coroutine's frame across its suspensions.
core::Task<CommandResult> github_connect(App& app, Args args) {
    AppState& state = *app.state();
    // A text that names no known source becomes None and is refused below just like an explicit
    // "none".
    const auto source = storage::from_text<GitHubSource>(args.string("source")).value_or(GitHubSource::None);
    std::string token;
    switch (source) {
        case GitHubSource::None:
            co_return std::unexpected(command_error(ErrorCode::InvalidInput, "choose how to connect"));
        case GitHubSource::Token: {
            const std::string pasted = args.opt_string("token").value_or("");
            // Trims blanks at both ends. For "  t0k  " the first other character is at 2 and the
            // last at 4, so 4 - 2 + 1 = 3 characters are kept. A missing token becomes "" and,
            // like one of blanks only, finds nothing here.
            const auto first = pasted.find_first_not_of(" \t\n\r\f\v");
            if (first == std::string::npos)
                co_return std::unexpected(command_error(ErrorCode::InvalidInput, "paste a token"));
            token = pasted.substr(first, pasted.find_last_not_of(" \t\n\r\f\v") - first + 1);
            break;
        }
        case GitHubSource::GhCli: {
            // Without this, token_of could answer with a token cached before the user signed in to
            // gh again.
            github::clear_gh_token_cache();
            auto read = co_await token_of(state, source);
            if (!read) co_return std::unexpected(std::move(read.error()));
            token = std::move(*read);
            break;
        }
    }
    std::optional<std::string> login;
    {
        // The client gets a copy, because a pasted token is still needed for the credential store
        // below.
        const auto client = github::github_client(token, state.github);
        auto user = co_await github::github_user(client);
        if (!user) co_return std::unexpected(command_error_from_github(user.error()));
        login = std::move(*user);
    }
    // A token from gh is not stored; later commands read it through token_of again.
    if (source == GitHubSource::Token) {
        // The closure takes the token over, so the variable must not be used after this line.
        auto store = [token = std::move(token)] {
            return storage::set_credential(storage::kGitHubTokenAccount, token);
        };
        auto to_error = credential_error;
        auto stored = co_await run_command_work(WorkKind::Owned, kSignInWork, std::move(store), to_error);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
    }
    // Runs after the credential is stored, so the settings do not name a token source whose token
    // could not be saved.
    if (auto set = set_github_source(state, source); !set) co_return std::unexpected(std::move(set.error()));
    announce_settings(app);
    co_return status_json(source, std::move(login), std::nullopt);
}

core::Task<CommandResult> github_disconnect(App& app, Args) {
    AppState& state = *app.state();
    github::clear_gh_token_cache();
    // Loaded before the deletion because the source in use decides whether a failed deletion
    // counts.
    auto settings = load_github_settings(state);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // The deletion's own failure is the command's only when the user chose a token: then it must surely be
    // gone; for another source a leftover entry is harmless.
    auto forget = [] {
        // The store's error travels as the success value, where nullopt means deleted. The outer
        // expected therefore fails only when the work itself gave no result, and as_is passes that
        // error on unchanged.
        auto deleted = storage::delete_credential(storage::kGitHubTokenAccount);
        return std::expected<std::optional<storage::CredentialError>, CommandError>(
            deleted ? std::nullopt : std::optional(deleted.error()));
    };
    auto as_is = [](CommandError e) { return e; };
    auto failed = co_await run_command_work(WorkKind::Owned, kSignInWork, std::move(forget), as_is);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    // Returning here leaves the source at token, so the user can try to disconnect again.
    if (*failed && settings->github == GitHubSource::Token)
        co_return std::unexpected(credential_error(**failed));
    if (auto set = set_github_source(state, GitHubSource::None); !set)
        co_return std::unexpected(std::move(set.error()));
    announce_settings(app);
    co_return Json(nullptr);
}

namespace {

// The repository of a command's arguments, when both parts are names GitHub could have given.
std::expected<github::RepoRef, CommandError> repo_argument(const Args& args) {
    // Joins the parts, splits them again and demands the same two parts back. Owner "o/.." with
    // name "r" gives "o/../r", which is refused.
    auto repo = github::split_repo_path(args.string("owner") + "/" + args.string("name"));
    if (!repo || repo->owner != args.string("owner") || repo->name != args.string("name"))
        return std::unexpected(command_error(ErrorCode::InvalidInput, "use the form owner/name"));
    return std::move(*repo);
}

}  // namespace

core::Task<CommandResult> github_repos(App& app, Args) {
    auto client = co_await github_connection(*app.state());
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto repos = co_await github::list_repos(*client);
    if (!repos) co_return std::unexpected(command_error_from_github(repos.error()));
    Json out = Json::array();
    for (const auto& r : *repos) out.push_back(github::repo_info_json(r));
    co_return out;
}

core::Task<CommandResult> github_issues(App& app, Args args) {
    // Checked before the connection, so a bad name is reported even when no source is set, and no
    // token is read for it.
    auto repo = repo_argument(args);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto client = co_await github_connection(*app.state());
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto issues = co_await github::list_open_issues(*client, repo->owner, repo->name);
    if (!issues) co_return std::unexpected(command_error_from_github(issues.error()));
    Json out = Json::array();
    for (const auto& i : *issues) out.push_back(github::issue_summary_json(i));
    co_return out;
}

core::Task<CommandResult> github_issue(App& app, Args args) {
    auto repo = repo_argument(args);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    const std::uint64_t number = args.number("number");
    auto client = co_await github_connection(*app.state());
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The issue and its comments succeed or fail together: if the comments cannot be fetched, the
    // command fails although the issue was read.
    auto detail = co_await github::fetch_issue_detail(*client, repo->owner, repo->name, number);
    if (!detail) co_return std::unexpected(command_error_from_github(detail.error()));
    co_return github::issue_detail_json(*detail);
}

core::Task<CommandResult> github_pulls(App& app, Args args) {
    auto repo = repo_argument(args);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto client = co_await github_connection(*app.state());
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto pulls = co_await github::list_pulls(*client, repo->owner, repo->name);
    if (!pulls) co_return std::unexpected(command_error_from_github(pulls.error()));
    Json out = Json::array();
    for (const auto& p : *pulls) out.push_back(github::serialize_pull_summary(p));
    co_return out;
}

}  // namespace tavlen::app
