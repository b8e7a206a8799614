#include "storage/compat_report.hpp"

#include <charconv>
#include <cmath>

#include "storage/record_json.hpp"

namespace tavlen::storage {

namespace json = core::json;
using json::Presence;

namespace {

// The double whose shortest text is the shortest text of the float, so the writer prints "0.1" for a
// float 0.1 and not the float's exact binary value.
Json speed_json(const std::optional<float>& speed) {
    if (!speed || !std::isfinite(*speed)) return nullptr;
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *speed);
    double as_double = 0;
    std::from_chars(buf, end, as_double);
    return as_double;
}

json::ReadResult<CheckResult> read_check(const json::Value& v) {
    CheckResult c;
    auto r = json::read_record(v, {"struct CheckResult"},
                               {
                                   json::variant_field("id", c.id, EnumNames<CheckId>::names, "enum CheckId"),
                                   json::variant_field("state", c.state, EnumNames<CheckState>::names, "enum CheckState"),
                                   json::field("detail", c.detail),
                                   json::field("advice", c.advice),
                               });
    if (!r) return std::unexpected(std::move(r.error()));
    return c;
}

}  // namespace

Json serialize_compat_report(const CompatReport& r) {
    Json checks = Json::array();
    for (const auto& c : r.checks)
        checks.push_back(Json{{"id", c.id}, {"state", c.state}, {"detail", c.detail}, {"advice", nullable(c.advice)}});
    return Json{
        {"server", r.server},
        {"prompt_tokens_per_s", speed_json(r.prompt_tokens_per_s)},
        {"output_tokens_per_s", speed_json(r.output_tokens_per_s)},
        {"checks", std::move(checks)},
        {"tested_at", r.tested_at},
    };
}

void to_json(Json& j, const CompatReport& r) { j = serialize_compat_report(r); }

// A server's name and its checks' details come from the server and may hold bytes that are not UTF-8: they
// are stored with U+FFFD in their place instead of failing the report.
std::string compat_report_text(const CompatReport& r) {
    return serialize_compat_report(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json::ReadResult<CompatReport> read_compat_report(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    CompatReport report;
    auto r = json::read_record(
        *v, {"struct CompatReport"},
        {
            json::field("server", report.server),
            json::field("prompt_tokens_per_s", report.prompt_tokens_per_s),
            json::field("output_tokens_per_s", report.output_tokens_per_s),
            json::Field{"checks", Presence::Required,
                        [&](const json::Value& c) -> json::ReadResult<void> {
                            auto checks = json::read_list<CheckResult>(c, read_check);
                            if (!checks) return std::unexpected(std::move(checks.error()));
                            report.checks = std::move(*checks);
                            return {};
                        }},
            json::field("tested_at", report.tested_at),
        });
    if (!r) return std::unexpected(std::move(r.error()));
    return report;
}

}  // namespace tavlen::storage
