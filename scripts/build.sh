#!/usr/bin/env bash
# Configures and builds one preset (default: dev). Usage: scripts/build.sh [preset] [targets...]
# KORVANEST_DEBUG_INFO=lines|full, when set, chooses the Debug presets' debug information.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
shift || true
jobs="${KORVANEST_JOBS:-$(nproc)}"
configure=(--preset "$preset")
[ -n "${KORVANEST_DEBUG_INFO:-}" ] && configure+=("-DKORVANEST_DEBUG_INFO=$KORVANEST_DEBUG_INFO")
cmake "${configure[@]}" >/dev/null
if (($#)); then
  cmake --build --preset "$preset" -j "$jobs" --target "$@"
else
  cmake --build --preset "$preset" -j "$jobs"
fi
