"""Exact round trips in the real window, against the real MariaDB and
PostgreSQL of scripts/test-servers.sh: a table with bytes exported with a
filter and imported into a new table shows the source's bytes in the grid,
and a MariaDB database dump imported into another database leaves the source
as it was. The export and import go through the page's bridge with the
arguments the Export and Import dialogs send.

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 round_trip_test.py --binary <korvanest>
"""

import csv
import os
import shutil
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workspace_driver  # noqa: E402
from workspace_driver import WorkspaceSession, mariadb, mariadb_config, postgres_config, psql  # noqa: E402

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


if __name__ == "__main__":
    workspace_driver.run_main()
