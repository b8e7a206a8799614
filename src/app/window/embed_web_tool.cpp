// Build-time tool: turns the web interface's compiled bundle into a C++ source that holds
// every file Brotli-compressed, keyed by its path, together with the SHA-256 hash sources
// of its scripts for the window's content security policy.
//
//   tavlen_embed_web DIST OUT.cpp OUT.bin
//
// The compressed bytes go to OUT.bin, which OUT.cpp includes with the assembler's .incbin:
// a multi-megabyte array written as C++ literals would cost far more to compile.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;  // "/index.html", "/assets/..."
    std::string mime;
    std::size_t offset = 0;
    std::size_t compressed = 0;
    std::size_t size = 0;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "tavlen_embed_web: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

std::string mime_of(const fs::path& p) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
        {".woff", "font/woff"},         {".ttf", "font/ttf"},        {".wasm", "application/wasm"},
        {".txt", "text/plain"},         {".webmanifest", "application/manifest+json"},
    };
    const auto ext = p.extension().string();
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &n,
                               reinterpret_cast<uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(n);
    return out;
}

// "sha256-<base64>", the form of a CSP hash source.
std::string hash_source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The bodies of the entry page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        const auto tag_end = html.find('>', pos);
        if (tag_end == std::string::npos) break;
        const auto close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        const auto tag = html.substr(pos, tag_end - pos);
        if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: tavlen_embed_web DIST OUT.cpp OUT.bin");
    const fs::path dist = argv[1];
    const fs::path out_cpp = argv[2];
    const fs::path out_bin = argv[3];
    if (!fs::is_regular_file(dist / "index.html")) die("no index.html in " + dist.string() + ": the web build failed");

    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::string blob;
    std::vector<Entry> entries;
    std::vector<std::string> hashes;
    for (const auto& f : files) {
        const auto data = read_file(f);
        Entry e;
        e.path = "/" + fs::relative(f, dist).generic_string();
        e.mime = mime_of(f);
        const auto packed = brotli(data);
        e.offset = blob.size();
        e.compressed = packed.size();
        e.size = data.size();
        blob += packed;
        entries.push_back(e);
        if (e.mime == "text/javascript") hashes.push_back(hash_source(data));
        if (e.path == "/index.html")
            for (const auto& s : inline_scripts(data)) hashes.push_back(hash_source(s));
    }

    {
        std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
        bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!bin) die("cannot write " + out_bin.string());
    }

    const auto bin_path = fs::absolute(out_bin).string();
    if (bin_path.find_first_of("\"\\\n") != std::string::npos) die("the build folder's path must not hold quotes or backslashes");
    std::ostringstream cpp;
    cpp << "// Generated by tavlen_embed_web from the web build. Do not edit.\n"
        << "#include \"app/window/web_assets.hpp\"\n\n"
        << "__asm__(\".section .rodata\\n.balign 16\\ntavlen_web_blob:\\n.incbin \\\""
        << bin_path << "\\\"\\n.byte 0\\n.previous\\n\");\n"
        << "extern \"C\" const unsigned char tavlen_web_blob[] __asm__(\"tavlen_web_blob\");\n\n"
        << "namespace tavlen::app {\nnamespace {\n"
        // The blob's digest in the source text: compiler caches key on the source, not on .incbin files.
        << "[[maybe_unused]] constexpr char kBlobDigest[] = " << cpp_string(hash_source(blob)) << ";\n"
        << "const WebAsset kAssets[] = {\n";
    for (const auto& e : entries)
        cpp << "    {" << cpp_string(e.path) << ", " << cpp_string(e.mime) << ", {tavlen_web_blob + " << e.offset
            << ", " << e.compressed << "}, " << e.size << "},\n";
    cpp << "};\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) cpp << "    " << cpp_string(h) << ",\n";
    if (hashes.empty()) cpp << "    {},\n";
    cpp << "};\n}  // namespace\n\n"
        << "std::span<const WebAsset> web_assets() { return kAssets; }\n"
        << "std::span<const std::string_view> web_script_hashes() { return std::span(kScriptHashes)"
        << (hashes.empty() ? ".first(0)" : "") << "; }\n\n"
        << "}  // namespace tavlen::app\n";
    std::ofstream out(out_cpp, std::ios::trunc);
    out << cpp.str();
    if (!out) die("cannot write " + out_cpp.string());
    return 0;
}
