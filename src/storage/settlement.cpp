/*
 * Runs the four settling steps one after another on the caller's connection and returns at the
 * first error. It opens no transaction, so a later failure does not undo the earlier updates.
 */
#include "storage/settlement.hpp"

#include "storage/tasks.hpp"
#include "storage/team_jobs.hpp"
#include "storage/tool_actions.hpp"

namespace tavlen::storage {

StoreResult<void> settle_unfinished_rows(Connection& c) {
    if (auto r = c.execute("UPDATE chat_messages SET status = 'interrupted' WHERE status = 'streaming'"); !r)
        return std::unexpected(r.error());
    if (auto r = interrupt_running_actions(c); !r) return r;
    if (auto r = interrupt_running_tasks(c); !r) return std::unexpected(r.error());
    if (auto r = settle_interrupted_jobs(c); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace tavlen::storage
