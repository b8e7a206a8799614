/*
 * Turns a GitError into display text: fixed sentences for some kinds, the stored detail for
 * others.
 */
#include "git/git_error.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavlen::git {

std::string git_error_message(const GitError& error) {
    switch (error.kind) {
        case GitError::Kind::NotInstalled: return "Git is not installed or not on PATH";
        case GitError::Kind::NotARepository: return "this folder is not a Git repository";
        case GitError::Kind::Invalid:
        case GitError::Kind::Failed: return error.detail;
        case GitError::Kind::OutputTooLarge:
            return fmt::format("git {} output is too large; ignore or clean up large untracked folders", error.detail);
    }
    // Reached only if kind holds a value outside the enumerators; without a default label,
    // compilers can warn about a kind not handled above.
    return error.detail;
}

void PrintTo(const GitError& error, std::ostream* os) {
    *os << "GitError(" << static_cast<int>(error.kind) << ", " << git_error_message(error) << ")";
}

}  // namespace tavlen::git
