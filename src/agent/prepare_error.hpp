#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlen::agent {

// Why a tool call could not be prepared. It is not a failure of the program: its class name and text
// go back to the model as the call's result, "Error ({}): {}", so the model can correct the call.
struct PrepareError {
    enum class Kind : std::uint8_t {
        UnknownTool,       // text: the tool name as called
        InvalidArguments,  // the model's arguments do not fit
        NotAllowed,        // a rule of the program forbids the call
        Failed,            // the file system or the state of the workspace stands in the way
    };

    Kind kind = Kind::Failed;
    std::string text;

    static PrepareError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
    static PrepareError invalid_arguments(std::string text) { return {Kind::InvalidArguments, std::move(text)}; }
    static PrepareError not_allowed(std::string text) { return {Kind::NotAllowed, std::move(text)}; }
    static PrepareError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    // "unknown_tool", "invalid_arguments", "not_allowed" or "failed".
    std::string_view class_name() const;
    // "unknown tool {}" for an unknown tool, the text alone otherwise.
    std::string display() const;

    bool operator==(const PrepareError&) const = default;
};

}  // namespace tavlen::agent
