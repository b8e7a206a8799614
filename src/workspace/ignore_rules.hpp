#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen::workspace {

// What an ignore file says about one path.
enum class IgnoreMatch {
    None,    // no rule matches
    Ignore,  // the last matching rule ignores it
    Keep,    // the last matching rule is negated ("!")
};

// The rules of one ignore file in gitignore syntax, as git reads them: a leading byte order mark is
// skipped, "\r\n" ends a line like "\n", blank lines and "#" comments are skipped, unescaped trailing
// spaces are dropped, "!" negates, a trailing "/" limits a rule to folders, a rule with a "/" before
// its end is anchored to the file's folder and one without matches the last name at any depth.
// Immutable once parsed; safe to share between threads.
class IgnoreRules {
public:
    // The rules of a file's bytes. Lines that can never match (an unclosed class, for one) are left out.
    static IgnoreRules parse(std::string_view bytes);

    IgnoreRules();
    ~IgnoreRules();
    IgnoreRules(IgnoreRules&&) noexcept;
    IgnoreRules& operator=(IgnoreRules&&) noexcept;

    bool empty() const { return rules_.empty(); }

    // `relative` is the tested path relative to the folder the rules belong to, "/" between names, no
    // leading or trailing "/"; `is_dir` says whether it is a folder. The last matching rule decides.
    IgnoreMatch match(std::string_view relative, bool is_dir) const;

private:
    struct Rule;
    std::vector<Rule> rules_;
};

// Reads and parses the ignore file at `path` when it is a regular file (links followed). None when it
// is missing, not a regular file, unreadable or holds no rule.
std::shared_ptr<const IgnoreRules> read_ignore_file(const std::filesystem::path& path);
// The same for the file `name` in the open folder `folder`.
std::shared_ptr<const IgnoreRules> read_ignore_file(int folder, const char* name);

// Where git's user configuration lives. The walker takes it from the environment; tests give their own.
struct GitUserConfig {
    std::filesystem::path home;             // the user's home folder; empty when unknown
    std::filesystem::path xdg_config_home;  // empty means home/.config
    bool read_system = true;                // whether /etc/gitconfig counts
};

// HOME, XDG_CONFIG_HOME and GIT_CONFIG_NOSYSTEM of this process.
GitUserConfig git_user_config_from_environment();

// git's global excludes file: the last core.excludesFile of the system, XDG and home configuration
// files (a leading "~/" meaning the home folder), else the per-user default "git/ignore" in the XDG
// configuration folder. None when neither can be named.
std::optional<std::filesystem::path> global_excludes_file(const GitUserConfig& config);

}  // namespace tavlen::workspace
