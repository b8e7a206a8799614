// Cost of listing pull requests with their checks: the GitHub client's list_pulls over 20 open pull
// requests whose head commits each have 10 pages of check runs (five are read, then the statuses), the
// scripted server holding every answer back 20 ms, against a plain libcurl loop on one handle that asks
// the same URLs in the same order with the same headers. Both run turn about in the same process, so the
// ratio shows what the client adds beyond the waiting. Aim: close to 1.
//
//   cmake --preset bench && cmake --build --preset bench --target github_pulls_bench
//   build/bench/bench/github_pulls_bench
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_timing.hpp"
#include "core/runtime.hpp"
#include "github/browse.hpp"
#include "testing/github_presets.hpp"

namespace {

using nlohmann::json;
using tavlen::testing::ScriptedAnswer;

constexpr int kPulls = 20;
constexpr int kRunPages = 10;
constexpr auto kDelay = std::chrono::milliseconds(20);

// The answer held back before its body, so that the client waits for it as it would for GitHub.
ScriptedAnswer late(ScriptedAnswer answer) {
    answer.body.insert(answer.body.begin(), tavlen::testing::BodyAction::sleep(kDelay));
    return answer;
}

void script(tavlen::testing::ScriptedServer& server) {
    const std::string origin = tavlen::testing::github_origin(server);
    json pulls = json::array();
    for (int n = 1; n <= kPulls; ++n) {
        const std::string sha = fmt::format("{:040x}", n);
        pulls.push_back(tavlen::testing::github_pull_json(n, "Work", "open", sha));
        const std::string runs = "/repos/o/r/commits/" + sha + "/check-runs";
        const auto page = tavlen::testing::github_check_runs_json(
            std::vector<std::pair<std::string, std::optional<std::string>>>(100, {"completed", "success"}));
        for (int p = 1; p <= kRunPages; ++p) {
            const std::string query = p == 1 ? "per_page=100" : fmt::format("per_page=100&page={}", p);
            std::optional<std::string> next;
            if (p < kRunPages) next = fmt::format("{}?per_page=100&page={}", runs, p + 1);
            server.set_default({"GET", runs, query},
                               late(tavlen::testing::github_answer(page, origin, next)));
        }
        server.set_default(
            {"GET", "/repos/o/r/commits/" + sha + "/status", "per_page=100"},
            late(tavlen::testing::github_answer(tavlen::testing::github_statuses_json({"success"}))));
    }
    server.set_default({"GET", "/repos/o/r/pulls"}, late(tavlen::testing::github_answer(pulls)));
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same requests one after another on one handle: the least any client could do.
void curl_loop(const std::string& origin, const std::vector<std::string>& targets) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* h : {"Authorization: Bearer t", "Accept: application/vnd.github+json",
                          "X-GitHub-Api-Version: 2022-11-28", "User-Agent: bench"})
        headers = curl_slist_append(headers, h);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (const auto& target : targets) {
        body.clear();
        curl_easy_setopt(curl, CURLOPT_URL, (origin + target).c_str());
        if (curl_easy_perform(curl) != CURLE_OK) std::fprintf(stderr, "curl failed on %s\n", target.c_str());
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    using namespace tavlen;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::ScriptedServer server;
    script(server);
    github::GitHubConfig config;
    config.api_base = testing::github_origin(server);
    config.destination_guard = core::loopback_only_guard();

    const std::string owner = "o", name = "r";
    auto list = [&] {
        const auto client = github::github_client("t", config);
        auto pulls = core::block_on<github::GitHubResult<std::vector<github::PullSummary>>>(
            [&] { return github::list_pulls(client, owner, name); });
        if (!pulls || pulls->size() != kPulls || !pulls->front().checks)
            std::fprintf(stderr, "list_pulls did not list every pull request with its checks\n");
    };
    list();
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);

    const bench::PairedRatio r = bench::paired_ratio(
        5,
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            list();
            return ms_since(t0);
        },
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            curl_loop(config.api_base, targets);
            return ms_since(t0);
        });
    std::printf("requests per listing: %zu (20 ms each at the server)\n", targets.size());
    std::printf("list_pulls:   %8.1f ms\n", r.a_ms);
    std::printf("curl loop:    %8.1f ms\n", r.b_ms);
    std::printf("ratio: %s (aim: close to 1)\n", bench::ratio_text(r).c_str());
    curl_global_cleanup();
    return 0;
}
