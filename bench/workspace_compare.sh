#!/usr/bin/env bash
# Builds the workspace benchmarks in the bench preset's own build folder, lays git-initialised copies of
# the Boost headers in a temporary folder (one copy, and two side by side: over the search's 20000-file
# limit) and compares the walker and the search with fd and ripgrep: first unpinned on every core of the
# machine, as a user's process runs, then pinned to four cores (CORES, a taskset list, names others),
# then the search without a hit at 2, 4, 6 and 8 cores. Each figure is the median of per-pair ratios,
# the pairs taken turn about; the load average is printed with each part, as the machine may be shared.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/one" "$tree/two"
cp -r /usr/include/boost "$tree/one/boost"
cp -r /usr/include/boost "$tree/two/boost"
cp -r /usr/include/boost "$tree/two/boost-copy"
git -C "$tree/one" init -q
git -C "$tree/two" init -q
cd "$here"
cmake --preset bench >/dev/null
cmake --build --preset bench --target workspace_bench search_memory_bench -j 3 >/dev/null
bench="$here/build/bench/bench"

echo "== unpinned, every core"
"$bench/workspace_bench" "$tree/one" "$tree/two"
echo
echo "== pinned to cores ${CORES:-0-3}"
taskset -c "${CORES:-0-3}" "$bench/workspace_bench" "$tree/one" "$tree/two"
echo
echo "== the search without a hit, by cores"
for n in 2 4 6 8; do
  [ "$n" -le "$(nproc)" ] || break
  taskset -c "0-$((n - 1))" "$bench/workspace_bench" --scaling "$tree/one"
done
echo
echo "== peak memory of one search"
"$bench/search_memory_bench"
