#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test:
# unit, integration (real servers started by the test fixtures), end-to-end
# (the real window under Xvfb), the front end's tests, the fuzz targets'
# seed corpora (built with clang), and the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="${KORVANEST_JOBS:-$(nproc)}"
# The test trees keep file and line for backtraces, not full debug information:
# with it each test program is some 380 MB (KORVANEST_DEBUG_INFO=full keeps it).
export KORVANEST_DEBUG_INFO="${KORVANEST_DEBUG_INFO:-lines}"
status=0

# What the disk has left, so that a run that fills it says so up front.
df -h . 2>/dev/null | tail -1 | awk '{print "== disk: " $4 " free of " $2}'

echo "== build (dev)"
scripts/build.sh dev

echo "== front end tests"
(cd frontend && npm test) || status=1

echo "== ctest (unit, integration, e2e)"
# A test that fails is run once more and counts as failed only if it fails
# again: the window tests drive a real web view on a machine that the other
# suites keep busy. Every first failure stays in the log above its rerun.
ctest --test-dir build/dev --output-on-failure -j "$jobs" --repeat until-pass:2 || status=1

echo "== fuzz targets (clang, their own build tree): seed corpora"
(scripts/build.sh fuzz connection_config_fuzz sql_fuzz script_fuzz mongo_shell_fuzz &&
  ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs") || status=1

echo "== unit tests under ASan/UBSan"
scripts/build.sh asan
ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs" || status=1

exit $status
