// A whole answer kept in the core on MariaDB and on a SQLite file: the rows
// read back by window are the ordinary answer's rows, value for value
// (bytes, NULLs, text over several lines, numbers past 2^53), and an answer
// that was not kept cannot be read as one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "query_test_support.hpp"
#include "services/database/result_store.hpp"

namespace korvanest::testing::queries {
namespace {

namespace fs = std::filesystem;

// What one streamed run left behind. The messages stay in channel order, so callers read the front
// one as the meta or error message and the back one as the end of the stream.
struct KeptRun {
  std::string result_id;  // empty when the answer was not kept
  std::vector<json> messages;
};

// Runs the statement through the streaming command with a fresh channel. A refused statement still
// passes the check on the call itself: its failure arrives as an "error" message on the channel,
// so callers must look at the messages.
KeptRun run_kept(QueryApp& q, const std::string& connection, const std::string& sql, const std::string& query_id,
                 bool keep = true) {
  const auto channel = q.app.shell.create_channel();
  json a = {{"connectionId", connection},
            {"query", sql},
            {"onEvent", shell::HeadlessShell::channel_ref(channel)},
            {"options", {{"queryId", query_id}, {"autoLimit", {{"mode", "disabled"}}}}}};
  // Without keep the key is left out altogether, not sent as false, so a plain run is a request
  // that doesn't mention keeping.
  if (keep) a["keepRows"] = true;
  auto answer = q.call("db_queries_execute_stream", a);
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  KeptRun out;
  out.messages = q.app.shell.channel_messages(channel);
  // The tests run left to right, so the id is looked up only in a first message of type "meta". No
  // messages, an error in front or a meta without the id all leave result_id empty.
  if (!out.messages.empty() && out.messages.front()["type"] == "meta" &&
      out.messages.front()["data"].contains("resultId"))
    out.result_id = out.messages.front()["data"]["resultId"];
  return out;
}

// Every window of the kept answer against the ordinary answer of the same
// statement; windows cross the file index's stride and the end.
void expect_same_rows(QueryApp& q, const std::string& connection, const std::string& sql, const KeptRun& kept,
                      std::size_t total) {
  // ASSERT macros leave this helper only, not the test that called it. After a fatal failure here
  // the caller still runs its next lines.
  ASSERT_FALSE(kept.result_id.empty()) << (kept.messages.empty() ? "no messages" : kept.messages.front().dump());
  ASSERT_EQ(kept.messages.back()["type"], "done") << kept.messages.back().dump();
  EXPECT_EQ(kept.messages.back()["data"]["totalStreamed"], total);
  // Checks what lies between the first message and the last. Writing i + 1 < size avoids size() -
  // 1, which would wrap on an empty list.
  for (std::size_t i = 1; i + 1 < kept.messages.size(); ++i) {
    EXPECT_EQ(kept.messages[i]["type"], "rows");
    EXPECT_FALSE(kept.messages[i]["data"].contains("rows")) << "rows went to the page";
  }
  // The automatic limit is disabled here as in run_kept. With a limit on one side, the two answers
  // could differ in length for a reason unrelated to keeping.
  const json whole = q.ok("db_queries_execute", {{"connectionId", connection},
                                                 {"query", sql},
                                                 {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
  ASSERT_EQ(whole["rows"].size(), total);
  EXPECT_EQ(kept.messages.front()["data"]["columns"].size(), whole["columns"].size());
  struct Window {
    std::size_t offset, count;
  };
  // For a total of 1500 these windows give 300 rows, rows 255 and 256, the last 5 rows of the 50
  // asked for, and none. The total must be at least 5, since total - 5 is unsigned and would wrap.
  for (const Window w : {Window{0, 300}, Window{255, 2}, Window{total - 5, 50}, Window{total, 5}}) {
    const json got = q.ok("db_results_rows", {{"resultId", kept.result_id}, {"offset", w.offset}, {"count", w.count}});
    EXPECT_EQ(got["total"], total);
    // The offset is compared with the total before subtracting because both are unsigned. Offset
    // 1495 with count 50 gives min(50, 5) = 5, and offset 1500 gives 0.
    const std::size_t expected = w.offset >= total ? 0 : std::min(w.count, total - w.offset);
    ASSERT_EQ(got["rows"].size(), expected) << w.offset;
    // Cells are compared as JSON text, not as JSON values. Value comparison treats 1 and 1.0 as
    // equal, while their text differs.
    for (std::size_t i = 0; i < expected; ++i)
      EXPECT_EQ(got["rows"][i].dump(), whole["rows"][w.offset + i].dump()) << "row " << w.offset + i;
  }
}

// The database is created once for the suite and shared by its tests, while each test gets its own
// QueryApp. Tests must therefore leave the rows of wide as they found them.
class KeptMariadb : public ::testing::Test {
 protected:
  static inline my::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new my::TempDatabase("kq_kept");
    // The values follow from seq, so a cell can be worked out by hand: b is NULL when seq divides
    // by 4; t is NULL, empty or multi-line text as seq % 3 is 0, 1 or 2. The seq_1_to_1500 table
    // comes from MariaDB's Sequence engine.
    my::mariadb(db->name(),
                "CREATE TABLE wide (id INT PRIMARY KEY, big BIGINT UNSIGNED, neg BIGINT, dec_v DECIMAL(40,12), "
                "f DOUBLE, b VARBINARY(16), t TEXT, d DATETIME(6), j JSON);"
                "INSERT INTO wide SELECT seq, 18446744073709551615 - seq, -9223372036854775807 + CAST(seq AS SIGNED), "
                "CAST(CONCAT('12345678901234567890.', LPAD(seq, 12, '0')) AS DECIMAL(40,12)), seq / 3, "
                "IF(seq % 4 = 0, NULL, UNHEX(LPAD(HEX(seq), 8, '0'))), "
                "CASE seq % 3 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE CONCAT('line 1\\nline \"2\"\\t', seq) END, "
                "TIMESTAMP('2024-02-29 23:59:59.123456') + INTERVAL seq SECOND, JSON_OBJECT('k', seq, 'a', JSON_ARRAY(seq, NULL)) "
                "FROM seq_1_to_1500");
  }
  // Resetting the pointer matters because a derived fixture uses the same static member and its
  // suite sets it up again.
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override { q.add_connection("my", db->url(), false, "mariadb"); }
  QueryApp q;
};

TEST_F(KeptMariadb, WholeAnswerReadBackByWindowUnchanged) {
  const std::string sql = "SELECT * FROM wide ORDER BY id";
  const KeptRun kept = run_kept(q, "my", sql, "my-kept");
  expect_same_rows(q, "my", sql, kept, 1500);
  const json first = q.ok("db_results_rows", {{"resultId", kept.result_id}, {"offset", 0}, {"count", 4}});
  // Row 0 has seq 1, so big is 18446744073709551615 - 1. It is expected as a quoted string, as a
  // JSON number read into a double would lose its last digits.
  EXPECT_EQ(first["rows"][0][1].dump(), "\"18446744073709551614\"") << "an unsigned 64-bit value stays exact";
  // Row 3 has seq 4, and 4 % 4 = 0 makes column 5, b, NULL.
  EXPECT_TRUE(first["rows"][3][5].is_null());
  EXPECT_EQ(first["rows"][1][6], "line 1\nline \"2\"\t2");
  // An empty text and a NULL must stay apart: seq 1 gives '' here, and seq 3 gives the NULL
  // checked next.
  EXPECT_EQ(first["rows"][0][6], "");
  EXPECT_TRUE(first["rows"][2][6].is_null());
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", kept.result_id}}), true);
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

// Read as the query tab reads (keepRows), a page's syntax error names the
// place in the statement as typed, and a CALL answers every result set its
// procedure selects, with the automatic limit on or off.
TEST_F(KeptMariadb, APageIsAnsweredAsTheStatementAlone) {
  // Sends the same request with and without keepRows through the non-streaming command, so that
  // both ways of reading are held to the same expectations.
  const auto run = [&](const std::string& sql, json limit, bool keep) {
    json args = {{"connectionId", "my"},
                 {"query", sql},
                 {"options", {{"autoLimit", limit}, {"userAuthored", true}, {"sessionId", "kept-tab"}}}};
    if (keep) args["keepRows"] = true;
    return q.call("db_queries_execute", args);
  };
  const json paged = {{"mode", "explicit"}, {"value", 500}};
  const json disabled = {{"mode", "disabled"}};
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "whole");
    for (const auto& [sql, line] :
         {std::pair{"SELECT * FROM wide WHERE", 1}, std::pair{"SELECT id\nFROM wide\nWHERE id = 1 AND", 3}}) {
      auto r = run(sql, paged, keep);
      ASSERT_FALSE(r.ok);
      const std::string message = r.value["message"];
      EXPECT_TRUE(message.ends_with("near '' at line " + std::to_string(line))) << message;
      // Had a paging clause been added to the text the server parsed, the error could quote it.
      // The user would then see words they did not type.
      EXPECT_EQ(message.find("LIMIT"), std::string::npos) << message;
    }
  }
  // The changed delimiter lets the semicolons inside the procedure body pass without ending the
  // CREATE statement early.
  my::mariadb(db->name(), "DELIMITER //\nCREATE PROCEDURE IF NOT EXISTS two_sets() BEGIN SELECT 1 AS x; "
                          "SELECT id FROM wide WHERE id <= 2 ORDER BY id; END//\nDELIMITER ;");
  for (const bool keep : {false, true}) {
    for (const json& limit : {paged, disabled}) {
      SCOPED_TRACE(std::string(keep ? "kept, " : "whole, ") + limit.dump());
      auto r = run("CALL two_sets()", limit, keep);
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["rows"], json::parse("[[1]]"));
      // The first SELECT of the procedure fills rows and the second is the single entry in
      // moreResults. A size other than 1 means a set was lost or something else was counted as
      // one.
      ASSERT_EQ(r.value["moreResults"].size(), 1u) << r.value.dump();
      EXPECT_EQ(r.value["moreResults"][0]["rows"], json::parse("[[1],[2]]"));
    }
  }
}

TEST_F(KeptMariadb, AnswersNotKeptCannotBeReadAsKept) {
  // Asked without keepRows: the rows go to the page and no id is given.
  const KeptRun plain = run_kept(q, "my", "SELECT id FROM wide ORDER BY id LIMIT 3", "my-plain", false);
  EXPECT_TRUE(plain.result_id.empty());
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
  // The query id is tried as a result id on purpose: the two are different things, and knowing the
  // first must not open a result.
  auto unknown = q.call("db_results_rows", {{"resultId", "my-plain"}, {"offset", 0}, {"count", 5}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "RES_001");
  // A statement that is not a read is refused before anything is kept.
  const KeptRun write = run_kept(q, "my", "UPDATE wide SET t = t WHERE id = 1", "my-write");
  // Exactly one message means that no meta, and so no result id, went out before the error.
  ASSERT_EQ(write.messages.size(), 1u);
  EXPECT_EQ(write.messages[0]["type"], "error");
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
  // An empty answer is kept too, with its columns and no rows.
  const KeptRun empty = run_kept(q, "my", "SELECT id, t FROM wide WHERE id < 0", "my-empty");
  ASSERT_FALSE(empty.result_id.empty());
  EXPECT_EQ(empty.messages.front()["data"]["columns"].size(), 2u);
  // The whole reply is compared as text, so the order of its keys counts too, and a window past
  // the end of an empty answer is a normal reply.
  EXPECT_EQ(q.ok("db_results_rows", {{"resultId", empty.result_id}, {"offset", 0}, {"count", 5}}).dump(),
            R"({"rows":[],"offset":0,"total":0})");
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", empty.result_id}}), true);
}

// One row of every kind the server hands over, at its edges: what the kept
// file holds for it must be what the value road wrote, byte for byte.
constexpr const char* kKindsSetup =
    "SET SESSION sql_mode = '';"
    "CREATE TABLE kinds (id INT PRIMARY KEY, ubig BIGINT UNSIGNED, big BIGINT, tiny TINYINT, zf INT(5) ZEROFILL, "
    "dec65 DECIMAL(65,30), f FLOAT, d DOUBLE, bits BIT(10), bit64 BIT(64), blb BLOB, vb VARBINARY(8), "
    "bin BINARY(3), t TEXT, vc VARCHAR(40), ch CHAR(5), lat VARCHAR(10) CHARACTER SET latin1, "
    "e ENUM('a', 'b c', ''), st SET('x', 'y', 'z'), dt DATE, tm TIME(3), dtm DATETIME(6), ts TIMESTAMP NULL, "
    "yr YEAR, j JSON, g GEOMETRY NULL);"
    "INSERT INTO kinds VALUES "
    "(1, 18446744073709551615, -9223372036854775808, -128, 42, "
    "'99999999999999999999999999999999999.999999999999999999999999999999', 3.40282e38, 1.7976931348623157e308, "
    "b'1111111111', b'1111111111111111111111111111111111111111111111111111111111111111', UNHEX('00FF00'), "
    "UNHEX('FF00'), UNHEX('00'), 'line 1\\nline \"2\"\\ttab \\\\ back\\r\\n', "
    "CONCAT('emoji ', CONVERT(UNHEX('F09F9880') USING utf8mb4), ' ', CONVERT(UNHEX('F09D849E') USING utf8mb4)), "
    "'ab', CONVERT(UNHEX('636166E9') USING latin1), 'b c', 'x,z', '0000-00-00', '-838:59:59.000', "
    "'0000-00-00 00:00:00', '0000-00-00 00:00:00', 0, '{\"b\": [1, 2.50, null],  \"a\": \"x\"}', POINT(1, 2)),"
    "(2, 9007199254740993, 9007199254740991, 0, 0, '-0.000000000000000000000000000001', -1.17549e-38, 0.1, "
    "b'0', 0, '', '', '', '', '', '', '', '', '', '2024-02-29', '838:59:59.999', '2024-02-29 23:59:59.123456', "
    "'2038-01-19 03:14:07', 2155, '[]', NULL),"
    "(3, 9007199254740992, -9007199254740992, 127, 7, '0.000000000000000000000000000000', 1e-45, -1e-300, "
    "b'1', 1, CONCAT(CHAR(1), CHAR(0), CHAR(255)), NULL, NULL, CONCAT('ctl ', CHAR(1), CHAR(31)), NULL, NULL, NULL, "
    "'a', 'x,y,z', '1000-01-01', '00:00:00.001', '9999-12-31 23:59:59.999999', '1970-01-01 00:00:01', 1901, "
    "'\"s\"', NULL),"
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);";

// Besides the table's columns, expressions as a query writes them: a
// DECIMAL quotient, an integer comparison, texts the server makes, a
// document built by the server, a NULL of no type.
constexpr const char* kKindsQuery =
    "SELECT k.*, id / 7, id % 2 = 0, md5(id), json_object('k', id, 'u', ubig), CAST(ubig AS CHAR), NULL AS nothing, "
    "-0e0 AS minus_zero FROM kinds k ORDER BY id";

class KeptMariadbKinds : public KeptMariadb {
 protected:
  // GoogleTest calls the most derived SetUpTestSuite alone, so the base version must be called
  // here first to create the database. The teardown is inherited.
  static void SetUpTestSuite() {
    KeptMariadb::SetUpTestSuite();
    // The setup script empties sql_mode in the session that also does the inserts, so that the
    // server's configured mode does not refuse edge values such as the date '0000-00-00'.
    my::mariadb(db->name(), kKindsSetup);
  }
};

// The rows of `sql` as the value road kept them before: value pages,
// appended to a result file and read back whole.
std::string value_road_file(const std::string& database, const std::string& sql) {
  auto provider = my::connect(database);
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("kept-kinds-" + std::to_string(::getpid()));
  services::database::ResultStore store(dir);
  auto stored = store.create();
  // The coroutine uses locals of this function by reference, and the lambda holding those
  // references must outlive it. Both hold because work is a named variable and my::run finishes
  // before the function returns.
  auto work = [&]() -> Task<void> {
    std::vector<domain::DbValue> none;
    auto keep = [stored](domain::QueryResult page) -> Task<void> {
      stored->append(page.rows);
      co_return;
    };
    co_await provider->execute_read_streaming(sql, std::move(none), 3, std::move(keep), std::nullopt);
  };
  my::run(work());
  // Flushed after the last append and before the rows are read back.
  stored->flush();
  // The window of 0 and 100 is the same one the test asks of db_results_rows, so the two texts can
  // be compared as they are.
  std::string text = stored->rows_json(0, 100);
  my::run(provider->disconnect());
  return text;
}

TEST_F(KeptMariadbKinds, KindsReadBackAsTheOrdinaryAnswer) {
  const std::string before = value_road_file(db->name(), kKindsQuery);
  // Used once outside and once inside a transaction. Its ASSERTs return from the lambda only, so
  // the later parts of the test run even when the first pass fails; the label tells the passes
  // apart.
  auto kept_matches = [&](const std::string& label) {
    const KeptRun kept = run_kept(q, "my", kKindsQuery, "my-kinds");
    ASSERT_FALSE(kept.result_id.empty()) << label;
    ASSERT_EQ(kept.messages.back()["type"], "done") << label << kept.messages.back().dump();
    const json whole = q.ok("db_queries_execute", {{"connectionId", "my"}, {"query", kKindsQuery}});
    ASSERT_EQ(whole["rows"].size(), 4u) << label;
    EXPECT_EQ(kept.messages.front()["data"]["columns"].dump(), whole["columns"].dump()) << label;
    const auto read = q.call("db_results_rows", {{"resultId", kept.result_id}, {"offset", 0}, {"count", 100}});
    ASSERT_TRUE(read.ok) << label << read.text;
    // The raw reply text is compared, without a parse and dump in between that could hide a
    // difference in how a number or an escape was written.
    EXPECT_EQ(read.text, before) << label;
    const json& got = read.value;
    ASSERT_EQ(got["rows"].size(), 4u) << label;
    // The same rows are also checked cell by cell against the ordinary answer, so that a mismatch
    // names its row and column.
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t c = 0; c < whole["columns"].size(); ++c) {
        EXPECT_EQ(got["rows"][r][c].dump(), whole["rows"][r][c].dump())
            << label << " row " << r << " column " << whole["columns"][c]["name"];
      }
    }
    // A window that starts inside the answer.
    const auto tail = q.call("db_results_rows", {{"resultId", kept.result_id}, {"offset", 3}, {"count", 5}});
    // Offset 3 of 4 rows leaves one row, id 4, in which every table column but the id is NULL.
    EXPECT_EQ(tail.value["rows"][0].dump(), whole["rows"][3].dump()) << label;
    q.ok("db_results_close", {{"resultId", kept.result_id}});
  };
  kept_matches("outside a transaction");

  // Inside a transaction the kept read sees its rows and leaves it open.
  auto handle = my::run(q.services()->pool_manager->get_connection_provider("my"));
  auto begin = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
  };
  my::run(begin());
  kept_matches("inside a transaction");
  // The state must be asked before the rollback, which would itself end the transaction. The
  // rollback also returns the connection to its normal state for the reads that follow.
  auto still_open = [handle]() -> Task<bool> {
    auto access = co_await handle->shared();
    const bool open = co_await access->transaction_state();
    co_await access->rollback_transaction();
    co_return open;
  };
  EXPECT_TRUE(my::run(still_open()));

  // Some kinds as the grid must show them, whichever road wrote them.
  const KeptRun kept = run_kept(q, "my", kKindsQuery, "my-kinds-cells");
  const json rows = q.ok("db_results_rows", {{"resultId", kept.result_id}, {"offset", 0}, {"count", 4}})["rows"];
  EXPECT_EQ(rows[0][1].dump(), "\"18446744073709551615\"");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes as a string. The next
  // check, 2^53 - 1, still fits and stays a number.
  EXPECT_EQ(rows[1][1].dump(), "\"9007199254740993\"");
  EXPECT_EQ(rows[1][2].dump(), "9007199254740991");
  EXPECT_EQ(rows[0][4].dump(), "42") << "a ZEROFILL integer is its number";
  EXPECT_EQ(rows[0][13], "line 1\nline \"2\"\ttab \\ back\r\n");
  // The table stores the byte E9 for the last letter; in UTF-8 the same letter is the two bytes C3
  // A9.
  EXPECT_EQ(rows[0][16], "caf\xC3\xA9") << "a latin1 column comes in the connection's character set";
  EXPECT_EQ(rows[0][19], "0000-00-00");
  EXPECT_EQ(rows[0][23], "0000") << "a YEAR keeps its four digits";
  EXPECT_TRUE(rows[3][5].is_null());
  q.ok("db_results_close", {{"resultId", kept.result_id}});
}

// Each test gets its own directory and database file, unlike the MariaDB fixture with its shared
// database.
class KeptSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvanest-kept-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so it needs a writable string, and
    // the path may be copied from pattern only after the call.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
    path = (dir / "kept.db").string();
    sqlite3* file = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &file), SQLITE_OK);
    char* error = nullptr;
    // The recursive query counts n from 1 to 1500. The column mixed has no declared type and takes
    // integers for even n and text for odd n, so one column carries two kinds of value.
    const char* setup =
        "CREATE TABLE wide(id INTEGER PRIMARY KEY, big INTEGER, r REAL, b BLOB, t TEXT, mixed);"
        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1500) "
        "INSERT INTO wide SELECT n, 9223372036854775807 - n, n / 3.0, "
        "CASE n % 4 WHEN 0 THEN NULL WHEN 1 THEN x'' WHEN 2 THEN x'00ff0a0d' ELSE CAST('b' || n AS BLOB) END, "
        "CASE n % 3 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'line 1' || char(10) || 'line \"2\"' || char(9) || n END, "
        "CASE n % 2 WHEN 0 THEN n ELSE 'text ' || n END FROM g;";
    EXPECT_EQ(sqlite3_exec(file, setup, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // sqlite3_exec allocates the error text and the caller must free it. With no error the pointer
    // is null, which sqlite3_free accepts.
    sqlite3_free(error);
    // Closed before the connection is added, so the setup handle holds no lock on the file when
    // the application opens it.
    sqlite3_close(file);
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = path;
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing, so cleanup cannot fail
    // the test. It runs while q still exists, since members are destroyed after TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  QueryApp q;
  fs::path dir;
  std::string path;
};

TEST_F(KeptSqlite, WholeAnswerReadBackByWindowUnchanged) {
  const std::string sql = "SELECT * FROM wide ORDER BY id";
  const KeptRun kept = run_kept(q, "lite", sql, "lite-kept");
  expect_same_rows(q, "lite", sql, kept, 1500);
  const json first = q.ok("db_results_rows", {{"resultId", kept.result_id}, {"offset", 0}, {"count", 4}});
  // Row 0 has n = 1, so big is 9223372036854775807 - 1, far beyond 2^53 and therefore expected as
  // a string.
  EXPECT_EQ(first["rows"][0][1].dump(), "\"9223372036854775806\"") << "a 64-bit integer stays exact";
  // Row 3 has n = 4, where n % 4 = 0 gives a NULL blob; an empty blob, x'', is a different value
  // and appears at n = 1.
  EXPECT_TRUE(first["rows"][3][3].is_null());
  EXPECT_EQ(first["rows"][1][4], "line 1\nline \"2\"\t2");
  EXPECT_TRUE(first["rows"][2][4].is_null());
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", kept.result_id}}), true);
  // The result is gone with its close; the file it read is untouched.
  auto gone = q.call("db_results_rows", {{"resultId", kept.result_id}, {"offset", 0}, {"count", 1}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["code"], "RES_001");
  // The failed read after the close must not bring the result back into the store.
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

}  // namespace
}  // namespace korvanest::testing::queries
