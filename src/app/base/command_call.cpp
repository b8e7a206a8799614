#include "app/base/command_call.hpp"

#include <nlohmann/json.hpp>

namespace tavlen::app {

ReplySlot::ReplySlot(std::function<void(Reply)> deliver) : deliver_(std::move(deliver)) {}

ReplySlot::~ReplySlot() {
    if (deliver_) error(command_error(ErrorCode::Internal, "the command ended without a reply"));
}

void ReplySlot::send(Reply reply) {
    // Invariant: one reply per call; later ones are dropped.
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(reply));
}

void ReplySlot::result(const Json& value) { send({true, dump_text(value)}); }

void ReplySlot::error(const CommandError& e) { send({false, serialize_command_error(e)}); }

void ReplySlot::error_text(std::string_view text) { send({false, dump_text(Json(std::string(text)))}); }

}  // namespace tavlen::app
