/*
 * Builds the configuration pairs that replace a repository's own program settings with the user's
 * trusted values or inert ones. inspect_repo_config finds the repositories concerned, including
 * checked-out submodules, gathers pairs from each, and places them between fixed pairs and the
 * user's signing programs. Order carries meaning, because a later pair wins for a single-valued
 * key and an empty pair resets a list. Two process-wide caches, each behind its own guard, keep
 * the user's settings and the submodule lists; git is run outside their locks. Keys that no pair
 * can override are reported separately, and HTTP settings have their own function.
 */
#include "git/repo_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <tuple>

#include "core/guarded.hpp"
#include "core/utf8.hpp"
#include "git/attributes.hpp"
#include "git/config_readers.hpp"
#include "git/git_child.hpp"

namespace tavlen::git {
namespace {

namespace fs = std::filesystem;

using OverridesCache = std::map<std::optional<fs::path>, std::shared_ptr<const GlobalOverrides>>;

// The static is built on first use, which C++ guards against concurrent calls. Entries are never
// renewed, so a change to the user's settings goes unnoticed until the process restarts.
core::Guarded<OverridesCache>& overrides_cache() {
    static core::Guarded<OverridesCache> cache;
    return cache;
}

// A submodule list with the size and modification time its index file had when it was listed; the
// list counts only while all three numbers still match.
struct SubmoduleRecord {
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::shared_ptr<const std::vector<std::string>> paths;
};

// Keyed by the path as the caller spells it. Two spellings of one repository cost a second listing
// but do not mix up results.
core::Guarded<std::map<fs::path, SubmoduleRecord>>& submodule_cache() {
    static core::Guarded<std::map<fs::path, SubmoduleRecord>> cache;
    return cache;
}

// Keeps a variable that is unset (none) apart from one that is set but empty (empty text).
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// HOME wins over USERPROFILE even when it is set to empty text.
std::optional<fs::path> home_folder() {
    if (auto home = env_value("HOME")) return fs::path(*home);
    if (auto profile = env_value("USERPROFILE")) return fs::path(*profile);
    return std::nullopt;
}

// Inside single quotes a shell treats all but the quote itself literally, so each quote closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string_view last_part(std::string_view key) {
    auto dot = key.rfind('.');
    return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// The comparison is exact, including case. Keys read from git have section and variable in lower
// case, so look them up in that form: "core.hookspath", not "core.hooksPath".
bool has_key(const ConfigPairs& pairs, std::string_view key) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const ConfigPair& p) { return p.key == key; });
}

// The text after `prefix` holds a further dot and its part after the last dot is one of `names`.
bool variable_of(std::string_view key, std::string_view prefix, std::initializer_list<std::string_view> names) {
    // For the prefix "diff.", the key diff.jpg.textconv leaves "jpg.textconv" and matches
    // textconv, while diff.command leaves no dot and is refused, as it names no driver.
    if (!key.starts_with(prefix)) return false;
    std::string_view rest = key.substr(prefix.size());
    if (rest.find('.') == std::string_view::npos) return false;
    std::string_view variable = last_part(rest);
    return std::find(names.begin(), names.end(), variable) != names.end();
}

// One listing serves all lookups below, so a key read here must also match this expression or it
// will always seem unset.
GlobalOverrides compute_global_overrides(const std::optional<fs::path>& repository) {
    auto entries = config_get_regexp(
        repository,
        "^(gpg\\.([a-z0-9]+\\.)?program|gpg\\.ssh\\.defaultkeycommand|core\\.attributesfile|core\\.sshcommand|core\\.askpass|credential\\.(.*\\.)?helper)$");
    GlobalOverrides g;

    // Both spellings set the same program in git, so they share one variable and the last trusted
    // entry wins: gpg.program=a followed by gpg.openpgp.program=b gives b for both keys.
    std::optional<std::string> gpg;
    for (const auto& e : entries)
        if (is_trusted(e) && (e.key == "gpg.program" || e.key == "gpg.openpgp.program")) gpg = e.value;
    // Each program gets a value even if the user set none, as a missing pair would let the
    // repository's value through. The fallback "false" is a command that fails, so it supplies no
    // signing key.
    g.signing_pairs = {
        {"gpg.program", gpg.value_or("gpg")},
        {"gpg.openpgp.program", gpg.value_or("gpg")},
        {"gpg.ssh.program", trusted_value(entries, "gpg.ssh.program").value_or("ssh-keygen")},
        {"gpg.x509.program", trusted_value(entries, "gpg.x509.program").value_or("gpgsm")},
        {"gpg.ssh.defaultKeyCommand", trusted_value(entries, "gpg.ssh.defaultkeycommand").value_or("false")},
    };

    // A trusted core.sshCommand goes before GIT_SSH. Git runs core.sshCommand through a shell but
    // takes GIT_SSH as a bare program path, so the path is quoted to remain one word: /opt/my ssh
    // becomes '/opt/my ssh'.
    std::string ssh_command = "ssh";
    if (auto v = trusted_value(entries, "core.sshcommand"))
        ssh_command = *v;
    else if (auto git_ssh = env_value("GIT_SSH"))
        ssh_command = shell_quote(core::utf8_lossy(*git_ssh));
    // The empty credential.helper must come last here: it clears the helpers git has gathered from
    // files, and the trusted ones appended below then form the new list.
    g.transport_pairs = {
        {"core.sshCommand", ssh_command},
        {"core.askPass", trusted_value(entries, "core.askpass").value_or("")},
        {"credential.helper", ""},
    };
    for (const auto& e : entries)
        if (is_trusted(e) && e.key.starts_with("credential.")) g.transport_pairs.push_back({e.key, e.value});

    // Follows git's own search: core.attributesFile, then XDG_CONFIG_HOME, where empty counts as
    // unset, then .config under the home folder. The generated file takes over
    // core.attributesFile, so this path is kept for its contents to be carried along.
    auto home = home_folder();
    if (auto v = trusted_value(entries, "core.attributesfile")) {
        // "~/x" becomes x under the home folder; with no home known the text is kept as written.
        if (v->starts_with("~/") && home)
            g.user_attributes = *home / v->substr(2);
        else
            g.user_attributes = fs::path(*v);
    } else if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        g.user_attributes = fs::path(*xdg) / "git" / "attributes";
    } else if (home) {
        g.user_attributes = *home / ".config" / "git" / "attributes";
    }
    return g;
}

// A git folder named directly (it holds a HEAD file; a config file is not needed for git to take it)
// is taken as it is; anything else gives the work tree around it.
std::optional<fs::path> next_repository_root(const fs::path& path) {
    std::error_code ec;
    // A bare repository such as /srv/app.git is its own root. A folder called ".git" also holds
    // HEAD but goes to locate_git_dir, so that the work tree is found.
    if (path.filename() != ".git" && fs::is_regular_file(path / "HEAD", ec)) return path;
    return locate_git_dir(path);
}

// Whether a folder a command names leads git to another repository than the one around the working
// folder: such a repository may have been written by the command's author, hooks folder and all.
bool names_other_repository(const fs::path& folder, const std::vector<fs::path>& extra_paths) {
    std::error_code ec;
    std::optional<fs::path> own;
    // Both sides are resolved, so a symbolic link or ".." does not make one repository look like
    // two.
    if (auto top = locate_git_dir(folder)) own = fs::weakly_canonical(*top, ec);
    for (const auto& p : extra_paths) {
        auto root = next_repository_root(p);
        if (!root) continue;
        // When the working folder lies in no repository, whichever repository a path leads to
        // counts as another one.
        if (!own || fs::weakly_canonical(*root, ec) != *own) return true;
    }
    return false;
}

// Lists the submodule paths recorded in the repository's index, relative to its root, and reuses
// the last list while the index file looks unchanged. A folder without a git folder or an index
// has none.
std::shared_ptr<const std::vector<std::string>> submodule_paths(const fs::path& repository) {
    static const auto none = std::make_shared<const std::vector<std::string>>();
    auto git_dir = read_gitdir_file(repository);
    if (!git_dir) return none;
    struct stat st;
    // The stamp is taken before git lists the index. If the index is rewritten meanwhile, the
    // older stamp is stored and the next call lists again.
    if (::stat((*git_dir / "index").c_str(), &st) != 0) return none;
    auto matches = [&](const SubmoduleRecord& r) {
        return r.size == st.st_size && r.mtime_sec == st.st_mtim.tv_sec && r.mtime_nsec == st.st_mtim.tv_nsec;
    };
    // Only the lookup holds the lock, not the git run below. Two threads may therefore list the
    // same repository; the later result replaces the earlier, and shared ownership keeps a list
    // alive for whoever still reads it.
    auto cached = submodule_cache().with([&](auto& cache) -> std::shared_ptr<const std::vector<std::string>> {
        auto it = cache.find(repository);
        if (it != cache.end() && matches(it->second)) return it->second.paths;
        return nullptr;
    });
    if (cached) return cached;

    // This list is needed to build inspect_repo_config's pairs, so they cannot be used yet;
    // core.fsmonitor, which can name a program, is turned off by hand. With -z, paths end in NUL
    // and come unquoted.
    auto result = detail::run_git_direct(
        {"-C", repository.string(), "-c", "core.fsmonitor=false", "ls-files", "--stage", "-z"}, {});
    // A listing that did not finish is not remembered, so the next call asks again.
    if (result && result->end != core::ProcessEnd::Exited) return none;
    auto paths = std::make_shared<const std::vector<std::string>>(
        result ? submodule_entries(core::utf8_lossy(result->stdout_data)) : std::vector<std::string>{});
    submodule_cache().with([&](auto& cache) {
        cache[repository] = SubmoduleRecord{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, paths};
    });
    return paths;
}

// Gives the repository around the folder, those of the extra paths, and then the submodules found
// below them at any depth. The folder's own repository comes first, which matters to callers that
// keep the first pair of a key.
std::vector<fs::path> repositories_to_inspect(const fs::path& folder, const std::vector<fs::path>& extra_paths) {
    std::vector<fs::path> starting;
    if (auto top = locate_git_dir(folder)) starting.push_back(*top);
    for (const auto& p : extra_paths)
        if (auto root = next_repository_root(p)) starting.push_back(*root);

    std::set<fs::path> seen;
    std::error_code ec;
    // The starting repositories count as seen from the outset, so one that is also a submodule of
    // another is not added again.
    for (const auto& r : starting)
        if (auto c = fs::canonical(r, ec); !ec) seen.insert(c);

    std::vector<fs::path> submodules;
    std::vector<fs::path> stack = starting;
    while (!stack.empty()) {
        fs::path r = std::move(stack.back());
        stack.pop_back();
        for (const auto& p : *submodule_paths(r)) {
            fs::path sub = r / p;
            // A submodule that is not checked out has no ".git". symlink_status does not follow
            // links, so even a dangling link counts as present.
            if (!fs::exists(fs::symlink_status(sub / ".git", ec))) continue;
            auto c = fs::canonical(sub, ec);
            // Marking the resolved path before it is pushed ensures that each submodule is visited
            // once and that links forming a loop cannot keep the walk going.
            if (ec || !seen.insert(c).second) continue;
            submodules.push_back(c);
            stack.push_back(c);
        }
    }

    std::vector<fs::path> inspected = starting;
    // The scan decides only which submodules are listed for pairs. The walk above has already gone
    // through all of them, so a nested one is reached even if its parent is left out here.
    for (const auto& s : submodules)
        if (scan_repo_config_files(s)) inspected.push_back(s);
    return inspected;
}

// The keys of a repository's configuration that name a program git may start for a command's own git
// child (besides the filter, diff, merge, hook and signing keys every run neutralises), each with the
// harmless value it gets when no trusted entry gives one. Keys come as git prints them: section and
// variable in lower case, any subsection between as written. Where a key takes its first value
// (core.gitProxy, a remote's uploadpack and receivepack), an override cannot win; first_value_program_key
// finds those so the command is refused instead.
struct ProgramKey {
    std::string_view section;   // text before the first dot
    std::string_view variable;  // text after the last dot
    bool subsection;            // whether a subsection stands between them
    std::string_view harmless;
    bool only_bang = false;     // only a value that starts with "!" runs a shell command
};
// The subsection flag is compared exactly, so a key git accepts both ways, such as
// sendemail.tocmd, needs two rows. A new row also needs a match in kProgramKeyExpression, or its
// key is never listed.
constexpr ProgramKey kProgramKeys[] = {
    {"alias", "", true, "", true},  // any alias name; handled apart, as its name is the variable
    {"core", "editor", false, "false"},
    {"sequence", "editor", false, "false"},
    {"core", "pager", false, "cat"},
    {"pager", "", false, "false"},  // pager.<command>
    {"core", "sshcommand", false, "ssh"},
    {"core", "askpass", false, ""},
    {"core", "gitproxy", false, "none"},
    {"core", "hookspath", false, "/dev/null"},
    {"remote", "uploadpack", true, "git-upload-pack"},
    {"remote", "receivepack", true, "git-receive-pack"},
    {"man", "cmd", true, "false"},
    {"man", "path", true, "false"},
    {"browser", "cmd", true, "false"},
    {"browser", "path", true, "false"},
    {"difftool", "cmd", true, "false"},
    {"difftool", "path", true, "false"},
    {"mergetool", "cmd", true, "false"},
    {"mergetool", "path", true, "false"},
    {"guitool", "cmd", true, "false"},
    {"interactive", "difffilter", false, "cat"},
    {"imap", "tunnel", false, "false"},
    {"submodule", "update", true, "checkout", true},
    {"sendemail", "smtpserver", false, "localhost"},
    {"sendemail", "smtpserver", true, "localhost"},
    {"sendemail", "sendmailcmd", false, "false"},
    {"sendemail", "sendmailcmd", true, "false"},
    {"sendemail", "tocmd", false, "false"},
    {"sendemail", "tocmd", true, "false"},
    {"sendemail", "cccmd", false, "false"},
    {"sendemail", "cccmd", true, "false"},
    {"sendemail", "headercmd", false, "false"},
    {"sendemail", "headercmd", true, "false"},
};
// Credential helpers are matched here but have no row in the table, because command_child_pairs
// treats them as lists before it looks a key up.
constexpr std::string_view kProgramKeyExpression =
    "^(alias\\..*|pager\\..*|core\\.(editor|pager|sshcommand|askpass|gitproxy|hookspath)|sequence\\.editor|remote\\..*\\.(uploadpack|receivepack)|(man|browser|difftool|mergetool)\\..*\\.(cmd|path)|guitool\\..*\\.cmd|interactive\\.difffilter|imap\\.tunnel|submodule\\..*\\.update|sendemail\\.(.*\\.)?(smtpserver|sendmailcmd|tocmd|cccmd|headercmd)|credential\\.(.*\\.)?helper)$";

// The entry of kProgramKeys that `key` is, or none.
const ProgramKey* program_key(std::string_view key) {
    // Splits at the first and the last dot, since a subsection may hold dots itself:
    // remote.my.site.uploadpack gives section remote, variable uploadpack and a subsection.
    const auto first_dot = key.find('.');
    if (first_dot == std::string_view::npos) return nullptr;
    const std::string_view section = key.substr(0, first_dot);
    const std::string_view rest = key.substr(first_dot + 1);
    const bool subsection = rest.find('.') != std::string_view::npos;
    const std::string_view variable = last_part(rest);
    for (const auto& k : kProgramKeys) {
        if (k.section != section) continue;
        // Here the last part is a name the user chose, so the section alone decides.
        if (section == "alias" || section == "pager") return &k;
        if (k.variable == variable && k.subsection == subsection) return &k;
    }
    return nullptr;
}

// What a command's own git child must not take from the repository: every key that names a program or
// a folder of hooks gets the trusted value, or a harmless one; a credential helper list is emptied and
// refilled with the trusted helpers.
ConfigPairs command_child_pairs(const fs::path& repository) {
    auto entries = config_get_regexp(repository, kProgramKeyExpression);
    ConfigPairs pairs;
    for (const auto& e : entries) {
        // Only a key that already has a pair is skipped. If alias.x is first "log" and later
        // "!sh", the first entry adds nothing and the second still gets its pair.
        if (is_trusted(e) || has_key(pairs, e.key)) continue;
        if (e.key.starts_with("credential.")) {
            // The empty value also drops the trusted helpers git read from its files, so they are
            // added again in their listed order.
            pairs.push_back({e.key, ""});
            for (const auto& t : entries)
                if (t.key == e.key && is_trusted(t)) pairs.push_back({t.key, t.value});
            continue;
        }
        const ProgramKey* key = program_key(e.key);
        if (!key) continue;
        // An alias such as "status" only runs a git command and stays usable.
        if (key->only_bang && !e.value.starts_with("!")) continue;
        // git send-email runs a value that is an absolute path as a program; a host name is left
        // as it is.
        if (key->section == "sendemail" && key->variable == "smtpserver" && !e.value.starts_with("/")) continue;
        pairs.push_back({e.key, trusted_value(entries, e.key).value_or(std::string(key->harmless))});
    }
    return pairs;
}

// Collects the pairs one repository needs for its filters, diff and merge drivers and hooks. The
// three groups cannot share a key, so their order among themselves does not matter.
ConfigPairs repository_pairs(const fs::path& repository, bool require_filters, bool run_hooks) {
    auto entries = config_get_regexp(repository, "^(filter|hook|diff|merge)\\.");
    ConfigPairs filters;
    for (const auto& e : entries) {
        if (is_trusted(e) || !e.key.starts_with("filter.")) continue;
        std::string_view variable = last_part(e.key);
        bool required = variable == "required";
        if (!required && variable != "clean" && variable != "smudge" && variable != "process") continue;
        if (has_key(filters, e.key)) continue;
        // An untrusted filter command with no trusted counterpart becomes empty and so runs
        // nothing; "required" becomes false, which lets git pass the content through unchanged
        // instead of failing.
        filters.push_back({e.key, trusted_value(entries, e.key).value_or(required ? "false" : "")});
    }
    if (require_filters) {
        // Turns that around for callers that must not get unfiltered content: with an emptied
        // command and required set to true, git stops with an error. The earlier pair is removed
        // first so that the key appears once.
        for (const auto& name : repo_filter_drivers(entries)) {
            std::string key = "filter." + name + ".required";
            std::erase_if(filters, [&](const ConfigPair& p) { return p.key == key; });
            filters.push_back({key, "true"});
        }
    }

    ConfigPairs drivers;
    for (const auto& e : entries) {
        if (is_trusted(e)) continue;
        // diff.external has no driver name, so it is compared whole; variable_of finds the keys
        // that have one, such as merge.ours.driver.
        bool driver = e.key == "diff.external" || variable_of(e.key, "diff.", {"command", "textconv"}) ||
                      variable_of(e.key, "merge.", {"driver"});
        if (!driver || has_key(drivers, e.key)) continue;
        drivers.push_back({e.key, trusted_value(entries, e.key).value_or("")});
    }

    ConfigPairs hooks;
    if (!run_hooks) {
        for (const auto& e : entries) {
            // Trust is not checked here: with run_hooks off, hooks from the user's own
            // configuration are turned off too.
            if (!e.key.starts_with("hook.")) continue;
            auto last_dot = e.key.rfind('.');
            // The dot after "hook" is at index 4, so a last dot there means the key names no hook.
            // For hook.lint.command the last dot is at 9, and the four characters from index 5
            // give hook.lint.enabled.
            if (last_dot <= 4) continue;
            std::string key = "hook." + e.key.substr(5, last_dot - 5) + ".enabled";
            if (!has_key(hooks, key)) hooks.push_back({key, "false"});
        }
    }

    ConfigPairs out = std::move(filters);
    out.insert(out.end(), drivers.begin(), drivers.end());
    out.insert(out.end(), hooks.begin(), hooks.end());
    return out;
}

}  // namespace

void PrintTo(const ConfigPair& pair, std::ostream* os) { *os << pair.key << "=" << pair.value; }

// The record is computed without the lock, since that runs git. Threads that miss together each
// compute one; the last stored stays in the cache, and the others live on with their callers.
std::shared_ptr<const GlobalOverrides> dangerous_global_config(const std::optional<fs::path>& repository) {
    auto hit = overrides_cache().with([&](auto& cache) -> std::shared_ptr<const GlobalOverrides> {
        auto it = cache.find(repository);
        return it == cache.end() ? nullptr : it->second;
    });
    if (hit) return hit;
    auto record = std::make_shared<const GlobalOverrides>(compute_global_overrides(repository));
    overrides_cache().with([&](auto& cache) { cache[repository] = record; });
    return record;
}

ConfigPairs inspect_repo_config(const fs::path& folder, const std::vector<fs::path>& extra_paths, bool require_filters,
                                bool run_hooks, bool command_child) {
    auto global = dangerous_global_config(locate_git_dir(folder));
    // These apply whatever the repository holds. Several close ways to start a program: the
    // fsmonitor hook, signature checks in log, the ext transport and the alternate refs command,
    // where "true" prints nothing. "explicit" makes git ignore a bare repository it merely comes
    // across, and the last three turn off optional submodule work.
    ConfigPairs result = {
        {"core.fsmonitor", "false"},
        {"log.showSignature", "false"},
        {"safe.bareRepository", "explicit"},
        {"protocol.ext.allow", "never"},
        {"core.alternateRefsCommand", "true"},
        {"alias.lfs", ""},
        {"diff.submodule", "short"},
        {"status.submoduleSummary", "false"},
        {"submodule.recurse", "false"},
    };
    // For a key set in several repositories the first one inspected decides, so the pair of the
    // folder's own repository goes before those of extra paths and submodules.
    ConfigPairs merged;
    for (const auto& repository : repositories_to_inspect(folder, extra_paths)) {
        for (auto& pair : repository_pairs(repository, require_filters, run_hooks))
            if (!has_key(merged, pair.key)) merged.push_back(std::move(pair));
        if (!command_child) continue;
        for (auto& pair : command_child_pairs(repository))
            if (pair.key.starts_with("credential.") || !has_key(merged, pair.key)) merged.push_back(std::move(pair));
    }
    // Hooks of a repository the command itself points git at run nothing; one set in the configuration
    // is already turned off above.
    if (command_child && !has_key(merged, "core.hookspath") && names_other_repository(folder, extra_paths))
        merged.push_back({"core.hooksPath", "/dev/null"});
    // The signing pairs follow the repositories' pairs so that they would win over an equal key.
    result.insert(result.end(), merged.begin(), merged.end());
    result.insert(result.end(), global->signing_pairs.begin(), global->signing_pairs.end());
    if (auto file = write_attributes_file(global->user_attributes)) result.push_back({"core.attributesFile", file->string()});
    return result;
}

std::optional<std::string> first_value_program_key(const fs::path& folder, const std::vector<fs::path>& extra_paths) {
    for (const auto& repository : repositories_to_inspect(folder, extra_paths)) {
        // Listed in git's own order (system, global, then the repository's files): the first entry of a
        // key is the one git uses.
        auto entries = config_get_regexp(repository, "^(core\\.gitproxy|remote\\..*\\.(uploadpack|receivepack))$");
        // Starts afresh for each repository, because what git reads first is decided per
        // repository. If the global file sets remote.origin.uploadpack, a later entry in the
        // repository's file is passed over.
        std::set<std::string> seen;
        for (const auto& e : entries) {
            if (!seen.insert(e.key).second) continue;
            if (!is_trusted(e)) return e.key;
        }
    }
    return std::nullopt;
}

// Gives each untrusted HTTP or proxy key found in the table below the user's trusted value, or an
// inert one if there is none. Keys outside the table, such as http.postBuffer, keep the
// repository's value.
ConfigPairs network_overrides(const fs::path& folder) {
    auto repository = locate_git_dir(folder);
    if (!repository) return {};
    auto entries = config_get_regexp(repository, "^(http\\.|remote\\..*\\.proxy(authmethod)?$)");
    // Looked up by the last part of the key, so one row covers http.proxy, its per-URL form and
    // remote.<name>.proxy.
    static const std::map<std::string_view, std::string_view> inert = {
        {"proxy", ""},       {"proxyauthmethod", "anyauth"}, {"sslverify", "true"},
        {"sslcainfo", ""},   {"sslcapath", ""},              {"cookiefile", ""},
        {"savecookies", "false"}, {"extraheader", ""},       {"curloptresolve", ""},
    };
    ConfigPairs pairs;
    for (const auto& e : entries) {
        if (is_trusted(e) || has_key(pairs, e.key)) continue;
        std::string_view part = last_part(e.key);
        auto it = inert.find(part);
        if (it == inert.end()) continue;
        // This setting is a list, so it is emptied and refilled with the trusted entries instead
        // of getting one value.
        if (part == "curloptresolve") {
            pairs.push_back({e.key, ""});
            for (const auto& t : entries)
                if (t.key == e.key && is_trusted(t)) pairs.push_back({t.key, t.value});
            continue;
        }
        std::optional<std::string> value = trusted_value(entries, e.key);
        // A remote's proxy outranks http.proxy in git, so an empty value would switch off the
        // user's proxy for that remote. For remote.origin.proxy the trusted http.proxy is tried
        // before the inert value.
        if (!value && e.key.starts_with("remote.")) value = trusted_value(entries, "http." + std::string(part));
        pairs.push_back({e.key, value.value_or(std::string(it->second))});
    }
    return pairs;
}

std::optional<fs::path> attributes_file_for(const fs::path& folder) {
    // Outside a repository the lookup uses the cache entry for none. Only the path of the user's
    // file is cached; write_attributes_file is called each time.
    return write_attributes_file(dangerous_global_config(locate_git_dir(folder))->user_attributes);
}

}  // namespace tavlen::git
