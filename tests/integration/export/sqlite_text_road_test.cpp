// SQLite CSV exports copy each batch's cells straight into the file's pages
// instead of building a value per cell. The file must be byte for byte the
// one the value road writes (the provider's stream of values into the CSV
// writer), for every storage class and every CSV option.
#include <gtest/gtest.h>

#include "domain/connection/connection_config.hpp"
#include "export_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "services/export/export_writer.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;
namespace ex = services::export_;

const char* kSqliteRoadFixture = R"SQL(
CREATE TABLE "all.types ""t""" (id INTEGER PRIMARY KEY, txt TEXT, empty TEXT, n NUMERIC, r REAL, big INTEGER,
                               ok BOOLEAN, doc TEXT, data BLOB, anything);
INSERT INTO "all.types ""t""" VALUES
  (1, 'two' || char(10) || 'lines, "quoted"' || char(13, 10) || 'and a tab' || char(9) || 'here', '', 1234.5678,
   0.1, 9007199254740993, 1, '{"a":[1,2.5]}', x'00ff5c0a27', 'Zürich 東京 🚀'),
  (2, NULL, NULL, -0.0001, 1.0, -9223372036854775808, 0, NULL, x'', 9e999),
  (3, '=SUM(A1)', '-dash', 12, 1e300, 9223372036854775807, NULL, '[]', NULL, -9e999),
  (4, '@at', '+plus', '12abc', -0.0, 0, 2, 'null', NULL, 123456789.125),
  (5, '\x0102', '12', NULL, NULL, NULL, NULL, NULL, NULL, x'0102');
)SQL";

const char* kSqliteRoadQuery = "SELECT * FROM \"all.types \"\"t\"\"\" ORDER BY id";

class SqliteTextRoad : public ::testing::Test {
 protected:
  fs::path dir = make_temp_dir("korvanest-export-lite-text");
  std::string file = (dir / "source.db").string();
  QueryApp q;

  void SetUp() override {
    write_file(dir / "fixture.sql", kSqliteRoadFixture);
    sh("sqlite3 -bail " + shell_quote(file) + " < " + shell_quote((dir / "fixture.sql").string()));
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = file;
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  }
  void TearDown() override { fs::remove_all(dir); }

  json args(const std::string& sql, const json& csv_options, const std::string& name) {
    json options = {{"filePath", (dir / name).string()}};
    if (!csv_options.is_null()) options["csvOptions"] = csv_options;
    return {{"connectionId", "lite"}, {"query", sql}, {"databaseName", "main"}, {"format", "csv"},
            {"options", options}};
  }
  std::string exported(const std::string& sql, const json& csv_options, const std::string& name) {
    q.ok("exports_query", args(sql, csv_options, name));
    return read_file(dir / name);
  }

  // The value road: the provider's stream of values, as exports read it,
  // into the CSV writer.
  std::string by_values(const std::string& sql, const json& csv_options, const std::string& name) {
    ex::WriterSettings settings;
    settings.path = (dir / name).string();
    settings.dialect = ex::SqlDialect::Sqlite;
    settings.csv_options = ex::read_csv_options(&csv_options);
    auto handle = pg::run(q.services()->pool_manager->get_connection_provider("lite"));
    std::unique_ptr<ex::ExportWriter> writer;
    std::atomic<bool> cancelled{false};
    auto run = [&]() -> Task<void> {
      auto access = co_await handle->shared();
      domain::ports::BatchConsumer consumer = [&](domain::QueryResult page) -> Task<void> {
        if (!writer) writer = ex::open_export_writer(settings, page.columns);
        writer->write_page(page.columns, page.rows, cancelled);
        co_return;
      };
      co_await access->execute_read_streaming_exact(sql, {}, 2, std::move(consumer), std::nullopt);
    };
    pg::run(run());
    writer->finish();
    return read_file(dir / name);
  }
};

TEST_F(SqliteTextRoad, CsvIsByteForByteTheValueRoads) {
  const json option_sets[] = {
      nullptr,
      {{"delimiter", ";"}, {"quoteChar", "'"}, {"lineBreak", "\\n"}},
      {{"delimiter", "\\t"}, {"includeHeaders", false}, {"escapeFormulas", true}},
      // A delimiter found inside numbers: those get quoted too.
      {{"delimiter", "."}, {"lineBreak", "\\r"}},
  };
  int n = 0;
  for (const json& options : option_sets) {
    const std::string tag = std::to_string(n++);
    EXPECT_EQ(exported(kSqliteRoadQuery, options, "text" + tag + ".csv"), by_values(kSqliteRoadQuery, options, "values" + tag + ".csv"))
        << options.dump();
  }
  const json rows = read_csv_rows(dir / "text0.csv");
  ASSERT_EQ(rows.size(), 6u) << rows.dump();
  // A blob outside a blob column is \x and hex digits unquoted; a text
  // that reads as bytes or as a number is quoted.
  EXPECT_NE(read_file(dir / "text0.csv").find("\r\n5,\"\\x0102\",\"12\",,,,,,,\\x0102\r\n"), std::string::npos)
      << read_file(dir / "text0.csv");
  EXPECT_EQ(rows[1][1], "two\nlines, \"quoted\"\r\nand a tab\there");
  EXPECT_EQ(rows[1][5], "9007199254740993");
  EXPECT_EQ(rows[1][8], "AP9cCic=");
  EXPECT_EQ(rows[2][5], "-9223372036854775808");
  EXPECT_EQ(rows[2][9], "Infinity");
  EXPECT_EQ(rows[2][4], "1.0");
  EXPECT_NE(read_file(dir / "text0.csv").find("\r\n2,,,"), std::string::npos);
  EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(SqliteTextRoad, QueriesOfEveryShapeGiveTheSameFileAndBadTextFails) {
  const char* queries[] = {
      "-- leading comment\nSELECT id, id, txt || '!' AS txt FROM \"all.types \"\"t\"\"\" ORDER BY id;",
      "SELECT * FROM \"all.types \"\"t\"\"\" WHERE 0",
      "PRAGMA table_info(\"all.types \"\"t\"\"\")",
      // Several pages.
      "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 2600) SELECT x, x / 7.0, 'r' || x FROM g",
  };
  int n = 0;
  for (const char* sql : queries) {
    const std::string tag = std::to_string(n++);
    EXPECT_EQ(exported(sql, nullptr, "q" + tag + ".csv"), by_values(sql, nullptr, "v" + tag + ".csv")) << sql;
  }
  EXPECT_EQ(read_file(dir / "q1.csv").rfind("id,txt,empty,", 0), 0u);
  // Text that is not UTF-8, after a page of good rows: the export fails as
  // the value road does and leaves no file.
  auto failed = q.rejected("exports_query",
                           args("WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 300) "
                                "SELECT x, CASE WHEN x = 250 THEN CAST(x'ff' AS TEXT) ELSE 'ok' END AS t FROM g",
                                nullptr, "bad.csv"));
  EXPECT_EQ(queries::code_of(failed), "QUERY_001") << failed.dump();
  EXPECT_NE(failed.dump().find("not valid UTF-8"), std::string::npos) << failed.dump();
  EXPECT_FALSE(fs::exists(dir / "bad.csv"));
  EXPECT_TRUE(stray_files(dir).empty());
}

}  // namespace
}  // namespace korvanest::testing::export_it
