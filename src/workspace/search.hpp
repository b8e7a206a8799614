#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workspace/ordered_pool.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::workspace {

// What to look for.
struct SearchQuery {
    std::string query;                       // literal text, or a regular expression when `regex`
    bool regex = false;                      // literal text is trimmed and matched without regard to case
    std::optional<std::string> glob;         // a file's workspace-relative path must match it
    std::size_t context = 0;                 // lines wanted on each side of a content hit (at most 5 given)
    std::optional<std::size_t> max_results;  // absent: 200; 0: 1; otherwise at most 200
};

struct ContextLine {
    std::uint32_t line = 0;  // 1-based
    std::string text;        // trimmed, cut to 200 characters
};

// One hit: on a file's path (no line, no context) or on one of its lines.
struct SearchMatch {
    std::string path;                  // workspace-relative, "/" between folders
    std::optional<std::uint32_t> line;  // 1-based; absent for a path hit
    std::string text;                  // the path again, or the line trimmed and cut to 200 characters
    std::vector<ContextLine> context;  // ascending line order; empty for a path hit
};

struct SearchResult {
    std::vector<SearchMatch> matches;  // every path hit, then every content hit, each in walk order
    bool truncated = false;            // the search stopped before the walk ended
    std::uint32_t too_large = 0;       // files over 1 MiB that were left unread
};

// The search_files reply: keys too_large, matches (each path, line or null, text) and truncated.
void to_json(Json& out, const SearchResult& result);

// Searches the paths and text files of the workspace `root` (canonical, absolute) under its ignore
// rules. Fails only with InvalidSearch, for a regular expression or glob that does not compile; an
// empty literal or expression finds nothing. Files that may hold secrets can match by path but are never
// read; binary files (a NUL in the first 8192 bytes) are skipped; at most 20000 files are looked at.
// Synchronous, on the caller's blocking thread; keeps nothing between calls.
// The files are read by a pool of scanner threads while this thread walks; the result is the same as
// reading them one after the other. A scanner thread that cannot be started leaves its share to the
// others and to this thread; an exception thrown inside a scanner (an allocation that failed) is thrown
// again here once every scanner has stopped.
std::expected<SearchResult, WorkspaceError> search_workspace(const std::filesystem::path& root,
                                                             const SearchQuery& query);

// How a search runs.
struct SearchRun {
    unsigned scanners = 0;                      // scanner threads; 0: default_search_scanners()
    const std::atomic<bool>* cancel = nullptr;  // once set, the scanners stop before their next file and
                                                // the search ends with what it has, truncated
    ThreadStart start_scanner;                  // how a scanner thread starts; empty: std::thread
};

// One scanner fewer than the cores this process may run on (the walking thread has one), at least one
// and at most 8.
unsigned default_search_scanners();

std::expected<SearchResult, WorkspaceError> search_workspace(const std::filesystem::path& root,
                                                             const SearchQuery& query, const SearchRun& run);

}  // namespace tavlen::workspace
