"""A whole answer kept by the core, through the real window, against psql and the mariadb client.

  scripts/test-servers.sh start /tmp/bench-servers
  KORVANEST_TEST_ENV=/tmp/bench-servers/env xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 \
      bench/window_kept_answer_bench.py --binary <release build>/src/main/korvanest [--rows 1000000,10000000] [--runs 3] \
      [--engines postgresql,mariadb] [--statements generate_series,table,sequence,sequence_table] [--pss]

Run by hand, not by ctest. For each engine and each size N of an 8-column statement (PostgreSQL: the
statement of window_query_bench.py, then `select *` of a table holding the same rows, made once by the bench
as bench_kept_<N> and kept for later runs; MariaDB: the same columns over the server's sequence table, then
`select *` of a table bench_kept_<N> holding those rows, made and kept the same way; asked for by
--statements big_value alone, PostgreSQL's `select *` of a table bench_big_value_<N> of one row whose text
is N bytes, --rows 100000000 for 100 MB), each run times, one after the other in the same run:
- the engine's own client writing the rows to /dev/null (wall time of the process): `psql -At`, or
  `mariadb --batch --quick` (as mysql_bench; without --quick the client holds the whole answer first);
- db_queries_execute_stream with keepRows (the rows go to the core's result file,
  the page hears counts), from `invoke` to "done", in the page;
- first rows: from `invoke` to the answer of the first window read (60 rows) made
  as soon as the first count came, as the grid makes it, and its ratio to the client's
  whole answer (for big_value, one row, the client's first row); beside it the client's time
  for the statement's first row alone (`select * from (<statement>) s limit 1`): the
  statement over generate_series is built whole by the server before its first row, so
  part of its first rows' time is the server's; the table's first rows come as the scan
  finds them;
- the longest gap between two of the page's animation frames while the stream ran;
- jump: a read of the grid's window at row 0.9 N (the grid's block of 200 rows),
  median of three;
- peak memory (VmHWM, reset through /proc/<pid>/clear_refs before the run) of the
  program and of its web process, and their sum, beside what each held just before;
  with --pss also the highest PSS of the two together, sampled every 50 ms, which counts
  the library pages both map once (the sum of VmHWM counts them twice); the sampling
  slows the runs, whose times are then not to be read;
- the program's CPU time (user + system) over the stream: where the server is what the
  stream waits for, the wall times stay close and this shows the program's own work.
The result is closed after each run. Medians of the runs are printed with the load.
Then --closed-rounds rounds (5 by default, 0 for none) of the first size on each engine:
stream, read a window, close; the web process's and the program's resident memory
once it settles after each close, beside what they held before the first round.
The machine is shared and noisy: read the ratios, side by side, not the times.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))

import window_query_bench as wq  # noqa: E402
import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, mariadb_config, mariadb_server, postgres_config  # noqa: E402

MARIADB_STATEMENT = (
    "select seq, seq * 1000003, seq / 7, md5(seq), timestamp '2024-01-01 00:00:00' + interval seq second, "
    "seq % 2 = 0, md5(seq + 1), json_object('k', seq) from seq_1_to_{n}"
)


def mariadb_seconds(sql):
    server = mariadb_server()
    env = dict(os.environ, MYSQL_PWD=server["password"])
    started = time.monotonic()
    subprocess.run(["mariadb", "--no-defaults", "--batch", "--quick", "--skip-column-names", "--skip-ssl",
                    "-h", server["host"], "-P", str(server["port"]), "-u", server["user"], "-D", server["database"],
                    "-e", sql], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


# The rows of MARIADB_STATEMENT in a table: the server hands them over without computing them, so that
# the reading side's own cost shows.
MARIADB_TABLE_STATEMENT = "select * from bench_kept_{n}"


def mariadb_table(n):
    """Makes bench_kept_<n> on MariaDB unless it is there already."""
    name = f"bench_kept_{n}"
    if workspace_driver.mariadb(f"select count(*) from information_schema.tables where table_schema = database() "
                                f"and table_name = '{name}'", single=True) != "0":
        return
    print(f"filling {name} on MariaDB ...", file=sys.stderr, flush=True)
    workspace_driver.mariadb(f"create table {name} engine=InnoDB as select * from ({MARIADB_STATEMENT.format(n=n)}) s")


# The rows of wq.STATEMENT in a table, with the statement's column types.
PG_TABLE = "bench_kept_{n}"
PG_TABLE_STATEMENT = "select * from " + PG_TABLE


def pg_table(n):
    """Makes bench_kept_<n> unless it is there already (a run of 10,000,000 rows takes a while to fill)."""
    name = PG_TABLE.format(n=n)
    if workspace_driver.psql(f"select to_regclass('{name}') is not null", single=True) == "t":
        return
    print(f"filling {name} ...", file=sys.stderr, flush=True)
    workspace_driver.psql(f"create table {name} as select * from ({wq.STATEMENT.format(n=n)}) "
                          f"s(g, big, n, md5, at, even, u, j)")
    workspace_driver.psql(f"vacuum analyze {name}")


# One row holding one text of n bytes (hex digits, which the server stores
# without compressing them much), with a key beside it: the statement
# `big_value`, run with --rows as the value's size (100000000 for 100 MB).
PG_BIG_VALUE_STATEMENT = "select * from bench_big_value_{n}"


def pg_big_value(n):
    """Makes bench_big_value_<n> unless it is there already."""
    name = f"bench_big_value_{n}"
    if workspace_driver.psql(f"select to_regclass('{name}') is not null", single=True) == "t":
        return
    print(f"filling {name} ...", file=sys.stderr, flush=True)
    workspace_driver.psql(f"create table {name} (id int primary key, v text); alter table {name} alter v set storage external; "
                          f"insert into {name} select 1, left(string_agg(md5(g::text), ''), {n}) "
                          f"from generate_series(1, ({n} + 31) / 32) g")


# engine: (client, [(label, statement, preparation of size n)], client's seconds, connection)
ENGINES = {
    "postgresql": ("psql -At", [("generate_series", wq.STATEMENT, None), ("table", PG_TABLE_STATEMENT, pg_table),
                                ("big_value", PG_BIG_VALUE_STATEMENT, pg_big_value)],
                   wq.psql_seconds, postgres_config),
    "mariadb": ("mariadb --batch", [("sequence", MARIADB_STATEMENT, None),
                                         ("sequence_table", MARIADB_TABLE_STATEMENT, mariadb_table)], mariadb_seconds, mariadb_config),
}

KEPT = """
const [connectionId, query, queryId, done] = arguments;
const k = window.__KORVANEST__;
let first = null, firstAsked = false, stored = 0, id = null, longest = 0, last = performance.now(), frames = true;
const tick = (t) => { const now = performance.now(); longest = Math.max(longest, now - last); last = now;
                      if (frames) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
const started = performance.now();
const channel = new k.Channel((message) => {
  if (message.type === 'meta') id = message.data.resultId;
  else if (message.type === 'rows') {
    stored = message.data.stored;
    if (!firstAsked) {
      firstAsked = true;
      k.invoke('db_results_rows', { resultId: id, offset: 0, count: 60 }).then(() => { first = performance.now() - started; });
    }
  } else if (message.type === 'done') {
    const ms = performance.now() - started;
    frames = false;
    channel.close();
    const wait = () => first === null ? setTimeout(wait, 5) : done({ ok: true, ms, first, rows: stored, id, longest });
    wait();
  } else if (message.type === 'error') {
    frames = false;
    channel.close();
    done({ ok: false, error: JSON.stringify(message.data) });
  }
});
k.invoke('db_queries_execute_stream', { connectionId, query, keepRows: true, onEvent: channel,
    options: { queryId, autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } }).catch(
  (error) => done({ ok: false, error: JSON.stringify(error) }));
"""

JUMP = """
const [resultId, offset, done] = arguments;
const k = window.__KORVANEST__;
const started = performance.now();
k.invoke('db_results_rows', { resultId, offset, count: 200 }).then(
  (page) => done({ ok: true, ms: performance.now() - started, rows: page.rows.length }),
  (error) => done({ ok: false, error: JSON.stringify(error) }));
"""


def cpu_seconds(pid):
    """User + system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settled_mib(pid, seconds=30):
    """VmRSS once three readings a second apart agree within 1 %."""
    readings = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        readings.append(wq.status_kb(pid, "VmRSS") / 1024)
        last = readings[-3:]
        if len(last) == 3 and max(last) - min(last) <= 0.01 * max(last):
            break
        time.sleep(1)
    return readings[-1]


class KeptBench(WorkspaceSession):
    processes = wq.QueryBench.processes

    def test_kept_answers(self):
        self.driver.set_script_timeout(3600)
        summary = []
        for engine in ARGS_ENGINES:
            client, statements, client_seconds, config = ENGINES[engine]
            connection = self.create_connection(f"Bench {engine}", engine, config())
            self.call("connections_connect", {"id": connection["id"]})
            for n, (label, statement, prepare) in ((n, st) for n in ARGS_ROWS for st in statements
                                                     if (ARGS_STATEMENTS is None and st[0] != "big_value")
                                                     or (ARGS_STATEMENTS is not None and st[0] in ARGS_STATEMENTS)):
                if prepare:
                    prepare(n)
                sql = statement.format(n=n)
                runs = []
                first_row_ms = client_seconds(f"select * from ({sql}) s limit 1") * 1000.0
                print(f"\n{engine} ({label}), {n:,} rows ({client}'s first row alone {first_row_ms:.0f} ms): "
                      f"{client} ms | "
                      f"kept stream ms | first rows ms | longest frame ms | jump ms | peak MB program + web = sum | "
                      f"program CPU s | load", file=sys.stderr)
                for run in range(ARGS_RUNS):
                    client_ms = client_seconds(sql) * 1000.0
                    procs = self.processes()
                    for pid in procs.values():
                        wq.reset_peak(pid)
                    before = {name: wq.status_kb(pid, "VmRSS") / 1024 for name, pid in procs.items()}
                    cpu_before = cpu_seconds(procs["program"])
                    with wq.PssPeak(procs, enabled=ARGS_PSS) as pss:
                        r = self.driver.execute_async_script(KEPT, connection["id"], sql, f"kept-{engine}-{n}-{run}")
                    self.assertTrue(r["ok"], r.get("error"))
                    rows = 1 if label == "big_value" else n
                    self.assertEqual(r["rows"], rows)
                    peaks = {name: wq.status_kb(pid, "VmHWM") / 1024 for name, pid in procs.items()}
                    cpu = cpu_seconds(procs["program"]) - cpu_before
                    jumps = []
                    for _ in range(3 if rows > 200 else 0):
                        j = self.driver.execute_async_script(JUMP, r["id"], int(n * 0.9))
                        self.assertTrue(j["ok"], j.get("error"))
                        self.assertEqual(j["rows"], 200)
                        jumps.append(j["ms"])
                    jumps = jumps or [0.0]
                    self.call("db_results_close", {"resultId": r["id"]})
                    row = (client_ms, r["ms"], r["first"], r["longest"], statistics.median(jumps), peaks["program"],
                           peaks["web process"], cpu, before["program"], before["web process"], pss.peak_sum)
                    runs.append(row)
                    print(f"run {run + 1}: {client_ms:.0f} | {r['ms']:.0f} ({r['ms'] / client_ms:.2f}x) | "
                          f"{r['first']:.0f} ({r['first'] / client_ms:.2f}x) | {r['longest']:.0f} | {row[4]:.1f} | "
                          f"{row[5]:.0f} + {row[6]:.0f} = {row[5] + row[6]:.0f} (resident before: {row[8]:.0f} + "
                          f"{row[9]:.0f}{f'; PSS of both {row[10]:.0f}' if ARGS_PSS else ''}) | {cpu:.1f} | load {os.getloadavg()[0]:.1f}", file=sys.stderr)
                med = [statistics.median(r[i] for r in runs) for i in range(11)]
                first_ratio = statistics.median(r[2] / r[0] for r in runs)
                ratio = statistics.median(r[1] / r[0] for r in runs)
                summary.append(
                    f"{engine} ({label}), {n:,} rows, medians of {len(runs)}: {client} {med[0]:.0f} ms, kept stream "
                    f"{med[1]:.0f} ms ({ratio:.2f}x {client}, median of the runs' ratios), first rows {med[2]:.0f} ms "
                    f"({first_ratio:.2f}x {client}'s whole answer; its first row alone {first_row_ms:.0f} ms), "
                    f"longest frame {med[3]:.0f} ms, jump to row {int(n * 0.9):,} {med[4]:.1f} ms, peak program "
                    f"{med[5]:.0f} MB + web process {med[6]:.0f} MB = {med[5] + med[6]:.0f} MB (resident before the run "
                    f"{med[8]:.0f} + {med[9]:.0f} MB{f'; PSS of both at most {med[10]:.0f} MB, sampled' if ARGS_PSS else ''}), "
                    f"program CPU {med[7]:.1f} s; "
                    f"load {os.getloadavg()[0]:.1f}")
            if ARGS_CLOSED_ROUNDS:
                summary.append(self.closed_rounds(engine, connection, statements[0][1].format(n=ARGS_ROWS[0])))
        print("\n" + "\n".join(summary), file=sys.stderr)

    def closed_rounds(self, engine, connection, sql):
        procs = self.processes()
        self.driver.execute_script("if (window.gc) window.gc();")
        before = {name: settled_mib(pid) for name, pid in procs.items()}
        lines = []
        for i in range(ARGS_CLOSED_ROUNDS):
            r = self.driver.execute_async_script(KEPT, connection["id"], sql, f"closed-{engine}-{i}")
            self.assertTrue(r["ok"], r.get("error"))
            self.call("db_results_close", {"resultId": r["id"]})
            self.driver.execute_script("if (window.gc) window.gc();")
            after = {name: settled_mib(pid) for name, pid in procs.items()}
            lines.append(f"round {i + 1}: web process {after['web process']:.0f} MB "
                         f"({after['web process'] / before['web process']:.2f}x), program {after['program']:.0f} MB "
                         f"({after['program'] / before['program']:.2f}x)")
        return (f"{engine}, after closing a kept answer of {r['rows']:,} rows, resident memory beside before the "
                f"first round (web process {before['web process']:.0f} MB, program {before['program']:.0f} MB; goal "
                f"within 1.10x): " + "; ".join(lines) + f"; load {os.getloadavg()[0]:.1f}")


ARGS_ROWS = [1_000_000]
ARGS_RUNS = 3
ARGS_ENGINES = ["postgresql", "mariadb"]
ARGS_CLOSED_ROUNDS = 5
ARGS_STATEMENTS = None  # every statement of each engine
ARGS_PSS = False

if __name__ == "__main__":
    if "--pss" in sys.argv:
        sys.argv.remove("--pss")
        ARGS_PSS = True
    for flag in ("--rows", "--runs", "--engines", "--closed-rounds", "--statements"):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            value = sys.argv[i + 1]
            del sys.argv[i:i + 2]
            if flag == "--rows":
                ARGS_ROWS = [int(v) for v in value.split(",")]
            elif flag == "--closed-rounds":
                ARGS_CLOSED_ROUNDS = int(value)
            elif flag == "--statements":
                ARGS_STATEMENTS = value.split(",")
            elif flag == "--engines":
                ARGS_ENGINES = [v for v in value.split(",") if v in ENGINES]
            else:
                ARGS_RUNS = int(value)
    workspace_driver.run_main()
