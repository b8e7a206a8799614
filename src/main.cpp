#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/database.hpp"

namespace {

std::filesystem::path data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/") / ".local" / "share";
    }
    return base / "com.tavlen.desktop";
}

}  // namespace

int main() {
    // A write to a closed pipe must return EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const auto dir = data_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "Could not use the data folder %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const auto file = dir / "tavlen.sqlite";
    auto db = tavlen::storage::open_database(file);
    if (!db) {
        std::fprintf(stderr, "Could not open the database %s: %s\n", file.c_str(), db.error().text().c_str());
        return 1;
    }
    std::printf("Tavlen database ready at %s (schema version %u)\n", file.c_str(), db->schema_version);
    return 0;
}
