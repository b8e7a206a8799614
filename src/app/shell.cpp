/*
 * Supplies fallback answers for a shell with no folder picker or file manager.
 */
#include "app/shell.hpp"

#include "workspace/paths.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::app {

void Shell::pick_folder(std::string, std::function<void(std::optional<std::filesystem::path>)>) {}

void Shell::open_folder(const std::filesystem::path&, OpenDone done) {
    done(std::unexpected(std::string("this window has no file manager to open")));
}

// Opens the folder holding the item, not the item itself: a resolved /a/b.txt opens /a. An
// unresolvable path goes to done as an error, without reaching open_folder.
void Shell::reveal_item(const std::filesystem::path& item, OpenDone done) {
    auto resolved = workspace::canonical_path(item);
    if (!resolved) {
        done(std::unexpected(workspace::os_error_text(resolved.error())));
        return;
    }
    open_folder(resolved->parent_path(), std::move(done));
}

}  // namespace tavlen::app
