"""A whole answer of many rows (200,000 by default, KORVANEST_KEPT_ROWS for more) in the query tab, with the automatic limit off,
in the real window against the real PostgreSQL of scripts/test-servers.sh; the file
chooser answered by the stand-in portal of tests/e2e/frontend.

The core keeps the rows (a result file without a name in the program's cache folder)
and the grid reads the rows it shows. Checked, in one pass over one answer:
- it streams to its end and the grid counts every row;
- scrolled to its last row, the last rows show the server's values;
- a range of cells selected there copies as the server's values (NULL included);
- the whole answer exports to CSV, line for line what the server's own COPY ... CSV HEADER writes;
- closing the tab lets go of the kept result (the core no longer knows it) and leaves
  nothing in the cache folder, and so does reloading the page (a second, small answer); the web process's memory before, with and after the
  answer (each read once the page's memory was collected) is printed, not asserted.
  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 kept_answer_test.py --binary <korvanest>
"""
import itertools
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import workspace_driver  # noqa: E402
from export_test import DesktopWorkspace  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from window_test import program_pids  # noqa: E402
from workspace_driver import postgres_config, wait_for  # noqa: E402

# 200,000 by default: the sanitizer build streams some 6,000 rows a second on a busy machine, and a
# CI run must stay short. KORVANEST_KEPT_ROWS=2000000 runs the full size.
ROWS = int(os.environ.get("KORVANEST_KEPT_ROWS", "200000"))
STATEMENT = (
    "SELECT g, md5(g::text)::uuid AS u, (g / 7.0)::numeric(14,4) AS n, "
    "CASE WHEN g % 2 = 0 THEN NULL ELSE 'line ' || g END AS t "
    "FROM generate_series(1, {n}) g ORDER BY g"
)


def assert_export_is_the_servers(test, path, command, env, line_of=lambda line: line):
    """The exported CSV, line by line, beside what the server's own client writes (`command`, one record a line;
    `line_of` turns one of its lines into the export's). Compared as both stream, so any size fits; answers the
    number of lines."""
    client = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
    number = 0
    try:
        with open(path, newline="") as exported:
            for number, (got, want) in enumerate(itertools.zip_longest(exported, client.stdout), 1):
                test.assertIsNotNone(got, f"the export ends before the server's line {number}: {want!r}")
                test.assertIsNotNone(want, f"the export goes on after the server's last line: {got!r}")
                test.assertTrue(got.endswith("\r\n"), f"line {number} ends with CR LF: {got!r}")
                test.assertEqual(got[:-2], line_of(want.removesuffix("\n")), f"line {number}")
    finally:
        client.stdout.close()
        status = client.wait()
    test.assertEqual(status, 0, "the server's client")
    return number


def close_and_check_the_answer_is_gone(test, span, result_id):
    """Closes the selected tab (`span` is its kept count) and checks the core let go of the kept rows: a read of
    `result_id` answers RES_001 and the results folder is empty."""
    test.click("//*[@data-testid='workspace-tab'][@aria-selected='true']//*[@data-testid='workspace-tab-close']",
               what="the tab's close button")
    confirm = "//button[normalize-space()='Discard & Close']"
    if test.visible(confirm):
        test.click(confirm, what="Discard & Close")
    wait_for(lambda: not test.els(span), what="the tab to close")
    gone = wait_for(lambda: (lambda r: r if not r["ok"] else None)(test.invoke(
        "db_results_rows", {"resultId": result_id, "offset": 0, "count": 1})), what="the kept result to go")
    test.assertEqual(gone["value"].get("code"), "RES_001")
    results = os.path.join(test.cache_home, "com.korvanest.desktop", "results")
    test.assertEqual(os.listdir(results) if os.path.isdir(results) else [], [])


def pss_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    return 0.0


def settled_memory(test):
    """PSS MB of the program and of its web process, read once the page's memory has been collected and three
    readings a second apart agree within 1 % (at most some 20 s): a figure to print, never to assert."""
    (program,) = program_pids(test.data_home)
    web = web_process(program)
    # The window paces its collections (one in 5 s at most): it answers the milliseconds until the one that
    # covers this request, or null when one already due does; readings start after it.
    answer = test.invoke("plugin:window|collect_garbage", {"label": "main"})
    due = answer["value"] if answer.get("ok") and isinstance(answer.get("value"), int) else 5000
    time.sleep(due / 1000 + 1)
    readings = []
    for _ in range(20):
        readings.append(pss_mb(web) if web else 0.0)
        last = readings[-3:]
        if len(last) == 3 and max(last) - min(last) <= 0.01 * max(last):
            break
        time.sleep(1)
    return {"program": pss_mb(program), "web": readings[-1]}


def web_process(program):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if parent == program and "WebKitWeb" in name:
            return int(entry)
    return None


class KeptAnswerTest(DesktopWorkspace):
    @classmethod
    def setUpClass(cls):
        # The workspace opens on a database with at least one table.
        workspace_driver.psql("CREATE TABLE IF NOT EXISTS kept_answer_marker (id int)")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            workspace_driver.psql("DROP TABLE IF EXISTS kept_answer_marker")

    def setUp(self):
        if not getattr(type(self), "connection", None):
            self.call("settings_set", {"key": "auto_limit.enabled", "value": "false"})
            type(self).connection = self.create_connection("PG kept", "postgresql", postgres_config())
            self.open_workspace(self.connection)

    def count_span(self):
        return self.ACTIVE_QUERY + "//*[@data-testid='query-kept-count']"

    def memory(self):
        return settled_memory(self)

    def test_a_large_answer_scrolled_copied_exported_and_closed(self):
        before = self.memory()
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query(STATEMENT.format(n=ROWS))
        self.run_query()
        span = self.count_span()
        wait_for(lambda: (self.els(span) or [None])[0] is not None
                 and self.els(span)[0].get_attribute("data-streaming") == "false", timeout=240,
                 what="the whole answer")
        self.assertEqual(int(self.els(span)[0].get_attribute("data-rows")), ROWS)
        self.assertEqual(self.grid_row_count(tab), ROWS)
        result_id = self.els(span)[0].get_attribute("data-result-id")
        self.assertTrue(result_id)
        with_rows = self.memory()

        # To the last row, as a drag of the scroll bar to its end would.
        viewport = tab + "//*[@data-testid='data-grid-viewport']"
        self.driver.execute_script("arguments[0].scrollTop = arguments[0].scrollHeight;", self.els(viewport)[0])
        last = ROWS - 1
        wait_for(lambda: (lambda c: c and c[0].get_attribute("textContent").strip() == str(ROWS))(
            self.els(self.cell_xpath(tab, last, "g"))), timeout=60, what="the last row's value")
        self.assertEqual(self.cell_text(tab, last - 1, "t"), f"line {ROWS - 1}" if (ROWS - 1) % 2 else "NULL")

        # Cells g..t of the last two rows, copied with Ctrl+C.
        self.call("plugin:clipboard-manager|write_text", {"text": "-"})
        self.cell(tab, last - 1, "g").click()
        ActionChains(self.driver).key_down(Keys.SHIFT).click(self.cell(tab, last, "t")).key_up(Keys.SHIFT).perform()
        selected = tab + "//*[@data-testid='grid-cell'][@data-selected='true']"
        wait_for(lambda: len(self.els(selected)) == 8, what="the eight selected cells")
        self.els(viewport)[0].send_keys(Keys.CONTROL, "c")
        text = wait_for(lambda: (lambda t: t if t != "-" else None)(self.call("plugin:clipboard-manager|read_text")),
                        what="the copied cells")
        expected = workspace_driver.psql(
            f"SELECT g, md5(g::text)::uuid, (g / 7.0)::numeric(14,4), CASE WHEN g % 2 = 0 THEN NULL "
            f"ELSE 'line ' || g END FROM generate_series({ROWS - 1}, {ROWS}) g ORDER BY g")
        lines = ["\t".join("NULL" if v is None else v for v in row) for row in expected]
        self.assertEqual(text, "\n".join(["g\tu\tn\tt"] + lines))

        # The whole answer, exported.
        path = os.path.join(self.out, "kept.csv")
        self.desktop.answer_next_dialog(path)
        self.click(self.ACTIVE_QUERY + "//*[@data-testid='query-export-menu']", what="the export menu")
        self.click(self.tid("export-csv"), what="CSV (.csv)")
        self.wait_title("Export Complete", timeout=240)
        server = workspace_driver.pg_server()
        psql = next((p for p in workspace_driver.PSQL_CANDIDATES if os.path.exists(p)), "psql")
        copy = f"COPY ({STATEMENT.format(n=ROWS)}) TO STDOUT WITH (FORMAT csv, HEADER)"
        lines = assert_export_is_the_servers(
            self, path, [psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server["host"], "-p", str(server["port"]),
                         "-U", server["user"], "-d", server["database"], "-c", copy],
            dict(os.environ, PGPASSWORD=server["password"]))
        self.assertEqual(lines, ROWS + 1)  # the header line and every row
        os.remove(path)
        self.close_progress()

        close_and_check_the_answer_is_gone(self, span, result_id)
        after = self.memory()
        print(f"\nkept answer of {ROWS:,} rows, PSS MB (program / web process): before "
              f"{before['program']:.0f} / {before['web']:.0f}, with the answer {with_rows['program']:.0f} / "
              f"{with_rows['web']:.0f}, after closing {after['program']:.0f} / {after['web']:.0f}", flush=True)

    def test_b_a_reloaded_page_lets_go_of_the_answers_it_kept(self):
        # The page's document goes (a reload, as after its process ended): nothing can read what it kept, so
        # the core lets go of it instead of holding the rows and their file until the program exits.
        self.new_query_tab()
        self.type_query(STATEMENT.format(n=20000))
        self.run_query()
        span = self.count_span()
        wait_for(lambda: (self.els(span) or [None])[0] is not None
                 and self.els(span)[0].get_attribute("data-streaming") == "false", timeout=120,
                 what="the whole answer")
        result_id = self.els(span)[0].get_attribute("data-result-id")
        self.assertTrue(result_id)
        rows = self.invoke("db_results_rows", {"resultId": result_id, "offset": 19999, "count": 1})
        self.assertTrue(rows["ok"], rows)
        self.go_home()
        gone = wait_for(lambda: (lambda r: r if not r["ok"] else None)(self.invoke(
            "db_results_rows", {"resultId": result_id, "offset": 0, "count": 1})), what="the kept result to go")
        self.assertEqual(gone["value"].get("code"), "RES_001")


if __name__ == "__main__":
    workspace_driver.run_main()
