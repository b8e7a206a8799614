#pragma once

// The PATH commands run with: what the user's login shell reports, then this program's own PATH, then
// the usual tool folders. A program started from the desktop's launcher often lacks the folders a
// developer's shell start-up adds (version managers, language tools).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/tool_paths.hpp"

namespace tavlen::agent {

// Asks a login shell (an absolute path) for its PATH: none when it cannot be started, has not exited
// within `limit` (it is killed then), or prints nothing but white space. The shell gets this process's
// environment, the null device for input and errors, and no other descriptor. Blocks; any thread.
std::optional<std::string> ask_login_shell(const std::string& shell,
                                           std::chrono::milliseconds limit = std::chrono::seconds(3));

using LoginShellProbe = std::function<std::optional<std::string>(const std::string& shell)>;

// The PATH built from SHELL, PATH and HOME as `env` gives them, asking the shell through `probe` when
// SHELL is an absolute path. Only absolute folders are kept, each once, in the order found.
std::string compute_login_shell_path(const EnvLookup& env, const LoginShellProbe& probe);

// compute_login_shell_path over this process's environment and login shell, computed once for the life
// of the process; concurrent first callers wait for the one computation. Any thread.
const std::string& login_shell_path();

}  // namespace tavlen::agent
