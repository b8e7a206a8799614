// A command that runs a script file of its own language is judged by that script's text, which the
// guard reads first. A file it cannot judge is refused rather than let through.

#include "agent/confine.hpp"

#include "agent/path_operands.hpp"
#include "core/utf8.hpp"
#include "workspace/file_read.hpp"
#include "workspace/paths.hpp"
#include "workspace/secret_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace tavlen::agent {

namespace fs = std::filesystem;

std::string guarded_script_text(std::string_view file, std::string_view key, std::string_view reason) {
    return fmt::format(
        "{}: the guard reads a script before {} runs it, and this one {}, so it isn't allowed while commands are kept inside the project folder (Settings \u2192 Agent)",
        file, key, reason);
}

std::expected<std::string, std::string> read_guarded_script(const ConfineContext& ctx, std::string_view key,
                                                            std::string_view path) {
    if (!ctx.project_folder) return std::string();
    auto refuse = [&](std::string_view reason) {
        return std::unexpected(guarded_script_text(path, key, reason));
    };
    if (ctx.inside_find_folder_exec) return refuse("may be another file in each folder");

    auto resolved = check_path_inside(path, ctx.working_folder);
    if (!resolved || *resolved == "~") return refuse("can't be read");
    const fs::path root = workspace::canonical_path(*ctx.project_folder).value_or(ctx.project_folder->lexically_normal());
    auto relative = workspace::relative_to_root(root, *resolved);
    if (!relative) return refuse("is outside the project folder");
    if (auto reason = workspace::protected_path_reason(*relative)) return refuse(*reason);

    // One walk from the project's descriptor, links followed while they stay inside; what is read is
    // the file that walk found, and a FIFO or device is never opened.
    auto place = workspace::resolve_place(root, *relative);
    if (!place) {
        if (place.error().kind == workspace::WorkspaceError::Kind::Outside) return refuse("is outside the project folder");
        return refuse("can't be read");
    }
    if (!S_ISREG(place->st.st_mode)) return refuse("isn't a regular file");
    if (static_cast<std::uint64_t>(place->st.st_size) > kGuardedScriptLimit) return refuse("is too large");

    auto fd = workspace::reopen(*place, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return refuse("can't be read");
    auto bytes = workspace::read_capped(fd->get(), kGuardedScriptLimit);
    if (!bytes) return refuse(bytes.error().not_regular ? "isn't a regular file" : "can't be read");
    // The file grew after its size was taken.
    if (bytes->size() > kGuardedScriptLimit) return refuse("is too large");
    if (!core::is_valid_utf8(*bytes)) return refuse("isn't text");
    return std::move(*bytes);
}

}  // namespace tavlen::agent
