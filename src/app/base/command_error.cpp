#include "app/base/command_error.hpp"

#include "core/json_text.hpp"
#include "providers/provider_error.hpp"
#include "storage/store_error.hpp"

namespace tavlen::app {

std::string serialize_command_error(const CommandError& error) {
    core::JsonText out;
    out.raw("{\"code\":");
    out.string(error_code_text(error.code));
    out.raw(",\"message\":");
    out.string(error.message);
    out.raw("}");
    return std::move(out).take();
}

CommandError command_error_from(const storage::StoreError& error) { return {error.text(), ErrorCode::Storage}; }

CommandError command_error_from_provider(const providers::ProviderError& error) {
    using K = providers::ProviderError::Kind;
    const ErrorCode code = error.kind == K::InvalidUrl  ? ErrorCode::InvalidInput
                           : error.kind == K::Cancelled ? ErrorCode::Cancelled
                                                        : ErrorCode::Provider;
    return {providers::describe_provider_error(error), code};
}

}  // namespace tavlen::app
