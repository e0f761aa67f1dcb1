#!/usr/bin/env bash
# Runs a command beside a display server of its own (Xvfb, 1280x1024x24).
# The server picks a free display number itself (-displayfd) and says which,
# so that window tests started at once never share a display, as two
# `xvfb-run -a` started together can (each takes the first number without a
# lock file, and the second test's window then fails to open its display).
set -euo pipefail
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
display=
for _ in $(seq 1 300); do
  if [ -s "$dir/display" ]; then
    read -r display <"$dir/display" || true
    [ -n "$display" ] && break
  fi
  if ! kill -0 "$xvfb" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "with_display: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$display" "$@" || status=$?
exit "$status"
