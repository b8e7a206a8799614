#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlen::git {

// One configuration override handed to git through GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n; git ranks these
// above every file, and for a single-valued key a later pair wins.
struct ConfigPair {
    std::string key;
    std::string value;
    bool operator==(const ConfigPair&) const = default;
};
// For test failure messages.
void PrintTo(const ConfigPair& pair, std::ostream* os);
using ConfigPairs = std::vector<ConfigPair>;

// What the user's trusted (system, global, command-line) configuration says about programs git may run,
// for one repository folder or for none.
struct GlobalOverrides {
    // gpg.program, gpg.openpgp.program, gpg.ssh.program, gpg.x509.program, gpg.ssh.defaultKeyCommand.
    ConfigPairs signing_pairs;
    // core.sshCommand, core.askPass, an emptied credential.helper, then each trusted credential helper.
    ConfigPairs transport_pairs;
    // The user's own global attributes file, copied into the generated one.
    std::optional<std::filesystem::path> user_attributes;
};

// The overrides for a repository folder (or none), computed once per folder for the life of the process
// and shared read-only. Any thread.
std::shared_ptr<const GlobalOverrides> dangerous_global_config(const std::optional<std::filesystem::path>& repository);

// The pairs that keep anything the configuration of the repository around `folder` (and of the
// repositories of `extra_paths`, and of their checked-out submodules) names from running a program or
// printing secret files, while trusted settings keep working: nine fixed pairs, the repositories' filter,
// diff, merge and hook pairs, the signing programs and core.attributesFile. `require_filters` marks the
// repository's own filter drivers required; `run_hooks` leaves hooks alone; `command_child` also keeps the
// repositories' aliases that run shell commands, editors, pagers, transport programs and credential
// helpers away from a git that a command started. Never fails: a problem only leaves out the pairs it
// would have given. Any thread; blocks while git lists configuration.
ConfigPairs inspect_repo_config(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& extra_paths,
                                bool require_filters, bool run_hooks, bool command_child = false);

// The key of the repositories' own configuration (around `folder`, of `extra_paths` and of their
// submodules) that names a program where git takes the first value it finds, so that no override can
// replace it: core.gitProxy, remote.<name>.uploadpack, remote.<name>.receivepack. None when every such
// key is unset or first set by trusted configuration. Any thread; blocks while git lists configuration.
std::optional<std::string> first_value_program_key(const std::filesystem::path& folder,
                                                   const std::vector<std::filesystem::path>& extra_paths);

// The pairs that make the repository's own HTTP and proxy settings inert for runs that reach remotes;
// none outside a repository.
ConfigPairs network_overrides(const std::filesystem::path& folder);

// The generated attributes file that git runs in `folder` get as core.attributesFile, or none when it
// could not be written; callers that would otherwise print files that may hold secrets refuse then.
std::optional<std::filesystem::path> attributes_file_for(const std::filesystem::path& folder);

}  // namespace tavlen::git
