// tavlen-scripted-server (SCRIPT.json | --preset NAME) [--host ADDRESS] [--port N]: serves a script (see
// scripted_server.md), or one of the model-server or GitHub presets, on a loopback address. Prints "listening
// URL" once it listens, runs until its standard input ends or it gets SIGINT or SIGTERM, then prints each
// recorded request as one JSON line. A line "open NAME" on standard input opens the gate NAME.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "testing/capable_model.hpp"
#include "testing/github_presets.hpp"
#include "testing/model_server_presets.hpp"
#include "testing/scripted_server.hpp"

namespace {

// The presets a window test or a reviewer can serve without writing a script.
std::optional<nlohmann::json> preset_script(const std::string& name) {
    if (name == "ollama") return tavlen::testing::ollama_preset();
    if (name == "lm-studio") return tavlen::testing::lm_studio_preset();
    if (name == "vllm") return tavlen::testing::vllm_preset();
    if (name == "llama-cpp") return tavlen::testing::llama_cpp_preset();
    // Its Link headers name the server's own origin, so it is built once the server listens.
    if (name == "github") return nlohmann::json();
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script_path;
    std::string preset;
    std::string capable_path;
    std::string host = "127.0.0.1";
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else if (a == "--preset" && i + 1 < argc) {
            preset = argv[++i];
        } else if (a == "--capable" && i + 1 < argc) {
            capable_path = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = std::stoi(argv[++i]);
        } else if (script_path.empty() && !a.starts_with("--")) {
            script_path = a;
        } else {
            script_path.clear();
            break;
        }
    }
    const auto preset_json = preset.empty() ? std::nullopt : preset_script(preset);
    const int sources = int(!script_path.empty()) + int(!preset.empty()) + int(!capable_path.empty());
    if (sources != 1 || (!preset.empty() && !preset_json) || port < 0 || port > 65535) {
        std::fprintf(stderr,
                     "usage: tavlen-scripted-server (SCRIPT.json | --preset ollama|lm-studio|vllm|llama-cpp|github | --capable OPTIONS.json) "
                     "[--host ADDRESS] [--port N]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        nlohmann::json script;
        std::optional<tavlen::testing::CapableModel> capable;
        if (!capable_path.empty()) {
            std::ifstream in(capable_path);
            if (!in) throw std::runtime_error("cannot read " + capable_path);
            capable = tavlen::testing::capable_model_from_json(nlohmann::json::parse(in));
        } else if (preset_json) {
            script = *preset_json;
        } else {
            std::ifstream in(script_path);
            if (!in) throw std::runtime_error("cannot read " + script_path);
            script = nlohmann::json::parse(in);
        }
        // Shared with the reader of standard input, which may still hold it when the server stops.
        const auto shared = std::make_shared<tavlen::testing::ScriptedServer>(host, std::uint16_t(port));
        auto& server = *shared;
        if (preset == "github")
            script = tavlen::testing::github_preset(tavlen::testing::github_origin(server));
        if (capable)
            serve_capable_model(server, *capable);
        else
            server.load_script(script);
        std::printf("listening %s\n", server.base_url().c_str());
        std::fflush(stdout);

        std::thread([shared] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.starts_with("open ")) shared->open_gate(line.substr(5));
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
        int signal = 0;
        sigwait(&stop, &signal);

        for (const auto& r : server.requests()) std::printf("%s\n", r.to_json().dump().c_str());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavlen-scripted-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
