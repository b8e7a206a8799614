/*
 * Turns a workspace error into its two outward forms, a sentence to display and a coarser code for
 * programs. Both methods switch on the same kind and only read the error, so they can be called in
 * either order and repeatedly.
 */
#include "workspace/workspace_error.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tavlen::workspace {

// Each case reads only the fields that the factory for its kind fills in. The switch has no
// default label, so a compiler that checks switches over enums can report a new kind left out
// here.
std::string WorkspaceError::message() const {
    switch (kind) {
        case Kind::DoesNotExist: return fmt::format("does not exist: {}", text);
        case Kind::FileNotFound: return fmt::format("file not found: {}", text);
        case Kind::NotAFolder: return fmt::format("not a folder: {}", path_display(path));
        case Kind::Outside: return fmt::format("{} is outside the workspace", text);
        case Kind::InvalidPath: return fmt::format("invalid path: {}", text);
        case Kind::InvalidSearch: return fmt::format("invalid search: {}", text);
        case Kind::Protected: return fmt::format("protected: {}", text);
        case Kind::Conflict: return text;
        case Kind::PartlyApplied: return fmt::format("patch partly applied: {}", text);
        case Kind::CannotResolve: return fmt::format("cannot resolve {}: {}", path_display(path), os_error_text(os_error));
        case Kind::WriteFailed: return fmt::format("cannot write {}: {}", path_display(path), os_error_text(os_error));
    }
    return text;
}

// Kinds that share a code can be told apart only by `kind` or the message. The view refers to a
// string literal, so it stays valid after the error is gone.
std::string_view WorkspaceError::code() const {
    switch (kind) {
        case Kind::DoesNotExist:
        case Kind::FileNotFound: return "not_found";
        case Kind::NotAFolder:
        case Kind::Outside:
        case Kind::InvalidPath:
        case Kind::CannotResolve: return "invalid_path";
        case Kind::InvalidSearch: return "invalid_input";
        case Kind::Protected: return "protected";
        case Kind::Conflict: return "conflict";
        case Kind::PartlyApplied:
        case Kind::WriteFailed: return "internal";
    }
    return "internal";
}

std::string workspace_error_message(const WorkspaceError& error) { return error.message(); }

}  // namespace tavlen::workspace
