/*
 * Runs a table of dotnet, cargo and go command lines through testing::expect_confined_only, each
 * paired with the refusal text it should produce, or with an empty text when it should pass.
 */
#include "agent/confine.hpp"

#include "agent/confine_test_support.hpp"

#include <gtest/gtest.h>

namespace tavlen::agent {
namespace {

using testing::kConfinedTail;
using testing::kInlineCode;

TEST(CheckBuildTools, PropertiesLoggersInlineConfigAndProgramOptions) {
    const std::string runs_program = " runs a program named on the command line" + kConfinedTail;
    // Property names are expected in lower case because arguments are lowered before they are
    // searched. In "/p:Configuration=Release;RunCommand=x" the list is split at ";", configuration
    // is in the table of accepted names, and runcommand is the first that is not. Near misses
    // among the passing rows mark the limits: "-ldflags=-extldflags=-static" splits into words of
    // which none equals extld or extar, "ci.toml" has no "=" and so is no inline setting, and
    // cargo's search for --config ends at "--". For dotnet test, "-l:trx" passes while
    // "/logger:x.dll" is refused, since only the "-l" and "--logger" spellings are exempt.
    const testing::LineCase cases[] = {
        {"dotnet build -p:PostBuildEvent=x", "dotnet -p:postbuildevent" + kInlineCode},
        {"dotnet build -p:PreBuildEvent=x", "dotnet -p:prebuildevent" + kInlineCode},
        {"dotnet build /p:Configuration=Release;RunCommand=x", "dotnet -p:runcommand" + kInlineCode},
        {"dotnet build --property Version=1,Foo=2", "dotnet -p:foo" + kInlineCode},
        {"dotnet build -c Release;Foo=1", "dotnet -p:foo" + kInlineCode},
        {"dotnet build --configuration=Debug,Bar=1", "dotnet -p:bar" + kInlineCode},
        {"dotnet msbuild -rp:RestoreSources=x", "dotnet -p:restoresources" + kInlineCode},
        {"dotnet build \"-p:Version=1;Evil=2", "dotnet -p:evil" + kInlineCode},
        {"dotnet build -dl:x.dll", "dotnet -dl:x.dll" + runs_program},
        {"dotnet build -logger:x.dll", "dotnet -logger:x.dll" + runs_program},
        {"dotnet test -dl:x.dll", "dotnet -dl:x.dll" + runs_program},
        {"dotnet test /logger:x.dll", "dotnet /logger:x.dll" + runs_program},
        {"cargo test --config=net.offline=true", "cargo --config" + kInlineCode},
        {"cargo build --config build.jobs=2", "cargo --config" + kInlineCode},
        {"go test -exec=x ./...", "go -exec=x" + kInlineCode},
        {"go build -toolexec x ./...", "go -toolexec" + kInlineCode},
        {"go vet --vettool=x ./...", "go --vettool=x" + kInlineCode},
        {"go build -ldflags -extar=x", "go -extar=x" + kInlineCode},
        {"go build -ldflags=-extld=x", "go -ldflags=-extld=x" + kInlineCode},
        {"go env -w CGO_ENABLED=0", "go env -w" + kInlineCode},
        {"go env -w GOFLAGS=x", "go env -w" + kInlineCode},
        // Passing.
        {"dotnet build -c Release", ""},
        {"dotnet build -p:Version=1.2.3", ""},
        {"dotnet build -p:Configuration=Release;TargetFramework=net8.0", ""},
        {"dotnet build -p:NoValue", ""},
        {"dotnet test --logger trx", ""},
        {"dotnet test -l:trx", ""},
        {"dotnet run -- -logger:x", ""},
        {"dotnet tool run x -logger:x", ""},
        {"cargo build --config ci.toml", ""},
        {"cargo run -- --config a=b", ""},
        {"go vet ./...", ""},
        {"go test ./...", ""},
        {"go build -ldflags=-extldflags=-static", ""},
        {"go env GOPATH", ""},
    };
    testing::expect_confined_only(cases);
}

}  // namespace
}  // namespace tavlen::agent
