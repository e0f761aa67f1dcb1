"""Exact round trips in the real window, against the real MariaDB and
PostgreSQL of scripts/test-servers.sh: a table with bytes exported with a
filter and imported into a new table shows the source's bytes in the grid,
a MariaDB database dump imported into another database leaves the source
as it was, and a grid edit of one cell in a row of awkward values changes
that cell alone. The export and import go through the page's bridge with the
arguments the Export and Import dialogs send.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 round_trip_test.py --binary <korvanest>
"""

import csv
import os
import shutil
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, mariadb, mariadb_config, postgres_config, psql, wait_for  # noqa: E402

# Bytes a text road would damage: NUL, a byte no UTF-8 text holds, LF, CR,
# backslash and quote. The filter keeps rows 1 and 3.
SHOWN = "\\x00ff0a0d5c27"
MY_FIXTURE = """
DROP TABLE IF EXISTS rt_blob, rt_blob_copy;
CREATE TABLE rt_blob (id INT PRIMARY KEY, tag VARCHAR(10), b BLOB);
INSERT INTO rt_blob VALUES (1, 'keep', X'00FF0A0D5C27'), (2, 'drop', X'01'), (3, 'keep', X'');
CREATE TABLE rt_blob_copy LIKE rt_blob;
"""
PG_FIXTURE = """
DROP TABLE IF EXISTS rt_bytea, rt_bytea_copy;
CREATE TABLE rt_bytea (id int PRIMARY KEY, tag text, b bytea);
INSERT INTO rt_bytea VALUES (1, 'keep', '\\x00ff0a0d5c27'), (2, 'drop', '\\x01'), (3, 'keep', '\\x');
CREATE TABLE rt_bytea_copy (LIKE rt_bytea INCLUDING ALL);
"""

SHOP, SHOP_COPY = "rt_shop", "rt_shop_copy"
SHOP_FIXTURE = f"""
DROP DATABASE IF EXISTS {SHOP}; DROP DATABASE IF EXISTS {SHOP_COPY};
CREATE DATABASE {SHOP}; CREATE DATABASE {SHOP_COPY};
CREATE TABLE {SHOP}.customers (id INT PRIMARY KEY, name VARCHAR(40), since DATE);
CREATE TABLE {SHOP}.orders (id INT PRIMARY KEY, customer INT, FOREIGN KEY (customer) REFERENCES {SHOP}.customers (id));
INSERT INTO {SHOP}.customers VALUES (1, 'Ann', '2020-01-31'), (2, 'O''Brien', '0000-00-00');
INSERT INTO {SHOP}.orders VALUES (10, 1), (11, 2);
"""
SHOP_ROWS = ("SELECT 'c', id, name, since FROM {db}.customers UNION ALL SELECT 'o', id, customer, NULL FROM {db}.orders "
             "ORDER BY 1, 2")

# A row of the values a text road could change, beside one that must not be
# touched: a grid edit of one cell must leave every other cell as it was.
PG_WIDE_FIXTURE = """
DROP TABLE IF EXISTS rt_wide;
CREATE TABLE rt_wide (id int PRIMARY KEY, t text, n numeric, f float8, f4 real, jb jsonb, js json, ts timestamptz,
  far timestamptz, b bytea, ai int[], tx text, e text, u uuid, iv interval);
INSERT INTO rt_wide VALUES
  (1, 'before', 2.500000, '-0', 0.1, '{"é": {"a": [[1, {"b": null}]]}, "n": 1.10}', '{"keep":  1.10, "keep": 2}',
   '2024-05-06 07:08:09.123456+05:30', '294276-12-31 23:59:59+00', '\\x00ff0a0d5c27', '{1,NULL,-3}',
   E'l1\r\nl2\tx', '', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '1 year -3 days 04:05:06.7'),
  (2, 'other', 12345678901234567890.123456789000, 'NaN', 'Infinity', '[]', 'null', '4713-01-01 00:00:00+00 BC',
   'infinity', '\\x', '{}', 'NULL', NULL, NULL, NULL);
"""
PG_WIDE_REST = ("SELECT id, (n, f, f4, jb::text, js::text, ts, far, b, ai, tx, e, u, iv)::text FROM rt_wide "
                "ORDER BY id")
MY_WIDE_FIXTURE = """
DROP TABLE IF EXISTS rt_wide;
CREATE TABLE rt_wide (id INT PRIMARY KEY, t VARCHAR(20), d DECIMAL(30,10), f DOUBLE, fl FLOAT, j JSON,
  dt DATETIME(6), ts TIMESTAMP(6) NULL, b BLOB, bit8 BIT(8), tx TEXT, e VARCHAR(5), y YEAR, zd DATE)
  DEFAULT CHARSET=utf8mb4;
INSERT INTO rt_wide VALUES
  (1, 'before', 2.5000000000, -0e0, 0.1, '{"é": {"a": [[1, {"b": null}]]}, "n": 1.10}', '9999-12-31 23:59:59.999999',
   '2038-01-19 03:14:07.999999', X'00FF0A0D5C27', 165, CONCAT('l1', CHAR(13), CHAR(10), 'l2', CHAR(9), 'x'), '',
   2155, '0000-00-00'),
  (2, 'other', -12345678901234567890.1234567890, 1e-320, 3.4e38, 'null', '1000-01-01 00:00:00', NULL, X'', 0, 'NULL',
   NULL, 1901, '2024-00-00');
"""
MY_WIDE_REST = ("SELECT id, CONCAT_WS('|', HEX(d), d, HEX(f), f, fl, HEX(j), dt, ts, HEX(b), bit8 + 0, HEX(tx), "
                "HEX(e), y, zd, ISNULL(e), ISNULL(ts)) FROM rt_wide ORDER BY id")


class RoundTripTest(WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="korvanest-e2e-round-trip-")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.out, ignore_errors=True)
            mariadb("DROP TABLE IF EXISTS rt_blob, rt_blob_copy")
            psql("DROP TABLE IF EXISTS rt_bytea, rt_bytea_copy")

    def export_filtered_csv(self, connection, database, table):
        """The Export dialog's call for one table with "Export with filters" on."""
        path = os.path.join(self.out, table + ".csv")
        self.call("exports_table", {
            "connectionId": connection["id"], "databaseName": database, "table": table, "format": "csv",
            "options": {"filePath": path, "includeSchema": False, "jobId": str(uuid.uuid4()),
                        "filters": [{"column": "tag", "operator": "=", "logicalOperator": "AND", "value": "keep"}],
                        "csvOptions": {"delimiter": ",", "quoteChar": '"', "lineBreak": "\n",
                                       "includeHeaders": True}}})
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        self.assertEqual([r[:2] for r in rows], [["id", "tag"], ["1", "keep"], ["3", "keep"]], rows)
        return path

    def import_csv(self, connection, database, table, path):
        """The Import dialog's call for a CSV file with its default settings."""
        summary = self.call("imports_from_csv", {"config": {
            "connectionId": connection["id"], "tableName": table, "filePath": path, "format": "csv",
            "options": {"skipErrors": False, "hasHeader": True, "delimiter": ",", "quoteChar": '"',
                        "encoding": "utf-8"},
            "database": database}})
        self.assertTrue(summary["success"], summary)
        self.assertEqual(summary["rowsImported"], 2, summary)

    def grid_bytes(self, table, rows):
        """The bytes cells of the table's grid by the row's id, as the user sees them."""
        view = self.open_table(table)
        self.wait_rows(view, rows)
        return dict(zip(self.column_texts(view, "id", rows), self.column_texts(view, "b", rows)))

    def grid_shows_the_sources_bytes(self, source, copy):
        shown = self.grid_bytes(copy, 2)
        self.assertEqual(shown, {"1": SHOWN, "3": "\\x"})
        self.assertEqual({k: v for k, v in self.grid_bytes(source, 3).items() if k in shown}, shown)

    def test_a_mariadb_blob_through_a_filtered_csv(self):
        mariadb(MY_FIXTURE)
        database = workspace_driver.mariadb_server()["database"]
        connection = self.create_connection("MariaDB round trip", "mariadb", mariadb_config())
        self.open_workspace(connection)
        path = self.export_filtered_csv(connection, database, "rt_blob")
        self.import_csv(connection, database, "rt_blob_copy", path)
        self.assertEqual(mariadb("SELECT count(*) FROM rt_blob s JOIN rt_blob_copy c ON s.id = c.id "
                                 "AND s.tag <=> c.tag AND s.b <=> c.b", single=True), "2")
        self.assertEqual(mariadb("SELECT HEX(b) FROM rt_blob_copy WHERE id = 1", single=True), "00FF0A0D5C27")
        self.grid_shows_the_sources_bytes("rt_blob", "rt_blob_copy")
        self.assertEqual(mariadb("SELECT id, HEX(b) FROM rt_blob ORDER BY id"),
                         [["1", "00FF0A0D5C27"], ["2", "01"], ["3", ""]])

    def test_b_postgresql_bytea_through_a_filtered_csv(self):
        psql(PG_FIXTURE)
        database = workspace_driver.pg_server()["database"]
        connection = self.create_connection("PostgreSQL round trip", "postgresql", postgres_config())
        self.open_workspace(connection)
        path = self.export_filtered_csv(connection, database, "public.rt_bytea")
        self.import_csv(connection, database, "public.rt_bytea_copy", path)
        self.assertEqual(psql("SELECT count(*) FROM rt_bytea s JOIN rt_bytea_copy c ON s.id = c.id "
                              "AND s.tag IS NOT DISTINCT FROM c.tag AND s.b IS NOT DISTINCT FROM c.b", single=True),
                         "2")
        self.grid_shows_the_sources_bytes("rt_bytea", "rt_bytea_copy")

    def test_c_a_mariadb_dump_into_another_database_leaves_the_source(self):
        mariadb(SHOP_FIXTURE)
        before = mariadb(SHOP_ROWS.format(db=SHOP))
        connection = self.create_connection("MariaDB dump", "mariadb", mariadb_config())
        self.open_workspace(connection)
        path = os.path.join(self.out, "shop.sql")
        try:
            self.call("exports_database", {"connectionId": connection["id"], "databaseName": SHOP,
                                           "options": {"filePath": path, "jobId": str(uuid.uuid4())}})
            summary = self.call("imports_from_sql", {"connectionId": connection["id"], "filePath": path,
                                                     "database": SHOP_COPY,
                                                     "options": {"skipErrors": False, "encoding": "utf-8"}})
            self.assertTrue(summary["success"], summary)
            self.assertEqual(mariadb(SHOP_ROWS.format(db=SHOP)), before)
            self.assertEqual(mariadb(SHOP_ROWS.format(db=SHOP_COPY)), before)
            self.assertEqual(mariadb(f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{SHOP}' "
                                     "ORDER BY table_name"), [["customers"], ["orders"]])
        finally:
            mariadb(f"DROP DATABASE IF EXISTS {SHOP}; DROP DATABASE IF EXISTS {SHOP_COPY}")


    def edit_one_cell(self, table, rows, rest, read):
        """Edits the text cell of row 1 in the grid and commits: that cell
        changes, every other cell of both rows stays as the server had it."""
        before = read(rest)
        view = self.open_table(table)
        self.addCleanup(self.discard_pending, view)
        self.wait_rows(view, rows)
        row = self.column_texts(view, "id", rows).index("1")
        # The rows move into place as the table's tab settles: the double-click
        # waits until the cell stands still.
        last = []

        def settled():
            last.append(self.cell(view, row, "t").rect)
            time.sleep(0.3)
            return len(last) > 3 and last[-1] == last[-2] == last[-3] == last[-4]
        wait_for(settled, what="the grid's rows to settle")
        self.edit_cell(view, row, "t", "after")
        self.commit(view)
        wait_for(lambda: read("SELECT t FROM rt_wide WHERE id = 1", single=True) == "after",
                 what="the edited cell on the server")
        self.assertEqual(read("SELECT t FROM rt_wide WHERE id = 2", single=True), "other")
        self.assertEqual(read(rest), before)

    def test_d_a_postgresql_grid_edit_changes_only_its_cell(self):
        psql(PG_WIDE_FIXTURE)
        self.addCleanup(psql, "DROP TABLE IF EXISTS rt_wide")
        connection = self.create_connection("PostgreSQL grid edit", "postgresql", postgres_config())
        self.open_workspace(connection)
        self.edit_one_cell("rt_wide", 2, PG_WIDE_REST, psql)

    def test_e_a_mariadb_grid_edit_changes_only_its_cell(self):
        mariadb(MY_WIDE_FIXTURE)
        self.addCleanup(mariadb, "DROP TABLE IF EXISTS rt_wide")
        connection = self.create_connection("MariaDB grid edit", "mariadb", mariadb_config())
        self.open_workspace(connection)
        self.edit_one_cell("rt_wide", 2, MY_WIDE_REST, mariadb)


if __name__ == "__main__":
    workspace_driver.run_main()
