#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::git {

// The file-name rules of the secret-file check, as gitattributes patterns, each marked "-diff" in the
// generated file; anything that asks git which such files a repository shows builds on the same list.
inline constexpr std::array<std::string_view, 41> secret_diff_patterns = {
    ".env", ".env.*", ".netrc", ".npmrc", ".pypirc", ".git-credentials", ".pgpass", ".htpasswd", ".envrc",
    ".dev.vars", "credentials", "credentials.toml", "terraform.tfstate*", "authkey_*.p8", "id_rsa*", "id_dsa*",
    "id_ed25519*", "id_ecdsa*", "*.pem", "*.key", "*.p12", "*.pfx", "*.keystore", "*.jks", "*.ppk", "*.tfvars",
    "*.kdbx", ".env-*", ".env_*", "*.env", ".envrc.*", ".vault-token", ".dockercfg", "secrets.yml", "secrets.yaml",
    "secrets.json", "service-account*.json", "**/.ssh/**", "**/.gnupg/**", "**/.docker/config.json",
    "**/.kube/config",
};

// Templates of such files hold no secrets; coming later, these lines give them their diffs back.
inline constexpr std::array<std::string_view, 9> secret_diff_exceptions = {
    "*.example",    "*.sample",     "*.template",    ".env-example",  ".env-sample",
    ".env-template", ".env_example", ".env_sample", ".env_template",
};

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
