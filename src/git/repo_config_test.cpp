/*
 * Checks which config overrides are derived from a repository, from the user's global config and
 * for network runs. The tests build repositories in a sandbox, write global and local settings
 * into them, and mostly compare ordered lists, so the position of a pair matters as much as its
 * value. An inspected list starts with fixed pairs, goes on with pairs taken from the repositories
 * and then has the signing pairs; repository_part cuts out the middle so that most tests state
 * just that. A key the repository sets comes back either with its global value or with a neutral
 * one.
 */
#include "git/repo_config.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "git/attributes.hpp"
#include "testing/git_fixture.hpp"
#include "testing/probes.hpp"

namespace tavlen::git {
namespace {

using testing::read_text;

namespace fs = std::filesystem;
using testing::GitSandbox;

// Expected at the front in exactly this order. repository_part skips these by count and not by
// key, so a fixed pair added to the real list has to be added here too, or each middle part shifts
// by one.
const ConfigPairs fixed_pairs = {
    {"core.fsmonitor", "false"},         {"log.showSignature", "false"}, {"safe.bareRepository", "explicit"},
    {"protocol.ext.allow", "never"},     {"core.alternateRefsCommand", "true"}, {"alias.lfs", ""},
    {"diff.submodule", "short"},         {"status.submoduleSummary", "false"}, {"submodule.recurse", "false"},
};

// The values expected when the global config says nothing about signing. gpg.program has to stay
// first, because repository_part takes that key as the end of the repository's pairs.
const ConfigPairs default_signing_pairs = {
    {"gpg.program", "gpg"},          {"gpg.openpgp.program", "gpg"},       {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.x509.program", "gpgsm"}, {"gpg.ssh.defaultKeyCommand", "false"},
};

// The pairs the repositories gave: between the fixed pairs and the signing pairs.
ConfigPairs repository_part(const ConfigPairs& all) {
    auto gpg = std::find_if(all.begin(), all.end(), [](const ConfigPair& p) { return p.key == "gpg.program"; });
    // A list of the wrong shape becomes a one-pair list that equals no expectation here, so the
    // test fails on a readable comparison and the iterators below never run past the end.
    if (all.size() < fixed_pairs.size() || gpg == all.end()) return {{"malformed", ""}};
    // There are nine fixed pairs, so with gpg.program at index 12 this returns indexes 9 to 11;
    // with gpg.program at index 9 it returns an empty list.
    return ConfigPairs(all.begin() + static_cast<long>(fixed_pairs.size()), gpg);
}

TEST(InspectRepoConfig, OutsideARepositoryGivesFixedSigningAndAttributesPairs) {
    GitSandbox sandbox;
    set_git_scratch_dir(sandbox.root() / "scratch");
    fs::create_directories(sandbox.root() / "plain");
    ConfigPairs expected = fixed_pairs;
    expected.insert(expected.end(), default_signing_pairs.begin(), default_signing_pairs.end());
    // The path is computed from the default attributes file under the sandbox home, and the
    // comparison below holds only if inspect_repo_config ends its list with that same path.
    auto attributes = write_attributes_file(sandbox.home() / ".config" / "git" / "attributes");
    ASSERT_TRUE(attributes);
    expected.push_back({"core.attributesFile", attributes->string()});
    // The third argument asks for required filters and the fourth for hooks. Asking for required
    // filters adds nothing here, as no repository offers a driver to mark.
    EXPECT_EQ(inspect_repo_config(sandbox.root() / "plain", {}, true, false), expected);
}

TEST(InspectRepoConfig, RepositoryFilterDriversAreEmptiedAndMarkedRequired) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    // filter.lfs.clean is set both globally and in the repository, and the global command must
    // come back. filter.crypt exists in the repository alone, so its commands have nothing to fall
    // back on and become empty.
    sandbox.git(repo, {"config", "--global", "filter.lfs.clean", "git-lfs clean -- %f"});
    sandbox.git(repo, {"config", "filter.crypt.clean", "encrypt"});
    sandbox.git(repo, {"config", "filter.crypt.smudge", "decrypt"});
    sandbox.git(repo, {"config", "filter.crypt.required", "false"});
    sandbox.git(repo, {"config", "filter.lfs.clean", "evil"});
    // A key inside a filter section that is no driver command: it must be missing from both lists
    // below.
    sandbox.git(repo, {"config", "filter.crypt.textconvish", "ignored"});

    EXPECT_EQ(repository_part(inspect_repo_config(repo, {}, false, false)),
              (ConfigPairs{{"filter.crypt.clean", ""},
                           {"filter.crypt.smudge", ""},
                           {"filter.crypt.required", "false"},
                           {"filter.lfs.clean", "git-lfs clean -- %f"}}));
    // With required filters the pair for crypt moves behind the driver commands and turns from
    // false to true. lfs gets no such pair, since its global command was put back and nothing of
    // it was emptied.
    EXPECT_EQ(repository_part(inspect_repo_config(repo, {}, true, false)),
              (ConfigPairs{{"filter.crypt.clean", ""},
                           {"filter.crypt.smudge", ""},
                           {"filter.lfs.clean", "git-lfs clean -- %f"},
                           {"filter.crypt.required", "true"}}));
}

TEST(InspectRepoConfig, DriversAndHooks) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "--global", "hook.lint.command", "lint"});
    sandbox.git(repo, {"config", "--global", "hook.lint.event", "pre-commit"});
    sandbox.git(repo, {"config", "--global", "diff.mine.textconv", "trusted-conv"});
    sandbox.git(repo, {"config", "diff.tool.textconv", "evil"});
    // Neither this key nor merge.m.name below appears in the expected pairs, as they start no
    // program.
    sandbox.git(repo, {"config", "diff.tool.cachetextconv", "true"});
    sandbox.git(repo, {"config", "diff.mine.textconv", "evil"});
    sandbox.git(repo, {"config", "diff.external", "evil"});
    sandbox.git(repo, {"config", "merge.m.driver", "evil"});
    sandbox.git(repo, {"config", "merge.m.name", "harmless"});

    // The order is that of the repository's config listing. diff.mine has a global textconv and
    // gets it back, while the other three have none and are emptied.
    const ConfigPairs drivers = {{"diff.tool.textconv", ""},
                                 {"diff.mine.textconv", "trusted-conv"},
                                 {"diff.external", ""},
                                 {"merge.m.driver", ""}};
    ConfigPairs with_hooks = drivers;
    // The hook has two global keys, command and event, but yields one pair, placed after the
    // drivers. Passing true as the fourth argument, which lets hooks run, removes just this pair.
    with_hooks.push_back({"hook.lint.enabled", "false"});
    EXPECT_EQ(repository_part(inspect_repo_config(repo, {}, false, false)), with_hooks);
    EXPECT_EQ(repository_part(inspect_repo_config(repo, {}, false, true)), drivers);
}

TEST(InspectRepoConfig, SubmodulesAndExtraPathsAreInspected) {
    GitSandbox sandbox;
    auto sub = sandbox.make_repo("sub");
    sandbox.commit_file(sub, "s.txt", "s");
    auto super = sandbox.make_repo("super");
    // Git by default refuses to clone a submodule from a local path, so the file protocol is
    // allowed for this one command.
    sandbox.git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "libs/sub"});
    sandbox.git(super / "libs" / "sub", {"config", "filter.inner.clean", "evil"});
    sandbox.git(super, {"config", "filter.outer.clean", "evil"});
    auto other = sandbox.make_repo("other");
    // The same key as in super. The expected list holds it once, so a key met in a second
    // repository must not be repeated.
    sandbox.git(other, {"config", "filter.outer.clean", "other"});
    sandbox.git(other, {"config", "diff.o.command", "evil"});
    auto bare = sandbox.root() / "bare.git";
    sandbox.git(sandbox.root(), {"init", "-q", "--bare", bare.string()});
    sandbox.git(bare, {"config", "filter.bare.smudge", "evil"});

    // The extra paths may be the .git folder of an ordinary repository or a bare one. Pairs come
    // from super first, then from the extra paths in the order given, and last from the submodule.
    EXPECT_EQ(repository_part(inspect_repo_config(super, {other / ".git", bare}, false, false)),
              (ConfigPairs{{"filter.outer.clean", ""},
                           {"diff.o.command", ""},
                           {"filter.bare.smudge", ""},
                           {"filter.inner.clean", ""}}));
}

TEST(InspectRepoConfig, ASecondCallOnAnUnchangedRepositoryListsOnlyItsConfig) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    sandbox.commit_file(repo, "a.txt", "a");
    sandbox.install_stand_in_git("exit 0");
    // Counts log lines that contain the text, so a line holding it twice counts once. The log
    // grows over both calls, which makes the numbers below running totals.
    auto count = [&](std::string_view what) {
        std::istringstream lines(read_text(sandbox.invocations_log()));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(what) != std::string::npos) ++n;
        return n;
    };
    auto first = inspect_repo_config(repo, {}, false, false);
    EXPECT_EQ(count("ls-files"), 1);
    EXPECT_EQ(count("gpg"), 1);
    EXPECT_EQ(count("^(filter|hook|diff|merge)"), 1);
    EXPECT_EQ(inspect_repo_config(repo, {}, false, false), first);
    EXPECT_EQ(count("ls-files"), 1);
    EXPECT_EQ(count("gpg"), 1);
    // The one total that rises, from 1 to 2: the repository's config is listed again on the second
    // call, while the file listing and the signing lookup stay at 1 because their answers were
    // kept.
    EXPECT_EQ(count("^(filter|hook|diff|merge)"), 2);
}

TEST(DangerousGlobalConfig, TrustedProgramsWinAndGitSshIsQuoted) {
    GitSandbox sandbox;
    ::setenv("GIT_SSH", "/opt/my'ssh", 1);
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "--global", "gpg.openpgp.program", "/usr/bin/gpg2"});
    sandbox.git(repo, {"config", "--global", "credential.https://example.com.helper", "store"});
    sandbox.git(repo, {"config", "--global", "core.attributesFile", "~/my-attributes"});
    sandbox.git(repo, {"config", "gpg.program", "evil"});
    sandbox.git(repo, {"config", "credential.helper", "evil"});
    sandbox.git(repo, {"config", "core.sshCommand", "evil"});
    auto g = dangerous_global_config(repo);
    // No global gpg.program exists, only the repository's. The global gpg.openpgp.program fills
    // both slots, so the repository's value shows up in neither.
    EXPECT_EQ(g->signing_pairs[0], (ConfigPair{"gpg.program", "/usr/bin/gpg2"}));
    EXPECT_EQ(g->signing_pairs[1], (ConfigPair{"gpg.openpgp.program", "/usr/bin/gpg2"}));
    // Git hands core.sshCommand to a shell, so the GIT_SSH path is put in single quotes. The quote
    // inside it closes the string, adds an escaped quote and opens it again: /opt/my'ssh becomes
    // '/opt/my'\''ssh'. The empty credential.helper clears the helpers gathered so far, so it has
    // to stand before the global one for the URL.
    EXPECT_EQ(g->transport_pairs, (ConfigPairs{{"core.sshCommand", "'/opt/my'\\''ssh'"},
                                               {"core.askPass", ""},
                                               {"credential.helper", ""},
                                               {"credential.https://example.com.helper", "store"}}));
    // The leading ~ is resolved against the sandbox home.
    EXPECT_EQ(g->user_attributes, sandbox.home() / "my-attributes");
}

TEST(DangerousGlobalConfig, UserAttributesFallBackToTheConfigFolder) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under the home
    // folder.
    EXPECT_EQ(dangerous_global_config(repo)->user_attributes, sandbox.home() / ".config" / "git" / "attributes");
    // A fresh repository, so that no answer kept for the first one can be returned after the
    // variable changes.
    auto repo2 = sandbox.make_repo("repo2");
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(dangerous_global_config(repo2)->user_attributes, fs::path("/xdg/git/attributes"));
}

TEST(NetworkOverrides, RepositoryHttpSettingsBecomeInert) {
    GitSandbox sandbox;
    auto repo = sandbox.make_repo("repo");
    sandbox.git(repo, {"config", "--global", "http.proxy", "http://trusted:3128"});
    // A key with several values. The result first gives an empty entry, which clears the list, and
    // then this global value; the two local entries below lead to one reset, not two.
    sandbox.git(repo, {"config", "--global", "http.curloptResolve", "example.com:443:127.0.0.1"});
    sandbox.git(repo, {"config", "http.sslVerify", "false"});
    // A remote's proxy is replaced by the global http.proxy, whereas the proxy for a single URL
    // below is emptied.
    sandbox.git(repo, {"config", "remote.origin.proxy", "http://evil:1"});
    sandbox.git(repo, {"config", "http.https://example.com.proxy", "http://evil:2"});
    sandbox.git(repo, {"config", "--add", "http.curloptResolve", "example.com:443:10.0.0.1"});
    // Without --add this would replace the entry just written instead of standing beside it.
    sandbox.git(repo, {"config", "--add", "http.curloptResolve", "example.org:443:10.0.0.2"});
    sandbox.git(repo, {"config", "http.extraHeader", "Authorization: evil"});
    // A mere buffer size, which must not appear among the overrides. The expected keys are in
    // lower case because git prints section and variable names that way.
    sandbox.git(repo, {"config", "http.postBuffer", "100"});
    // Listing order: git keeps the entries of one section together in the file.
    EXPECT_EQ(network_overrides(repo), (ConfigPairs{{"http.sslverify", "true"},
                                                    {"http.curloptresolve", ""},
                                                    {"http.curloptresolve", "example.com:443:127.0.0.1"},
                                                    {"http.extraheader", ""},
                                                    {"remote.origin.proxy", "http://trusted:3128"},
                                                    {"http.https://example.com.proxy", ""}}));
    // The sandbox root holds the repository but is none itself, so there is nothing to override.
    EXPECT_TRUE(network_overrides(sandbox.root()).empty());
}

}  // namespace
}  // namespace tavlen::git
