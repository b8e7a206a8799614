// The command route of remote access: a call from the interface in a remote browser, run through the
// window's command entry on the main thread exactly as the window's own page runs it.

#include "app/remote/remote_invoke.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/app.hpp"
#include "app/remote/remote_http.hpp"
#include "app/base/command_call.hpp"
#include "app/base/shell.hpp"
#include "core/json_reader.hpp"
#include "core/oneshot.hpp"
#include "core/utf8.hpp"

namespace tavlen::app {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kInvokeCrossSite = "Cross-site request refused";

int invoke_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The command segment with its escapes decoded; a "%" without two hex digits stays as it is. None when
// the result is not UTF-8 text.
std::optional<std::string> invoke_decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            const int high = invoke_hex_digit(segment[i + 1]), low = invoke_hex_digit(segment[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += segment[i];
    }
    if (!core::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// A page served from this server sends its own origin; a page from anywhere else must not reach the
// commands through the user's browser. A value with bytes no browser sends is ignored like a missing one.
bool invoke_origin_allowed(const RemoteRequest& request, const std::vector<std::string>& allowed_hosts) {
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    const std::string_view value(origin->value().data(), origin->value().size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 || b > 0x7E) && b != 0x09) return true;
    }
    constexpr std::string_view scheme = "http://";
    if (!value.starts_with(scheme)) return false;
    const std::string_view host = value.substr(scheme.size());
    for (const auto& allowed : allowed_hosts)
        if (ascii_equal_ignoring_case(host, allowed)) return true;
    return false;
}

// {"ok": value} or {"error": value}, each object's keys in ascending byte order at every level. A result
// that is not JSON text goes out as null.
RemoteResponse invoke_json_reply(unsigned version, const Reply& reply) {
    nlohmann::json value = nlohmann::json::parse(reply.json, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    nlohmann::json out = nlohmann::json::object();
    out[reply.ok ? "ok" : "error"] = std::move(value);
    return remote_response(version, 200, "application/json",
                           out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

RemoteResponse invoke_error_reply(unsigned version, const CommandError& error) {
    return invoke_json_reply(version, Reply{false, serialize_command_error(error)});
}

}  // namespace

core::Task<RemoteResponse> remote_invoke(RemoteServerState& state, const RemoteRequest& request,
                                         std::string_view encoded_command, core::CancelToken abandon) {
    const unsigned version = request.version();
    auto command = invoke_decode_segment(encoded_command);
    if (!command) co_return remote_plain(version, 400, "Invalid URL: the command name is not UTF-8 text");
    if (request.find("x-tavlen") == request.end()) co_return remote_plain(version, 403, kInvokeCrossSite);
    if (!invoke_origin_allowed(request, state.allowed_hosts))
        co_return remote_plain(version, 403, kInvokeCrossSite);

    // What only makes sense on this computer's screen: the shell's plug-ins, the folder picker, the file
    // manager.
    if (command->starts_with("plugin:") || state.commands.desktop_only(*command))
        co_return invoke_error_reply(
            version, command_error(ErrorCode::InvalidInput,
                                   fmt::format("{} only works in the desktop window", *command)));

    const std::string_view body = request.body();
    if (!body.empty()) {
        const auto parsed = core::json::parse(body);
        if (!parsed) co_return remote_plain(version, 400, parsed.error().text());
    }

    // The sender lives in the posted closure only: a closure the loop drops unrun closes the slot.
    auto slot = core::make_oneshot<Reply>();
    App& app = *state.app;
    Shell& shell = app.shell();
    const bool posted = shell.post_to_main([&app, &shell, commands = state.commands,
                                            sender = std::make_shared<core::OneshotSender<Reply>>(
                                                std::move(slot.first)),
                                            name = std::move(*command),
                                            args = body.empty() ? std::string("{}")
                                                                : std::string(body)]() mutable {
        ReplySlot reply([sender](Reply r) { sender->send(std::move(r)); });
        shell.call_for_window(app, CommandCall{std::move(name), ArgsText{std::move(args)}, std::move(reply)},
                              commands);
    });
    if (!posted)
        co_return invoke_error_reply(version,
                                     command_error(ErrorCode::Internal, "Tavlen's event loop has ended"));
    auto answer = co_await slot.second.receive(std::move(abandon));
    if (!answer)
        co_return invoke_error_reply(version,
                                     command_error(ErrorCode::Internal, "the command gave no answer"));
    co_return invoke_json_reply(version, *answer);
}

}  // namespace tavlen::app
