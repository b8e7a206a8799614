/*
 * Checks the embedded table against the bundle directory on disk, then the exactness of lookups,
 * the refusal of corrupt data and the text of the window's policy. Script hashes are recomputed
 * here with OpenSSL, so the embedded ones are compared with an independent result.
 */
#include "app/window/web_assets.hpp"
#include "testing/probes.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tavlen::app {
namespace {

namespace fs = std::filesystem;

using tavlen::testing::read_text;

// Base64 turns the 32 digest bytes into 44 characters plus a terminating NUL, which fits the
// 64-byte buffer; n leaves the NUL out.
std::string sha256_source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "sha256-" + std::string(reinterpret_cast<char*>(b64), n);
}

// The table is the bundle that this build made: every file, byte for byte, under its path.
TEST(WebAssets, HoldEveryFileOfTheBuiltBundle) {
    const fs::path dist = TAVLEN_WEB_DIST;
    std::set<std::string> expected_hashes;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // Table keys start at the bundle's root with "/" separators, so the relative path is taken
        // in its generic form.
        const auto key = "/" + fs::relative(e.path(), dist).generic_string();
        const auto* asset = find_web_asset(key);
        ASSERT_NE(asset, nullptr) << key;
        const auto bytes = read_text(e.path());
        // Brotli can make a tiny or incompressible file slightly larger, so 16 bytes of growth are
        // tolerated.
        EXPECT_LT(asset->brotli.size(), bytes.size() + 16) << key;
        const auto plain = decompress_web_asset(*asset);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, bytes) << key;
        if (e.path().extension() == ".js") {
            EXPECT_EQ(asset->mime, "text/javascript");
            expected_hashes.insert(sha256_source(bytes));
        }
    }
    // Each file on disk was found above under its own key, so equal counts mean that the table has
    // no extra entries.
    EXPECT_EQ(web_assets().size(), files);
    ASSERT_NE(find_web_asset("/index.html"), nullptr);
    EXPECT_EQ(find_web_asset("/index.html")->mime, "text/html");
    EXPECT_FALSE(expected_hashes.empty());
    // Equality works both ways: a script without a hash fails, and so does a hash that matches no
    // .js file.
    EXPECT_EQ(std::set<std::string>(web_script_hashes().begin(), web_script_hashes().end()), expected_hashes);
}

// Lookup does no normalising of its own. Several of these near misses, such as "" and "/", are
// paths that find_interface_file would turn into the index page.
TEST(WebAssets, MatchPathsExactly) {
    for (const char* path : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/", "", "/../index.html"})
        EXPECT_EQ(find_web_asset(path), nullptr) << path;
}

// The entry is built by hand, so the failure path runs without damaging the real table.
TEST(WebAssets, DecompressionRefusesABrokenEntry) {
    const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34};
    const WebAsset broken{"/x.js", "text/javascript", garbage, 10};
    EXPECT_FALSE(decompress_web_asset(broken));
}

TEST(WindowPolicy, ListsTheDirectivesInOrderThenScriptHashesAndTheNonce) {
    const auto nonce = new_csp_nonce();
    EXPECT_NE(nonce, new_csp_nonce());
    EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
    const auto policy = window_content_security_policy(nonce);
    // The expected prefix ends with a space after 'self', which shows that more sources follow in
    // the same script-src directive.
    EXPECT_THAT(policy, ::testing::StartsWith(
                            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data: blob:; "
                            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; "
                            "object-src 'none'; base-uri 'none'; form-action 'none'; script-src 'self' "));
    for (const auto hash : web_script_hashes())
        EXPECT_NE(policy.find("'" + std::string(hash) + "'"), std::string::npos) << hash;
    // The nonce has to close the policy, after the hashes, with nothing behind its quote.
    EXPECT_THAT(policy, ::testing::EndsWith(" 'nonce-" + nonce + "'"));
}

}  // namespace
}  // namespace tavlen::app
