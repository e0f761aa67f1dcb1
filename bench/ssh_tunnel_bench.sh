#!/usr/bin/env bash
# Runs ssh_tunnel_bench and prints our tunnel's throughput beside `ssh -L`.
#
#   bench/ssh_tunnel_bench.sh [BENCH_BINARY]
#
# BENCH_BINARY defaults to build/release/bench/ssh_tunnel_bench (scripts/build.sh
# release ssh_tunnel_bench builds it). Uses the servers named by
# KORVANEST_TEST_ENV when set; otherwise starts scripts/test-servers.sh in a
# folder of its own and stops them afterwards. KORVANEST_BENCH_SSH_MB sets the
# size of one transfer (default 500).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bench/ssh_tunnel_bench}
[[ -x "$bin" ]] || { echo "no benchmark binary at $bin" >&2; exit 1; }

own_servers=""
if [[ -z "${KORVANEST_TEST_ENV:-}" ]]; then
  own_servers=$(mktemp -d /tmp/korvanest-ssh-bench.XXXXXX)
  trap 'scripts/test-servers.sh stop "$own_servers" >/dev/null 2>&1 || true' EXIT
  scripts/test-servers.sh start "$own_servers"
  export KORVANEST_TEST_ENV="$own_servers/env"
fi

out=$(mktemp /tmp/ssh-tunnel-bench.XXXXXX.json)
"$bin" --benchmark_out="$out" --benchmark_out_format=json --benchmark_report_aggregates_only=true
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"].split("/")[0]: r["bytes_per_second"] for r in runs if r.get("aggregate_name") == "median"}
print()
for direction in ("Upload", "Download"):
    ours = median[f"BM_{direction}_OurTunnel"]
    theirs = median[f"BM_{direction}_OpenSshForward"]
    print(f"{direction:8}  our tunnel {ours / 2**20:8.1f} MiB/s   ssh -L {theirs / 2**20:8.1f} MiB/s   ratio {ours / theirs:.2f}")
PY
rm -f "$out"
