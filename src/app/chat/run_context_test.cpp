/*
 * Fills a record's cells and counters, moves the record and reads them back, so the first-value
 * rule is checked on both sides of the move.
 */
#include "app/chat/run_context.hpp"

#include <gtest/gtest.h>

namespace tavlen::app {
namespace {

TEST(RunContextCells, FirstValueWinsAndSurvivesTheMoveOfTheRecord) {
    RunContext built;
    built.session_id = "chat";
    EXPECT_EQ(built.root_note.get(), std::nullopt) << "unset";
    // The cell's own type is an optional, so a stored none still counts as set: get() then gives
    // an outer optional holding an empty inner one.
    EXPECT_TRUE(built.root_note.set(std::nullopt));
    EXPECT_FALSE(built.root_note.set("a later listing"));
    ASSERT_TRUE(built.root_note.is_set());
    EXPECT_EQ(*built.root_note.get(), std::nullopt) << "a cell set to none stays none";

    EXPECT_EQ(built.project_notes.set_or_get("first"), "first");
    EXPECT_EQ(built.project_notes.set_or_get("second"), "first");
    EXPECT_TRUE(built.window.set({true, 8192}));
    built.delegated_jobs += 2;

    RunContext moved = std::move(built);
    EXPECT_EQ(*moved.project_notes.get(), "first");
    EXPECT_EQ(moved.window.get(), (WindowAnswer{true, 8192}));
    EXPECT_FALSE(moved.window.set({false, 0}));
    EXPECT_EQ(moved.delegated_jobs.load(), 2u);
    EXPECT_FALSE(moved.roster.is_set());
    moved.cancel.cancel();
    EXPECT_TRUE(moved.cancel.is_cancelled());
    EXPECT_FALSE(moved.paused());
}

}  // namespace
}  // namespace tavlen::app
