#include "app/web_assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "core/ids.hpp"

namespace tavlen::app {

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
    if (result != BROTLI_DECODER_RESULT_SUCCESS || n != asset.size)
        return std::unexpected("embedded file " + std::string(asset.path) + " does not decompress");
    return out;
}

std::string window_content_security_policy(std::string_view nonce) {
    // The page talks to the core through the shell's message handler, never a URL; connections
    // stay limited to the shell's IPC origins.
    std::string policy =
        "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data: blob:; "
        "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; "
        "object-src 'none'; base-uri 'none'; form-action 'none'; script-src 'self'";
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
