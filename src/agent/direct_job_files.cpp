#include "agent/direct_job_files.hpp"

#include "agent/tool_paths.hpp"
#include "core/json_reader.hpp"
#include "workspace/file_read.hpp"

namespace tavlen::agent {

namespace {

// Only a read without a range sees the whole file: its header alone ends with the line count.
bool whole_file_read(std::string_view result) {
    return result.size() >= 6 && (result.ends_with(" line)") || result.ends_with(" lines)"));
}

}  // namespace

std::vector<std::string> normalize_owned_paths(std::span<const std::string> writable_paths) {
    std::vector<std::string> out;
    out.reserve(writable_paths.size());
    for (const auto& path : writable_paths) out.push_back(normalize_path_text(path));
    return out;
}

void note_file_seen(WorkerScope& files, const std::filesystem::path& root, std::string_view tool,
                    std::string_view arguments, std::string_view result) {
    if (tool != "write_file" && tool != "edit_file" && !(tool == "workspace_read" && whole_file_read(result))) return;
    auto parsed = core::json::parse(arguments);
    if (!parsed || parsed->kind != core::json::Kind::Object) return;
    const auto* path = parsed->find("path");
    if (path == nullptr || path->kind != core::json::Kind::String) return;
    const std::string key = normalize_path_text(path->string);
    const auto owned = files.owned.find(key);
    if (owned == files.owned.end()) return;
    auto hash = workspace::current_file_hash(root, owned->second);
    if (!hash) return;
    files.seen.lock()->insert_or_assign(key, std::move(*hash));
}

}  // namespace tavlen::agent
