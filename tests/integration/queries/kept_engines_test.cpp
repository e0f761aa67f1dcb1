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
#include "providers/database/utils/url/connection_url.hpp"
#include "query_test_support.hpp"
#include "services/database/result_store.hpp"

namespace korvanest::testing::queries {
namespace {

namespace fs = std::filesystem;

struct KeptRun {
  std::string result_id;  // empty when the answer was not kept
  std::vector<json> messages;
};

KeptRun run_kept(QueryApp& q, const std::string& connection, const std::string& sql, const std::string& query_id,
                 bool keep = true) {
  const auto channel = q.app.shell.create_channel();
  json a = {{"connectionId", connection},
            {"query", sql},
            {"onEvent", shell::HeadlessShell::channel_ref(channel)},
            {"options", {{"queryId", query_id}, {"autoLimit", {{"mode", "disabled"}}}}}};
  if (keep) a["keepRows"] = true;
  auto answer = q.call("db_queries_execute_stream", a);
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  KeptRun out;
  out.messages = q.app.shell.channel_messages(channel);
  if (!out.messages.empty() && out.messages.front()["type"] == "meta" &&
      out.messages.front()["data"].contains("resultId"))
    out.result_id = out.messages.front()["data"]["resultId"];
  return out;
}

// Every window of the kept answer against the ordinary answer of the same
// statement; windows cross the file index's stride and the end.
void expect_same_rows(QueryApp& q, const std::string& connection, const std::string& sql, const KeptRun& kept,
                      std::size_t total) {
  ASSERT_FALSE(kept.result_id.empty()) << (kept.messages.empty() ? "no messages" : kept.messages.front().dump());
  ASSERT_EQ(kept.messages.back()["type"], "done") << kept.messages.back().dump();
  EXPECT_EQ(kept.messages.back()["data"]["totalStreamed"], total);
  for (std::size_t i = 1; i + 1 < kept.messages.size(); ++i) {
    EXPECT_EQ(kept.messages[i]["type"], "rows");
    EXPECT_FALSE(kept.messages[i]["data"].contains("rows")) << "rows went to the page";
  }
  const json whole = q.ok("db_queries_execute", {{"connectionId", connection},
                                                 {"query", sql},
                                                 {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
  ASSERT_EQ(whole["rows"].size(), total);
  EXPECT_EQ(kept.messages.front()["data"]["columns"].size(), whole["columns"].size());
  struct Window {
    std::size_t offset, count;
  };
  for (const Window w : {Window{0, 300}, Window{255, 2}, Window{total - 5, 50}, Window{total, 5}}) {
    const json got = q.ok("db_results_rows", {{"resultId", kept.result_id}, {"offset", w.offset}, {"count", w.count}});
    EXPECT_EQ(got["total"], total);
    const std::size_t expected = w.offset >= total ? 0 : std::min(w.count, total - w.offset);
    ASSERT_EQ(got["rows"].size(), expected) << w.offset;
    for (std::size_t i = 0; i < expected; ++i)
      EXPECT_EQ(got["rows"][i].dump(), whole["rows"][w.offset + i].dump()) << "row " << w.offset + i;
  }
}

class KeptMariadb : public ::testing::Test {
 protected:
  static inline my::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new my::TempDatabase("kq_kept");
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
  EXPECT_EQ(first["rows"][0][1].dump(), "\"18446744073709551614\"") << "an unsigned 64-bit value stays exact";
  EXPECT_TRUE(first["rows"][3][5].is_null());
  EXPECT_EQ(first["rows"][1][6], "line 1\nline \"2\"\t2");
  EXPECT_EQ(first["rows"][0][6], "");
  EXPECT_TRUE(first["rows"][2][6].is_null());
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", kept.result_id}}), true);
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

TEST_F(KeptMariadb, AnswersNotKeptCannotBeReadAsKept) {
  // Asked without keepRows: the rows go to the page and no id is given.
  const KeptRun plain = run_kept(q, "my", "SELECT id FROM wide ORDER BY id LIMIT 3", "my-plain", false);
  EXPECT_TRUE(plain.result_id.empty());
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
  auto unknown = q.call("db_results_rows", {{"resultId", "my-plain"}, {"offset", 0}, {"count", 5}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "RES_001");
  // A statement that is not a read is refused before anything is kept.
  const KeptRun write = run_kept(q, "my", "UPDATE wide SET t = t WHERE id = 1", "my-write");
  ASSERT_EQ(write.messages.size(), 1u);
  EXPECT_EQ(write.messages[0]["type"], "error");
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
  // An empty answer is kept too, with its columns and no rows.
  const KeptRun empty = run_kept(q, "my", "SELECT id, t FROM wide WHERE id < 0", "my-empty");
  ASSERT_FALSE(empty.result_id.empty());
  EXPECT_EQ(empty.messages.front()["data"]["columns"].size(), 2u);
  EXPECT_EQ(q.ok("db_results_rows", {{"resultId", empty.result_id}, {"offset", 0}, {"count", 5}}).dump(),
            R"({"rows":[],"offset":0,"total":0})");
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", empty.result_id}}), true);
}

class KeptSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvanest-kept-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
    path = (dir / "kept.db").string();
    sqlite3* file = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &file), SQLITE_OK);
    char* error = nullptr;
    const char* setup =
        "CREATE TABLE wide(id INTEGER PRIMARY KEY, big INTEGER, r REAL, b BLOB, t TEXT, mixed);"
        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1500) "
        "INSERT INTO wide SELECT n, 9223372036854775807 - n, n / 3.0, "
        "CASE n % 4 WHEN 0 THEN NULL WHEN 1 THEN x'' WHEN 2 THEN x'00ff0a0d' ELSE CAST('b' || n AS BLOB) END, "
        "CASE n % 3 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'line 1' || char(10) || 'line \"2\"' || char(9) || n END, "
        "CASE n % 2 WHEN 0 THEN n ELSE 'text ' || n END FROM g;";
    EXPECT_EQ(sqlite3_exec(file, setup, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(file);
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = path;
    q.add_connection("lite", providers::database::utils::url::build_connection_url(config), false, "sqlite");
  }
  void TearDown() override {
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
  EXPECT_EQ(first["rows"][0][1].dump(), "\"9223372036854775806\"") << "a 64-bit integer stays exact";
  EXPECT_TRUE(first["rows"][3][3].is_null());
  EXPECT_EQ(first["rows"][1][4], "line 1\nline \"2\"\t2");
  EXPECT_TRUE(first["rows"][2][4].is_null());
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", kept.result_id}}), true);
  // The result is gone with its close; the file it read is untouched.
  auto gone = q.call("db_results_rows", {{"resultId", kept.result_id}, {"offset", 0}, {"count", 1}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["code"], "RES_001");
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

}  // namespace
}  // namespace korvanest::testing::queries
