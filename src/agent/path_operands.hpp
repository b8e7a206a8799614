#pragma once

#include "agent/confine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Which arguments of a command may name files, and where a path text leads. Everything here is pure
// except check_path_inside and exists_under_root, which read only existence and symbolic links.

namespace tavlen::agent {

// One flag per argument: true when the argument must not be taken for a path (a pattern, a script, a
// message, an exclude pathspec, a path that only touches git's index).
std::vector<bool> path_operands(std::string_view key, Args args);

// cp, mv, ln, rm, tee, touch, mkdir, install, truncate (compared as program keys).
bool is_file_writer(std::string_view program);

// Whether the program or any argument, as a program key, is one of `names`.
bool names_one_of(std::string_view program, Args args, std::span<const std::string_view> names);

// Where `text` leads from `working_folder` (absolute): nothing for a URL, "~" for the home folder or a
// path that cannot be resolved, otherwise the canonical path, or for a missing path the path resolved by
// hand (links followed, at most 40). Texts that look absolute on Windows are taken from "/".
std::optional<std::filesystem::path> check_path_inside(std::string_view text,
                                                       const std::filesystem::path& working_folder);

// The candidate paths one argument holds: itself, the text after each "=", an attached short-option
// value, and each of those without a leading "@".
std::vector<std::string> split_option_value(std::string_view arg);

// tar's name-substitution expressions, as (argument index, expression).
std::vector<std::pair<std::size_t, std::string>> tar_paths(std::string_view program, Args args);

// The s commands of a substitution script, as (delimiter, replacement).
std::vector<std::pair<char, std::string>> sed_commands(std::string_view script);

// The files curl reads that one argument's candidates name ("@file", and "<file" in form fields).
std::vector<std::string> url_arguments(std::span<const std::string> candidates, bool form_field);

// Whether "/" joined with `component` exists.
bool exists_under_root(std::string_view component);

// The text before its first "://" is one of the known URL schemes (ASCII case ignored).
bool is_url(std::string_view text);

// Begins with "/" or "\", or with an ASCII letter and ":".
bool is_absolute_path(std::string_view text);

// args[index] is a find name predicate (-name, -path, ...) and a value follows it.
bool find_name_predicate(Args args, std::size_t index);

// The first argument that is empty or not an option, stepping over the values of git's global options.
std::optional<std::size_t> git_subcommand_position(Args args);

// The first index from `start` on whose argument is one of `names`.
std::optional<std::size_t> next_arg_in(Args args, std::size_t start, std::span<const std::string_view> names);

}  // namespace tavlen::agent
