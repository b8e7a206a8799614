#pragma once

#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace tavlen::github {

// Where GitHub is. The shipped program always uses the defaults; tests point them at stand-ins on
// 127.0.0.1.
struct GitHubConfig {
    // Scheme and host of the REST API (a port when not the scheme's default), no trailing slash.
    std::string api_base = "https://api.github.com";
    // The web host: the --hostname given to gh, and the host whose repository addresses are GitHub's.
    std::string web_host = "github.com";
    // The web origin (scheme and host, a port when not the scheme's default, no trailing slash): the
    // address a linked workspace's origin is given is made under it.
    std::string web_origin = "https://github.com";
    // Where gh is looked for, in order: a bare name on PATH, else a path as it stands. The next is
    // tried only when the one before was not found.
    std::vector<std::string> gh_candidates = {"gh", "/opt/homebrew/bin/gh", "/usr/local/bin/gh",
                                              "/usr/bin/gh"};
    // CA certificates to verify the API's TLS certificate against instead of the system's.
    std::string ca_file;
    // When set, every connection it refuses fails before a packet leaves (the test tools set it).
    core::DestinationGuard destination_guard;
};

}  // namespace tavlen::github
