/*
 * Runs the schema migrations on real SQLite files and compares the outcome with a full description
 * of the final schema. Stores are opened at a chosen version, filled with rows by raw SQL, then
 * migrated the rest of the way, so that both the printed progress and the surviving data can be
 * checked. Other tests break a step on purpose, kill a child process in the middle of one, or
 * tamper with the recorded versions, and expect the store to stay at the last completed step. The
 * progress text is derived from store::migrations(), while columns, foreign keys, indexes and
 * seeded rows are written out by hand, so a schema change needs a matching edit here.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "store_test_support.hpp"

namespace korvanest {
namespace {

using namespace testing;

// Builds the expected output from the migration list itself, two lines per step, so a renamed step
// needs no change here. The count of 25 and the final version are still fixed in the tests.
std::string fresh_store_lines() {
  std::string out;
  for (const auto& m : store::migrations()) {
    out += "Applying migration: " + std::string(m.name) + " (v" + std::to_string(m.version) + ")\n";
    out += "\u2713 Migration applied successfully: " + std::string(m.name) + "\n";
  }
  return out;
}

// Flattens each result row into one string with "|" between the columns, so that a whole result
// can be compared with a list of literals: a row of 1, 'c1' and NULL reads "1|c1|NULL". A text
// value "NULL" would look the same as a real NULL, and a "|" inside a value is not escaped.
std::vector<std::string> strings(const store::Storage& s, const std::string& sql) {
  return s.with_connection([&](store::Database& d) {
    return store::query_rows(d, sql, [](const store::Statement& r) {
      std::string row;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i) row += "|";
        // The type is asked for before the text, because SQLite's column type is only meaningful
        // until a conversion has taken place. Building the std::string copies the bytes at once,
        // as SQLite's pointer does not outlast the next step.
        row += r.column_type(i) == SQLITE_NULL ? "NULL" : std::string(reinterpret_cast<const char*>(
                                                              sqlite3_column_text(r.handle(), i)));
      }
      return row;
    });
  });
}

TEST(Migrations, AFreshStorePrintsEveryStepAndASecondStartOnlyTheUpToDateLine) {
  TempDir tmp;
  {
    // This store lives in an inner block so that it is closed before the file is opened again; the
    // second run therefore has to learn the version from disk.
    auto s = store::Storage::open(tmp.file("korvanest.db"));
    std::ostringstream out;
    store::run_migrations(s, out);
    EXPECT_EQ(out.str(), fresh_store_lines());
    auto recorded = strings(s, "SELECT version, name FROM schema_migrations ORDER BY version");
    // An ASSERT, since the loop below indexes 25 entries and would read past the end of a shorter
    // list.
    ASSERT_EQ(recorded.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
      // Row i must hold version i + 1, so the versions run from 1 to 25 without a gap and in the
      // order of the migration list.
      EXPECT_EQ(recorded[i], std::to_string(i + 1) + "|" + std::string(store::migrations()[i].name));
    }
  }
  auto s = store::Storage::open(tmp.file("korvanest.db"));
  std::ostringstream out;
  store::run_migrations(s, out);
  EXPECT_EQ(out.str(), "Database schema is up to date (version 25)\n");
  EXPECT_EQ(store::current_schema_version(s), 25u);
}

// The final schema, column by column: name|type|notnull|default|pk.
const std::map<std::string, std::vector<std::string>> kFinalColumns = {
    {"connection_groups",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "description|TEXT|0|NULL|0", "color|TEXT|0|NULL|0",
      "icon|TEXT|0|NULL|0", "expanded|INTEGER|1|0|0", "parent_id|TEXT|0|NULL|0", "order_index|INTEGER|1|0|0",
      "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}},
    {"connections",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "database_type|TEXT|1|NULL|0", "config|TEXT|1|NULL|0",
      "group_id|TEXT|0|NULL|0", "color|TEXT|0|NULL|0", "icon|TEXT|0|NULL|0", "favorite|INTEGER|1|0|0",
      "last_connected|TEXT|0|NULL|0", "notes|TEXT|0|NULL|0", "status|TEXT|1|'inactive'|0",
      "order_index|INTEGER|1|0|0", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0", "tags|TEXT|0|NULL|0",
      "read_only|INTEGER|1|0|0"}},
    {"query_folders",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "parent_id|TEXT|0|NULL|0", "connection_id|TEXT|0|NULL|0",
      "position|INTEGER|0|0|0", "expanded|INTEGER|0|0|0", "description|TEXT|0|NULL|0", "color|TEXT|0|NULL|0",
      "icon|TEXT|0|NULL|0", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}},
    {"saved_queries",
     {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "database|TEXT|0|NULL|0", "query|TEXT|1|NULL|0",
      "description|TEXT|0|NULL|0", "folder_id|TEXT|0|NULL|0", "position|INTEGER|0|NULL|0", "tags|TEXT|0|NULL|0",
      "last_executed_at|TEXT|0|NULL|0", "execution_count|INTEGER|0|NULL|0",
      "average_execution_time|INTEGER|0|NULL|0", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0",
      "query_language|TEXT|1|'sql'|0"}},
    {"history",
     {"id|INTEGER|0|NULL|1", "connection_id|TEXT|1|NULL|0", "sql|TEXT|1|NULL|0", "status|TEXT|1|NULL|0",
      "duration_ms|INTEGER|1|NULL|0", "error_message|TEXT|0|NULL|0", "rows_affected|INTEGER|0|NULL|0",
      "executed_at|TEXT|1|NULL|0"}},
    {"table_filter_states",
     {"id|TEXT|1|NULL|1", "connection_id|TEXT|1|NULL|0", "database_name|TEXT|1|NULL|0", "table_name|TEXT|1|NULL|0",
      "filters|TEXT|1|NULL|0", "show_filters|BOOLEAN|1|0|0", "created_at|TIMESTAMP|1|CURRENT_TIMESTAMP|0",
      "updated_at|TIMESTAMP|1|CURRENT_TIMESTAMP|0"}},
    {"ai_provider_configs",
     {"id|TEXT|0|NULL|1", "provider_type|TEXT|1|NULL|0", "display_name|TEXT|1|''|0", "api_key|TEXT|1|''|0",
      "base_url|TEXT|1|''|0", "default_model|TEXT|1|''|0", "custom_headers|TEXT|1|'{}'|0", "models|TEXT|1|'[]'|0",
      "is_connected|INTEGER|1|0|0", "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0"}},
    {"ai_conversations",
     {"id|TEXT|0|NULL|1", "provider_type|TEXT|1|NULL|0", "model|TEXT|1|NULL|0", "title|TEXT|1|''|0",
      "created_at|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0", "connection_id|TEXT|0|NULL|0",
      "database|TEXT|0|NULL|0"}},
    {"ai_messages",
     {"id|TEXT|0|NULL|1", "conversation_id|TEXT|1|NULL|0", "role|TEXT|1|NULL|0", "content|TEXT|1|NULL|0",
      "created_at|TEXT|1|NULL|0", "content_blocks|TEXT|0|NULL|0"}},
    {"backup_history",
     {"id|TEXT|0|NULL|1", "connection_id|TEXT|1|NULL|0", "connection_name|TEXT|1|NULL|0",
      "database_type|TEXT|1|NULL|0", "operation|TEXT|1|NULL|0", "file_path|TEXT|1|NULL|0",
      "file_size|INTEGER|0|NULL|0", "duration_ms|INTEGER|1|0|0", "status|TEXT|1|NULL|0",
      "error_message|TEXT|0|NULL|0", "created_at|TEXT|1|datetime('now')|0"}},
    {"connection_tags",
     {"id|TEXT|0|NULL|1", "label|TEXT|1|NULL|0", "color|TEXT|1|NULL|0", "created_at|TEXT|1|NULL|0",
      "updated_at|TEXT|1|NULL|0"}},
    {"encryption_meta",
     {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0", "created_at|TEXT|1|datetime('now')|0",
      "updated_at|TEXT|1|datetime('now')|0"}},
    {"user_settings", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0", "updated_at|TEXT|1|datetime('now')|0"}},
    {"schema_migrations", {"version|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "applied_at|TEXT|1|NULL|0"}},
    {"backup_outputs",
     {"path|TEXT|1|NULL|1", "format|TEXT|1|NULL|0", "device|INTEGER|1|NULL|0", "inode|INTEGER|1|NULL|0",
      "size|INTEGER|1|NULL|0", "modified_ns|INTEGER|1|NULL|0", "written_at|TEXT|1|datetime('now')|0"}},
};

// table.from -> table(to) ON DELETE action
const std::set<std::string> kFinalForeignKeys = {
    "connection_groups.parent_id->connection_groups(id) CASCADE",
    "connections.group_id->connection_groups(id) SET NULL",
    "query_folders.parent_id->query_folders(id) CASCADE",
    "query_folders.connection_id->connections(id) CASCADE",
    "saved_queries.folder_id->query_folders(id) SET NULL",
    "history.connection_id->connections(id) CASCADE",
    "table_filter_states.connection_id->connections(id) CASCADE",
    "ai_messages.conversation_id->ai_conversations(id) CASCADE",
    "backup_history.connection_id->connections(id) CASCADE",
};

// Only indexes made by a CREATE INDEX statement belong here. Those SQLite creates by itself for
// PRIMARY KEY and UNIQUE constraints are filtered out by the query that is compared with this set.
const std::set<std::string> kFinalIndexes = {
    "idx_connection_groups_parent_id", "idx_connections_group_id",        "idx_connections_database_type",
    "idx_connections_favorite",        "idx_query_folders_parent_id",     "idx_query_folders_connection_id",
    "idx_saved_queries_folder_id",     "idx_saved_queries_position",      "idx_history_connection_id",
    "idx_history_executed_at",         "idx_history_status",              "idx_table_filter_states_unique",
    "idx_table_filter_states_connection", "idx_ai_conversations_updated_at", "idx_ai_messages_conversation_id",
    "idx_backup_history_connection",   "idx_backup_history_created",      "idx_history_connection_executed",
};

// Compares a migrated store with the tables above. Names of tables, indexes and foreign keys are
// compared as sets, so their order is free and an extra one fails as much as a missing one.
// Columns are compared as lists, so their order counts too. Used after a fresh start, after
// upgrades from old versions and after a killed process, so that each route has to end in the same
// schema.
void expect_final_schema(const store::Storage& s) {
  std::set<std::string> tables;
  // sqlite_sequence is SQLite's own bookkeeping for AUTOINCREMENT, and the search index tables are
  // counted separately below. The underscore is escaped because LIKE would otherwise take it as
  // any single character.
  for (auto& t : strings(s, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
                            "AND name NOT LIKE 'history\\_fts%' ESCAPE '\\'")) {
    tables.insert(t);
  }
  // The statement search index and its shadow tables.
  EXPECT_EQ(strings(s, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'history\\_fts%' "
                       "ESCAPE '\\'"),
            std::vector<std::string>{"5"});
  std::set<std::string> expected_tables;
  for (auto& [name, cols] : kFinalColumns) expected_tables.insert(name);
  EXPECT_EQ(tables, expected_tables);

  std::set<std::string> fks;
  for (auto& [table, cols] : kFinalColumns) {
    // A default is reported as its SQL text, which is why the expected lists hold 'inactive' with
    // its quotes, while "NULL" there means that no default is declared. The last field is the
    // column's place in the primary key, 0 for a column outside it.
    EXPECT_EQ(strings(s, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"),
              cols)
        << table;
    // Each row is split again at "|" to rebuild the notation of kFinalForeignKeys. For the table
    // connections, "group_id|connection_groups|id|SET NULL" becomes
    // "connections.group_id->connection_groups(id) SET NULL". The four selected columns guarantee
    // the four parts that are indexed.
    for (auto& fk : strings(s, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                                   table + "')")) {
      std::vector<std::string> parts;
      std::stringstream ss(fk);
      for (std::string p; std::getline(ss, p, '|');) parts.push_back(p);
      fks.insert(table + "." + parts[0] + "->" + parts[1] + "(" + parts[2] + ") " + parts[3]);
    }
  }
  EXPECT_EQ(fks, kFinalForeignKeys);

  std::set<std::string> indexes;
  // Automatic indexes have a NULL sql column, so this condition leaves just the ones created by
  // statement.
  for (auto& i : strings(s, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    indexes.insert(i);
  }
  EXPECT_EQ(indexes, kFinalIndexes);
  // The name of an index says nothing about its sort direction, so the stored statement is
  // searched: 0 means that DESC does not occur in it.
  EXPECT_EQ(strings(s, "SELECT sql LIKE '%DESC%' FROM sqlite_master WHERE name = 'idx_history_executed_at'"),
            std::vector<std::string>{"0"});
  // UNIQUE(name) survives every rebuild of connections.
  EXPECT_EQ(strings(s, "SELECT COUNT(*) FROM pragma_index_list('connections') WHERE origin = 'u'"),
            std::vector<std::string>{"1"});
  // Being present is not enough for this index: without the unique flag, the same table could hold
  // two filter states for one key.
  EXPECT_EQ(strings(s, "SELECT \"unique\" FROM pragma_index_list('table_filter_states') "
                       "WHERE name = 'idx_table_filter_states_unique'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(strings(s, "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name"),
            (std::vector<std::string>{"cleanup_old_history", "history_fts_delete", "history_fts_insert",
                                      "update_table_filter_states_timestamp"}));
  // SQLite keeps foreign key enforcement per connection, and a migration that rebuilds tables may
  // have to switch it off. If it stayed off, the ON DELETE actions checked above would be declared
  // but would not run.
  EXPECT_EQ(strings(s, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(Migrations, TheFinalSchemaIsExactAndSeeded) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  expect_final_schema(s);
  // Sorting by rowid also fixes the order in which the settings were seeded. The values are text,
  // hence "2.0" and "true" exactly as written.
  EXPECT_EQ(strings(s, "SELECT key, value FROM user_settings ORDER BY rowid"),
            (std::vector<std::string>{"pool.lease_duration_ms|3600000", "pool.ping_timeout_secs|10",
                                      "pool.heartbeat_interval_secs|30", "session.cleanup_interval_secs|600",
                                      "session.inactivity_threshold_secs|1800", "reconnect.max_attempts|5",
                                      "reconnect.initial_delay_ms|1000", "reconnect.max_delay_ms|30000",
                                      "reconnect.backoff_multiplier|2.0", "logging.level|info",
                                      "logging.show_elapsed_time|true", "logging.show_file|false",
                                      "logging.show_line_number|true"}));
  EXPECT_EQ(strings(s, "SELECT id, label, color FROM connection_tags ORDER BY rowid"),
            (std::vector<std::string>{"tag-local|Local|#6b7280", "tag-development|Development|#3b82f6",
                                      "tag-staging|Staging|#f59e0b", "tag-production|Production|#ef4444",
                                      "tag-test|Test|#8b5cf6"}));
}

// The output expected from a store that has the steps before `first` behind it: lines_from(2)
// leaves out version 1 alone, and lines_from(1) would equal fresh_store_lines().
std::string lines_from(std::uint32_t first) {
  std::string out;
  for (const auto& m : store::migrations()) {
    if (m.version < first) continue;
    out += "Applying migration: " + std::string(m.name) + " (v" + std::to_string(m.version) + ")\n";
    out += "\u2713 Migration applied successfully: " + std::string(m.name) + "\n";
  }
  return out;
}

// Runs the pending steps and hands back what they printed, so one comparison with lines_from shows
// which steps ran and in which order.
std::string migrate(const store::Storage& s) {
  std::ostringstream out;
  store::run_migrations(s, out);
  return out.str();
}

// A store as the first version left it, with rows in every table.
void fill_v1_store(const store::Storage& s) {
  // The rows are chosen to force decisions later on. c3 is inserted first but created last, and c1
  // and c2 share a creation time, so ordering must use the time and then the id. '42' already has
  // order index 7. One history row stores its connection id as the number 42, and the history ids
  // have gaps. History is dated now, because a trigger in later versions removes rows older than
  // 30 days.
  exec(s, R"(
    INSERT INTO connection_groups (id, name, order_index, created_at, updated_at) VALUES
      ('g2', 'Second', 0, '2024-01-02 00:00:00', '2024-01-02 00:00:00'),
      ('g1', 'First', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
      ('g1a', 'Child', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00');
    UPDATE connection_groups SET parent_id = 'g1' WHERE id = 'g1a';
    INSERT INTO connections (id, name, database_type, config, group_id, status, connection_state, error_message,
                             order_index, created_at, updated_at) VALUES
      ('c3', 'three', 'postgresql', '{"type":"postgresql"}', NULL, 'inactive', 'connected', 'x', 0,
       '2024-01-03 00:00:00', '2024-01-03 00:00:00'),
      ('c1', 'one', 'mysql', '{"type":"mysql"}', NULL, 'active', 'disconnected', NULL, 0,
       '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
      ('c2', 'two', 'sqlite', '{"type":"sqlite"}', NULL, 'error', NULL, NULL, 0,
       '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
      ('42', 'numeric id', 'redis', '{"type":"redis"}', NULL, 'inactive', NULL, NULL, 7,
       '2024-01-04 00:00:00', '2024-01-04 00:00:00'),
      ('c5', 'grouped', 'postgresql', '{"type":"postgresql"}', 'g1', 'inactive', NULL, NULL, 0,
       '2024-01-05 00:00:00', '2024-01-05 00:00:00');
    INSERT INTO query_folders (id, name, connection_id, created_at, updated_at) VALUES
      ('f1', 'Folder', 'c1', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
    INSERT INTO saved_queries (id, name, query, folder_id, tags, created_at, updated_at) VALUES
      ('q1', 'Q', 'SELECT 1', 'f1', '["a"]', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
    INSERT INTO history (id, connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at) VALUES
      (10, 'c1', 'SELECT 1', 'success', 5, NULL, 1, datetime('now')),
      (20, 42, 'SELECT 2', 'error', 6, 'boom', NULL, datetime('now')),
      (30, 'c2', 'SELECT 3', 'success', 7, NULL, 3, datetime('now'));
  )");
}

TEST(Migrations, AVersion1StoreMigratesWithoutLosingARow) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"), nullptr, 1);
  fill_v1_store(s);
  // Exactly steps 2 to 25 must be announced: repeating step 1 or leaving one out changes the text.
  EXPECT_EQ(migrate(s), lines_from(2));
  expect_final_schema(s);

  // History keeps every row, in order, with new consecutive ids and text ids.
  EXPECT_EQ(strings(s, "SELECT id, connection_id, typeof(connection_id), sql, status, duration_ms, error_message, "
                       "rows_affected FROM history ORDER BY id"),
            (std::vector<std::string>{"1|c1|text|SELECT 1|success|5|NULL|1", "2|42|text|SELECT 2|error|6|boom|NULL",
                                      "3|c2|text|SELECT 3|success|7|NULL|3"}));
  // Order indexes 0 or NULL become 100, 200, ... by creation time, then id, per group.
  EXPECT_EQ(strings(s, "SELECT id, order_index, read_only, tags FROM connections ORDER BY id"),
            (std::vector<std::string>{"42|7|0|NULL", "c1|100|0|NULL", "c2|200|0|NULL", "c3|300|0|NULL",
                                      "c5|100|0|NULL"}));
  // Numbering starts again among the children of each parent. g1 and g2 are both at the top level
  // and get 100 and 200 by creation time, although g2 was inserted first; g1a is alone under g1
  // and gets 100. The connections above follow the same pattern, with c5 alone in its group, while
  // '42' keeps its 7.
  EXPECT_EQ(strings(s, "SELECT id, order_index FROM connection_groups ORDER BY id"),
            (std::vector<std::string>{"g1|100", "g1a|100", "g2|200"}));
  EXPECT_EQ(strings(s, "SELECT id, query_language, tags, folder_id FROM saved_queries"),
            std::vector<std::string>{"q1|sql|[\"a\"]|f1"});
  EXPECT_EQ(count_rows(s, "query_folders"), 1);
}

// A store at version 17 with rows in the tables that migration 18 rebuilds.
void fill_v17_store(const store::Storage& s) {
  // s3 and b2 name a connection 'gone' that does not exist, which these two tables still accept at
  // version 17. The rebuilt tables have a foreign key, so these two rows have no place in them.
  // The changed logging level and the extra 'theme' setting show whether later steps overwrite
  // what a user has set.
  exec(s, R"(
    INSERT INTO connections (id, name, database_type, config, created_at, updated_at, tags) VALUES
      ('c1', 'one', 'postgresql', '{"type":"postgresql"}', '2024-01-01 00:00:00', '2024-01-01 00:00:00', '["tag-test"]'),
      ('c2', 'two', 'mysql', '{"type":"mysql"}', '2024-01-02 00:00:00', '2024-01-02 00:00:00', NULL);
    INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, show_filters,
                                     created_at, updated_at) VALUES
      ('s1', 'c1', 'db', 'users', '{"filters":[]}', 1, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
      ('s2', 'c2', 'db', 'users', '{"filters":[]}', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
      ('s3', 'gone', 'db', 'users', '{"filters":[]}', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00');
    INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, file_size,
                                duration_ms, status, error_message, created_at) VALUES
      ('b1', 'c1', 'one', 'postgresql', 'backup', '/tmp/a.sql', 10, 5, 'success', NULL, '2024-01-01 00:00:00'),
      ('b2', 'gone', 'old', 'mysql', 'restore', '/tmp/b.sql', NULL, 0, 'failed', 'x', '2024-01-01 00:00:00');
    INSERT INTO ai_conversations (id, provider_type, model, title, created_at, updated_at) VALUES
      ('a1', 'openai', 'm', 't', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
    INSERT INTO ai_messages (id, conversation_id, role, content, created_at) VALUES
      ('m1', 'a1', 'user', 'hi', '2024-01-01 00:00:00');
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES
      ('c1', 'SELECT 1', 'success', 1, datetime('now'));
    INSERT OR REPLACE INTO user_settings (key, value) VALUES ('logging.level', 'debug'), ('theme', 'dark');
    INSERT INTO encryption_meta (key, value) VALUES ('credentials_migrated', 'true');
  )");
}

TEST(Migrations, AVersion17StoreMigratesWithoutLosingARow) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"), nullptr, 17);
  fill_v17_store(s);
  EXPECT_EQ(migrate(s), lines_from(18));
  expect_final_schema(s);
  // Only the states and backups of connections that no longer exist are gone.
  EXPECT_EQ(strings(s, "SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, "
                       "updated_at FROM table_filter_states ORDER BY id"),
            (std::vector<std::string>{"s1|c1|db|users|{\"filters\":[]}|1|2024-01-01 00:00:00|2024-01-01 00:00:00",
                                      "s2|c2|db|users|{\"filters\":[]}|0|2024-01-01 00:00:00|2024-01-01 00:00:00"}));
  // b2 belonged to the missing connection and is dropped; b1 keeps each of its values, the
  // creation time included.
  EXPECT_EQ(strings(s, "SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size, "
                       "duration_ms, status, error_message, created_at FROM backup_history"),
            (std::vector<std::string>{"b1|c1|one|postgresql|backup|/tmp/a.sql|10|5|success|NULL|2024-01-01 00:00:00"}));
  EXPECT_EQ(strings(s, "SELECT id, tags, read_only FROM connections ORDER BY id"),
            (std::vector<std::string>{"c1|[\"tag-test\"]|0", "c2|NULL|0"}));
  EXPECT_EQ(strings(s, "SELECT id, content, content_blocks FROM ai_messages"), std::vector<std::string>{"m1|hi|NULL"});
  EXPECT_EQ(strings(s, "SELECT id, connection_id, database FROM ai_conversations"),
            std::vector<std::string>{"a1|NULL|NULL"});
  EXPECT_EQ(count_rows(s, "history"), 1);
  // The user's 'debug' must not be put back to the seeded 'info'. Sorted by key, logging.level
  // comes before theme.
  EXPECT_EQ(strings(s, "SELECT value FROM user_settings WHERE key IN ('logging.level', 'theme') ORDER BY key"),
            (std::vector<std::string>{"debug", "dark"}));
  EXPECT_EQ(count_rows(s, "encryption_meta"), 1);

  // The rebuilt tables now follow their connection.
  exec(s, "DELETE FROM connections WHERE id = 'c1'");
  // s1 goes together with c1 and s2 stays with c2. Before the rebuild the table had no such link,
  // as the accepted row for 'gone' shows.
  EXPECT_EQ(strings(s, "SELECT id FROM table_filter_states"), std::vector<std::string>{"s2"});
  // b1 was the one backup row left after the migration, and it belonged to c1.
  EXPECT_EQ(count_rows(s, "backup_history"), 0);
  EXPECT_EQ(count_rows(s, "history"), 0);
}

// History rows stored before the writer knew each form of secret are
// masked once, the search index built again from them, and the store's
// file holds none of the secrets afterwards.
TEST(Migrations, HistorySecretsStoredEarlierAreMaskedOnce) {
  TempDir tmp;
  const std::string path = tmp.file("korvanest.db");
  // Stops at version 24, so that the rows below are stored unmasked and step 25 alone is left to
  // handle them.
  auto s = open_migrated(path, nullptr, 24);
  exec(s, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
          "('c1', 'one', 'redis', '{}', datetime('now'), datetime('now'))");
  // Input and expected result side by side. An empty error stands for NULL in the database, both
  // when it is inserted and when the expected text is built.
  struct Row {
    std::string sql, error, stored_sql, stored_error;
  };
  // Each form hides its secret in a different place: as a bare argument, after a user name, in a
  // setting, in a clause, and within a quoted connection string. The fourth row repeats its secret
  // in the error message, which has to be masked as well. The last row has no secret and must come
  // through unchanged.
  const std::vector<Row> rows = {
      {"AUTH Old-Secret-1", "", "AUTH ***", ""},
      {"HELLO 3 AUTH default Old-Secret-2", "", "HELLO 3 AUTH default ***", ""},
      {"CONFIG SET requirepass Old-Secret-3", "", "CONFIG SET requirepass ***", ""},
      {"CREATE USER u IDENTIFIED BY OldSecret4", "syntax error near 'OldSecret4' at line 1",
       "CREATE USER u IDENTIFIED BY ***", "syntax error near '***' at line 1"},
      {"SELECT dblink('host=h password=Old-Secret-5')", "", "SELECT dblink('host=h password=***')", ""},
      {"SELECT 1", "", "SELECT 1", ""},
  };
  for (const auto& r : rows) {
    s.with_connection([&](store::Database& db) {
      auto st = db.prepare("INSERT INTO history (connection_id, sql, status, duration_ms, error_message, executed_at) "
                           "VALUES ('c1', ?1, 'error', 1, ?2, datetime('now'))");
      // An empty optional binds NULL, so rows without an error look the way they would after a
      // successful statement.
      st.bind_all(r.sql, r.error.empty() ? std::optional<std::string>() : r.error);
      st.run();
    });
  }
  EXPECT_EQ(migrate(s), lines_from(25));
  std::vector<std::string> expected;
  for (const auto& r : rows) expected.push_back(r.stored_sql + "|" + (r.error.empty() ? "NULL" : r.stored_error));
  EXPECT_EQ(strings(s, "SELECT sql, error_message FROM history ORDER BY id"), expected);
  // The search index follows the masked rows.
  EXPECT_EQ(strings(s, "SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"Old-Secret\"'"),
            std::vector<std::string>{"0"});
  // The count of 0 above would also hold for an empty index. Finding "HELLO 3" once shows that the
  // index was filled again from the masked rows.
  EXPECT_EQ(strings(s, "SELECT count(*) FROM history_fts WHERE history_fts MATCH '\"HELLO 3\"'"),
            std::vector<std::string>{"1"});
  // Looks at the raw bytes of whatever is in the directory, so a journal or other side file counts
  // as well as the database. SQL queries could not show this, since SQLite may leave deleted
  // content in unused parts of its pages.
  for (const auto& file : std::filesystem::directory_iterator(tmp.path)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("Old-Secret"), std::string::npos) << file.path();
    // The fourth secret is spelled without hyphens, so the search for "Old-Secret" does not cover
    // it.
    EXPECT_EQ(bytes.find("OldSecret4"), std::string::npos) << file.path();
  }
}

TEST(Migrations, OnlyTheHighestRecordedVersionCounts) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"), nullptr, 5);
  // Leaves a gap in the record: version 5 is noted but 1 to 4 are not. Going by missing entries
  // would run the early steps again on tables that already exist.
  exec(s, "DELETE FROM schema_migrations WHERE version <> 5");
  EXPECT_EQ(migrate(s), lines_from(6));
  // The old entry for 5 plus the twenty new ones for 6 to 25 make 21, and the missing lower
  // entries are not filled in.
  EXPECT_EQ(strings(s, "SELECT MIN(version), COUNT(*) FROM schema_migrations"), std::vector<std::string>{"5|21"});
}

TEST(Migrations, AStoreFromALaterBuildIsLeftAlone) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  // 30 lies above the newest step known here, 25. Nothing may run, and the line reports the
  // version recorded in the store, not the newest one in the list.
  exec(s, "INSERT INTO schema_migrations VALUES (30, 'future', datetime('now'))");
  EXPECT_EQ(migrate(s), "Database schema is up to date (version 30)\n");
}

// If an unreadable version were taken as 0, the steps would start from the beginning on a store
// that holds data. The test therefore expects an error and checks that the connection is still
// there.
TEST(Migrations, AnUnreadableVersionStopsInsteadOfStartingOver) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  // 4294967296 is 2 to the power of 32, one more than a 32-bit unsigned version can hold. Cutting
  // it down to 32 bits would give 0, which looks like a new store.
  exec(s, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
          "VALUES ('c1', 'one', 'postgresql', '{}', 'x', 'x');"
          "INSERT INTO schema_migrations VALUES (4294967296, 'bad', datetime('now'));");
  std::ostringstream out;
  try {
    store::run_migrations(s, out);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to read schema version: Integer 4294967296 out of range at index 0");
  }
  // No step was announced, so the failure came before any migration began.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(count_rows(s, "connections"), 1);
}

TEST(Migrations, AFailingMigrationLeavesNoHalfOfItself) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"), nullptr, 9);
  // Migration 10 drops two columns; take one away first so its third statement fails.
  exec(s, "ALTER TABLE connections DROP COLUMN error_message");
  // Makes sure that a trigger of this name exists before the failing step. The last check then
  // shows that it is still there afterwards, whatever the step did to it before it failed.
  exec(s, "CREATE TRIGGER IF NOT EXISTS cleanup_old_history AFTER INSERT ON history BEGIN SELECT 1; END;");
  std::ostringstream out;
  try {
    store::run_migrations(s, out);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to run migration remove_connection_state: no such column: \"error_message\"");
  }
  // The step was announced but not reported as applied, and no later step was tried after it.
  EXPECT_EQ(out.str(), "Applying migration: remove_connection_state (v10)\n");
  // The version stays at 9, so the next start would take up step 10 again. The column check below
  // belongs to this: connection_state must still exist, since a half-applied step would make that
  // second attempt fail in a different place.
  EXPECT_EQ(store::current_schema_version(s), 9u);
  EXPECT_EQ(strings(s, "SELECT COUNT(*) FROM pragma_table_info('connections') WHERE name = 'connection_state'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(strings(s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'cleanup_old_history'"),
            std::vector<std::string>{"1"});
}

// Runs the migrations in a child process that dies inside migration `version`
// after statement `index` (or at kBeforeCommit).
void die_inside_migration(const std::string& path, std::uint32_t version, std::size_t index) {
  // The caller must have closed its own store by now, because an open SQLite connection must not
  // be carried across fork. Parent and child each open the file for themselves.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      auto s = store::Storage::open(path);
      std::ostringstream quiet;
      store::MigrationOptions options;
      options.on_progress = [&](std::uint32_t v, std::size_t i) {
        // _exit ends the process without running destructors, so nothing gets the chance to roll
        // back or close the database. The file is left as a sudden death of the process would
        // leave it. Status 0 tells the parent that the chosen point was reached.
        if (v == version && i == index) ::_exit(0);
      };
      store::run_migrations(s, quiet, options);
    } catch (...) {
    }
    ::_exit(3);  // never stopped: the kill point was not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status to read, so this comes before the status is
  // compared. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not stop inside migration " << version;
}

// For each kill point the test goes through four stages: fill a store at an earlier version, let a
// child die inside the step, reopen and find the state from before that step, then migrate and
// find the complete final schema. The points lie around the table rebuilds, where a step that was
// not atomic would lose rows.
TEST(Migrations, AProcessKilledInsideAMigrationLosesNothingAndTheNextStartCompletesIt) {
  struct Case {
    std::uint32_t version;
    std::size_t index;  // the statement after which it dies, or the point just before commit
  };
  const Case cases[] = {
      {2, 4},         // history renamed away
      {2, 9},         // rows copied, old table still there
      {2, store::kBeforeCommit},  // everything done but the commit
      {15, 2},        // old tag tables dropped
      {18, 6},        // the old filter-state table dropped
      {18, 13},       // the old backup table dropped
      {18, store::kBeforeCommit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("migration " + std::to_string(c.version) + " index " + std::to_string(c.index));
    TempDir tmp;
    const std::string path = tmp.file("korvanest.db");
    {
      // Steps 2 and 15 begin with the version 1 rows, step 18 with those of version 17. The
      // enclosing block closes this store before the fork.
      auto s = open_migrated(path, nullptr, c.version < 18 ? 1 : 17);
      if (c.version < 18) fill_v1_store(s);
      else fill_v17_store(s);
      // The store is still at version 1 here. Going on to 14 first makes step 15 the next one due,
      // so the child dies in the step under test with the old rows already carried forward.
      if (c.version == 15) {
        std::ostringstream quiet;
        store::MigrationOptions o;
        o.up_to = 14;
        store::run_migrations(s, quiet, o);
      }
    }
    die_inside_migration(path, c.version, c.index);

    auto s = store::Storage::open(path);
    // Reopening lets SQLite undo the unfinished transaction. For a death in step 18 the version
    // must read 17, even if the child got as far as the point just before the commit.
    EXPECT_EQ(store::current_schema_version(s), c.version - 1);
    // The renamed table must have its old name back with its three rows, and the temporary name
    // must be gone, or the rename in the next attempt would collide with it.
    if (c.version == 2) {
      EXPECT_EQ(count_rows(s, "history"), 3);
      EXPECT_EQ(strings(s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history_backup'"),
                std::vector<std::string>{"0"});
    }
    // These are the counts before the step, with the rows of the missing connection still in
    // place: three filter states and two backups.
    if (c.version == 18) {
      EXPECT_EQ(count_rows(s, "table_filter_states"), 3);
      EXPECT_EQ(count_rows(s, "backup_history"), 2);
    }
    // The interrupted step is announced again from its start, followed by the later ones. For a
    // death in step 15 the output begins with version 15.
    EXPECT_EQ(migrate(s), lines_from(c.version));
    expect_final_schema(s);
    if (c.version < 18) {
      EXPECT_EQ(count_rows(s, "history"), 3);
      EXPECT_EQ(count_rows(s, "connections"), 5);
    } else {
      // One less in each table than before the step: s3 and b2 named a connection that does not
      // exist and are left out by the rebuild.
      EXPECT_EQ(count_rows(s, "table_filter_states"), 2);
      EXPECT_EQ(count_rows(s, "backup_history"), 1);
    }
  }
}

TEST(Migrations, CascadesAndTriggersOfTheFinalSchema) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  // Two chains are set up here. Connection c lies in g-sub, which lies in g, while d lies directly
  // in g. Saved query q lies in f-sub, which lies in f, which belongs to c. Deleting c and later g
  // shows how far each delete travels.
  exec(s, R"(
    INSERT INTO connection_groups (id, name, created_at, updated_at) VALUES ('g', 'G', 'x', 'x');
    INSERT INTO connection_groups (id, name, parent_id, created_at, updated_at) VALUES ('g-sub', 'S', 'g', 'x', 'x');
    INSERT INTO connections (id, name, database_type, config, group_id, created_at, updated_at) VALUES
      ('c', 'one', 'postgresql', '{}', 'g-sub', 'x', 'x'),
      ('d', 'two', 'postgresql', '{}', 'g', 'x', 'x');
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES ('c', 'q', 'ok', 1, datetime('now'));
    INSERT INTO query_folders (id, name, connection_id, created_at, updated_at) VALUES ('f', 'F', 'c', 'x', 'x');
    INSERT INTO query_folders (id, name, parent_id, created_at, updated_at) VALUES ('f-sub', 'S', 'f', 'x', 'x');
    INSERT INTO saved_queries (id, name, query, folder_id, created_at, updated_at) VALUES ('q', 'Q', 'q', 'f-sub', 'x', 'x');
    INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) VALUES ('t', 'c', 'd', 't', '{}');
    INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status)
      VALUES ('b', 'c', 'one', 'postgresql', 'backup', '/x', 'success');
    INSERT INTO ai_conversations (id, provider_type, model, created_at, updated_at, connection_id)
      VALUES ('a', 'p', 'm', 'x', 'x', 'c');
  )");
  // 'e' is a new id with a name already taken by c, so the name alone causes the failure. A broken
  // constraint carries the code SYS_004, where a failed migration carries SYS_003.
  try {
    exec(s, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
            "VALUES ('e', 'one', 'mysql', '{}', 'x', 'x')");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: connections.name");
  }
  exec(s, "DELETE FROM connections WHERE id = 'c'");
  for (const char* table : {"history", "query_folders", "table_filter_states", "backup_history"}) {
    EXPECT_EQ(count_rows(s, table), 0) << table;
  }
  // Deleting c removes folder f, and with it f-sub, but the query inside only loses its folder.
  // Written queries outlive the connection they were filed under.
  EXPECT_EQ(strings(s, "SELECT id, folder_id FROM saved_queries"), std::vector<std::string>{"q|NULL"});
  // The conversation still names the deleted connection, because this column has no foreign key,
  // as its absence from kFinalForeignKeys shows.
  EXPECT_EQ(strings(s, "SELECT connection_id FROM ai_conversations"), std::vector<std::string>{"c"});

  exec(s, "DELETE FROM connection_groups WHERE id = 'g'");
  // Deleting g takes its child g-sub along, so no group is left.
  EXPECT_EQ(count_rows(s, "connection_groups"), 0);
  // A connection is not deleted with its group: d stays and becomes ungrouped.
  EXPECT_EQ(strings(s, "SELECT id, group_id FROM connections"), std::vector<std::string>{"d|NULL"});

  // History older than 30 days goes at the next insert.
  exec(s, "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES "
          "('d', 'old', 'ok', 1, '2000-01-01 00:00:00');"
          "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES "
          "('d', 'new', 'ok', 1, datetime('now'));");
  // The row dated 2000 is gone after two inserts, and the one dated now remains. Cleaning up
  // happens in the trigger, so the code that writes history needs no delete of its own.
  EXPECT_EQ(strings(s, "SELECT sql FROM history"), std::vector<std::string>{"new"});

  // A filter-state update that leaves updated_at alone stamps it.
  exec(s, "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, updated_at) "
          "VALUES ('u', 'd', 'db', 't', '{}', '2024-01-01 00:00:00');"
          "UPDATE table_filter_states SET filters = '{\"filters\":[]}' WHERE id = 'u';");
  auto stamped = strings(s, "SELECT updated_at FROM table_filter_states WHERE id = 'u'");
  ASSERT_EQ(stamped.size(), 1u);
  // The trigger replaced the old time, although the UPDATE did not mention the column.
  EXPECT_NE(stamped[0], "2024-01-01 00:00:00");
  // 19 characters is the length of "2024-01-01 00:00:00", so the stamp has seconds but no fraction
  // or time zone.
  EXPECT_EQ(stamped[0].size(), 19u);
  // A time given by the caller must be kept, even in another format. If the trigger stamped each
  // update, this value would be overwritten at once.
  exec(s, "UPDATE table_filter_states SET updated_at = '2030-01-01T00:00:00+00:00' WHERE id = 'u'");
  EXPECT_EQ(strings(s, "SELECT updated_at FROM table_filter_states WHERE id = 'u'"),
            std::vector<std::string>{"2030-01-01T00:00:00+00:00"});
}

}  // namespace
}  // namespace korvanest
