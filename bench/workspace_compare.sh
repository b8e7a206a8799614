#!/usr/bin/env bash
# Builds the workspace benchmark, lays a git-initialised copy of the Boost headers in a temporary
# folder and compares the walker and search there with fd and ripgrep (one thread each, and the search
# on every core against ripgrep on every core). Both sides run pinned to the same cores, four unless
# CORES names others (a taskset list), so that "every core" means the same for both on a shared machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
cp -r /usr/include/boost "$tree/boost"
git -C "$tree" init -q
cd "$here"
cmake --preset bench >/dev/null
cmake --build --preset bench --target workspace_bench -j 3 >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "${CORES:-0-3}" "$here/build/bench/bench/workspace_bench" "$tree"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
