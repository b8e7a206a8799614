#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing Tavlen needs.
# Only what is missing is installed, so running it again is cheap.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache lld pkg-config git clang-format
  # libraries
  libsqlite3-dev nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev libre2-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev
  libicu-dev libssl-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev ripgrep fd-find sqlite3 jq
  # programs whose ways of starting a shell the confined-command tests try (vim-tiny has no ex mode)
  vim zip openssh-client python3
  # a window without a display, a private session bus with a real Secret Service
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin
  # the web interface's browser tests
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node may come from Debian or elsewhere; Debian 12's own Node 18 is enough.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/web/package.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
    touch "$here/web/node_modules"
  fi
fi
