// Round trips: one table per engine holding the awkward values goes out
// through every export format and comes back through the matching import
// into a fresh table (or database), and must equal the source by the
// engine's own comparison (<=>, IS NOT DISTINCT FROM, IS); the source is
// read again afterwards and must be as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "import_test_support.hpp"
#include "providers/database/connection_url/connection_url.hpp"

namespace korvanest::testing::import_it {
namespace {

namespace fs = std::filesystem;

// MariaDB: NULL beside '' and 'NULL', quotes, tab, CR LF, U+2028, emoji,
// leading zeros, 2^53 + 1 and the BIGINT ends, DECIMAL(65,30), -0 and the
// double's largest, the DATE/DATETIME ends, bytes 00 FF 0A 0D 5C 27 and empty
// bytes, BIT(8) 165 and BIT(64) all ones, JSON with nested numbers and null,
// ENUM, YEAR, geometry with and without an SRID; zero dates, dates with a
// zero month or day and YEAR 0000 (the server's default sql_mode stores
// them); JSON documents as typed: the JSON null, an empty array, repeated
// keys, spacing and numbers no double holds.
const char* kMariadbTable = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE src (id INT PRIMARY KEY, t TEXT, v VARCHAR(40), big BIGINT, dec65 DECIMAL(65,30), f DOUBLE,
  d DATE, dt DATETIME(6), b LONGBLOB, vb VARBINARY(16), k BINARY(4), bit8 BIT(8), bit64 BIT(64), j JSON,
  e ENUM('a', 'b c'), y YEAR, zd DATE, zdt DATETIME, y0 YEAR, j2 JSON, g GEOMETRY) DEFAULT CHARSET=utf8mb4;
INSERT INTO src VALUES
  (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL),
  (2, '', 'NULL', 9007199254740993, 12345678901234567890123456789012345.123456789012345678901234567890,
   -0.0, '1000-01-01', '9999-12-31 23:59:59.999999', X'00FF0A0D5C27', X'FFFE', X'00000000', 165,
   18446744073709551615, '{"a":[1,2.5,null],"n":12345678901234567890}', 'b c', 1901, '0000-00-00',
   '0000-00-00 00:00:00', 0, 'null', ST_GeomFromText('POINT(1 2)')),
  (3, CONCAT('it''s "q"', CHAR(9), 'x', CHAR(13), CHAR(10), 'y', _utf8mb4 0xE280A8, 'z ', _utf8mb4 0xF09F9A80),
   '007', -9223372036854775808, -0.000000000000000000000000000001, 1.7976931348623157e308,
   '9999-12-31', '1000-01-01 00:00:00', X'', X'00', X'FFFFFFFF', 0, 0, '[]', 'a', 2155, '2024-00-00',
   '2024-05-00 10:11:12', 2024,
   '{"dup": 1, "dup": 2,  "big": 123456789012345678901234567890, "f": 1.000000000000000000001, "s": "x"}',
   ST_GeomFromText('POLYGON((0 0, 10 0, 10 10, 0 0))', 4326));
)SQL";
const char* kMariadbColumns[] = {"t",    "v", "big", "dec65", "f",  "d",   "dt", "b",  "vb", "k",
                                 "bit8", "bit64", "j", "e",   "y", "zd", "zdt", "y0", "j2", "g"};

// PostgreSQL: the same texts, numeric's NaN and long digits, float8's NaN,
// ±Infinity and -0, dates before 1900 and after 2262, time zones, an
// interval, bytea, uuid, jsonb with nested numbers and null, int and text
// arrays, an enum, bit strings; jsonb's JSON null, string, kept scale and
// numbers no double holds; json byte for byte (spacing, repeated keys), also
// as the elements of a json[].
const char* kPgTable = R"SQL(
CREATE TYPE mood AS ENUM ('sad', 'ok "fine"');
CREATE TABLE src (id int PRIMARY KEY, t text, v varchar(40), big bigint, n numeric, f float8, d date,
  ts timestamptz, tsp timestamp, iv interval, b bytea, u uuid, jb jsonb, ai int[], at text[], m mood, bo boolean,
  bt bit(8), jn jsonb, js json, ja json[]);
INSERT INTO src (id, t, v, big, n, f, d, ts, tsp, iv, b, u, jb, ai, at, m, bo, bt) VALUES
  (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (2, '', 'NULL', 9007199254740993, 12345678901234567890123456789012345.123456789012345678901234567890,
   'NaN', '1899-12-31', '2300-01-01 00:00:00+05:30', '0001-01-01 00:00:00', '1 year 2 mons -3 days 04:05:06.7',
   '\x00ff0a0d5c27', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{"a": [1, 2.5, null], "n": 12345678901234567890}',
   '{1,NULL,-3}', '{"a,b","NULL",NULL,"q\"x"}', 'ok "fine"', true, B'10100101'),
  (3, E'it''s "q"\tx\r\ny\u2028z \U0001F680', '007', -9223372036854775808, 'NaN', '-Infinity', '4713-01-01 BC',
   '1900-01-01 00:00:00-08', '294276-12-31 23:59:59.999999', '-1 days', '\x', '00000000-0000-0000-0000-000000000000',
   '[]', '{}', '{}', 'sad', false, B'00000000'),
  (4, 'x', 'y', 0, '-0.000000000000000000000000000001', '-0', '2262-04-12', '1970-01-01 00:00:00+00',
   '2262-04-11 23:47:16.854775', '0', '\x27', 'ffffffff-ffff-ffff-ffff-ffffffffffff', '{"x": {"y": [0.1, 1e-7]}}',
   '{0}', '{""}', 'sad', NULL, B'11111111'),
  (5, 'inf', 'i', 1, 'Infinity', 'Infinity', '2000-02-29', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL);
UPDATE src SET jn = 'null', js = '{"dup": 1, "dup": 2, "f": 1.10}' WHERE id = 2;
UPDATE src SET jn = '"text"', js = 'null' WHERE id = 3;
UPDATE src SET jn = '{"big": 123456789012345678901234567890, "f": 1.000000000000000000001, "s": 1.10}',
  js = ' [ 1 ,2 ] ' WHERE id = 4;
UPDATE src SET jn = '{}', js = '"a\\b"' WHERE id = 5;
UPDATE src SET ja = ARRAY['{"dup": 1, "dup": 2, "f": 1.10}', ' [ 1 ,2 ] ', 'null', NULL, '"a\\b"',
  '123456789012345678901234567890']::json[] WHERE id = 2;
UPDATE src SET ja = '{}' WHERE id = 3;
UPDATE src SET ja = ARRAY['{"a": {"b": [0.10, 1e-7]}}', '{"s": "x,y}"}']::json[] WHERE id = 4;
)SQL";
const char* kPgColumns[] = {"t",  "v",  "big", "n",  "f", "d",  "ts", "tsp", "iv", "b",
                            "u",  "jb", "ai",  "at", "m", "bo", "bt", "jn",  "js", "ja"};

// SQLite: its storage classes as they are (an INTEGER column holding text,
// a TEXT column holding a number), the texts, 2^53 + 1, -0.0, and blobs;
// a column without a declared type holding a blob, an empty blob, a text
// that reads like bytes, a number and a real.
const char* kSqliteTable = R"SQL(
CREATE TABLE src (id INTEGER PRIMARY KEY, t TEXT, v TEXT, big INTEGER, r REAL, b BLOB, u);
INSERT INTO src VALUES
  (1, NULL, NULL, NULL, NULL, NULL, NULL),
  (2, '', 'NULL', 9007199254740993, -0.0, X'00FF0A0D5C27', X'0102'),
  (3, 'it''s "q"' || char(9) || 'x' || char(13, 10) || 'y' || char(8232) || 'z ' || char(128640), '007',
   -9223372036854775808, 1.7976931348623157e308, X'', X''),
  (4, 'x', 'y', 9223372036854775807, 0.1, X'27', '\x0102'),
  (5, 'n', 'm', 1, 2.5, X'00', 12),
  (6, 'o', 'p', 2, 3.5, X'01', 1.5);
)SQL";
const char* kSqliteColumns[] = {"t", "v", "big", "r", "b", "u"};

struct Engine {
  std::string connection;
  std::string export_database;             // databaseName of the exports
  std::optional<std::string> database;     // database of the imports
  std::string equals;                      // the engine's NULL-safe equality: "<=>", "IS NOT DISTINCT FROM", "IS"
  std::string quote;                       // identifier quote
  std::vector<std::string> columns;        // compared besides id
  std::function<std::string(const std::string&)> run;      // a statement through the engine's own client
  std::function<void(const std::string&)> create_copy;      // an empty table shaped like src
  // Columns left out of one format's comparison, with the reason in the test.
  std::map<std::string, std::vector<std::string>> not_compared = {};
  // Columns compared by their text ("::text" after the name): json has no
  // equality, and jsonb's would take 1.10 for 1.1.
  std::map<std::string, std::string> compared_as = {};
};

std::string compared(const Engine& e, const std::string& side, const std::string& column) {
  const auto as = e.compared_as.find(column);
  return side + "." + e.quote + column + e.quote + (as == e.compared_as.end() ? "" : as->second);
}

std::string matching_rows_query(const Engine& e, const std::string& copy, const std::string& format = "") {
  std::string on = "s.id = c.id";
  const auto skipped = e.not_compared.find(format);
  for (const auto& column : e.columns) {
    if (skipped != e.not_compared.end() &&
        std::find(skipped->second.begin(), skipped->second.end(), column) != skipped->second.end()) {
      continue;
    }
    on += " AND " + compared(e, "s", column) + " " + e.equals + " " + compared(e, "c", column);
  }
  return "SELECT (SELECT count(*) FROM src s JOIN " + copy + " c ON " + on + ") || '/' || " +
         "(SELECT count(*) FROM " + copy + ") || '/' || (SELECT count(*) FROM src)";
}

// Reads an XLSX export with openpyxl and holds each cell against the JSON
// export of the same rows (whose round trip above shows it equal to the
// source): NULL as an empty cell, integers a double keeps and doubles as
// numbers, longer integers and every other text as the same text, a
// decimal written as a number shown at its own scale, documents as text of
// the same document. An empty text is an empty cell: a spreadsheet keeps no
// empty text apart from a blank cell. Prints "rows=N" and each difference.
const char* kXlsxCheck = R"PY(
import json, re, sys
from decimal import Decimal
import openpyxl

# A cell's text as a spreadsheet reads it: "_xHHHH_" is the character it names.
def text(value):
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), value)

def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)

sheet = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]
rows = list(sheet.iter_rows())
source = json.load(open(sys.argv[2], encoding="utf-8"), parse_float=Decimal)
header = [c.value for c in rows[0]]
print("rows=%d" % (len(rows) - 1))
if len(rows) - 1 != len(source):
    print("row counts differ: %d in the sheet, %d in the source" % (len(rows) - 1, len(source)))
by_id = {str(r["id"]): r for r in source}
for cells in rows[1:]:
    cells = list(cells) + [None] * (len(header) - len(cells))
    record = by_id.get(str(cells[header.index("id")].value))
    if record is None:
        print("a sheet row without its source: %r" % [c.value for c in cells if c is not None])
        continue
    for name, cell in zip(header, cells):
        want = record[name]
        got = None if cell is None else cell.value
        if isinstance(got, str):
            got = text(got)
        fmt = "General" if cell is None else cell.number_format
        if isinstance(want, dict) and "$binary" in want:
            # A blob outside a blob column: its Base64, as in one.
            want = want["$binary"]["base64"]
        if want is None or want == "":
            ok = got is None
        elif isinstance(want, bool):
            ok = got is want
        elif isinstance(want, (int, Decimal)):
            # A number a spreadsheet's double would round stays text.
            ok = got == want if number(got) else isinstance(got, str) and Decimal(got) == want
            if isinstance(want, int) and abs(want) > 2 ** 53:
                ok = got == str(want)
            if isinstance(want, Decimal) and number(got):
                ok = float(want) == got
        elif isinstance(want, str):
            ok = got == want
            if not ok and number(got):
                scale = len(fmt) - 2 if fmt.startswith("0.") else 0
                ok = ("%.*f" % (scale, got)) == want
        else:
            ok = isinstance(got, str) and json.loads(got, parse_float=Decimal) == want
        if not ok:
            print("id %s, %s: sheet %r (%s), source %r" % (record.get("id"), name, got, fmt, want))
)PY";

class RoundTrip : public ::testing::Test {
 protected:
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-roundtrip");

  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Every format out and back in; each copy must hold exactly the source's rows.
  void every_format(const Engine& e, const std::string& all_match) {
    const std::string before = e.run("SELECT * FROM src ORDER BY id");
    for (const std::string format : {"csv", "json", "sql"}) {
      SCOPED_TRACE(format);
      const std::string copy = "copy_" + format;
      const std::string file = path("src." + format);
      e.create_copy(copy);
      if (format == "sql") {
        q.ok("exports_query", {{"connectionId", e.connection}, {"databaseName", e.export_database},
                               {"query", "SELECT * FROM src ORDER BY id"}, {"format", "sql"},
                               {"options", {{"filePath", file}, {"sqlTableName", copy}}}});
      } else {
        q.ok("exports_table", {{"connectionId", e.connection}, {"databaseName", e.export_database},
                               {"table", "src"}, {"format", format}, {"options", {{"filePath", file}}}});
      }
      json summary;
      if (format == "sql") {
        json args = {{"connectionId", e.connection}, {"filePath", file}};
        if (e.database) args["database"] = *e.database;
        summary = q.ok("imports_from_sql", args);
      } else {
        json config = csv_config(e.connection, copy, file, json::object(), e.database);
        config["format"] = format;
        summary = q.ok(format == "csv" ? "imports_from_csv" : "imports_from_json", {{"config", config}});
      }
      EXPECT_EQ(summary["success"], true) << summary.dump();
      const std::string matched = e.run(matching_rows_query(e, copy, format));
      EXPECT_EQ(matched, all_match) << read_file(file);
      if (matched != all_match) {
        // Which columns differ, and in which rows.
        std::string differ;
        for (const auto& column : e.columns) {
          const std::string ids = e.run("SELECT count(*) || ':' || coalesce(min(s.id), 0) FROM src s JOIN " + copy +
                                        " c ON s.id = c.id AND NOT (" + compared(e, "s", column) + " " + e.equals +
                                        " " + compared(e, "c", column) + ")");
          if (ids.rfind("0:", 0) != 0) differ += " " + column + "(" + ids + ")";
        }
        ADD_FAILURE() << "differing columns (rows:first id):" << differ;
      }
    }
    // XLSX has no import: the sheet is read back by another program.
    const std::string sheet = path("src.xlsx");
    q.ok("exports_table", {{"connectionId", e.connection}, {"databaseName", e.export_database},
                           {"table", "src"}, {"format", "excel"}, {"options", {{"filePath", sheet}}}});
    write_file(dir / "check.py", kXlsxCheck);
    EXPECT_EQ(sh("/usr/bin/python3 " + shell_quote(path("check.py")) + " " + shell_quote(sheet) + " " +
                 shell_quote(path("src.json"))),
              "rows=" + all_match.substr(all_match.rfind('/') + 1) + "\n");
    EXPECT_EQ(e.run("SELECT * FROM src ORDER BY id"), before);
  }
};

TEST_F(RoundTrip, MariadbEveryFormat) {
  my::TempDatabase db{"roundtrip_my"};
  my::mariadb(db.name(), kMariadbTable);
  q.add_connection("my", db.url(), false, "mariadb");
  const std::string name = db.name();
  Engine e{"my", name, name, "<=>", "`", {std::begin(kMariadbColumns), std::end(kMariadbColumns)},
           [name](const std::string& sql) { return my::mariadb(name, "SET sql_mode = 'PIPES_AS_CONCAT'; " + sql); },
           [name](const std::string& copy) { my::mariadb(name, "CREATE TABLE " + copy + " LIKE src"); }};
  every_format(e, "3/3/3");
}

TEST_F(RoundTrip, PostgresqlEveryFormat) {
  pg::TempDatabase db{"roundtrip_pg"};
  pg::psql(db.name(), kPgTable);
  q.add_pg_connection("pg", db.name());
  const std::string name = db.name();
  Engine e{"pg", "public", name, "IS NOT DISTINCT FROM", "\"", {std::begin(kPgColumns), std::end(kPgColumns)},
           [name](const std::string& sql) { return pg::psql(name, sql); },
           [name](const std::string& copy) { pg::psql(name, "CREATE TABLE " + copy + " (LIKE src INCLUDING ALL)"); }};
  e.compared_as = {{"jb", "::text"}, {"jn", "::text"}, {"js", "::text"}, {"ja", "::text"}};
  every_format(e, "5/5/5");
}

TEST_F(RoundTrip, SqliteEveryFormat) {
  const std::string file = path("t.db");
  auto sqlite = [this, file](const std::string& script) {
    write_file(dir / "script.sql", script);
    return sh("sqlite3 -bail " + shell_quote(file) + " < " + shell_quote(path("script.sql")));
  };
  sqlite(kSqliteTable);
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = file;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  Engine e{"lite", "main", std::nullopt, "IS", "\"", {std::begin(kSqliteColumns), std::end(kSqliteColumns)},
           [sqlite](const std::string& sql) {
             std::string out = sqlite(".mode list\n" + sql + ";\n");
             while (!out.empty() && out.back() == '\n') out.pop_back();
             return out;
           },
           [sqlite](const std::string& copy) {
             sqlite("CREATE TABLE " + copy +
                    " (id INTEGER PRIMARY KEY, t TEXT, v TEXT, big INTEGER, r REAL, b BLOB, u);");
           }};
  every_format(e, "6/6/6");
  // Each storage class came back as it was, through every format.
  for (const std::string copy : {"copy_csv", "copy_json", "copy_sql"}) {
    EXPECT_EQ(e.run("SELECT count(*) FROM src s JOIN " + copy +
                    " c ON s.id = c.id AND typeof(s.b) IS typeof(c.b) AND typeof(s.big) IS typeof(c.big) AND "
                    "typeof(s.r) IS typeof(c.r) AND typeof(s.u) IS typeof(c.u)"),
              "6")
        << copy << ": " << e.run("SELECT group_concat(id || ':' || typeof(u), ' ') FROM " + copy);
  }
}

// PostgreSQL: types the table above leaves out, each compared by its text
// (numeric's scale, float's -0 and json's spacing show there): ranges and
// points, whose names hold "int"; time's 24:00:00 and date's infinities;
// multidimensional arrays; arrays of composites and enums, of dates and of
// bytes; a composite; network and money types; names with a dot, quotes and
// spaces.
const char* kPgOtherTypes = R"SQL(
CREATE TYPE pair AS (a int, "b c" text, n numeric);
CREATE TYPE mood AS ENUM ('sad', 'ok "fine"');
CREATE TABLE "my.t ""q"" x" (id int PRIMARY KEY, "col.one" text, "we""ird col" text, n numeric(20,6), f8 float8,
  ra int4range, mr int8multirange, pt point, ti time, tt timetz, d date, p pair, pa pair[], ma mood[], md int[][],
  mt text[][], mb bytea[], da date[], nua numeric[], f8a float8[], jb jsonb, mo money, ip inet, mac macaddr);
INSERT INTO "my.t ""q"" x" VALUES
 (1, 'a.b', 'x"y', 2.500000, '-0', '[1,5)', '{[1,3), [7,9)}', '(1.5,-2)', '24:00:00', '23:59:59.999999+14',
  'infinity', ROW(1, 'x,y "z"', 1.50), ARRAY[ROW(2, NULL, 0.0)::pair, ROW(NULL, '', NULL)::pair, NULL],
  ARRAY['ok "fine"', NULL, 'sad']::mood[], '{{1,2},{3,NULL}}', '{{"a\\b",""},{NULL,"NULL"}}', '{"\\x00ff",NULL,"\\x"}',
  '{2024-02-29,infinity,NULL}', '{1.50,NaN,0.000}', '{NaN,-0,Infinity,1e-320}',
  '{"é": {"a": [[[[{"b": "🚀\u0001x"}]]]]}, "n": 1.10}', '12.34', '::ffff:1.2.3.4/120', '08:00:2b:01:02:03'),
 (2, NULL, 'NULL', 0, 'NaN', 'empty', '{}', '(0,0)', '00:00', '00:00+00', '-infinity', ROW(NULL, NULL, NULL), '{}',
  '{}', '{}', '{}', '{}', '{}', '{}', '{}', '[]', '-0.01', NULL, NULL),
 (3, '1e5', ' ', -0.000001, '-Infinity', NULL, NULL, NULL, NULL, NULL, '4713-01-01 BC', NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, '{4.9e-324,1.7976931348623157e308}', '"s"', NULL, NULL, NULL);
)SQL";

TEST_F(RoundTrip, PostgresqlOtherTypesComeBackAsTheirText) {
  pg::TempDatabase db{"roundtrip_pg_other"};
  pg::psql(db.name(), kPgOtherTypes);
  q.add_pg_connection("pg", db.name());
  const std::string table = "\"my.t \"\"q\"\" x\"";
  std::vector<std::string> columns;
  {
    std::stringstream names(pg::psql(db.name(), "SELECT string_agg(quote_ident(attname), ',' ORDER BY attnum) FROM "
                                                "pg_attribute WHERE attrelid = '" + table + "'::regclass AND attnum > 1"));
    for (std::string c; std::getline(names, c, ',');) columns.push_back(c);
  }
  for (const std::string format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const std::string copy_name = "copy " + format;
    const std::string copy = "\"" + copy_name + "\"";
    const std::string file = path("other." + format);
    pg::psql(db.name(), "CREATE TABLE " + copy + " (LIKE " + table + " INCLUDING ALL)");
    json summary;
    if (format == "sql") {
      q.ok("exports_query", {{"connectionId", "pg"}, {"databaseName", "public"},
                             {"query", "SELECT * FROM " + table + " ORDER BY id"}, {"format", "sql"},
                             {"options", {{"filePath", file}, {"sqlTableName", copy_name}}}});
      summary = q.ok("imports_from_sql", {{"connectionId", "pg"}, {"database", db.name()}, {"filePath", file}});
    } else {
      q.ok("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "public." + table},
                             {"format", format}, {"options", {{"filePath", file}}}});
      json config = csv_config("pg", copy_name, file, json::object(), db.name());
      config["format"] = format;
      summary = q.ok(format == "csv" ? "imports_from_csv" : "imports_from_json", {{"config", config}});
    }
    EXPECT_EQ(summary["success"], true) << summary.dump();
    EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM " + copy), "3");
    for (const auto& c : columns) {
      EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(s.id || ': ' || coalesce(s." + c + "::text, '<null>') || ' => ' || "
                                    "coalesce(k." + c + "::text, '<null>'), ' | ') FROM " + table + " s LEFT JOIN " +
                                    copy + " k ON s.id = k.id WHERE s." + c + "::text IS DISTINCT FROM k." + c + "::text"),
                "")
          << c;
    }
  }
  // The same rows through the database dump into a fresh database, which
  // holds the types already (the dump writes tables, rows and views).
  const std::string rows = "SELECT * FROM " + table + " ORDER BY id";
  q.ok("exports_database", {{"connectionId", "pg"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});
  pg::TempDatabase fresh{"roundtrip_pg_other_copy"};
  pg::psql(fresh.name(), "CREATE TYPE pair AS (a int, \"b c\" text, n numeric);"
                         "CREATE TYPE mood AS ENUM ('sad', 'ok \"fine\"')");
  q.add_pg_connection("fresh", fresh.name());
  const json summary = q.ok("imports_from_sql", {{"connectionId", "fresh"}, {"filePath", path("dump.sql")}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(pg::psql(fresh.name(), rows), pg::psql(db.name(), rows));
}

// SQLite: a declared type is only an affinity, so a column may hold a
// value of another storage class: text in INTEGER and REAL columns, an empty
// text beside NULL, a REAL in an INTEGER column, texts in BOOLEAN, UUID and
// JSON columns that are no boolean, uuid or document, "NaN" in a FLOAT
// column (no REAL holds NaN), an infinity in a DECIMAL column. Through CSV
// and JSON each must come back as the same value of the same class.
const char* kSqliteAffinities = R"SQL(
CREATE TABLE "my.t ""q"" x" (id INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, bo BOOLEAN, uu UUID, js JSON,
  fl FLOAT, dc DECIMAL(10,2), b BLOB, vc VARCHAR(10));
INSERT INTO "my.t ""q"" x" VALUES
 (1, 'abc', 'x1', '1.50', 'maybe', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{"a": 1.10,  "b": [1]}', 1.5, '12.50',
  X'00FF', 'ab  '),
 (2, 1.5, -0.0, 'abc', 2, 'not-a-uuid', 'plain words', 'NaN', 'x', 'text in blob', 123),
 (3, 9223372036854775807, 1e308, -0.0, 0, NULL, 'null', -0.0, 1e400, X'', ''),
 (4, '', NULL, NULL, NULL, NULL, '"s"', NULL, -1e400, NULL, NULL),
 (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)SQL";

TEST_F(RoundTrip, SqliteValuesOfEveryStorageClassComeBackAsTheyWere) {
  const std::string file = path("t.db");
  auto sqlite = [this, file](const std::string& script) {
    write_file(dir / "script.sql", script);
    return sh("sqlite3 -bail " + shell_quote(file) + " < " + shell_quote(path("script.sql")));
  };
  sqlite(kSqliteAffinities);
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = file;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  const std::string table = "\"my.t \"\"q\"\" x\"";
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string copy_name = "copy " + format;
    const std::string copy = "\"" + copy_name + "\"";
    const std::string exported = path("lite." + format);
    sqlite("CREATE TABLE " + copy + " (id INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, bo BOOLEAN, uu UUID, "
           "js JSON, fl FLOAT, dc DECIMAL(10,2), b BLOB, vc VARCHAR(10));");
    q.ok("exports_table", {{"connectionId", "lite"}, {"databaseName", "main"}, {"table", "my.t \"q\" x"},
                           {"format", format}, {"options", {{"filePath", exported}}}});
    json import = csv_config("lite", copy_name, exported);
    import["format"] = format;
    const json summary = q.ok(format == "csv" ? "imports_from_csv" : "imports_from_json", {{"config", import}});
    EXPECT_EQ(summary["success"], true) << summary.dump();
    EXPECT_EQ(sqlite("SELECT count(*) FROM " + copy + ";"), "5\n");
    for (const char* column : {"i", "r", "n", "bo", "uu", "js", "fl", "dc", "b", "vc"}) {
      const std::string c = column;
      EXPECT_EQ(sqlite(".mode list\nSELECT group_concat(s.id || ': ' || typeof(s." + c + ") || ' ' || quote(s." + c +
                       ") || ' => ' || coalesce(typeof(k." + c + ") || ' ' || quote(k." + c + "), 'no row'), ' | ') FROM " +
                       table + " s LEFT JOIN " + copy + " k ON s.id = k.id WHERE quote(s." + c + ") IS NOT quote(k." + c +
                       ") OR typeof(s." + c + ") IS NOT typeof(k." + c + ");\n"),
                "\n")
          << c;
    }
  }
}

// The grid's road: the value rows_list gives for a bytes cell, handed back
// to rows_update_cell, writes those bytes (not the text of their Base64),
// also where the row is keyed by BINARY(16).
TEST_F(RoundTrip, MariadbBytesComeBackThroughTheGridsCommands) {
  my::TempDatabase db{"roundtrip_my_grid"};
  my::mariadb(db.name(), "CREATE TABLE blobs (id BINARY(16) PRIMARY KEY, l LONGBLOB, m MEDIUMBLOB, t TINYBLOB, "
                         "vb VARBINARY(8), bn BINARY(3));"
                         "INSERT INTO blobs VALUES (UNHEX('00FF0A0D5C27000000000000000000FF'), X'00FF0A0D5C27', "
                         "X'0A', X'', X'FFFE', X'000A27')");
  q.add_connection("my", db.url(), false, "mariadb");
  const std::string hex = "SELECT HEX(id), HEX(l), HEX(m), HEX(t), HEX(vb), HEX(bn) FROM blobs";
  const std::string before = my::mariadb(db.name(), hex);
  const json listed = q.ok("rows_list", {{"connectionId", "my"}, {"databaseName", db.name()}, {"table", "blobs"}});
  ASSERT_EQ(listed["rows"].size(), 1u) << listed.dump();
  const json& row = listed["rows"][0];
  const json& columns = listed["columns"];
  for (std::size_t i = 1; i < columns.size(); ++i) {
    SCOPED_TRACE(columns[i].dump());
    // The same bytes written back: one row changed, nothing else.
    q.ok("rows_update_cell", {{"connectionId", "my"}, {"table", "blobs"}, {"rowId", row[0]},
                              {"column", columns[i]["name"]}, {"newValue", row[i]}, {"databaseType", "mariadb"}});
    EXPECT_EQ(my::mariadb(db.name(), hex), before);
  }
  q.ok("rows_update_cell", {{"connectionId", "my"}, {"table", "blobs"}, {"rowId", row[0]}, {"column", "l"},
                            {"newValue", "\\x0a0b0c"}, {"databaseType", "mariadb"}});
  EXPECT_EQ(my::mariadb(db.name(), "SELECT HEX(l) FROM blobs"), "0A0B0C");
  const json refused = q.rejected("rows_update_cell", {{"connectionId", "my"}, {"table", "blobs"}, {"rowId", row[0]},
                                                       {"column", "l"}, {"newValue", "not bytes"},
                                                       {"databaseType", "mariadb"}});
  EXPECT_NE(refused.dump().find("Column 'l' holds bytes"), std::string::npos) << refused.dump();
}

// A dump restored into a fresh database by the program's own import (and,
// for MariaDB, by the mariadb client): every table equal, the source as it was.
// Triggers (a body of several statements, one writing to a table listed
// after its own) and routines with `;` in their bodies and texts, to be
// created after every row: the restored rows fire nothing.
const char* kMariadbProgram = R"SQL(
CREATE TABLE zaudit (id INT, note VARCHAR(40));
DELIMITER //
CREATE TRIGGER src_ai AFTER INSERT ON src FOR EACH ROW BEGIN
  INSERT INTO zaudit VALUES (NEW.id, 'ins; one');
  INSERT INTO zaudit VALUES (twice(NEW.id), 'ins // two');
END//
CREATE PROCEDURE add_note(IN n INT) BEGIN INSERT INTO zaudit VALUES (n, 'proc;'); SELECT n; END//
CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2//
DELIMITER ;
)SQL";

TEST_F(RoundTrip, MariadbDumpIntoAnotherDatabase) {
  my::TempDatabase db{"roundtrip_my"};
  my::mariadb(db.name(), kMariadbTable);
  my::mariadb(db.name(), kMariadbProgram);
  q.add_connection("my", db.url(), false, "mariadb");
  const std::string before = my::mariadb(db.name(), "SELECT * FROM src ORDER BY id");
  q.ok("exports_database", {{"connectionId", "my"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});
  const std::string dump = read_file(path("dump.sql"));
  EXPECT_EQ(dump.find("DEFINER"), std::string::npos) << dump;
  EXPECT_GT(dump.find("CREATE TRIGGER"), dump.find("INSERT INTO `src`")) << dump;
  Engine e{"my", db.name(), db.name(), "<=>", "`", {std::begin(kMariadbColumns), std::end(kMariadbColumns)},
           [&db](const std::string& sql) { return my::mariadb(db.name(), "SET sql_mode = 'PIPES_AS_CONCAT'; " + sql); },
           {}};
  // Restored by the program's own import and by the mariadb client, each
  // also into a session whose default mode refuses zero dates: the dump
  // relaxes the mode for its rows and puts it back.
  const std::string strict = "STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE";
  write_file(dir / "strict_dump.sql", "SET sql_mode = '" + strict + "';\n" + dump);
  my::TempDatabase fresh{"roundtrip_my_copy"};
  my::TempDatabase by_client{"roundtrip_my_client"};
  my::TempDatabase strict_fresh{"roundtrip_my_strict"};
  my::TempDatabase strict_client{"roundtrip_my_strict_client"};
  for (const auto& [target, file] : {std::pair{fresh.name(), path("dump.sql")},
                                     std::pair{strict_fresh.name(), path("strict_dump.sql")}}) {
    const json summary = q.ok("imports_from_sql", {{"connectionId", "my"}, {"database", target}, {"filePath", file}});
    EXPECT_EQ(summary["success"], true) << summary.dump();
  }
  // As a user replays it: the client's own defaults (no character set named).
  const auto& server = my::server();
  const std::string client = "MYSQL_PWD=" + shell_quote(server.password) + " mariadb --no-defaults --skip-ssl -h " +
                             server.host + " -P " + server.port + " -u " + shell_quote(server.user);
  sh(client + " -D " + shell_quote(by_client.name()) + " < " + shell_quote(path("dump.sql")));
  write_file(dir / "then_mode.sql", dump + "\nSELECT @@sql_mode;\n");
  const std::string mode = sh(client + " --batch --skip-column-names --init-command=" +
                              shell_quote("SET sql_mode = '" + strict + "'") + " -D " +
                              shell_quote(strict_client.name()) + " < " + shell_quote(path("then_mode.sql")));
  // The session's own mode is back after the dump.
  EXPECT_NE(mode.find("STRICT_ALL_TABLES"), std::string::npos) << mode;
  EXPECT_NE(mode.find("NO_ZERO_DATE"), std::string::npos) << mode;
  for (const std::string& copy : {fresh.name(), by_client.name(), strict_fresh.name(), strict_client.name()}) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(e.run(matching_rows_query(e, "`" + copy + "`.src")), "3/3/3");
    for (const auto& column : e.columns) {
      const std::string q = "`" + column + "`";
      EXPECT_EQ(e.run("SELECT count(*) FROM src s JOIN `" + copy + "`.src c ON s.id = c.id AND NOT (s." + q +
                      " <=> c." + q + ")"),
                "0")
          << column;
    }
    EXPECT_EQ(my::mariadb(copy, "SELECT count(*) FROM zaudit"), "0");
    my::mariadb(copy, "INSERT INTO src (id) VALUES (9); CALL add_note(7)");
    EXPECT_EQ(my::mariadb(copy, "SELECT id, note FROM zaudit ORDER BY id"),
              "7\tproc;\n9\tins; one\n18\tins // two");
  }
  EXPECT_EQ(my::mariadb(db.name(), "SELECT * FROM src ORDER BY id"), before);
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM zaudit"), "0");
}

TEST_F(RoundTrip, PostgresqlDumpIntoAnotherDatabase) {
  pg::TempDatabase db{"roundtrip_pg"};
  pg::psql(db.name(), kPgTable);
  q.add_pg_connection("pg", db.name());
  const std::string rows = "SELECT * FROM src ORDER BY id";
  const std::string before = pg::psql(db.name(), rows);
  q.ok("exports_database", {{"connectionId", "pg"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});
  pg::TempDatabase fresh{"roundtrip_pg_copy"};
  pg::psql(fresh.name(), "CREATE TYPE mood AS ENUM ('sad', 'ok \"fine\"')");
  q.add_pg_connection("fresh", fresh.name());
  const json summary = q.ok("imports_from_sql", {{"connectionId", "fresh"}, {"filePath", path("dump.sql")}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  // Two databases are compared by their texts, which each type writes exactly.
  EXPECT_EQ(pg::psql(fresh.name(), rows), before);
  EXPECT_EQ(pg::psql(db.name(), rows), before);
}

TEST_F(RoundTrip, SqliteDumpIntoAFreshFile) {
  const std::string file = path("t.db");
  const std::string copy = path("copy.db");
  auto sqlite = [this](const std::string& db, const std::string& script) {
    write_file(dir / "script.sql", script);
    return sh("sqlite3 -bail " + shell_quote(db) + " < " + shell_quote(path("script.sql")));
  };
  sqlite(file, kSqliteTable);
  // A trigger writing to a table listed after its own: it must come after
  // every table and row, and not fire on the restored rows.
  sqlite(file, "CREATE TABLE zaudit (id INTEGER, CHECK (id > 0)); CREATE TRIGGER src_audit AFTER INSERT ON src "
               "BEGIN INSERT INTO zaudit VALUES (NEW.id); SELECT CASE WHEN NEW.id < 0 THEN RAISE(ABORT, 'no') END; END;");
  sqlite(copy, "PRAGMA user_version = 1;");
  auto add = [this](const std::string& id, const std::string& at) {
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = at;
    q.add_connection(id, providers::database::connection_url::build_connection_url(config), false, "sqlite");
  };
  add("lite", file);
  add("copy", copy);
  const std::string before = sqlite(file, "SELECT * FROM src ORDER BY id;");
  q.ok("exports_database", {{"connectionId", "lite"}, {"databaseName", "main"},
                            {"options", {{"filePath", path("dump.sql")}}}});
  const json summary = q.ok("imports_from_sql", {{"connectionId", "copy"}, {"filePath", path("dump.sql")}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  std::string on = "s.id = c.id";
  for (const char* column : kSqliteColumns) on += std::string(" AND s.") + column + " IS c." + column;
  // IS holds values of two storage classes apart (X'0102' is not 'AQI=', 12 not '12').
  EXPECT_EQ(sqlite(file, "ATTACH '" + copy + "' AS c2; SELECT count(*) FROM src s JOIN c2.src c ON " + on + ";"),
            "6\n");
  EXPECT_EQ(sqlite(copy, "SELECT count(*) FROM zaudit; INSERT INTO src (id) VALUES (9); SELECT id FROM zaudit;"),
            "0\n9\n");
  EXPECT_EQ(sqlite(file, "SELECT * FROM src ORDER BY id;"), before);
}

}  // namespace
}  // namespace korvanest::testing::import_it
