#include "app/base/command_error.hpp"

#include <gtest/gtest.h>

#include "storage/store_error.hpp"

namespace tavlen::app {
namespace {

TEST(CommandError, SerialisesCodeThenMessage) {
    EXPECT_EQ(serialize_command_error(command_error(ErrorCode::NotFound, "workspace not found")),
              R"({"code":"not_found","message":"workspace not found"})");
    EXPECT_EQ(serialize_command_error(command_error(ErrorCode::Internal, "line\n\"quoted\"")),
              R"({"code":"internal","message":"line\n\"quoted\""})");
}

TEST(CommandError, CodesInTheirOrder) {
    const std::pair<ErrorCode, const char*> table[] = {
        {ErrorCode::NotFound, "not_found"},
        {ErrorCode::InvalidPath, "invalid_path"},
        {ErrorCode::InvalidInput, "invalid_input"},
        {ErrorCode::NeedsConfirmation, "needs_confirmation"},
        {ErrorCode::Cancelled, "cancelled"},
        {ErrorCode::Provider, "provider"},
        {ErrorCode::Credentials, "credentials"},
        {ErrorCode::Conflict, "conflict"},
        {ErrorCode::Protected, "protected"},
        {ErrorCode::Git, "git"},
        {ErrorCode::GitHub, "git_hub"},
        {ErrorCode::Busy, "busy"},
        {ErrorCode::Storage, "storage"},
        {ErrorCode::Internal, "internal"},
    };
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto [code, text] = table[i];
        EXPECT_EQ(static_cast<std::size_t>(code), i) << text;
        EXPECT_EQ(error_code_text(code), text);
        EXPECT_EQ(serialize_command_error(command_error(code, "m")),
                  std::string(R"({"code":")") + text + R"(","message":"m"})");
    }
}

TEST(CommandError, StoreErrorBecomesStorageWithItsText) {
    const auto e = command_error_from(storage::StoreError::schema_too_new(31, 30));
    EXPECT_EQ(e.code, ErrorCode::Storage);
    EXPECT_EQ(e.message, "database schema version 31 is newer than this build supports (30)");
}

}  // namespace
}  // namespace tavlen::app
