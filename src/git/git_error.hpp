#pragma once

#include <iosfwd>
#include <string>

namespace tavlen::git {

// The error of every git operation. Refusals of the program's own checks are Invalid; git's own failures
// are Failed with git's text.
struct GitError {
    enum class Kind { NotInstalled, NotARepository, Invalid, Failed, OutputTooLarge };
    Kind kind;
    // The message for Invalid and Failed, the git subcommand for OutputTooLarge, empty otherwise.
    std::string detail;

    static GitError not_installed() { return {Kind::NotInstalled, {}}; }
    static GitError not_a_repository() { return {Kind::NotARepository, {}}; }
    static GitError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static GitError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static GitError output_too_large(std::string subcommand) { return {Kind::OutputTooLarge, std::move(subcommand)}; }

    bool operator==(const GitError&) const = default;
};

// The display text of an error.
std::string git_error_message(const GitError& error);

// For test failure messages.
void PrintTo(const GitError& error, std::ostream* os);

}  // namespace tavlen::git
