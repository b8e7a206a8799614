#include "workspace/secret_files.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tavlen::workspace {

namespace {

// Invalid UTF-8 is not replaced before matching: every pattern is ASCII, and replacing non-ASCII bytes
// by U+FFFD (itself non-ASCII) cannot change whether an ASCII pattern matches, or the length test's
// outcome for a name that could match.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool any_of_equal(const auto& table, std::string_view name) {
    return std::ranges::find(table, name) != table.end();
}

std::optional<std::string_view> file_name_reason(std::string_view name) {
    using namespace secret_names;
    if (name.size() < 4) return std::nullopt;
    for (auto suffix : kExceptionSuffixes)
        if (name.ends_with(suffix)) return std::nullopt;
    if (any_of_equal(kEquals, name)) return kReasonSecrets;
    for (auto prefix : kPrefixes)
        if (name.starts_with(prefix)) return kReasonSecrets;
    for (auto suffix : kSuffixes)
        if (name.ends_with(suffix)) return kReasonSecrets;
    for (auto prefix : kEnvVariantPrefixes)
        if (name.starts_with(prefix) && !any_of_equal(kEnvVariantExceptions, name)) return kReasonSecrets;
    for (const auto& [prefix, suffix] : kPrefixSuffixPairs)
        if (name.starts_with(prefix) && name.ends_with(suffix)) return kReasonSecrets;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> protected_path_reason(std::string_view path) {
    std::vector<std::string> names;
    // An absolute path's leading "/" is a component of its own that matches nothing.
    if (path.starts_with('/')) names.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") names.push_back(ascii_lower(segment));
        start = end + 1;
    }
    if (names.empty()) return std::nullopt;

    if (any_of_equal(names, ".git")) return kReasonGit;
    if (any_of_equal(names, ".ssh")) return kReasonSsh;
    if (any_of_equal(names, ".gnupg")) return kReasonGpg;

    const std::string& last = names.back();
    if (names.size() >= 2) {
        const std::string& parent = names[names.size() - 2];
        if (std::find(names.begin(), names.end() - 1, ".env") != names.end() - 1) return kReasonSecrets;
        if ((parent == ".kube" && last == "config") || (parent == ".docker" && last == "config.json"))
            return kReasonSecrets;
    }
    return file_name_reason(last);
}

}  // namespace tavlen::workspace
