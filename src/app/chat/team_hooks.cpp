/*
 * Holds two process-wide atomic pointers, one to the registered leadership and one to the hooks,
 * and hands out references through them. While a pointer is null its getter returns one shared
 * fallback object, so callers never test for null. A release store paired with an acquire load
 * lets a thread that sees a pointer also see the object as it was built before registration.
 */
#include "app/chat/team_hooks.hpp"

#include <atomic>

namespace tavlen::app {
namespace {

// A chat where no team registered leads nobody: preparation refuses the team's tools, so the hooks are
// never asked to run one.
class NoTeam final : public TeamLeadership, public TeamHooks {
  public:
    std::optional<std::vector<LeaderWorker>> leader_workers(const RunContext&, AppState&) override {
        return std::nullopt;
    }
    core::Task<std::vector<LeaderWorker>> reply_roster(const RunContext&, AppState&,
                                                       std::vector<LeaderWorker> workers) override {
        co_return workers;
    }
    std::string leader_section(const RunContext&, AppState&, const LeaderSectionInputs&) override { return {}; }
    core::Task<void> before_leader_turn(const RunContext&, AppState&) override { co_return; }
    core::Task<std::optional<StepOutcome>> run_leader_tool(RunContext&, AppState&, std::string,
                                                           const agent::PreparedCall&, storage::AccessMode) override {
        // No outcome makes run_tool_call go on to execute_call, as for any ordinary tool.
        co_return std::nullopt;
    }
    // False keeps execute_call from announcing a team change.
    bool accept_job(AppState&, std::string_view) override { return false; }
    bool settle_open_jobs(AppState&, std::string_view) override { return false; }
};

NoTeam& no_team() {
    // Built on first use, and the language makes that initialisation thread-safe.
    static NoTeam none;
    return none;
}

std::atomic<TeamLeadership*> registered_leadership{nullptr};
std::atomic<TeamHooks*> registered_hooks{nullptr};

}  // namespace

void register_team(TeamLeadership& leadership, TeamHooks& hooks) {
    // The two stores are separate: a reader between them would get the new leadership with the
    // fallback hooks, so registration has to come before replies run.
    registered_leadership.store(&leadership, std::memory_order_release);
    registered_hooks.store(&hooks, std::memory_order_release);
}

TeamLeadership& team_leadership() {
    TeamLeadership* leadership = registered_leadership.load(std::memory_order_acquire);
    return leadership ? *leadership : no_team();
}

TeamHooks& team_hooks() {
    TeamHooks* hooks = registered_hooks.load(std::memory_order_acquire);
    return hooks ? *hooks : no_team();
}

}  // namespace tavlen::app
