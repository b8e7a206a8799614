// Build tools take settings on the command line that make them run other programs or code: MSBuild
// properties and loggers of dotnet, inline configuration of cargo, program options and linker flags of
// go.

#include "agent/confine.hpp"

#include "agent/confine_tables.hpp"

#include <array>

namespace tavlen::agent {

namespace {

using tables::contains;

// MSBuild properties that only choose among builds; every other property may name a command or a
// target file to import.
constexpr std::array<std::string_view, 16> kDotnetSafeProperties = {
    "version",        "platform",        "nullable",          "debugtype",       "fileversion",
    "langversion",    "warninglevel",    "configuration",     "versionprefix",   "versionsuffix",
    "deterministic",  "assemblyversion", "targetframework",   "runtimeidentifier", "treatwarningsaserrors",
    "continuousintegrationbuild"};
constexpr std::array<std::string_view, 5> kDotnetPropertyListOptions = {"p", "t", "property", "rp",
                                                                        "restoreproperty"};
constexpr std::array<std::string_view, 14> kDotnetSingleValueOptions = {
    "a", "c", "f", "o", "v", "os", "arch", "output", "runtime", "framework", "verbosity", "configuration",
    "version-suffix", "artifacts-path"};
constexpr std::array<std::string_view, 9> kDotnetLoggerSubcommands = {"run",   "test",    "pack",    "build",  "clean",
                                                                      "store", "publish", "restore", "msbuild"};
constexpr std::array<std::string_view, 4> kDotnetLoggerOptions = {"l", "dl", "logger", "distributedlogger"};

constexpr std::array<std::string_view, 3> kGoProgramOptions = {"exec", "toolexec", "vettool"};

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = tables::ascii_lower(c);
    return out;
}

// The first unsafe property name among the items of a list "Name=Value;Name=Value,...".
std::optional<std::string> unsafe_in_property_list(std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(";,", start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view item = list.substr(start, end - start);
        if (std::size_t eq = item.find('='); eq != std::string_view::npos && eq > 0) {
            std::string_view name = item.substr(0, eq);
            if (!contains(kDotnetSafeProperties, name)) return std::string(name);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// A single value is one value, but MSBuild reads anything after a separator in it as more properties.
std::optional<std::string> unsafe_in_single_value(std::string_view value) {
    std::size_t separator = value.find_first_of(";,");
    if (separator == std::string_view::npos) return std::nullopt;
    return unsafe_in_property_list(value.substr(separator + 1));
}

// An option's name with its leading "-" and "/" dropped, up to the first ":" or "=", and the text
// after that character when there is one.
struct DotnetOption {
    std::string_view name;
    std::optional<std::string_view> value;
};

DotnetOption dotnet_option(std::string_view arg) {
    std::string_view body = arg.substr(std::min(arg.find_first_not_of("-/"), arg.size()));
    std::size_t end = body.find_first_of(":=");
    if (end == std::string_view::npos) return {body, std::nullopt};
    return {body.substr(0, end), body.substr(end + 1)};
}

}  // namespace

std::optional<std::string> dotnet_unsafe_property(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = ascii_lowered(args[i]);
        if (std::size_t quote = arg.find('"'); quote != std::string::npos) {
            if (auto name = unsafe_in_single_value(std::string_view(arg).substr(quote + 1))) return name;
        }
        if (!arg.starts_with("-") && !arg.starts_with("/")) continue;
        const DotnetOption option = dotnet_option(arg);
        std::string next;
        if (!option.value && i + 1 < args.size()) next = ascii_lowered(args[i + 1]);
        const std::string_view value = option.value ? *option.value : std::string_view(next);
        if (contains(kDotnetPropertyListOptions, option.name)) {
            if (auto name = unsafe_in_property_list(value)) return name;
        } else if (contains(kDotnetSingleValueOptions, option.name)) {
            if (auto name = unsafe_in_single_value(value)) return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> dotnet_logger_option(Args args) {
    std::size_t sub = 0;
    while (sub < args.size() && args[sub].starts_with("-")) ++sub;
    if (sub == args.size() || !contains(kDotnetLoggerSubcommands, args[sub])) return std::nullopt;
    const bool test = args[sub] == "test";
    for (std::size_t i = sub + 1; i < args.size() && args[i] != "--"; ++i) {
        std::string_view arg = args[i];
        if (!arg.starts_with("-") && !arg.starts_with("/")) continue;
        const std::string name = ascii_lowered(dotnet_option(arg).name);
        if (!contains(kDotnetLoggerOptions, name)) continue;
        // dotnet test's own -l and --logger choose a result format of the test runner.
        const std::string_view dashes = arg.substr(0, arg.find_first_not_of("-/"));
        if (test && ((dashes == "-" && name == "l") || (dashes == "--" && name == "logger"))) continue;
        return args[i];
    }
    return std::nullopt;
}

bool cargo_inline_config(Args args) {
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        std::string_view value;
        if (args[i] == "--config") {
            if (i + 1 == args.size()) break;
            value = args[++i];
        } else if (args[i].starts_with("--config=")) {
            value = std::string_view(args[i]).substr(9);
        } else {
            continue;
        }
        if (value.find('=') != std::string_view::npos) return true;
    }
    return false;
}

std::optional<std::string> go_program_option(Args args) {
    for (const std::string& arg : args) {
        if (arg.starts_with("-")) {
            std::string_view name = arg;
            name.remove_prefix(arg.starts_with("--") ? 2 : 1);
            name = name.substr(0, name.find('='));
            if (contains(kGoProgramOptions, name)) return arg;
        }
        // Linker flags name the external linker and archiver wherever they sit, as in -ldflags=-extld=x.
        std::size_t start = 0;
        while (start < arg.size()) {
            std::size_t end = arg.find_first_of(" \t\n\r\v\f=", start);
            if (end == std::string::npos) end = arg.size();
            std::string_view word = std::string_view(arg).substr(start, end - start);
            word.remove_prefix(std::min(word.find_first_not_of('-'), word.size()));
            if (word == "extld" || word == "extar") return arg;
            start = end + 1;
        }
    }
    return std::nullopt;
}

}  // namespace tavlen::agent
