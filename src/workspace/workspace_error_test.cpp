/*
 * Builds errors through their factories and compares the displayed sentence and the code with
 * literal expectations, one table row per error.
 */
#include "workspace/workspace_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavlen::workspace {
namespace {

TEST(WorkspaceError, MessagesAndCodes) {
    struct Case {
        WorkspaceError error;
        std::string message;
        std::string code;
    };
    // The byte 0xFF can't occur in UTF-8, so the folder row expects it as U+FFFD, the bytes EF BF
    // BD. The ENOENT row fixes both the system's wording and the number 2, which ties it to the
    // platform's errno values.
    const Case cases[] = {
        {WorkspaceError::does_not_exist("a.txt"), "does not exist: a.txt", "not_found"},
        {WorkspaceError::file_not_found("a.txt"), "file not found: a.txt", "not_found"},
        {WorkspaceError::not_a_folder("/w/a\xFF"), "not a folder: /w/a\xEF\xBF\xBD", "invalid_path"},
        {WorkspaceError::outside("../x"), "../x is outside the workspace", "invalid_path"},
        {WorkspaceError::invalid_path("x: why"), "invalid path: x: why", "invalid_path"},
        {WorkspaceError::invalid_search("bad"), "invalid search: bad", "invalid_input"},
        {WorkspaceError::protected_path(".env: may contain secrets"), "protected: .env: may contain secrets",
         "protected"},
        {WorkspaceError::conflict("a.txt already exists"), "a.txt already exists", "conflict"},
        {WorkspaceError::partly_applied("x; already written: a"), "patch partly applied: x; already written: a",
         "internal"},
        {WorkspaceError::cannot_resolve("/w/a", ENOENT), "cannot resolve /w/a: No such file or directory (os error 2)",
         "invalid_path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workspace_error_message(c.error), c.message);
        // The message is printed on failure because several rows share a code and the code alone
        // would not name the row.
        EXPECT_EQ(c.error.code(), c.code) << c.message;
    }
}

}  // namespace
}  // namespace tavlen::workspace
