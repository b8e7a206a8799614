#!/usr/bin/env bash
# Builds the web interface into OUT: installs the locked packages when they are missing or
# older than the lock file, then type-checks and bundles. Any failure fails the build.
set -euo pipefail
src="$1"
out="$2"
cd "$src"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
rm -rf "$out"
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
test -f "$out/index.html"
