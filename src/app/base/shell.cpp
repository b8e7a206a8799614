/*
 * Supplies the answers of a shell that has no picker, file manager or window, and the gate that
 * calls made for the page pass through. Revealing an item ends in the virtual open_folder, so a
 * shell that overrides only that one can reveal too.
 */
#include "app/base/shell.hpp"

#include "app/base/command_call.hpp"

#include "workspace/paths.hpp"
#include "workspace/workspace_error.hpp"

namespace tavlen::app {

void Shell::pick_folder(std::string, std::function<void(std::optional<std::filesystem::path>)>) {}

void Shell::open_folder(const std::filesystem::path&, OpenDone done) {
    done(std::unexpected(std::string("this window has no file manager to open")));
}

void Shell::reveal_item(const std::filesystem::path& item, OpenDone done) {
    auto resolved = workspace::canonical_path(item);
    if (!resolved) {
        done(std::unexpected(workspace::os_error_text(resolved.error())));
        return;
    }
    open_folder(resolved->parent_path(), std::move(done));
}

std::optional<Shell::MainPage> Shell::main_page() const {
    return std::nullopt;
}

// Both refusals reply before the call is moved; after dispatch takes it, it must not be used here.
void Shell::call_for_window(App& app, CommandCall call, const CommandEntry& commands) {
    const auto page = main_page();
    if (!page) return call.reply.error(command_error(ErrorCode::Internal, "Tavlen's window is closed"));
    if (!page->own) return call.reply.error_text(kForeignPageRefusal);
    commands.dispatch(app, std::move(call));
}

}  // namespace tavlen::app
