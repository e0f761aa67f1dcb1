// MariaDB CSV exports write the text protocol's cells straight into the
// file's pages instead of building a value per cell. The file must be byte
// for byte the one the value road writes (the provider's stream of values
// into the CSV writer), for every type and every CSV option.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "export_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/export/export_writer.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;
namespace ex = services::export_;

// The raw string hands the backslash escapes to the server, which turns \n or \t into the real
// character. Row 1 holds values that are easy to damage, such as 9007199254740993, which is 2^53 +
// 1 and has no exact double. Row 2 is mostly NULL, with '' in the SET column. Rows 3 and 4 add
// texts that begin with =, -, + or @, a tab, and backslashes. The table name holds a dot, a space
// and double quotes, so each use of it needs backticks.
const char* kMariadbRoadFixture = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE `all.types "t"` (
  id INT PRIMARY KEY, txt TEXT, empty VARCHAR(10), num DECIMAL(14,4), u INT UNSIGNED, zf INT(5) ZEROFILL,
  big BIGINT, ubig BIGINT UNSIGNED, small TINYINT, ok BOOLEAN, y YEAR, f FLOAT, d DOUBLE, b8 BIT(8), b64 BIT(64),
  doc JSON, bin VARBINARY(8), blb BLOB, uid BINARY(16), e ENUM('ok', 'sad "one"'), s SET('a', 'b "c"'), dt DATE,
  ts DATETIME(6), tm TIME(1), ch CHAR(3), uni VARCHAR(40)) DEFAULT CHARSET=utf8mb4;
INSERT INTO `all.types "t"` VALUES
  (1, 'two\nlines, "quoted"\r\nand a tab\there', '', 1234.5678, 4294967295, 42, 9007199254740993,
   18446744073709551615, -128, TRUE, 2024, 0.1, 1e300, b'10100101', b'1111111111111111111111111111111111111111111111111111111111111111',
   '{"b": [1, 2.5, "x"], "a": {"z": null}, "n": 1.10}', x'00ff5c0a27', x'', x'a0eebc999c0b4ef8bb6d6bb9bd380a11',
   'sad "one"', 'a,b "c"', '2024-02-29', '2024-02-29 23:59:59.123456', '-838:59:59.9', 'ab', 'Zürich 東京 🚀'),
  (2, NULL, NULL, NULL, 0, 0, -9007199254740993, 9007199254740991, 0, FALSE, 1901, -1.5, -0.0, b'0', b'0',
   'null', NULL, NULL, NULL, NULL, '', '1000-01-01', '1970-01-01 00:00:00', '00:00:00', NULL, NULL),
  (3, '=SUM(A1)', '-dash', -0.0001, 7, 123456, -9007199254740991, 1, 7, NULL, NULL, 3.4e38, 123456789.125, NULL, NULL,
   '[]', x'', NULL, NULL, 'ok', 'b "c"', NULL, NULL, '838:59:59', '', '@at'),
  (4, 'back\\slash and \b controls', '+plus', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1.0, NULL, NULL,
   '"just text"', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '\ttab first');
)SQL";

// The order makes the two files comparable byte by byte. It also ties indexes to ids: with the
// header at index 0, rows[n] is the row with id n.
const char* kMariadbRoadQuery = "SELECT * FROM `all.types \"t\"` ORDER BY id";

class MariadbTextRoad : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the application goes before the database it is
  // connected to. Keep db above q.
  my::TempDatabase db{"export_my_text"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-export-my-text");

  void SetUp() override {
    my::mariadb(db.name(), kMariadbRoadFixture);
    // The id "my" is the one both roads ask for, so the export and the value road go through the
    // same registered connection.
    q.add_connection("my", db.url(), false, "mariadb");
  }
  void TearDown() override { fs::remove_all(dir); }

  // The export through the command, as the page asks for it.
  std::string exported(const std::string& sql, const json& csv_options, const std::string& name) {
    json options = {{"filePath", (dir / name).string()}};
    // A null leaves the key out of the request altogether, so the command applies its own
    // defaults. by_values passes the same null to read_csv_options, and the two defaults have to
    // agree for the files to match.
    if (!csv_options.is_null()) options["csvOptions"] = csv_options;
    q.ok("exports_query", {{"connectionId", "my"}, {"query", sql}, {"databaseName", db.name()}, {"format", "csv"},
                           {"options", options}});
    return read_file(dir / name);
  }

  // The value road: the provider's stream of values into the CSV writer.
  std::string by_values(const std::string& sql, const json& csv_options, const std::string& name) {
    ex::WriterSettings settings;
    settings.path = (dir / name).string();
    settings.csv_options = ex::read_csv_options(&csv_options);
    auto handle = my::run(q.services()->pool_manager->get_connection_provider("my"));
    // The writer needs the columns, and these arrive with the first page, so it is opened inside
    // the consumer and not here.
    std::unique_ptr<ex::ExportWriter> writer;
    std::atomic<bool> cancelled{false};
    // The coroutine reaches its captures through this lambda object, so the lambda must outlive
    // it. As a named local it lives until my::run has returned; a temporary lambda could leave the
    // captures dangling.
    auto run = [&]() -> Task<void> {
      auto access = co_await handle->shared();
      domain::ports::BatchConsumer consumer = [&](domain::QueryResult page) -> Task<void> {
        if (!writer) writer = ex::open_export_writer(settings, page.columns);
        writer->write_page(page.columns, page.rows, cancelled);
        co_return;
      };
      co_await access->execute_read_streaming(sql, {}, 2, std::move(consumer), std::nullopt);
    };
    my::run(run());
    // The consumer must have run at least once by now, also for a query without rows, because the
    // writer is created only there. The file is read after finish, when the writer is done with
    // it.
    writer->finish();
    return read_file(dir / name);
  }

  // Tells whether a statement goes over the text road; the pages themselves are dropped. The
  // answer is false when the provider has no text stream port, or when the port returns an empty
  // summary. Tests need this because a fallback to the value road would give two equal files and
  // prove nothing.
  bool takes_text_road(const std::string& sql) {
    auto handle = my::run(q.services()->pool_manager->get_connection_provider("my"));
    auto run = [&]() -> Task<bool> {
      auto access = co_await handle->shared();
      domain::ports::TextPageConsumer consumer = [](domain::ports::TextPage&) -> Task<void> { co_return; };
      // The pointer form of the cast gives null for a provider without this port, where the
      // reference form would throw.
      const auto* texts = dynamic_cast<const domain::ports::TextStreamPort*>(&*access);
      if (!texts) co_return false;
      auto summary = co_await texts->execute_read_streaming_text(sql, 1000, std::move(consumer), std::nullopt);
      co_return summary.has_value();
    };
    return my::run(run());
  }
};

TEST_F(MariadbTextRoad, CsvIsByteForByteTheValueRoads) {
  // Checked first and fatally: if the query left the text road, the comparisons below would set
  // the value road against itself.
  ASSERT_TRUE(takes_text_road(kMariadbRoadQuery));
  // The nullptr entry becomes a JSON null, which means default options. Line breaks and the tab
  // are passed as two characters, a backslash and a letter, so turning them into the real control
  // character is part of what is compared.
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
    EXPECT_EQ(exported(kMariadbRoadQuery, options, "text" + tag + ".csv"), by_values(kMariadbRoadQuery, options, "values" + tag + ".csv"))
        << options.dump();
  }
  // The cells a road of texts most easily gets wrong, read back.
  const json rows = read_csv_rows(dir / "text0.csv");
  // One header and four data rows. The line breaks inside row 1's quoted text must not add rows.
  ASSERT_EQ(rows.size(), 5u) << rows.dump();
  EXPECT_EQ(rows[1][1], "two\nlines, \"quoted\"\r\nand a tab\there");
  EXPECT_EQ(rows[1][2], "");
  EXPECT_EQ(rows[1][5], "42");                    // ZEROFILL's leading zeros are not the value
  EXPECT_EQ(rows[1][6], "9007199254740993");
  EXPECT_EQ(rows[1][16], "AP9cCic=");             // bytes as base64
  EXPECT_EQ(rows[1][23], "-838:59:59.9");
  EXPECT_EQ(rows[1][25], "Zürich 東京 🚀");
  // This looks at the raw bytes because a CSV reader returns "" for a NULL and for an empty string
  // alike. In row 2 both txt and empty are NULL, so the id is followed by commas with nothing
  // between them, not even quotes.
  EXPECT_NE(read_file(dir / "text0.csv").find("\r\n2,,,"), std::string::npos);
  EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(MariadbTextRoad, QueriesOfEveryShapeGiveTheSameFile) {
  const char* queries[] = {
      // Columns of one name, an expression, and comment lines.
      "-- leading comment\nSELECT id, id, CONCAT(txt, '!') AS txt, zf + 0 AS n FROM `all.types \"t\"` ORDER BY id",
      "SELECT * FROM `all.types \"t\"` WHERE false",
      "SHOW TABLES",
      // Several pages.
      "SELECT seq, CAST(seq AS CHAR) AS t, seq / 7 AS q FROM seq_1_to_2600",
  };
  int n = 0;
  for (const char* sql : queries) {
    const std::string tag = std::to_string(n++);
    // Only equality is checked for these statements, not which road they took, so one that falls
    // back to values would pass as well.
    EXPECT_EQ(exported(sql, nullptr, "q" + tag + ".csv"), by_values(sql, nullptr, "v" + tag + ".csv")) << sql;
  }
  // An empty result still names its columns.
  EXPECT_EQ(read_file(dir / "q1.csv").rfind("id,txt,empty,", 0), 0u);
  auto failed = q.rejected("exports_query", {{"connectionId", "my"}, {"query", "SELECT * FROM no_such_table"},
                                             {"databaseName", db.name()}, {"format", "csv"},
                                             {"options", {{"filePath", (dir / "none.csv").string()}}}});
  EXPECT_EQ(queries::code_of(failed), "QUERY_001") << failed.dump();
  EXPECT_FALSE(fs::exists(dir / "none.csv"));
  EXPECT_TRUE(stray_files(dir).empty());
}

}  // namespace
}  // namespace korvanest::testing::export_it
