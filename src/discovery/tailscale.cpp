#include "discovery/tailscale.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace tavlen::discovery {
namespace {

namespace ip = boost::asio::ip;
using core::json::Kind;
using core::json::Value;

constexpr std::size_t kOutputCap = 64 * 1024 * 1024;  // a large tailnet's status is one document
constexpr auto kFresh = std::chrono::seconds(60);

// This process's environment with TAILSCALE_BE_CLI=1 in place of any value it had.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (!entry.starts_with("TAILSCALE_BE_CLI=")) env.emplace_back(entry);
    }
    env.emplace_back("TAILSCALE_BE_CLI=1");
    return env;
}

}  // namespace

const Value* status_member(const Value* object, std::string_view key) {
    if (object == nullptr || object->kind != Kind::Object) return nullptr;
    return object->find(key);
}

std::optional<ip::address> whole_address(const Value& v) {
    if (v.kind != Kind::String) return std::nullopt;
    boost::system::error_code ec;
    const ip::address a = ip::make_address(v.string, ec);
    if (ec) return std::nullopt;
    return a;
}

std::string TailscaleError::text() const {
    return kind == Kind::NotInstalled ? std::string("Tailscale is not installed") : message;
}

std::optional<bool> WhoisCache::fresh_answer(const ip::address& peer) const {
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    const auto it = answers_.find(peer);
    if (it == answers_.end()) return std::nullopt;
    const auto [stored, same_user] = it->second;
    if (stored > now || std::chrono::duration_cast<std::chrono::seconds>(now - stored) < kFresh)
        return same_user;
    return std::nullopt;
}

void WhoisCache::store(const ip::address& peer, bool same_user) {
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    answers_[peer] = {now, same_user};
}

TailscaleRunner TailscaleRunner::standard() {
    return TailscaleRunner({{
        "tailscale",
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/usr/bin/tailscale",
        "C:\\Program Files\\Tailscale\\tailscale.exe",
    }});
}

std::optional<std::string> first_output_line(std::string_view bytes) {
    const std::string text = core::utf8_lossy(bytes);
    for (const std::string_view line : core::text_lines(text))
        if (const auto trimmed = core::trim_white_space(line); !trimmed.empty()) return std::string(trimmed);
    return std::nullopt;
}

std::expected<Value, TailscaleError> TailscaleRunner::run_blocking_call(const std::vector<std::string>& args,
                                                                        const std::atomic<bool>* stop) const {
    const std::string search_path = candidates_.search_path
                                        ? *candidates_.search_path
                                        : std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    const std::vector<std::string> environment = child_environment();
    for (const std::string& program : candidates_.programs) {
        core::ProcessRequest request;
        request.program = program;
        request.search_path = search_path;
        request.refuse_unexecutable = true;
        request.args = args;
        request.environment = environment;
        request.output_cap = kOutputCap;
        request.time_limit = candidates_.time_limit;
        request.stop = stop;
        // The time limit bounds every remote request that waits for an answer: end the child briskly.
        request.kill_grace = std::chrono::milliseconds(100);
        request.collect_wait = std::chrono::milliseconds(100);
        auto result = core::run_process(request);
        if (!result) {
            if (result.error().error_number == ENOENT) continue;
            return std::unexpected(TailscaleError::failed(result.error().message));
        }
        if (result->end == core::ProcessEnd::TimedOut)
            return std::unexpected(
                TailscaleError::failed(fmt::format("tailscale {} timed out", args.front())));
        if (result->end == core::ProcessEnd::Stopped)
            return std::unexpected(TailscaleError::failed("cancelled"));
        if (auto value = core::json::parse(result->stdout_data)) return std::move(*value);
        if (auto line = first_output_line(result->stderr_data))
            return std::unexpected(TailscaleError::failed(*line));
        if (auto line = first_output_line(result->stdout_data))
            return std::unexpected(TailscaleError::failed(*line));
        return std::unexpected(TailscaleError::failed("unreadable output"));
    }
    return std::unexpected(TailscaleError::not_installed());
}

core::Task<std::expected<Value, TailscaleError>> TailscaleRunner::run_tailscale(
    std::vector<std::string> args, core::CancelToken cancel) const {
    // The child is ended through the stop flag when the call is abandoned; the blocking job owns the flag.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto registration = cancel.on_cancel([stop] { stop->store(true); });
    auto job = [self = *this, args = std::move(args), stop] {
        return self.run_blocking_call(args, stop.get());
    };
    auto result = co_await core::run_blocking(cancel, std::move(job));
    if (!result) co_return std::unexpected(TailscaleError::failed("cancelled"));
    co_return std::move(*result);
}

std::expected<TailscaleSelf, std::string> read_tailscale_status(const Value& status) {
    const Value* state = status_member(&status, "BackendState");
    const std::string backend = state != nullptr && state->kind == Kind::String ? state->string : "Unknown";
    if (backend != "Running") return std::unexpected(fmt::format("Tailscale is not connected ({})", backend));

    const Value* self = status_member(&status, "Self");
    std::optional<ip::address> v4, v6;
    if (const Value* ips = status_member(self, "TailscaleIPs"); ips != nullptr && ips->kind == Kind::Array) {
        for (const Value& item : ips->items) {
            const auto a = whole_address(item);
            if (!a) continue;
            if (a->is_v4() && !v4) v4 = a;
            if (a->is_v6() && !v6) v6 = a;
        }
    }
    if (!v4 && !v6) return std::unexpected(std::string("Tailscale gave this computer no address"));

    const Value* user = status_member(self, "UserID");
    if (user == nullptr || user->kind != Kind::Unsigned)
        return std::unexpected(std::string("Tailscale gave no user for this computer"));

    bool magic_dns = true;
    if (const Value* enabled = status_member(status_member(&status, "CurrentTailnet"), "MagicDNSEnabled");
        enabled != nullptr && enabled->kind == Kind::Bool)
        magic_dns = enabled->boolean;

    TailscaleSelf out{v4 ? *v4 : *v6, user->unsigned_value, std::nullopt};
    if (const Value* name = status_member(self, "DNSName");
        magic_dns && name != nullptr && name->kind == Kind::String) {
        std::string_view dns = name->string;
        while (dns.ends_with('.')) dns.remove_suffix(1);
        if (!dns.empty()) out.dns_name = std::string(dns);
    }
    return out;
}

bool read_whois_same_user(const Value& whois, std::uint64_t user_id) {
    if (const Value* tags = status_member(status_member(&whois, "Node"), "Tags");
        tags != nullptr && tags->kind == Kind::Array && !tags->items.empty())
        return false;
    const Value* id = status_member(status_member(&whois, "UserProfile"), "ID");
    return id != nullptr && id->kind == Kind::Unsigned && id->unsigned_value != 0 &&
           id->unsigned_value == user_id;
}

core::Task<std::expected<TailscaleSelf, std::string>> TailscaleRunner::tailscale_status(
    core::CancelToken cancel) const {
    // Named first: g++ 12 cannot build a coroutine's parameter from a braced list inside co_await.
    std::vector<std::string> args{"status", "--json"};
    auto status = co_await run_tailscale(std::move(args), std::move(cancel));
    if (!status) co_return std::unexpected(status.error().text());
    co_return read_tailscale_status(*status);
}

core::Task<bool> TailscaleRunner::tailscale_whois(WhoisCache& cache, ip::address peer,
                                                  core::CancelToken cancel) const {
    if (const auto fresh = cache.fresh_answer(peer)) co_return *fresh;
    std::vector<std::string> args{"whois", "--json", peer.to_string()};
    auto answer = co_await run_tailscale(std::move(args), std::move(cancel));
    if (!answer) co_return false;
    const bool same_user = read_whois_same_user(*answer, cache.user_id());
    cache.store(peer, same_user);
    co_return same_user;
}

}  // namespace tavlen::discovery
