#!/usr/bin/env bash
# Starts the release window under Xvfb with a home and data folder of its own and a session bus of
# its own, lets it sit idle, then samples the proportional set size (PSS) of the program and of each
# WebKit process below it, and their sum, SAMPLES times a second apart (5 by default, at least 5), and
# prints the median and spread (smallest-largest) of each. Beside the totals it prints each process's
# own share: its heap, its anonymous memory and its own binary, without the shared libraries (WebKitGTK,
# Mesa), whose share is the platform's floor; the program's and the web process's own shares are the
# figures to keep low.
#
#   cmake --preset release && cmake --build --preset release
#   bench/window_memory.sh [SECONDS_IDLE]        # 10 by default
#
# WINDOW_ENV="NAME=value ..." starts the program with those variables too, to weigh a setting;
# MAPPINGS=1 also lists each process's largest mappings, to see which library holds the memory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${TAVLEN_PROGRAM:-$here/build/release/tavlen}"
idle="${1:-10}"
[ -x "$program" ] || { echo "build the release program first: $program" >&2; exit 2; }
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

tmp="$(mktemp -d)"
pid_file="$tmp/pid"
runner=""
cleanup() {
  if [ -s "$pid_file" ]; then kill "$(cat "$pid_file")" 2>/dev/null || true; fi
  if [ -n "$runner" ]; then wait "$runner" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/data"

env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/home/.config" \
    XDG_CACHE_HOME="$tmp/home/.cache" XDG_STATE_HOME="$tmp/home/.local/state" ${WINDOW_ENV:-} \
    xvfb-run -a dbus-run-session -- sh -c '"$1" & echo $! > "$2"; wait' sh "$program" "$pid_file" \
    >"$tmp/out.log" 2>&1 &
runner=$!

for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.1; done
[ -s "$pid_file" ] || { echo "the program did not start:" >&2; cat "$tmp/out.log" >&2; exit 1; }
main_pid="$(cat "$pid_file")"
sleep "$idle"
kill -0 "$main_pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$tmp/out.log" >&2; exit 1; }

# The program and every process below it (the WebKit web and network processes).
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do echo "$p"; descendants "$p"; done
}
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

largest_mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anon]" : $6 }
       /^Pss:/ { pss[name] += $2 }
       END { for (n in pss) if (pss[n] >= 1024) printf "    %8.1f MiB  %s\n", pss[n] / 1024, n }' \
      "/proc/$1/smaps" 2>/dev/null | sort -rn | head -12
}

# The PSS of a process's heap, anonymous mappings and own binary, in KiB.
own_kib() {
  local exe
  exe="$(readlink "/proc/$1/exe" 2>/dev/null || true)"
  awk -v exe="$exe" '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 }
       /^Pss:/ { if (name == "" || name == "[heap]" || name == exe) own += $2 }
       END { print own + 0 }' "/proc/$1/smaps" 2>/dev/null || echo 0
}

# "median (smallest-largest)" in MiB of KiB figures, one a line.
summary() { sort -n | awk '{ v[NR] = $1 } END { printf "%8.1f MiB (%.1f-%.1f)", v[int((NR + 1) / 2)] / 1024, v[1] / 1024, v[NR] / 1024 }'; }

samples="${SAMPLES:-5}"
[ "$samples" -ge 5 ] || samples=5
procs="$main_pid $(descendants "$main_pid")"
for i in $(seq "$samples"); do
  total=0
  for p in $procs; do
    kib="$(pss_kib "$p")"
    total=$((total + kib))
    echo "$kib" >>"$tmp/pss.$p"
    own_kib "$p" >>"$tmp/own.$p"
  done
  echo "$total" >>"$tmp/total"
  [ "$i" -lt "$samples" ] && sleep 1
done

for p in $procs; do
  printf '%-28s pid %-8s PSS %s   own %s\n' "$(ps -o comm= -p "$p")" "$p" "$(summary <"$tmp/pss.$p")" \
    "$(summary <"$tmp/own.$p")"
  if [ -n "${MAPPINGS:-}" ]; then largest_mappings "$p"; fi
done
printf '%-28s %12s PSS %s after %s s idle, %s samples\n' "total" "" "$(summary <"$tmp/total")" "$idle" "$samples"
