#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen::app {

// A file of the web interface with its bytes.
struct InterfaceFile {
    std::string_view mime;
    const std::string* bytes;  // decompressed once per process, kept for its life
};

// Finds the interface file for a path relative to the interface's root, as the window's embedded bundle
// does (app/window/web_assets.hpp); handed to remote access by whoever assembles the program.
using InterfaceLookup = std::function<std::optional<InterfaceFile>(std::string_view path)>;

}  // namespace tavlen::app
