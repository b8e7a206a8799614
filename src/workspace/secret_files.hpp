#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tavlen::workspace {

// The one rule that decides whether a path lies inside git's folder or names a file that may hold
// secrets. Returns the reason text, or none. Only the text decides: "/" separates names, empty and "."
// segments are dropped, each name is compared in ASCII lower case. Pure and constant-time per name;
// safe on any thread.
std::optional<std::string_view> protected_path_reason(std::string_view path);

inline constexpr std::string_view kReasonGit = "Tavlen never writes inside .git";
inline constexpr std::string_view kReasonSsh = "may contain SSH keys";
inline constexpr std::string_view kReasonGpg = "may contain GPG keys";
inline constexpr std::string_view kReasonSecrets = "may contain secrets";

// The file-name tables of the rule, in lower case, for anything that must mirror it (the generated
// git attributes file and its tests). protected_path_reason is built on exactly these.
namespace secret_names {
// Names of four bytes or more ending in one of these are never secret by name.
inline constexpr std::array<std::string_view, 3> kExceptionSuffixes = {".example", ".sample", ".template"};
inline constexpr std::array<std::string_view, 16> kEquals = {
    ".env",      ".envrc",     ".netrc",       ".npmrc",       ".pypirc",   ".pgpass",
    ".htpasswd", ".dev.vars",  ".vault-token", ".dockercfg",   ".git-credentials",
    "credentials", "credentials.toml", "secrets.yml", "secrets.yaml", "secrets.json"};
inline constexpr std::array<std::string_view, 7> kPrefixes = {".env.",   ".envrc.", "terraform.tfstate", "id_rsa",
                                                              "id_dsa", "id_ed25519", "id_ecdsa"};
inline constexpr std::array<std::string_view, 10> kSuffixes = {".env", ".pem", ".key",  ".p12",   ".pfx",
                                                               ".keystore", ".jks", ".ppk", ".tfvars", ".kdbx"};
// Names beginning with .env- or .env_ are secret, except these six.
inline constexpr std::array<std::string_view, 2> kEnvVariantPrefixes = {".env-", ".env_"};
inline constexpr std::array<std::string_view, 6> kEnvVariantExceptions = {
    ".env-example", ".env-sample", ".env-template", ".env_example", ".env_sample", ".env_template"};
// Secret when the name begins with the first text and ends with the second.
inline constexpr std::array<std::array<std::string_view, 2>, 2> kPrefixSuffixPairs = {
    {{"service-account", ".json"}, {"authkey_", ".p8"}}};
}  // namespace secret_names

}  // namespace tavlen::workspace
