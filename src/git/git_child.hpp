#pragma once

#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

// Internal to the git library: how every git child is given its environment, and the few short queries
// that start git without the runner (they feed the runner's own overrides).
namespace tavlen::git::detail {

// The fixed values and the variables copied from this process that every git child gets; with `network`
// also those that reach remotes (ssh agents, proxies, certificates, tokens) and the allowed protocols.
std::vector<std::string> base_environment(bool network);

// This process's PATH, where "git" is looked up.
std::string program_search_path();

// Runs git with `args` in `working_dir` and the base environment plus `extra_env`, without overrides:
// standard input and standard error are the null device, standard output is read whole. A run that
// outlives 30 seconds is ended like any runner call. The error is the start failure.
std::expected<core::ProcessResult, core::ProcessError> run_git_direct(const std::vector<std::string>& args,
                                                                      const std::filesystem::path& working_dir,
                                                                      const std::vector<std::string>& extra_env = {});

// Up to `max_bytes` of a regular file (symbolic links followed), or none when it cannot be opened or read
// or is not a regular file.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Whether `inner` is `outer` or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The NUL-separated pieces of text; the text after the last NUL is a piece only when not empty.
std::vector<std::string_view> split_at_nul(std::string_view text);

// The code points of UTF-8 text, each ill-formed byte read as U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

// ASCII white space removed at both ends.
std::string_view trim(std::string_view s);

}  // namespace tavlen::git::detail
