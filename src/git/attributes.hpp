#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::git {

// Sets the folder for generated attributes files. Only the first call in a process has an effect; the
// application makes it at start-up with its data folder, before the first git call. Any thread.
void set_git_scratch_dir(const std::filesystem::path& folder);

// The content of the generated attributes file: the user's own global attributes file (when it reads as
// UTF-8), then the lines that mark every file name that may hold secrets "-diff" and their exceptions
// "!diff", so git prints no content of such files in diffs.
std::string attributes_file_content(const std::optional<std::filesystem::path>& user_attributes);

// "attributes-" and the 16 hex digits of SipHash-1-3 (keys zero) over the content and one 0xFF byte: the
// same content always gets the same name.
std::string attributes_file_name(std::string_view content);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

// Makes sure the generated file for this user file exists in the scratch folder (written once per
// content and process; an existing file with the right content is only recorded) and returns its path,
// or none when it could not be written. Safe from any thread; no lock is held while files are touched.
std::optional<std::filesystem::path> write_attributes_file(const std::optional<std::filesystem::path>& user_attributes);

}  // namespace tavlen::git
