#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/cancel_token.hpp"
#include "core/json_reader.hpp"
#include "core/runtime.hpp"

// The user's tailnet is reached only through the Tailscale command-line program, never the daemon:
// its "status --json" and "whois --json <ip>" answers.
namespace tavlen::discovery {

struct TailscaleError {
    enum class Kind { NotInstalled, Failed };
    Kind kind = Kind::Failed;
    std::string message;  // Failed only

    static TailscaleError not_installed() { return {Kind::NotInstalled, {}}; }
    static TailscaleError failed(std::string m) { return {Kind::Failed, std::move(m)}; }

    // "Tailscale is not installed", or the message.
    std::string text() const;
    bool operator==(const TailscaleError&) const = default;
};

struct TailscaleSelf {
    boost::asio::ip::address address;
    std::uint64_t user_id = 0;
    std::optional<std::string> dns_name;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The same-user answers of one run of the remote server, 60 seconds per peer address. The mutex is
// held for one read or one write only, never while the program runs.
class WhoisCache {
  public:
    explicit WhoisCache(std::uint64_t user_id, MonotonicClock clock = std::chrono::steady_clock::now)
        : user_id_(user_id), clock_(std::move(clock)) {}

    std::uint64_t user_id() const { return user_id_; }
    // A fresh stored answer for the address (stored less than 60 whole seconds ago, or "in the future").
    std::optional<bool> fresh_answer(const boost::asio::ip::address& peer) const;
    void store(const boost::asio::ip::address& peer, bool same_user);

  private:
    std::uint64_t user_id_;
    MonotonicClock clock_;
    mutable std::mutex mutex_;
    std::map<boost::asio::ip::address, std::pair<std::chrono::steady_clock::time_point, bool>> answers_;
};

// Where the program is looked for, and how long one call may take. The shipped program uses
// `TailscaleRunner::standard()`; tests pass their own candidates and search path.
struct TailscaleCandidates {
    // Tried in order; a name without "/" is looked up on `search_path`.
    std::vector<std::string> programs;
    // Absent: this process's PATH as it is at each call.
    std::optional<std::string> search_path;
    std::chrono::milliseconds time_limit{5000};
};

class TailscaleRunner {
  public:
    explicit TailscaleRunner(TailscaleCandidates candidates) : candidates_(std::move(candidates)) {}
    // "tailscale" on this process's PATH (read at call time), then the fixed install paths.
    static TailscaleRunner standard();

    // Runs the program with `args` (the first names the subcommand) and reads its whole standard output
    // as one JSON document. The child gets this process's environment plus TAILSCALE_BE_CLI=1 and is
    // killed on time-out or when `cancel` fires.
    core::Task<std::expected<core::json::Value, TailscaleError>> run_tailscale(
        std::vector<std::string> args, core::CancelToken cancel = {}) const;

    // This computer's address, user and MagicDNS name; the error is the text to show.
    core::Task<std::expected<TailscaleSelf, std::string>> tailscale_status(
        core::CancelToken cancel = {}) const;

    // Whether the peer is an untagged device of the cache's user. Never fails: any failure is false and is
    // not remembered.
    core::Task<bool> tailscale_whois(WhoisCache& cache, boost::asio::ip::address peer,
                                     core::CancelToken cancel = {}) const;

  private:
    std::expected<core::json::Value, TailscaleError> run_blocking_call(const std::vector<std::string>& args,
                                                                       const std::atomic<bool>* stop) const;

    TailscaleCandidates candidates_;
};

// The first line of a child's output that is not empty once trimmed, bad UTF-8 shown as U+FFFD.
std::optional<std::string> first_output_line(std::string_view bytes);

// The member `key` of a status object; null when it is missing or `object` is no object.
const core::json::Value* status_member(const core::json::Value* object, std::string_view key);
// The value as an address when it is a text that is, as a whole, an IPv4 or IPv6 address.
std::optional<boost::asio::ip::address> whole_address(const core::json::Value& v);

// The reading of a "status --json" answer (steps after the run).
std::expected<TailscaleSelf, std::string> read_tailscale_status(const core::json::Value& status);

// The same-user answer of a "whois --json" reply for `user_id`.
bool read_whois_same_user(const core::json::Value& whois, std::uint64_t user_id);

}  // namespace tavlen::discovery
