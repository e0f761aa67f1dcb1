// PostgreSQL CSV exports read the server's texts (COPY ... TO STDOUT)
// instead of building a value per cell. The file must be byte for byte the
// one the value road writes, for every type and every CSV option; the value
// road is run here as the export ran it before: the provider's value stream
// into the CSV writer.
#include <gtest/gtest.h>

#include "export_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/export/export_writer.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;
namespace ex = services::export_;

const char* kPgRoadFixture = R"SQL(
CREATE TYPE mood AS ENUM ('ok', 'sad "one"');
CREATE TABLE "all.types ""t""" (
  id int, txt text, empty text, num numeric(14,4), num_nan numeric, id_u uuid, doc jsonb, doc_j json, bin bytea,
  ts timestamp(6), tstz timestamptz, d date, t time, iv interval, f8 float8, f4 float4, big bigint, small int2,
  ok boolean, ints int[], texts text[], ip inet, m mood, ch char(3));
INSERT INTO "all.types ""t""" VALUES
  (1, E'two\nlines, "quoted"\r\nand a tab\there', '', 1234.5678, 'NaN', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
   '{"b": [1, 2.5, "x"], "a": {"z": null}, "n": 1.10}', '{"keep":  "as written" , "n": 1.10}', '\x00ff5c0a27',
   '2024-02-29 23:59:59.123456', '2024-05-06 07:08:09.5+02', '0001-01-01 BC', '24:00:00', '1 year 2 mons -3 days 04:05:06.7',
   'NaN', 'Infinity', 9007199254740993, -32768, true, '{1,NULL,3}', '{"a b","",NULL,"q\"\\"}', '::1/128', 'sad "one"', 'ab'),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '-Infinity', '-0', -9007199254740991,
   0, false, '{}', '{}', NULL, NULL, NULL),
  (3, '=SUM(A1)', '-dash', -0.0001, '-12.5e3', NULL, '[]', '"just text"', '', NULL, NULL, NULL, NULL, NULL, 1.0, 0.1,
   -9007199254740993, 7, NULL, '{{1,2},{3,4}}', '{"\\\\back"}', NULL, 'ok', NULL),
  (4, E'back\\slash and \b\f\x0b controls', '@at', 1e-4, '0', NULL, 'null', 'null', '\x', NULL, NULL, NULL, NULL, NULL,
   1e300, 3.4e38, 1, 1, true, NULL, NULL, NULL, NULL, NULL),
  (5, E'\u00e9t\u00e9 Z\u00fcrich \u6771\u4eac \U0001F680', E'\ttab first', 0, NULL, NULL, '{"k": 12345678901234567890}',
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, 123456789.125, -1.5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)SQL";

const char* kPgRoadQuery = "SELECT * FROM \"all.types \"\"t\"\"\" ORDER BY id";

class PgTextRoad : public ::testing::Test {
 protected:
  pg::TempDatabase db{"export_text_road"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-export-text");

  void SetUp() override {
    pg::psql(db.name(), kPgRoadFixture);
    q.add_pg_connection("pg", db.name());
  }
  void TearDown() override { fs::remove_all(dir); }

  // The export through the command, as the page asks for it.
  std::string exported(const std::string& sql, const json& csv_options, const std::string& name) {
    json options = {{"filePath", (dir / name).string()}};
    if (!csv_options.is_null()) options["csvOptions"] = csv_options;
    q.ok("exports_query", {{"connectionId", "pg"}, {"query", sql}, {"databaseName", "public"}, {"format", "csv"},
                           {"options", options}});
    return read_file(dir / name);
  }

  // A table export through the command, with filters when given.
  std::string exported_table(const json& filters, const std::string& name) {
    json options = {{"filePath", (dir / name).string()}};
    if (!filters.is_null()) options["filters"] = filters;
    q.ok("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "public.\"all.types \"\"t\"\"\""},
                           {"format", "csv"}, {"options", options}});
    return read_file(dir / name);
  }

  // The value road: the provider's stream of values into the CSV writer.
  std::string by_values(const std::string& sql, const json& csv_options, const std::string& name) {
    ex::WriterSettings settings;
    settings.path = (dir / name).string();
    settings.csv_options = ex::read_csv_options(&csv_options);
    settings.dialect = ex::SqlDialect::Postgresql;  // as the export service sets it
    auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
    std::unique_ptr<ex::ExportWriter> writer;
    std::atomic<bool> cancelled{false};
    auto run = [&]() -> Task<void> {
      auto access = co_await handle->shared();
      domain::ports::BatchConsumer consumer = [&](domain::QueryResult page) -> Task<void> {
        if (!writer) writer = ex::open_export_writer(settings, page.columns);
        writer->write_page(page.columns, page.rows, cancelled);
        co_return;
      };
      co_await access->execute_read_streaming(sql, {}, 2, std::move(consumer), std::nullopt);
    };
    pg::run(run());
    writer->finish();
    return read_file(dir / name);
  }

  // Whether the provider takes the text road for the statement at all.
  bool takes_text_road(const std::string& sql, std::vector<domain::DbValue> params = {}) {
    auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
    auto run = [&]() -> Task<bool> {
      auto access = co_await handle->shared();
      domain::ports::TextPageConsumer consumer = [](domain::ports::TextPage&) -> Task<void> { co_return; };
      const auto* texts = dynamic_cast<const domain::ports::TextStreamPort*>(&*access);
      if (!texts) co_return false;
      auto summary = co_await texts->execute_read_streaming_text_bound(sql, params, 1000, std::move(consumer),
                                                                       std::nullopt);
      co_return summary.has_value();
    };
    return pg::run(run());
  }
};

TEST_F(PgTextRoad, CsvIsByteForByteTheValueRoads) {
  ASSERT_TRUE(takes_text_road(kPgRoadQuery));
  const json option_sets[] = {
      nullptr,
      {{"delimiter", ";"}, {"quoteChar", "'"}, {"lineBreak", "\\n"}},
      {{"delimiter", "\\t"}, {"includeHeaders", false}, {"escapeFormulas", true}},
      // A delimiter found inside numbers and documents: those get quoted too.
      {{"delimiter", "."}, {"lineBreak", "\\r"}},
  };
  int n = 0;
  for (const json& options : option_sets) {
    const std::string tag = std::to_string(n++);
    const std::string text = exported(kPgRoadQuery, options, "text" + tag + ".csv");
    const std::string values = by_values(kPgRoadQuery, options, "values" + tag + ".csv");
    EXPECT_EQ(text, values) << options.dump();
  }
  // The cells the road most easily gets wrong, read back.
  const json rows = read_csv_rows(dir / "text0.csv");
  ASSERT_EQ(rows.size(), 6u) << rows.dump();
  EXPECT_EQ(rows[1][1], "two\nlines, \"quoted\"\r\nand a tab\there");
  EXPECT_EQ(rows[1][2], "");
  EXPECT_EQ(rows[1][14], "NaN");
  EXPECT_EQ(rows[1][16], "9007199254740993");
  EXPECT_EQ(rows[4][1], "back\\slash and \b\f\v controls");
  EXPECT_NE(read_file(dir / "text0.csv").find("\r\n2,,,"), std::string::npos);
  EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(PgTextRoad, QueriesOfEveryShapeGiveTheSameFile) {
  const char* queries[] = {
      // Columns of one name, an expression, a trailing semicolon and comment lines.
      "-- leading comment\nSELECT id, id, txt || '!' AS txt FROM \"all.types \"\"t\"\"\" ORDER BY id; \n",
      "WITH w AS (SELECT id, doc FROM \"all.types \"\"t\"\"\") SELECT * FROM w ORDER BY id -- trailing",
      "VALUES (1, 'a'), (2, NULL)",
      "SELECT * FROM \"all.types \"\"t\"\"\" WHERE false",
      "SELECT g, g::text AS t FROM generate_series(1, 2600) g",
  };
  int n = 0;
  for (const char* sql : queries) {
    const std::string tag = std::to_string(n++);
    EXPECT_EQ(exported(sql, nullptr, "q" + tag + ".csv"), by_values(sql, nullptr, "v" + tag + ".csv")) << sql;
  }
}

TEST_F(PgTextRoad, StatementsOffTheRoadStillExport) {
  // Not a query, several statements, or a query COPY refuses: the value
  // road runs them, once.
  EXPECT_FALSE(takes_text_road("SHOW TimeZone"));
  EXPECT_FALSE(takes_text_road("SELECT 1; SELECT 2"));
  EXPECT_FALSE(takes_text_road("SELECT * FROM no_such_table"));
  EXPECT_FALSE(takes_text_road("INSERT INTO \"all.types \"\"t\"\"\" (id) VALUES (99)"));
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM \"all.types \"\"t\"\"\" WHERE id = 99"), "0");
  EXPECT_EQ(exported("SHOW TimeZone", nullptr, "show.csv").rfind("TimeZone\r\n", 0), 0u);
  auto failed = q.rejected("exports_query", {{"connectionId", "pg"}, {"query", "SELECT * FROM no_such_table"},
                                             {"databaseName", "public"}, {"format", "csv"},
                                             {"options", {{"filePath", (dir / "none.csv").string()}}}});
  EXPECT_EQ(queries::code_of(failed), "QUERY_001") << failed.dump();
  EXPECT_FALSE(fs::exists(dir / "none.csv"));
  // A query failing half way fails the export and leaves no file.
  auto halfway = q.rejected("exports_query", {{"connectionId", "pg"},
                                              {"query", "SELECT 1 / (3000 - g) FROM generate_series(1, 5000) g"},
                                              {"databaseName", "public"}, {"format", "csv"},
                                              {"options", {{"filePath", (dir / "half.csv").string()}}}});
  EXPECT_FALSE(queries::code_of(halfway).empty()) << halfway.dump();
  EXPECT_FALSE(fs::exists(dir / "half.csv"));
  EXPECT_TRUE(stray_files(dir).empty());
}

// A table export with filters binds their values, which a COPY cannot take:
// it reads through a cursor, and every cell is as the COPY road writes it.
TEST_F(PgTextRoad, BoundFiltersReadThroughACursor) {
  const std::string sql = "SELECT * FROM \"all.types \"\"t\"\"\" WHERE id > $1 ORDER BY id";
  EXPECT_TRUE(takes_text_road(sql, {domain::DbValue(std::int64_t{0})}));
  // Refused as a cursor: the value road runs it.
  EXPECT_FALSE(takes_text_road("WITH d AS (DELETE FROM \"all.types \"\"t\"\"\" WHERE id = $1 RETURNING id) "
                               "SELECT * FROM d",
                               {domain::DbValue(std::int64_t{99})}));
  q.set_setting("export.chunk_size", "100");
  pg::psql(db.name(), "INSERT INTO \"all.types \"\"t\"\"\" (id, txt) SELECT g, 'row ' || g FROM generate_series(10, 2609) g");
  const std::string all = exported_table(nullptr, "all.csv");
  EXPECT_EQ(exported_table(json::array({{{"column", "id"}, {"operator", ">"}, {"value", 0}}}), "bound.csv"), all);
  const json some = read_csv_rows(dir / "bound.csv");
  ASSERT_EQ(some.size(), 2606u);
  const std::string two = exported_table(json::array({{{"column", "txt"}, {"operator", "LIKE"}, {"value", "row 26%"}}}),
                                         "two.csv");
  EXPECT_EQ(read_csv_rows(dir / "two.csv").size(), 22u) << two;  // 26, 260-269, 2600-2609
  EXPECT_TRUE(stray_files(dir).empty());
}

// Inside the connection's transaction the export reads on the
// transaction's connection: its uncommitted rows are in the file, byte for
// byte as the value road writes them, and the transaction is left open and
// usable, also after a failure half way or a query the COPY refuses.
TEST_F(PgTextRoad, InsideTheConnectionsTransaction) {
  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
  auto write = [&](const std::string& sql) {
    auto run = [&]() -> Task<void> {
      auto access = co_await handle->shared();
      co_await access->execute_write(sql, {});
    };
    pg::run(run());
  };
  auto transaction = [&](bool begin) {
    auto run = [&]() -> Task<bool> {
      auto access = co_await handle->shared();
      if (begin) co_await access->begin_transaction();
      else co_await access->rollback_transaction();
      co_return co_await access->transaction_state();
    };
    return pg::run(run());
  };
  ASSERT_TRUE(transaction(true));
  write("INSERT INTO \"all.types \"\"t\"\"\" (id, txt, bin) VALUES (6, 'not yet committed', '\\x0001')");

  ASSERT_TRUE(takes_text_road(kPgRoadQuery));
  const std::string text = exported(kPgRoadQuery, nullptr, "tx.csv");
  EXPECT_EQ(text, by_values(kPgRoadQuery, nullptr, "tx-values.csv"));
  const json rows = read_csv_rows(dir / "tx.csv");
  ASSERT_EQ(rows.size(), 7u) << rows.dump();
  EXPECT_EQ(rows[6][1], "not yet committed");
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM \"all.types \"\"t\"\"\" WHERE id = 6"), "0");

  // Failing half way: the export fails, the transaction goes on.
  auto halfway = q.rejected("exports_query", {{"connectionId", "pg"},
                                              {"query", "SELECT 1 / (3000 - g) FROM generate_series(1, 5000) g"},
                                              {"databaseName", "public"}, {"format", "csv"},
                                              {"options", {{"filePath", (dir / "half.csv").string()}}}});
  EXPECT_FALSE(queries::code_of(halfway).empty()) << halfway.dump();
  EXPECT_FALSE(fs::exists(dir / "half.csv"));
  // Refused inside COPY (...) (a comment after its semicolon): the value
  // road exports it in the transaction.
  const std::string refused = "SELECT id FROM \"all.types \"\"t\"\"\" WHERE id = 6; -- the new one";
  EXPECT_FALSE(takes_text_road(refused));
  EXPECT_EQ(exported(refused, nullptr, "refused.csv"), "id\r\n6\r\n");

  // With bound values through the cursor, which is closed after.
  const json filters = json::array({{{"column", "id"}, {"operator", ">="}, {"value", 6}}});
  EXPECT_EQ(read_csv_rows(dir / "tx.csv")[6], [&] {
    exported_table(filters, "tx-bound.csv");
    return read_csv_rows(dir / "tx-bound.csv")[1];
  }());
  EXPECT_ANY_THROW(write("CLOSE korvanest_export"));
  ASSERT_TRUE(transaction(false) == false);
  ASSERT_TRUE(transaction(true));
  write("INSERT INTO \"all.types \"\"t\"\"\" (id, txt, bin) VALUES (6, 'not yet committed', '\\x0001')");
  write("UPDATE \"all.types \"\"t\"\"\" SET txt = 'changed after' WHERE id = 6");
  EXPECT_EQ(exported("SELECT txt FROM \"all.types \"\"t\"\"\" WHERE id = 6", nullptr, "after.csv"),
            "txt\r\nchanged after\r\n");
  // The export's savepoint is gone with it.
  EXPECT_ANY_THROW(write("RELEASE SAVEPOINT korvanest_export"));
  EXPECT_FALSE(transaction(false));
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM \"all.types \"\"t\"\"\""), "5");
  EXPECT_TRUE(stray_files(dir).empty());
}

}  // namespace
}  // namespace korvanest::testing::export_it
