#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/interface_files.hpp"

namespace tavlen::app {

// One file of the web interface's bundle, embedded in the program when it is built.
struct WebAsset {
    std::string_view path;                 // within the bundle, from "/": "/index.html", "/assets/…"
    std::string_view mime;                 // the Content-Type it is served with
    std::span<const std::uint8_t> brotli;  // the file's bytes, Brotli-compressed
    std::size_t size;                      // the file's size before compression
};

// The whole table, sorted by path. Read-only data shared by the window and remote access.
std::span<const WebAsset> web_assets();

// The "sha256-…" hash sources of the bundle's scripts and of the entry page's inline scripts,
// computed when the bundle was embedded.
std::span<const std::string_view> web_script_hashes();

// The file under path (exact match), or null.
const WebAsset* find_web_asset(std::string_view path);

// The file's original bytes, or the decoder's complaint (a broken table is a build fault).
std::expected<std::string, std::string> decompress_web_asset(const WebAsset& asset);

// The interface file for a path relative to its root: one trailing "/" dropped, percent escapes decoded,
// one leading "/" skipped, empty read as "index.html"; then the path, the path with ".html", with
// "/index.html", and last "index.html" itself. None only when the index page is missing too.
std::optional<InterfaceFile> find_interface_file(std::string_view path);

// The window's content security policy: the fixed directives, then script sources of the
// bundle's own origin, its script hashes and the nonce of this page load.
std::string window_content_security_policy(std::string_view nonce);

// A fresh random nonce for one page load.
std::string new_csp_nonce();

}  // namespace tavlen::app
