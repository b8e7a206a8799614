/*
 * Turns a delegated job into an ordered list of workers. choose_worker reads the team and trust
 * records, narrows the workers to visit, asks their servers, screens each worker, ranks those that
 * pass, and lets pick_first rotate one to the front. Workers that fail screening leave a reason,
 * and these are joined into the refusal when nobody is left. The rotation credits move only in the
 * last step, so a choice that is refused or stopped leaves them as they were.
 */
#include "app/team/worker_choice.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "agent/job_registry.hpp"
#include "agent/worker_eligibility.hpp"
#include "app/base/app_state.hpp"
#include "app/team/team_state.hpp"
#include "core/limited_jobs.hpp"
#include "core/text_case.hpp"
#include "core/unicode_text.hpp"
#include "storage/team.hpp"

namespace tavlen::app {
namespace {

using agent::FailureCode;
using agent::JobFailure;
using storage::JobType;
using storage::ModelProfile;
using storage::ModelRef;
using storage::TrustLevel;
using storage::TrustRecord;

// A credit this close to a whole pays for a pick: sums of shares drift below it in binary.
const double kChoiceWholeCredit = 1.0 - std::ldexp(1.0, -52);
// Credits must differ by more than this to count as different, so rounding noise cannot take a tie
// from the earlier entry.
const double kChoiceCreditTie = std::ldexp(1.0, -52);

// The result points into the caller's vector and is valid only while that vector is unchanged;
// null means the worker has no profile.
const ModelProfile* choice_profile(const std::vector<ModelProfile>& profiles, const ModelRef& worker) {
    const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const ModelProfile& p) {
        return p.provider_id == worker.provider_id && p.model_id == worker.model_id;
    });
    return it == profiles.end() ? nullptr : &*it;
}

JobFailure refusal(std::string message) {
    return JobFailure{std::move(message), FailureCode::NoEligibleWorker};
}

// Copies taken under one database lock, so both parts show the same state and no lock is needed
// while the servers are asked.
struct ChoiceLoad {
    storage::TeamConfig team;
    std::vector<TrustRecord> trust;
};

// The workers the leader named: by nickname first, else by model id, both compared lowered.
std::expected<std::vector<ModelRef>, JobFailure> named_workers(const std::vector<ModelRef>& workers,
                                                               const std::vector<ModelProfile>& profiles,
                                                               const std::string& given, JobType type) {
    const std::string wanted = core::lowercase(core::trim_white_space(given));
    // May end up with several workers, as two providers can list the same model id or two profiles
    // can share a nickname.
    std::vector<ModelRef> kept;
    for (const auto& w : workers) {
        const ModelProfile* p = choice_profile(profiles, w);
        if (p && p->nickname && core::lowercase(*p->nickname) == wanted) kept.push_back(w);
    }
    // Model ids are tried only when no nickname matched, so a nickname equal to another worker's
    // model id hides that worker.
    if (kept.empty())
        for (const auto& w : workers)
            if (core::lowercase(w.model_id) == wanted) kept.push_back(w);
    if (kept.empty())
        return std::unexpected(refusal(
            fmt::format("{} is not a worker on this team; leave worker out to let Tavlen choose", given)));

    // One worker that passes is enough to return the whole list; screen_worker later drops those
    // whose assignments rule the job out. When none passes, the first refusal is the one reported.
    std::optional<std::string> first_refusal;
    for (const auto& w : kept) {
        auto refused = agent::check_assignment(profiles, w, type);
        if (!refused) return kept;
        if (!first_refusal) first_refusal = std::move(refused);
    }
    // Looks through the whole team, not just the named workers, so the refusal can suggest others,
    // as in " (a, b are assigned to find_usages)".
    std::vector<std::string> assigned;
    for (const auto& w : workers)
        if (assigned_to(profiles, w, type)) assigned.push_back(agent::worker_display_name(profiles, w));
    std::string others;
    if (!assigned.empty())
        others = fmt::format(" ({} {} assigned to {})", fmt::join(assigned, ", "),
                             assigned.size() == 1 ? "is" : "are", storage::to_text(type));
    return std::unexpected(
        refusal(fmt::format("{}{}. Give it a job it is assigned to, or leave worker out to let Tavlen choose",
                            *first_refusal, others)));
}

using ProbeOutcome = std::expected<std::vector<providers::ModelInfo>, std::string>;

// The uncached probes of one choice, by provider id.
struct ChoiceProbes {
    std::mutex mutex;
    std::map<std::string, ProbeOutcome> outcomes;
};

// The workers' servers in the order of their first worker.
std::vector<std::string> servers_of(const std::vector<ModelRef>& workers) {
    std::vector<std::string> servers;
    for (const auto& w : workers)
        if (std::find(servers.begin(), servers.end(), w.provider_id) == servers.end())
            servers.push_back(w.provider_id);
    return servers;
}

// The ids are taken by value because the coroutine outlives the call that starts it. The mutex is
// locked only after the wait, so slow servers do not block each other's results.
core::Task<void> choice_probe_one(AppState* state, std::string provider_id, core::CancelToken token,
                                  std::shared_ptr<ChoiceProbes> probes) {
    auto outcome = co_await team_state(*state).probes.probe_worker_server(*state, provider_id, token);
    std::lock_guard lock(probes->mutex);
    probes->outcomes.insert_or_assign(provider_id, std::move(outcome));
}

// Ranking keys of one candidate, read once before sorting.
struct RankKeys {
    bool silent = false;
    std::uint32_t busy = 0;
    bool assigned = false;
    int level = 1;
    std::uint64_t bad = 0;
    std::optional<std::uint32_t> latency;
    std::size_t position = 0;
};

// A mark 299 s old still counts and one 300 s old does not. A mark later than `now` counts as
// fresh.
bool silent_at(const agent::JobRegistry& registry, std::string_view provider_id,
               std::chrono::steady_clock::time_point now) {
    const auto it = registry.silent_marks.find(provider_id);
    if (it == registry.silent_marks.end()) return false;
    return it->second > now || now - it->second < kSilentMarkLasts;
}

// Counts the worker's unfinished jobs of every type, not only of the type being chosen for.
std::uint32_t jobs_occupying(const agent::JobRegistry& registry, const WorkerCandidate& c) {
    std::uint32_t n = 0;
    for (const auto& job : registry.jobs)
        if (job.provider_id == c.provider_id && job.model_id == c.model_id && agent::is_unfinished(job.state))
            ++n;
    return n;
}

// A key decides only when all earlier ones are equal, so an idle worker on probation goes ahead of
// a higher-level one with a job running, if neither server is silent. The position is unique,
// which leaves no two candidates equal.
bool ranks_before(const RankKeys& a, const RankKeys& b) {
    if (a.silent != b.silent) return !a.silent;
    if (a.busy != b.busy) return a.busy < b.busy;
    if (a.assigned != b.assigned) return a.assigned;
    if (a.level != b.level) return a.level > b.level;
    if (a.bad != b.bad) return a.bad < b.bad;
    // A known latency goes before an unknown one; two unknown ones are equal and fall through to
    // the position.
    if (a.latency != b.latency) return a.latency && (!b.latency || *a.latency < *b.latency);
    return a.position < b.position;
}

}  // namespace

bool worker_uses_tools(JobType type, bool tool_test_passed) {
    return type == JobType::FindUsages ||
           ((type == JobType::WriteUnitTest || type == JobType::CodeTask) && tool_test_passed);
}

// False both without a profile or list and when the list names other types. A caller that must
// tell these apart has to look at assigned_jobs itself, as screen_worker does.
bool assigned_to(const std::vector<ModelProfile>& profiles, const ModelRef& worker, JobType type) {
    const ModelProfile* profile = choice_profile(profiles, worker);
    if (!profile || !profile->assigned_jobs) return false;
    const auto& jobs = *profile->assigned_jobs;
    return std::find(jobs.begin(), jobs.end(), type) != jobs.end();
}

// The language makes the first-use construction of a local static safe across threads; later
// access goes through the guard's lock.
RotationCredits& rotation_credits() {
    static RotationCredits credits;
    return credits;
}

// With the job type in the key, each worker has a separate credit per type, so picks for code_task
// do not shift the rotation for find_usages.
std::string rotation_key(std::string_view provider_id, std::string_view model_id, JobType job_type) {
    std::string key;
    key.append(provider_id);
    key.push_back('\0');
    key.append(model_id);
    key.push_back('\0');
    key.append(storage::to_text(job_type));
    return key;
}

// With two entries at 50 and empty credits, the first call raises both to 0.5; neither is whole,
// so the earlier one pays 1.0 and is picked, leaving -0.5 and 0.5. The second call raises them to
// 0.0 and 1.0, so the second entry is picked and drops to 0.0. The credits are then level and the
// picks alternate.
std::size_t pick_by_share(std::span<const ShareEntry> entries, RotationMap& credits) {
    // Returning early means later entries gain nothing in this round, while earlier ones keep
    // their gain. With shares of 30 and 100, the first entry collects 0.3, 0.6 and 0.9 while the
    // second is picked, then reaches 1.2 on the fourth call, is picked and keeps 0.2.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Tested before the map is touched, so a full share neither creates nor changes its own
        // credit.
        if (entries[i].share >= 100) return i;
        double& credit = credits[entries[i].key];
        credit += entries[i].share / 100.0;
        if (credit >= kChoiceWholeCredit) {
            credit -= 1.0;
            return i;
        }
    }
    // Must come before entries[0] is read below.
    if (entries.empty()) return 0;
    std::size_t best = 0;
    double best_credit = credits[entries[0].key];
    double total = 0.0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Adds up what the first loop just handed out to all entries. Charging exactly that to one
        // of them keeps the sum of the credits level, apart from rounding.
        total += entries[i].share / 100.0;
        const double credit = credits[entries[i].key];
        if (credit > best_credit + kChoiceCreditTie) {
            best = i;
            best_credit = credit;
        }
    }
    // This can push the credit below zero, which holds the entry back in later rounds until its
    // share has made up for it.
    credits[entries[best].key] -= total;
    return best;
}

RotationPick rotate(std::span<const ShareEntry> entries, RotationCredits& credits) {
    auto held = credits.lock();
    RotationMap& map = *held;
    // Uses find because operator[] would create entries merely by reading them.
    const auto credit_of = [&map](const std::string& key) {
        const auto it = map.find(key);
        return it == map.end() ? 0.0 : it->second;
    };
    // Taken before the pick, since pick_by_share changes the map in place.
    std::vector<double> before;
    for (const auto& e : entries) before.push_back(credit_of(e.key));
    RotationPick pick;
    pick.index = pick_by_share(entries, map);
    // Entries that only gained credit are listed too, not just the picked one. Two fresh entries
    // at 50 give -0.5 and +0.5; a full share in first place gives no changes.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const double moved = credit_of(entries[i].key) - before[i];
        if (moved != 0.0) pick.changes.push_back({entries[i].key, moved});
    }
    return pick;
}

// Subtracts the movement instead of restoring an old value, so choices made in between survive. If
// a choice added 0.5 and a later one 0.25, undoing the first leaves 0.25.
void adjust_rotation_credits(RotationCredits& credits, std::span<const RotationChange> changes) {
    auto held = credits.lock();
    for (const auto& change : changes) (*held)[change.key] -= change.amount;
}

Ranking rank_candidates(const agent::JobRegistry& registry, std::vector<WorkerCandidate> candidates,
                        std::chrono::steady_clock::time_point now) {
    // The keys are read once against a single `now`, so the comparison cannot change its answer
    // during the sort. Indices are sorted and the candidates moved afterwards.
    std::vector<RankKeys> keys(candidates.size());
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const WorkerCandidate& c = candidates[i];
        RankKeys& k = keys[i];
        k.silent = silent_at(registry, c.provider_id, now);
        k.busy = jobs_occupying(registry, c);
        k.assigned = c.assigned;
        k.level = static_cast<int>(c.trust ? c.trust->level : TrustLevel::Probation);
        // The first count is widened before the addition, so the sum is made in 64 bits.
        k.bad = c.trust ? std::uint64_t{c.trust->rejected_by_user} + c.trust->invalid : 0;
        k.latency = c.trust ? c.trust->avg_latency_ms : std::nullopt;
        k.position = i;
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return ranks_before(keys[a], keys[b]); });
    Ranking ranking;
    for (const std::size_t i : order) ranking.ranked.push_back(std::move(candidates[i]));
    ranking.taking_part = ranking.ranked.size();
    // Silent servers sort to the back, so the first silent entry splits the list: with only the
    // third of three silent, two take part. A silent entry at index 0 means all are silent, and
    // taking_part keeps the full size.
    for (std::size_t i = 0; i < ranking.ranked.size(); ++i) {
        if (!silent_at(registry, ranking.ranked[i].provider_id, now)) continue;
        if (i > 0) ranking.taking_part = i;
        break;
    }
    return ranking;
}

namespace {

// The workers a choice visits: the team's besides the leader, only the one the leader named when it named
// one; the servers in the order of their first worker, inside one server the workers in team order.
std::expected<std::vector<ModelRef>, JobFailure> workers_to_visit(const storage::TeamConfig& team,
                                                                  const ModelRef& leader,
                                                                  const agent::JobRequest& request) {
    // The leader is removed before the name is looked up, so a leader that names itself is told it
    // is not a worker on the team.
    std::vector<ModelRef> workers;
    for (const auto& w : team.workers)
        if (w != leader) workers.push_back(w);
    if (request.worker) {
        auto named = named_workers(workers, team.profiles, *request.worker, request.job_type);
        if (!named) return std::unexpected(std::move(named.error()));
        workers = std::move(*named);
    }
    // This order becomes the last tie-break in the ranking. Workers a/x, b/y, a/z are visited as
    // a/x, a/z, b/y.
    std::vector<ModelRef> visiting;
    for (const auto& server : servers_of(workers))
        for (const auto& w : workers)
            if (w.provider_id == server) visiting.push_back(w);
    return visiting;
}

// Every server at once; only the reply's stop ends the wait short of the last answer, since each probe has
// its own limit. None when stopped.
core::Task<std::optional<std::map<std::string, ProbeOutcome>>> probe_servers(AppState& state,
                                                                             std::vector<std::string> servers,
                                                                             core::CancelToken stop) {
    auto probes = std::make_shared<ChoiceProbes>();
    // Read before the list is moved into the job, after which its size could no longer be relied
    // on.
    const std::size_t count = servers.size();
    core::LimitedJob ask = [&state, servers = std::move(servers), probes](std::size_t i,
                                                                          core::CancelToken token) {
        return choice_probe_one(&state, servers[i], std::move(token), probes);
    };
    co_await core::run_limited(count, count, std::nullopt, stop, std::move(ask));
    // After a stop some servers may have no outcome, so the partial map is not handed out;
    // choose_worker looks up every visited server in it.
    if (stop.is_cancelled()) co_return std::nullopt;
    std::lock_guard lock(probes->mutex);
    co_return std::move(probes->outcomes);
}

// The worker as a candidate for the job, or why it cannot take it: assigned other types only, its server
// silent or no longer listing it, not eligible for the job's needs, or untrusted for the type.
std::expected<WorkerCandidate, std::string> screen_worker(const ModelRef& w, const ChoiceLoad& loaded,
                                                          const ProbeOutcome& probed,
                                                          const agent::JobNeeds& needs, JobType type) {
    const ModelProfile* profile = choice_profile(loaded.team.profiles, w);
    const bool assigned = assigned_to(loaded.team.profiles, w, type);
    const auto trust_it = std::find_if(loaded.trust.begin(), loaded.trust.end(), [&](const TrustRecord& r) {
        return r.provider_id == w.provider_id && r.model_id == w.model_id && r.job_type == type;
    });
    std::optional<TrustRecord> trust;
    if (trust_it != loaded.trust.end()) trust = *trust_it;

    // A worker without a list of assigned types is open to any type; one with a list is held to
    // it.
    if (profile && profile->assigned_jobs && !assigned)
        return std::unexpected(
            fmt::format("it is assigned to {} only", agent::job_type_list(*profile->assigned_jobs)));
    if (!probed) return std::unexpected(probed.error());
    const auto model = std::find_if(probed->begin(), probed->end(),
                                    [&](const providers::ModelInfo& m) { return m.id == w.model_id; });
    if (model == probed->end()) return std::unexpected("its server no longer lists it");
    // Works on a copy because the needs are shared by all workers of this choice. Assignment
    // waives only the reasoning need; the others still apply.
    agent::JobNeeds asked = needs;
    if (assigned) asked.reasoning = false;
    if (auto reason = agent::ineligibility_reason(asked, *model)) {
        // The hint is added only when reasoning is the obstacle, which is recognised by that word
        // in the reason. Rewording ineligibility_reason can therefore silently drop the hint.
        if (asked.reasoning && reason->find("reasoning") != std::string::npos)
            return std::unexpected(fmt::format("{} (assign {} to it on the Team page to use it anyway)",
                                               *reason, agent::job_type_label(type)));
        return std::unexpected(std::move(*reason));
    }
    // Applies to assigned workers as well. A worker without a trust record for the type passes.
    if (trust && trust->level == TrustLevel::Untrusted)
        return std::unexpected(fmt::format("it is untrusted for {}", storage::to_text(type)));
    const bool uses_tools = worker_uses_tools(type, model->tool_test && model->tool_test->passed);
    return WorkerCandidate{w.provider_id,         w.model_id, std::move(trust),
                           model->context_length, uses_tools, assigned};
}

// The ranked candidates with the rotation's pick among those taking part moved to the front.
WorkerChoice pick_first(Ranking ranking, JobType type, RotationCredits& credits) {
    // Built in ranking order from the front, so the index the rotation returns is also an index
    // into `ranked`. A worker without a record enters with a full share and is picked as soon as
    // the rotation reaches it.
    std::vector<ShareEntry> entries;
    for (std::size_t i = 0; i < ranking.taking_part; ++i) {
        const WorkerCandidate& c = ranking.ranked[i];
        entries.push_back(
            {rotation_key(c.provider_id, c.model_id, type), c.trust ? c.trust->share : std::uint8_t{100}});
    }
    // Needs at least one candidate, because the index for an empty list picks nothing.
    // choose_worker returns before this when there are none.
    RotationPick pick = rotate(entries, credits);
    WorkerChoice choice;
    choice.rotation = std::move(pick.changes);
    choice.candidates.push_back(std::move(ranking.ranked[pick.index]));
    // Skips the picked entry, which has already been moved out.
    for (std::size_t i = 0; i < ranking.ranked.size(); ++i)
        if (i != pick.index) choice.candidates.push_back(std::move(ranking.ranked[i]));
    return choice;
}

}  // namespace

// The leader and request are taken by value so that they last across the waits; `state` and
// `credits` are not copied and must outlive the task.
core::Task<std::expected<WorkerChoice, JobFailure>> choose_worker(AppState& state, ModelRef leader,
                                                                  agent::JobRequest request,
                                                                  core::CancelToken stop,
                                                                  RotationCredits* credits) {
    const JobType type = request.job_type;
    // The lock is taken inside the blocking job and released when it returns, so it is not held
    // while this coroutine is suspended.
    auto read = [&state]() -> storage::StoreResult<ChoiceLoad> {
        auto db = state.db.lock();
        auto team = storage::load_team_config(db->connection);
        if (!team) return std::unexpected(team.error());
        auto trust = storage::load_trust_records(db->connection);
        if (!trust) return std::unexpected(trust.error());
        return ChoiceLoad{std::move(*team), std::move(*trust)};
    };
    storage::StoreResult<ChoiceLoad> loaded = co_await core::run_blocking_within(kDatabaseWorkBound, "reading the team for a worker choice", std::move(read));
    if (!loaded) co_return std::unexpected(JobFailure{loaded.error().text(), FailureCode::Failed});

    auto visiting = workers_to_visit(loaded->team, leader, request);
    if (!visiting) co_return std::unexpected(std::move(visiting.error()));
    std::vector<std::string> servers = servers_of(*visiting);
    auto outcomes = co_await probe_servers(state, std::move(servers), stop);
    if (!outcomes) co_return std::unexpected(JobFailure{"the reply was stopped", FailureCode::Cancelled});

    const agent::JobNeeds needs = agent::job_needs(request);
    std::vector<std::string> reasons;
    std::vector<WorkerCandidate> candidates;
    for (const auto& w : *visiting) {
        // at() throws for a missing key, so this relies on probe_servers leaving an outcome for
        // each visited server.
        auto screened = screen_worker(w, *loaded, outcomes->at(w.provider_id), needs, type);
        if (screened)
            candidates.push_back(std::move(*screened));
        else
            reasons.push_back(fmt::format("{}: {}", agent::worker_display_name(loaded->team.profiles, w),
                                          screened.error()));
    }
    if (candidates.empty()) {
        // Each visited worker yields either a candidate or a reason, so no reasons here means
        // there was nobody to visit.
        const std::string why = reasons.empty() ? std::string("the team has no workers besides the leader")
                                                : fmt::format("{}", fmt::join(reasons, "; "));
        co_return std::unexpected(refusal(
            fmt::format("no worker can take {}: {}. Do the job yourself.", storage::to_text(type), why)));
    }

    // The registry's guard is a temporary that lasts to the end of this statement: the whole
    // ranking sees one state of the board, and the lock is gone before the credits are locked.
    Ranking ranking =
        rank_candidates(*state.job_registry.lock(), std::move(candidates), state.monotonic_now());
    // From here the credits have moved. A caller that drops the choice can pass its `rotation` to
    // adjust_rotation_credits, with the same credits, to take that back.
    co_return pick_first(std::move(ranking), type, credits ? *credits : rotation_credits());
}

}  // namespace tavlen::app
