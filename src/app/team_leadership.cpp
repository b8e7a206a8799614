#include "app/team_leadership.hpp"

namespace tavlen::app {

namespace {

// Leads nobody: the prompt gets no leader section and no team tools.
class NoTeam final : public TeamLeadership {
public:
    std::optional<std::vector<RosterEntry>> leader_workers(const RunContext&, AppState&) override {
        return std::nullopt;
    }
    core::Task<std::vector<RosterEntry>> reply_roster(const RunContext&, AppState&,
                                                      std::vector<RosterEntry> workers) override {
        co_return workers;
    }
    std::string leader_section(const RunContext&, AppState&, const LeaderSectionInputs&) override { return {}; }
};

}  // namespace

TeamLeadership& team_leadership() {
    static NoTeam no_team;
    return no_team;
}

}  // namespace tavlen::app
