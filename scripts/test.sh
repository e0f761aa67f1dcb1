#!/usr/bin/env bash
# Installs what the tests need, builds one tree and runs every test in it.
# The tree is the `asan` preset: the program and its tests compiled once, with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer, in unity
# batches. In it run the unit tests, the integration tests (real servers
# started by the test fixtures), the end-to-end tests (the real window under
# Xvfb, driven by WebKitWebDriver) and the libFuzzer targets (their seed
# corpora, then a timed fuzzing run each); the front end's tests (Vitest) run
# beside them. A failing test that drives a server or the window is run once
# more; any other fails the run at once, and the end of the log lists every
# test that passed only on its rerun. Then the release tree: the program
# scripts/run.sh builds, driven through its window, every benchmark compiled
# (built beside the tests, at the lowest priority), and the Debian package
# made of it (scripts/package.sh) and checked (scripts/check-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="${KORVANEST_JOBS:-$(nproc)}"
export KORVANEST_JOBS="$jobs"
# The test tree keeps file and line for backtraces, not full debug information
# (KORVANEST_DEBUG_INFO=full keeps it).
export KORVANEST_DEBUG_INFO="${KORVANEST_DEBUG_INFO:-lines}"
# Sanitizer findings stop the program with a full report; the window's system
# libraries keep a few allocations to the end, which are not ours to free.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0}"
status=0

# What the disk has left, so that a run that fills it says so up front.
df -h . 2>/dev/null | tail -1 | awk '{print "== disk: " $4 " free of " $2}'

echo "== build (asan: clang, AddressSanitizer and UndefinedBehaviorSanitizer)"
scripts/build.sh asan

echo "== front end tests"
(cd frontend && npm test) || status=1

# The release tree (the program scripts/run.sh builds: clang, unity batches,
# hardened, and every benchmark of bench/) builds while the tests run. The
# tests wait on servers and the window more than they compute, and at nice 19
# the build takes only what they leave. It starts after the front end's tests,
# which share the front end's folder with its npm build.
mkdir -p build
release_log=build/release-build.log
echo "== release tree build started beside the tests (its log follows them)"
nice -n 19 scripts/build.sh release korvanest benchmarks >"$release_log" 2>&1 &
release_build=$!

# Most tests wait on a server or the window more than they compute: on a
# small machine ctest gets at least four slots, so that two window tests (two
# slots each) or a window test and two programs run side by side.
slots=$(( jobs < 4 ? 4 : jobs ))
echo "== ctest (unit, integration, e2e, fuzz) with $slots slots"
scripts/run-ctest.py build/asan -j "$slots" || status=1

# The release program driven through its window against the servers; no
# benchmark is run here, but each Python bench's --help is, so that none rots
# unseen.
echo "== release tree (the program scripts/run.sh builds, every benchmark compiled)"
release_status=0
wait "$release_build" || release_status=$?
cat "$release_log"
if [ "$release_status" -eq 0 ]; then
  for bench in bench/*.py; do
    /usr/bin/python3 "$bench" --help >/dev/null || { echo "== $bench --help failed"; status=1; }
  done
  echo "== the release program in its window"
  scripts/run-ctest.py build/release -j 2 -R '^e2e_release$' || status=1
else
  status=1
fi

# The Debian package, made of the release tree's program, checked with
# lintian, unpacked into a throw-away root and its program started and driven
# through its window.
echo "== package (lintian, unpacked program under Xvfb)"
if deb=$(scripts/package.sh | tail -1); then
  scripts/check-package.sh "$deb" build/release/artifacts || status=1
else
  status=1
fi

exit $status
