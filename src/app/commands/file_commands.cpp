#include "app/commands/file_commands.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/base/app_state.hpp"
#include "app/base/events.hpp"
#include "app/chat/workspace_lookup.hpp"
#include "workspace/change_preview.hpp"
#include "workspace/file_read.hpp"
#include "workspace/folder_listing.hpp"
#include "workspace/search.hpp"

namespace tavlen::app {
namespace {

namespace json = core::json;
namespace fs = std::filesystem;

// The common road of a file command: the workspace's canonical root, then work(root) on the blocking
// pool, its WorkspaceError turned into the command's error and its value into the reply JSON.
template <typename Work>
core::Task<CommandResult> on_workspace(App& app, std::string workspace_id, Work work) {
    AppState* state = app.state();
    // Every coroutine argument is a named local moved in: g++ 12 destroys a temporary argument of a
    // coroutine inside co_await twice.
    auto lookup = [state, workspace_id] { return load_workspace(*state, workspace_id); };
    auto root = co_await core::run_blocking_within(kDatabaseWorkBound, "finding the workspace", std::move(lookup));
    if (!root) co_return std::unexpected(root.error());
    auto job = [root = std::move(*root), work = std::move(work)] { return work(root); };
    auto done = co_await core::run_blocking_left("a file command", std::move(job));
    if (!done) co_return std::unexpected(command_error_from(done.error()));
    co_return Json(std::move(*done));
}

// The change set, read once by the command table.
std::vector<workspace::FileChange> changes_of(Args& args) { return args.take_records<workspace::FileChange>("changes"); }

}  // namespace

json::ReadResult<workspace::FileChange> read_file_change(const json::Value& v) {
    workspace::FileChange change;
    const json::Field fields[] = {
        json::field("path", change.path),
        json::field("expected_hash", change.expected_hash),
        json::field("new_content", change.new_content),
        // The array form may stop after new_content.
        json::field("byte_order_mark", change.byte_order_mark, json::Presence::Defaulted),
    };
    auto r = json::read_record(v, {.expected = "struct FileChange", .refuse_unknown = false, .allow_array = true},
                               fields);
    if (!r) return std::unexpected(std::move(r.error()));
    return change;
}

core::Task<CommandResult> read_file(App& app, Args args) {
    std::string workspace_id = args.string("workspaceId");
    auto work = [path = args.string("path")](const fs::path& root) { return workspace::read_workspace_file(root, path); };
    co_return co_await on_workspace(app, std::move(workspace_id), std::move(work));
}

core::Task<CommandResult> list_dir(App& app, Args args) {
    std::string workspace_id = args.string("workspaceId");
    auto work = [path = args.string("path")](const fs::path& root) { return workspace::list_workspace_folder(root, path); };
    co_return co_await on_workspace(app, std::move(workspace_id), std::move(work));
}

// The search panel waits only for its newest query: a newer search of the same workspace cancels the
// one before, whose scanners then stop before their next file.
std::shared_ptr<std::atomic<bool>> start_newest_search(const std::string& workspace_id) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
    auto mine = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(lock);
    auto& slot = running[workspace_id];
    if (slot) slot->store(true);
    slot = mine;
    return mine;
}

core::Task<CommandResult> search_files(App& app, Args args) {
    std::string workspace_id = args.string("workspaceId");
    // The search's defaults: literal text, every file, no context lines, at most 200 matches.
    auto work = [query = workspace::SearchQuery{.query = args.string("query")},
                 cancel = start_newest_search(workspace_id)](const fs::path& root) {
        return workspace::search_workspace(root, query, {.cancel = cancel.get()});
    };
    co_return co_await on_workspace(app, std::move(workspace_id), std::move(work));
}

core::Task<CommandResult> preview_patch(App& app, Args args) {
    std::string workspace_id = args.string("workspaceId");
    auto work = [changes = changes_of(args), create_folders = args.opt_boolean("createFolders").value_or(false)](
                    const fs::path& root) -> std::expected<Json, workspace::WorkspaceError> {
        auto files = workspace::preview_change_set(root, changes, create_folders);
        if (!files) return std::unexpected(std::move(files.error()));
        // The diffs can be megabytes: they move into the reply rather than being copied.
        Json list = Json::array();
        for (auto& file : *files) list.push_back(Json(std::move(file)));
        Json reply = Json::object();
        reply["files"] = std::move(list);
        return reply;
    };
    co_return co_await on_workspace(app, std::move(workspace_id), std::move(work));
}

core::Task<CommandResult> apply_patch(App& app, Args args) {
    std::string workspace_id = args.string("workspaceId");
    auto changes = changes_of(args);
    const bool create_folders = args.opt_boolean("createFolders").value_or(false);
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const auto& c : changes) paths.push_back(c.path);

    auto work = [changes = std::move(changes), create_folders](const fs::path& root)
        -> std::expected<Json, workspace::WorkspaceError> {
        auto hashes = workspace::apply_change_set(root, changes, create_folders);
        if (!hashes) return std::unexpected(std::move(hashes.error()));
        Json reply = Json::object();
        reply["hashes"] = *hashes;
        return reply;
    };
    std::string lookup_id = workspace_id;
    auto result = co_await on_workspace(app, std::move(lookup_id), std::move(work));
    // Every attempt past reading the arguments is announced, whatever came of it: a refusal may
    // follow a partial write, and the window re-reads these paths either way.
    emit_app_event(app, event::FilesChanged{std::move(workspace_id), std::move(paths)});
    co_return result;
}

}  // namespace tavlen::app
