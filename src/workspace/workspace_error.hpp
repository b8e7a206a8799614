#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/display_text.hpp"

namespace tavlen::workspace {

// The error of every workspace and file operation. Messages that name a path repeat the caller's own
// path text untouched; only NotAFolder and CannotResolve show file-system paths.
struct WorkspaceError {
    enum class Kind {
        DoesNotExist,   // text: the caller's path text
        FileNotFound,   // text: the caller's path text
        NotAFolder,     // path: an absolute folder path
        Outside,        // text: the caller's path text
        InvalidPath,    // text: a reason, usually "{path text}: {why}"
        InvalidSearch,  // text: a reason
        Protected,      // text: a reason, usually "{path text}: {why}"
        Conflict,       // text: the complete message
        PartlyApplied,  // text: what failed and what was already written
        CannotResolve,  // path and os_error (an errno value)
        WriteFailed,    // path and os_error: writing a file's content failed (a full disk, a quota)
    };

    Kind kind = Kind::InvalidPath;
    std::string text;
    std::filesystem::path path;
    int os_error = 0;

    static WorkspaceError does_not_exist(std::string path_text) { return {Kind::DoesNotExist, std::move(path_text)}; }
    static WorkspaceError file_not_found(std::string path_text) { return {Kind::FileNotFound, std::move(path_text)}; }
    static WorkspaceError not_a_folder(std::filesystem::path folder) { return {Kind::NotAFolder, {}, std::move(folder)}; }
    static WorkspaceError outside(std::string path_text) { return {Kind::Outside, std::move(path_text)}; }
    static WorkspaceError invalid_path(std::string reason) { return {Kind::InvalidPath, std::move(reason)}; }
    static WorkspaceError invalid_search(std::string reason) { return {Kind::InvalidSearch, std::move(reason)}; }
    static WorkspaceError protected_path(std::string reason) { return {Kind::Protected, std::move(reason)}; }
    static WorkspaceError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
    static WorkspaceError partly_applied(std::string message) { return {Kind::PartlyApplied, std::move(message)}; }
    static WorkspaceError cannot_resolve(std::filesystem::path p, int error) {
        return {Kind::CannotResolve, {}, std::move(p), error};
    }
    static WorkspaceError write_failed(std::filesystem::path p, int error) {
        return {Kind::WriteFailed, {}, std::move(p), error};
    }

    // The displayed text; a command's error message is exactly this.
    std::string message() const;
    // The command error code this error becomes ("not_found", "invalid_path", "invalid_input",
    // "protected", "conflict" or "internal"); PartlyApplied and WriteFailed become internal.
    std::string_view code() const;
};

std::string workspace_error_message(const WorkspaceError& error);

using core::os_error_text;
using core::path_display;

}  // namespace tavlen::workspace
