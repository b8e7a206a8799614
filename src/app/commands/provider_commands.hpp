#pragma once

// The provider command family: the model servers the user added, their API keys in the credential
// store, and what their servers list.

#include "app/commands/command_table.hpp"
#include "core/json_reader.hpp"

#include <string>

namespace tavlen::app {

// Reads a ProviderInput strictly (a key twice, a missing or mistyped key fail), as the router checks it.
core::json::ReadResult<void> check_provider_input(const core::json::Value& v);

struct AppState;

// Drops the provider's context windows that were learned from replies (they carry a time); windows
// read from the server's model information stay. Takes the cache's lock only.
void forget_learned_context_windows(AppState& state, const std::string& provider_id);

CommandResult list_providers(App& app, const Args& args);
core::Task<CommandResult> create_provider(App& app, Args args);
core::Task<CommandResult> update_provider(App& app, Args args);
core::Task<CommandResult> delete_provider(App& app, Args args);
core::Task<CommandResult> test_provider(App& app, Args args);
core::Task<CommandResult> list_models(App& app, Args args);
core::Task<CommandResult> test_model_tools(App& app, Args args);

}  // namespace tavlen::app
