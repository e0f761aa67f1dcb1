#!/usr/bin/env bash
# Starts or stops the stand-in maker service and makes the throw-away
# minisign key the update tests sign packages with.
# Usage: fake_service.sh start|stop DIR  (DIR/port, DIR/key.pub, DIR/key.sec)
set -euo pipefail
cmd="$1"
dir="$2"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$dir"
case "$cmd" in
  start)
    if [[ ! -s "$dir/key.sec" ]]; then
      rm -f "$dir/key.pub" "$dir/key.sec"
      minisign -G -W -p "$dir/key.pub" -s "$dir/key.sec" >/dev/null
    fi
    if [[ -f "$dir/pid" ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then exit 0; fi
    rm -f "$dir/port"
    nohup /usr/bin/python3 "$here/fake_maker_service.py" "$dir/port" >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 1 100); do
      [[ -s "$dir/port" ]] && exit 0
      sleep 0.1
    done
    echo "fake maker service did not start" >&2
    cat "$dir/log" >&2
    exit 1
    ;;
  stop)
    if [[ -f "$dir/pid" ]]; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
      rm -f "$dir/pid" "$dir/port"
    fi
    ;;
esac
