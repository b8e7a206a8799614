/*
 * Serves the embedded bundle by path and builds the script policy for the window's page. A request
 * is normalised and tried under several names against a map of unpacked files, filled on first use
 * and only read afterwards; the MIME type still comes from the compressed table. The policy takes
 * its nonce from the caller, so the page's script tags can carry the same one.
 */
#include "app/window/web_assets.hpp"

#include <algorithm>
#include <map>

#include <brotli/decode.h>

#include "core/ids.hpp"

namespace tavlen::app {

// Binary search, so it relies on the table being sorted by path. The search yields the first path
// not below the one asked for, hence the equality check: "/index.htm" can land on "/index.html"
// and must still give null.
const WebAsset* find_web_asset(std::string_view path) {
    const auto assets = web_assets();
    const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                     [](const WebAsset& a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::string, std::string> decompress_web_asset(const WebAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t n = out.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &n,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // n went in as the buffer's capacity and comes back as the bytes written. Output that is too
    // long makes the decoder fail; output that is too short succeeds and is caught only by
    // comparing n.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || n != asset.size)
        return std::unexpected("embedded file " + std::string(asset.path) + " does not decompress");
    return out;
}

namespace {

int web_assets_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as written.
std::string web_assets_percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The bound keeps both digits inside the input, so a trailing "%4" is copied as it stands.
        // "%41" gives 4 * 16 + 1 = 65, "A". Output is not scanned again: "%2541" becomes "%41".
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = web_assets_hex_digit(in[i + 1]);
            const int lo = web_assets_hex_digit(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

// Every file decompressed once, on first use; a file that does not decompress is left out.
const std::map<std::string, std::string, std::less<>>& web_assets_decoded() {
    // Initialisation of a local static is thread-safe, and the map never changes afterwards, so
    // pointers to its strings stay valid while the program runs.
    static const auto files = [] {
        std::map<std::string, std::string, std::less<>> out;
        for (const WebAsset& asset : web_assets())
            if (auto bytes = decompress_web_asset(asset))
                out.emplace(std::string(asset.path), std::move(*bytes));
        return out;
    }();
    return files;
}

}  // namespace

std::optional<InterfaceFile> find_interface_file(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = web_assets_percent_decode(path);
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    const auto& files = web_assets_decoded();
    // For "/chats/" the candidates are "/chats", "/chats.html", "/chats/index.html" and
    // "/index.html"; the first one present wins, so an unknown path gets the index page.
    for (const std::string& candidate : {"/" + decoded, "/" + decoded + ".html",
                                         "/" + decoded + "/index.html", std::string("/index.html")}) {
        const auto found = files.find(candidate);
        if (found == files.end()) continue;
        const WebAsset* asset = find_web_asset(candidate);
        if (!asset) continue;
        return InterfaceFile{asset->mime, &found->second};
    }
    return std::nullopt;
}

std::string window_content_security_policy(std::string_view nonce) {
    // The page talks to the core through the shell's message handler, never a URL; connections
    // stay limited to the shell's IPC origins.
    std::string policy =
        "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; script-src 'self'";
    // The hashes and nonce extend script-src, which must therefore stay the last directive in the
    // text above. Each source brings its own leading space.
    for (const auto hash : web_script_hashes()) {
        policy += " '";
        policy += hash;
        policy += '\'';
    }
    policy += " 'nonce-";
    policy += nonce;
    policy += '\'';
    return policy;
}

std::string new_csp_nonce() {
    // 122 random bits of a version-4 UUID; hex digits are valid nonce characters.
    auto id = core::new_id();
    std::erase(id, '-');
    return id;
}

}  // namespace tavlen::app
