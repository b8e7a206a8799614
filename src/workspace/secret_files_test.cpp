/*
 * Checks protected_path_reason against one table of paths, each with the reason it must give or
 * none. The rows follow the order in which the rule decides: folder names anywhere in the path,
 * then the parent folder, then the last name against the file-name tables. Near misses sit beside
 * the matches, so a pattern that grows too wide fails here as well as one that stops matching.
 * Rows are independent of each other, since the function keeps no state between calls.
 */
#include "workspace/secret_files.hpp"

#include <gtest/gtest.h>

namespace tavlen::workspace {
namespace {

constexpr std::string_view kNone = "";

// Order matters as much as the patterns. ".ssh/id_rsa.example" is still protected because the
// folder test returns before the ".example" exception is looked at, while "id_rsa.sample" has no
// such folder and is cleared by its suffix.
TEST(ProtectedPathReason, EveryPatternFamilyAndItsNearMisses) {
    struct Case {
        std::string_view path;
        std::string_view reason;  // kNone: no reason
    };
    // ".env-examples" is protected because the six exceptions are compared as whole names, and
    // "x.p8" passes the four-byte length test but lacks the "authkey_" that ".p8" needs.
    const Case cases[] = {
        // Folder rules, over every component and in any case.
        {".git", kReasonGit},
        {".GIT/config", kReasonGit},
        {"src/.Git", kReasonGit},
        {".git/hooks/pre-commit.sample", kReasonGit},
        {".github/workflows/ci.yml", kNone},
        {"home/.ssh/known_hosts", kReasonSsh},
        {".ssh/id_rsa.example", kReasonSsh},
        {".gnupg", kReasonGpg},
        {"a/.git/.ssh", kReasonGit},  // the .git rule comes first
        // A folder named .env, and the two config files.
        {"config/.env/settings.json", kReasonSecrets},
        {".env/app.example", kReasonSecrets},
        {"k8s/.kube/config", kReasonSecrets},
        {".kube/config.bak", kNone},
        {".kube/cache/config", kNone},
        {"config", kNone},
        {".docker/config.json", kReasonSecrets},
        {"docker/config.json", kNone},
        // Exact names.
        {".env", kReasonSecrets},
        {".ENV", kReasonSecrets},
        {".envrc", kReasonSecrets},
        {".netrc", kReasonSecrets},
        {".aws/credentials", kReasonSecrets},
        {"credentials.toml", kReasonSecrets},
        {"credentials.json", kNone},
        {"config/secrets.yaml", kReasonSecrets},
        {".git-credentials", kReasonSecrets},
        {".dev.vars", kReasonSecrets},
        // Prefixes.
        {".env.local", kReasonSecrets},
        {".env.production.local", kReasonSecrets},
        {".envrc.local", kReasonSecrets},
        {".envx", kNone},
        {"terraform.tfstate", kReasonSecrets},
        {"terraform.tfstate.backup", kReasonSecrets},
        {"ID_RSA", kReasonSecrets},
        {"id_rsa.pub", kReasonSecrets},
        {"id_ed25519_sk", kReasonSecrets},
        {"id_ecdsa", kReasonSecrets},
        // Suffixes.
        {"prod.env", kReasonSecrets},
        {"Server.PEM", kReasonSecrets},
        {"tls.key", kReasonSecrets},
        {"store.p12", kReasonSecrets},
        {"cert.pfx", kReasonSecrets},
        {"app.keystore", kReasonSecrets},
        {"release.jks", kReasonSecrets},
        {"putty.ppk", kReasonSecrets},
        {"prod.tfvars", kReasonSecrets},
        {"vault.kdbx", kReasonSecrets},
        {"monkey.txt", kNone},
        // .env- and .env_ variants and their six exceptions.
        {".env-staging", kReasonSecrets},
        {".env_prod", kReasonSecrets},
        {".env-example", kNone},
        {".env_template", kNone},
        {".env_sample", kNone},
        {".env-examples", kReasonSecrets},
        // Prefix and suffix pairs.
        {"service-account.json", kReasonSecrets},
        {"service-account-prod.json", kReasonSecrets},
        {"service-account.yaml", kNone},
        {"AuthKey_ABC123.p8", kReasonSecrets},
        {"key.p8", kNone},
        // Exceptions come before every file-name rule.
        {".env.example", kNone},
        {".env.sample", kNone},
        {"id_rsa.sample", kNone},
        {"server.pem.example", kNone},
        {"secrets.yaml.template", kNone},
        {"tls.key.template", kNone},
        {".template", kNone},
        // Short names never match the file-name rules.
        {"x.p8", kNone},
        {"a.b", kNone},
        {".ke", kNone},
        // No components, and components that match nothing.
        {"", kNone},
        {".", kNone},
        {"/", kNone},
        {"./src//.env", kReasonSecrets},
        {"../x", kNone},
    };
    for (const auto& c : cases) {
        const auto reason = protected_path_reason(c.path);
        // The streamed *reason is evaluated just when EXPECT_FALSE fails, which means a reason is
        // present. The other branch uses value_or, so a missing reason is reported as a mismatch
        // instead of reading an empty optional.
        if (c.reason.empty())
            EXPECT_FALSE(reason) << c.path << " gave " << *reason;
        else
            EXPECT_EQ(reason.value_or("(none)"), c.reason) << c.path;
    }
}

}  // namespace
}  // namespace tavlen::workspace
