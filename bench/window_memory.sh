#!/usr/bin/env bash
# Starts the release window under Xvfb with a home and data folder of its own and a session bus of
# its own, lets it sit idle, then samples the proportional set size (PSS) of the program and of each
# WebKit process below it, and their sum, SAMPLES times a second apart (5 by default, at least 5), and
# prints the median and spread (smallest-largest) of each. Beside the totals it prints each process's
# own share: its heap, its anonymous memory and its own binary, without the shared libraries (WebKitGTK,
# Mesa), whose share is the platform's floor; the program's and the web process's own shares are the
# figures to keep low.
#
# Then it does the same for a bare WebKitGTK window (bench/bare_webkit_window.cpp: a window of the same
# size, one WebKit view with the same drawing setting, a page of one line), started the same way, and
# prints both side by side: the difference is what Tavlen adds to WebKitGTK.
#
#   cmake --preset release && cmake --build --preset release
#   cmake --preset bench && cmake --build --preset bench --target bare_webkit_window
#   bench/window_memory.sh [SECONDS_IDLE]        # 10 by default
#
# TAVLEN_PROGRAM and BARE_PROGRAM name other builds (the release program, else the bench preset's; the
# bench preset's bare window).
# WINDOW_ENV="NAME=value ..." starts the program with those variables too, to weigh a setting;
# MAPPINGS=1 also lists each process's largest mappings, to see which library holds the memory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${TAVLEN_PROGRAM:-$here/build/release/tavlen}"
[ -x "$program" ] || [ -n "${TAVLEN_PROGRAM:-}" ] || program="$here/build/bench/tavlen"
bare="${BARE_PROGRAM:-$here/build/bench/bench/bare_webkit_window}"
idle="${1:-10}"
[ -x "$program" ] || { echo "build the release program first: $program" >&2; exit 2; }
[ -x "$bare" ] || { echo "build the bare window first (the bench preset's bare_webkit_window): $bare" >&2; exit 2; }
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

tmp="$(mktemp -d)"
runner=""
cleanup() {
  if [ -s "$tmp/pid" ]; then kill "$(cat "$tmp/pid")" 2>/dev/null || true; fi
  if [ -n "$runner" ]; then wait "$runner" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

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

median_kib() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] + 0 }'; }
# "median (smallest-largest)" in MiB of KiB figures, one a line.
summary() { sort -n | awk '{ v[NR] = $1 } END { printf "%8.1f MiB (%.1f-%.1f)", v[int((NR + 1) / 2)] / 1024, v[1] / 1024, v[NR] / 1024 }'; }

samples="${SAMPLES:-5}"
[ "$samples" -ge 5 ] || samples=5

# Starts WINDOW under Xvfb with a home and data folder and a session bus of its own, lets it sit idle,
# samples it and prints its processes; leaves in $tmp/NAME.kind.KIND and $tmp/NAME.total the medians
# in KiB, by process kind (main, web, network) for the comparison.
measure() {
  local name="$1" window="$2" dir="$tmp/$1"
  mkdir -p "$dir/home" "$dir/data"
  rm -f "$tmp/pid"
  env -i PATH="$PATH" HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/home/.config" \
      XDG_CACHE_HOME="$dir/home/.cache" XDG_STATE_HOME="$dir/home/.local/state" ${WINDOW_ENV:-} \
      xvfb-run -a dbus-run-session -- sh -c '"$1" & echo $! > "$2"; wait' sh "$window" "$tmp/pid" \
      >"$dir/out.log" 2>&1 &
  runner=$!

  for _ in $(seq 100); do [ -s "$tmp/pid" ] && break; sleep 0.1; done
  [ -s "$tmp/pid" ] || { echo "$window did not start:" >&2; cat "$dir/out.log" >&2; exit 1; }
  local main_pid
  main_pid="$(cat "$tmp/pid")"
  sleep "$idle"
  kill -0 "$main_pid" 2>/dev/null || { echo "$window ended early:" >&2; cat "$dir/out.log" >&2; exit 1; }

  local procs i p kib total
  procs="$main_pid $(descendants "$main_pid")"
  for i in $(seq "$samples"); do
    total=0
    for p in $procs; do
      kib="$(pss_kib "$p")"
      total=$((total + kib))
      echo "$kib" >>"$dir/pss.$p"
      own_kib "$p" >>"$dir/own.$p"
    done
    echo "$total" >>"$dir/total"
    [ "$i" -lt "$samples" ] && sleep 1
  done

  echo "$name: $window"
  local comm kind
  for p in $procs; do
    comm="$(ps -o comm= -p "$p")"
    printf '  %-26s pid %-8s PSS %s   own %s\n' "$comm" "$p" "$(summary <"$dir/pss.$p")" "$(summary <"$dir/own.$p")"
    if [ -n "${MAPPINGS:-}" ]; then largest_mappings "$p"; fi
    case "$comm" in
      WebKitWebProces*) kind=web ;;
      WebKitNetworkPr*) kind=network ;;
      *) [ "$p" = "$main_pid" ] && kind=main || kind=other ;;
    esac
    median_kib <"$dir/pss.$p" >>"$tmp/$name.pss.$kind"
    median_kib <"$dir/own.$p" >>"$tmp/$name.own.$kind"
  done
  printf '  %-26s %12s PSS %s after %s s idle, %s samples\n' "total" "" "$(summary <"$dir/total")" "$idle" "$samples"
  median_kib <"$dir/total" >"$tmp/$name.total"

  kill "$main_pid" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  runner=""
  rm -f "$tmp/pid"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
measure tavlen "$program"
measure bare "$bare"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Medians of each kind of process, summed over the processes of that kind, in MiB.
sum_mib() { [ -f "$1" ] && awk '{ s += $1 } END { printf "%.1f", s / 1024 }' "$1" || echo 0.0; }
echo
echo "What Tavlen adds to a bare WebKitGTK window (medians, MiB):"
printf '  %-22s %10s %10s %10s\n' "" "Tavlen" "bare" "added"
for kind in main web network other; do
  for share in pss own; do
    [ -f "$tmp/tavlen.$share.$kind" ] || [ -f "$tmp/bare.$share.$kind" ] || continue
    a="$(sum_mib "$tmp/tavlen.$share.$kind")"
    b="$(sum_mib "$tmp/bare.$share.$kind")"
    label="$kind process $([ "$share" = pss ] && echo PSS || echo own)"
    printf '  %-22s %10s %10s %+10.1f\n' "$label" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')"
  done
done
a="$(awk '{ printf "%.1f", $1 / 1024 }' "$tmp/tavlen.total")"
b="$(awk '{ printf "%.1f", $1 / 1024 }' "$tmp/bare.total")"
printf '  %-22s %10s %10s %+10.1f\n' "total PSS" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')"
a="$(cat "$tmp"/tavlen.own.* | awk '{ s += $1 } END { printf "%.1f", s / 1024 }')"
b="$(cat "$tmp"/bare.own.* | awk '{ s += $1 } END { printf "%.1f", s / 1024 }')"
printf '  %-22s %10s %10s %+10.1f\n' "total own" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a - b }')"
# PSS splits each shared library page among every process that maps it at that moment, the WebKit
# processes of other programs on the machine included, so it moves with what else runs; the own shares
# are the program's alone.
echo "  (compare the own rows: PSS depends on what else on the machine maps the same libraries)"
