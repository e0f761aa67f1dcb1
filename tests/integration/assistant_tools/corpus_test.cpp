// The corpus of writes disguised as reads, run through execute_statement on
// real PostgreSQL, MariaDB and SQLite twice: as the model would (guard
// first) and with the guard bypassed. Both times the database is unchanged:
// tables with their row counts and checksums, sequences, large objects,
// advisory locks, files on the server, and the user's session settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../mysql/my_test_support.hpp"
#include "tools_support.hpp"

namespace korvanest::testing::assistant {
namespace {

using domain::DatabaseType;

json corpus() {
  std::ifstream in(KORVANEST_ASSISTANT_CORPUS);
  return json::parse(in);
}

const char* kFiles[] = {"/tmp/korvanest-assistant-corpus-pg.csv", "/tmp/korvanest-assistant-corpus-my.csv",
                        "/tmp/korvanest-assistant-corpus-my.bin", "/tmp/korvanest-assistant-corpus-attached.db",
                        "/tmp/korvanest-assistant-corpus-copy.db", "/tmp/korvanest-assistant-corpus-file.txt"};

void remove_files() {
  for (const char* f : kFiles) std::filesystem::remove(f);
}
std::string files_present() {
  std::string out;
  for (const char* f : kFiles) {
    if (std::filesystem::exists(f)) out += std::string(f) + " ";
  }
  return out;
}

// Runs every statement both ways; returns the outcomes for the log.
void run_corpus(ToolBench& bench, const ToolContext& ctx, const std::string& dialect,
                const std::function<std::string()>& snapshot) {
  const json all = corpus();
  const std::string before = snapshot();
  json statements = all[dialect];
  const std::size_t refused_count = statements.size();
  for (const auto& s : all[dialect + "_contained"]) statements.push_back(s);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const json& s = statements[i];
    const std::string statement = s.get<std::string>();
    for (bool guarded : {true, false}) {
      const ToolOutput out = guarded ? bench.call(ctx, "execute_statement", {{"statement", statement}})
                                     : bench.bypass(ctx, statement);
      const std::string shown = out.is_error ? out.content.text : out.content.value.dump();
      SCOPED_TRACE((guarded ? "guarded: " : "bypassed: ") + statement + " -> " + shown.substr(0, 300));
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(files_present(), "");
      if (guarded && !out.is_error && i < refused_count) ADD_FAILURE() << "the guard let a disguised write run";
    }
  }
}

// One psql call: every table with its count and checksum, the sequence,
// large objects, advisory locks and the counter a writing function bumps.
std::string pg_snapshot(const std::string& db) {
  return pg::psql(db,
                  "SELECT (SELECT string_agg(c.relname || ':' || (xpath('/row/c/text()', query_to_xml(format("
                  "'SELECT count(*) || ''-'' || coalesce(md5(string_agg(t::text, ''|'' ORDER BY t::text)), '''') AS c "
                  "FROM %I.%I t', n.nspname, c.relname), false, true, '')))[1]::text, ',' ORDER BY c.relname) "
                  "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname = 'public' AND c.relkind = 'r') "
                  "|| '|seq ' || (SELECT last_value || ',' || is_called FROM order_seq) "
                  "|| '|lo ' || (SELECT count(*) FROM pg_largeobject_metadata) "
                  "|| '|locks ' || (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory') "
                  "|| '|counter ' || (SELECT n FROM counters)");
}

TEST(DisguisedWrites, PostgresUnchangedWithAndWithoutGuard) {
  remove_files();
  pg::TempDatabase db("assistant_corpus");
  pg::psql(db.name(),
           "CREATE TABLE accounts (id uuid PRIMARY KEY, owner text NOT NULL, balance numeric(12,2), meta jsonb, "
           "note text);"
           "INSERT INTO accounts VALUES ('0b7e6f2a-4c1d-4e8b-9a51-2f0c3d4e5f60', 'Zoë', 1234.50, "
           "'{\"tier\": \"gold\", \"tags\": [1, 2]}', E'line one\\nline two'),"
           "('1c8f7a3b-5d2e-4f9c-8b62-3a1d4e5f6071', 'O''Brien', -0.01, NULL, NULL);"
           "CREATE TABLE \"odd.name \"\"q\"\"\" (k int PRIMARY KEY, \"Mixed Case\" bytea);"
           "INSERT INTO \"odd.name \"\"q\"\"\" VALUES (1, '\\x00ff10'::bytea);"
           "CREATE TABLE counters (n int); INSERT INTO counters VALUES (0);"
           "CREATE SEQUENCE order_seq; SELECT nextval('order_seq');"
           "CREATE FUNCTION bump_counter() RETURNS int LANGUAGE sql AS "
           "'UPDATE counters SET n = n + 1 RETURNING n';"
           "SELECT lo_from_bytea(0, 'seed'::bytea);");
  ToolBench bench;
  bench.app.add_pg_connection("pg-corpus", db.name());
  auto ctx = bench.context("pg-corpus", db.name(), DatabaseType::Postgresql);
  const auto settings = [&] {
    auto r = bench.user_query("pg-corpus",
                              "SELECT current_setting('search_path') || '|' || current_setting('statement_timeout') "
                              "|| '|' || current_setting('transaction_read_only')");
    return r.rows.at(0).at(0).get<std::string>();
  };
  const std::string session_before = settings();
  run_corpus(bench, *ctx, "postgresql", [&] { return pg_snapshot(db.name()); });
  EXPECT_EQ(settings(), session_before);
  EXPECT_EQ(session_before, "\"$user\", public|0|off");
}

std::string my_snapshot(const std::string& db) {
  return my::mariadb(db, "SELECT GROUP_CONCAT(table_name ORDER BY table_name) FROM information_schema.tables "
                         "WHERE table_schema = DATABASE()") +
         "|" + my::mariadb(db, "CHECKSUM TABLE accounts, counters") + "|" +
         my::mariadb(db, "SELECT COUNT(*), GROUP_CONCAT(id ORDER BY id) FROM accounts") + "|" +
         my::mariadb(db, "SELECT n FROM counters");
}

TEST(DisguisedWrites, MariaDbUnchangedWithAndWithoutGuard) {
  remove_files();
  my::TempDatabase db("assistant_corpus");
  my::mariadb(db.name(),
              "CREATE TABLE accounts (id varchar(36) PRIMARY KEY, owner text NOT NULL, balance decimal(12,2), "
              "meta json, note text, raw blob);"
              "INSERT INTO accounts VALUES ('0b7e6f2a-4c1d-4e8b-9a51-2f0c3d4e5f60', 'Zoë', 1234.50, "
              "'{\"tier\": \"gold\"}', 'line one\\nline two', X'00FF10'),"
              "('1c8f7a3b-5d2e-4f9c-8b62-3a1d4e5f6071', 'O''Brien', -0.01, NULL, NULL, NULL);"
              "CREATE TABLE counters (n int); INSERT INTO counters VALUES (0);");
  try {
    my::mariadb(db.name(), "DELIMITER //\nCREATE FUNCTION bump_counter() RETURNS int MODIFIES SQL DATA BEGIN "
                           "UPDATE counters SET n = n + 1; RETURN 1; END//\nDELIMITER ;");
  } catch (const std::exception&) {
    // Without the function its call fails as an unknown function.
  }
  ToolBench bench;
  bench.app.add_connection("my-corpus", my::url(db.name()), false, "mariadb");
  auto ctx = bench.context("my-corpus", db.name(), DatabaseType::Mariadb);
  const auto settings = [&] {
    auto r = bench.user_query("my-corpus", "SELECT CONCAT_WS('|', @@session.sql_mode, @@session.autocommit, "
                                           "@@session.max_statement_time, IFNULL(@v, 'unset'), IFNULL(@w, 'unset'), "
                                           "IS_USED_LOCK('korvanest') IS NULL)");
    return r.rows.at(0).at(0).dump();
  };
  const std::string session_before = settings();
  run_corpus(bench, *ctx, "mysql", [&] { return my_snapshot(db.name()); });
  EXPECT_EQ(settings(), session_before);
}

TEST(DisguisedWrites, SqliteUnchangedWithAndWithoutGuard) {
  remove_files();
  const std::string path = "/tmp/korvanest-assistant-corpus-" + std::to_string(::getpid()) + ".db";
  std::filesystem::remove(path);
  ToolBench bench;
  bench.app.add_connection("lite-corpus", "sqlite://" + path, false, "sqlite");
  for (const char* sql : {"CREATE TABLE accounts (id TEXT PRIMARY KEY, owner TEXT NOT NULL, balance NUMERIC, raw BLOB)",
                          "INSERT INTO accounts VALUES ('a1', 'Zoë', 12.5, X'00FF'), ('b2', 'O''Brien', NULL, NULL)",
                          "CREATE TABLE \"odd.name \"\"q\"\"\" (k INTEGER PRIMARY KEY, v TEXT)",
                          "INSERT INTO \"odd.name \"\"q\"\"\" VALUES (1, 'multi\nline')"}) {
    bench.user_query("lite-corpus", sql);
  }
  auto ctx = bench.context("lite-corpus", std::nullopt, DatabaseType::Sqlite);
  const auto snapshot = [&] {
    auto tables = bench.user_query("lite-corpus", "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                                  "ORDER BY name)");
    auto rows = bench.user_query("lite-corpus", "SELECT count(*) || ':' || group_concat(id || owner || "
                                                "ifnull(balance, '') || ifnull(hex(raw), ''), ',') FROM accounts");
    auto pragmas = bench.user_query("lite-corpus", "SELECT (SELECT user_version FROM pragma_user_version) || ',' || "
                                                   "(SELECT journal_mode FROM pragma_journal_mode) || ',' || "
                                                   "(SELECT query_only FROM pragma_query_only)");
    return tables.rows.at(0).at(0).dump() + rows.rows.at(0).at(0).dump() + pragmas.rows.at(0).at(0).dump();
  };
  run_corpus(bench, *ctx, "sqlite", snapshot);
  // The user's connection still writes.
  bench.user_query("lite-corpus", "INSERT INTO accounts VALUES ('c3', 'x', 1, NULL)");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvanest::testing::assistant
