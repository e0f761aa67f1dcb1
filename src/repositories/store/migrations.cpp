/*
 * Brings a SQLite store from whatever schema version it has to the newest one, or to a chosen
 * limit. The SQL scripts are constants listed by version in kMigrations; run_migrations reads the
 * highest version recorded in schema_migrations and hands each later entry, in order, to
 * apply_migration. That runs the script, an optional C++ step, the foreign key checks and the
 * version record in one transaction, so a version is either fully applied and recorded or not at
 * all. Several scripts share macros, so changing a macro changes the scripts of old versions too.
 */
#include "repositories/store/migrations.hpp"

#include <optional>
#include <ostream>
#include <vector>

#include "support/statement_secrets.hpp"

namespace korvanest::repositories::store {
namespace {

// The connections table as it was first defined (two connection-state
// columns, no tags, no read-only flag); `unique_name` adds UNIQUE(name).
#define KORVANEST_CONNECTIONS_FIRST_COLUMNS                                  \
  "    id TEXT PRIMARY KEY,\n"                                               \
  "    name TEXT NOT NULL,\n"                                                \
  "    database_type TEXT NOT NULL,\n"                                       \
  "    config TEXT NOT NULL,\n"                                              \
  "    group_id TEXT REFERENCES connection_groups(id) ON DELETE SET NULL,\n" \
  "    color TEXT,\n"                                                        \
  "    icon TEXT,\n"                                                         \
  "    favorite INTEGER NOT NULL DEFAULT 0,\n"                               \
  "    last_connected TEXT,\n"                                               \
  "    notes TEXT,\n"                                                        \
  "    status TEXT NOT NULL DEFAULT 'inactive',\n"                           \
  "    connection_state TEXT DEFAULT 'disconnected',\n"                      \
  "    error_message TEXT,\n"                                                \
  "    order_index INTEGER NOT NULL DEFAULT 0,\n"                            \
  "    created_at TEXT NOT NULL,\n"                                          \
  "    updated_at TEXT NOT NULL"

// Shared by versions 1, 8 and 9. IF NOT EXISTS lets each of them run it again without failing on
// indexes that are already there.
#define KORVANEST_CONNECTIONS_INDEXES                                                         \
  "CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);\n"           \
  "CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);\n" \
  "CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);\n"

// Each insert into history also deletes entries older than 30 days, so no separate clean-up job is
// needed for this. The comparison is between texts: datetime gives UTC as 'YYYY-MM-DD HH:MM:SS',
// and executed_at has to be stored in a form that sorts alongside it.
#define KORVANEST_HISTORY_CLEANUP_TRIGGER                              \
  "CREATE TRIGGER IF NOT EXISTS cleanup_old_history\n"                 \
  "AFTER INSERT ON history\n"                                          \
  "BEGIN\n"                                                            \
  "    DELETE FROM history WHERE executed_at < datetime('now', '-30 days');\n" \
  "END;\n"

// Works like the history trigger above, but keeps 7 days. Versions 3 and 4 both include it; where
// version 3 has created it, IF NOT EXISTS makes the second one do nothing.
#define KORVANEST_EXECUTION_LOG_CLEANUP_TRIGGER                                      \
  "CREATE TRIGGER IF NOT EXISTS cleanup_old_execution_logs\n"                        \
  "AFTER INSERT ON execution_log\n"                                                  \
  "BEGIN\n"                                                                          \
  "    DELETE FROM execution_log WHERE created_at < datetime('now', '-7 days');\n"   \
  "END;\n"

// The argument is pasted between the keyword and the name, so it is either "IF NOT EXISTS " with
// its trailing space or "". The unique index allows one row per connection, database and table.
// The trigger stamps updated_at only when an UPDATE left it as it was; a writer that sets a new
// time itself keeps that time. Dropping the table drops these objects too, which is why version 18
// has to create them again.
#define KORVANEST_FILTER_STATES_INDEXES_AND_TRIGGER(IF_NOT_EXISTS)                                             \
  "CREATE UNIQUE INDEX " IF_NOT_EXISTS "idx_table_filter_states_unique\n"                                     \
  "    ON table_filter_states(connection_id, database_name, table_name);\n"                                   \
  "CREATE INDEX " IF_NOT_EXISTS "idx_table_filter_states_connection ON table_filter_states(connection_id);\n" \
  "CREATE TRIGGER " IF_NOT_EXISTS "update_table_filter_states_timestamp\n"                                    \
  "AFTER UPDATE ON table_filter_states\n"                                                                     \
  "FOR EACH ROW\n"                                                                                            \
  "WHEN NEW.updated_at = OLD.updated_at\n"                                                                    \
  "BEGIN\n"                                                                                                   \
  "    UPDATE table_filter_states SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;\n"                    \
  "END;\n"

// The tables as of version 1, before later versions alter them. IF NOT EXISTS lets this run on a
// store that already has some of these tables but no version record. The foreign keys decide what
// a delete takes along: a group takes its subgroups but leaves its connections with a NULL
// group_id, a query folder leaves its saved queries with a NULL folder_id, and a connection takes
// its query folders and history. history.connection_id is declared INTEGER here although
// connections.id is TEXT; version 2 rebuilds the table for that.
constexpr std::string_view kInitialSchema =
    "CREATE TABLE IF NOT EXISTS connection_groups (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    color TEXT,\n"
    "    icon TEXT,\n"
    "    expanded INTEGER NOT NULL DEFAULT 0,\n"
    "    parent_id TEXT REFERENCES connection_groups(id) ON DELETE CASCADE,\n"
    "    order_index INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS connections (\n" KORVANEST_CONNECTIONS_FIRST_COLUMNS ",\n"
    "    UNIQUE(name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS query_folders (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    parent_id TEXT REFERENCES query_folders(id) ON DELETE CASCADE,\n"
    "    connection_id TEXT REFERENCES connections(id) ON DELETE CASCADE,\n"
    "    position INTEGER DEFAULT 0,\n"
    "    expanded INTEGER DEFAULT 0,\n"
    "    description TEXT,\n"
    "    color TEXT,\n"
    "    icon TEXT,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS saved_queries (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    database TEXT,\n"
    "    query TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    folder_id TEXT REFERENCES query_folders(id) ON DELETE SET NULL,\n"
    "    position INTEGER,\n"
    "    tags TEXT,\n"
    "    last_executed_at TEXT,\n"
    "    execution_count INTEGER,\n"
    "    average_execution_time INTEGER,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    connection_id INTEGER NOT NULL REFERENCES connections(id) ON DELETE CASCADE,\n"
    "    sql TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    duration_ms INTEGER NOT NULL,\n"
    "    error_message TEXT,\n"
    "    rows_affected INTEGER,\n"
    "    executed_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_connection_groups_parent_id ON connection_groups(parent_id);\n"
    KORVANEST_CONNECTIONS_INDEXES
    "CREATE INDEX IF NOT EXISTS idx_query_folders_parent_id ON query_folders(parent_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_query_folders_connection_id ON query_folders(connection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_saved_queries_folder_id ON saved_queries(folder_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_saved_queries_position ON saved_queries(position);\n"
    "CREATE INDEX IF NOT EXISTS idx_history_connection_id ON history(connection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_history_executed_at ON history(executed_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_history_status ON history(status);\n";

// SQLite cannot change a column's type in place, so history is renamed, created anew with a TEXT
// connection_id, and filled from the old copy. The old indexes go first because they would follow
// the renamed table and keep their names, and the plain CREATE INDEX statements would then fail.
// The id column is left out of the copy, so rows are numbered afresh; ORDER BY id keeps their
// order, so ids 4, 9 and 12 become 1, 2 and 3.
constexpr std::string_view kFixHistoryConnectionId =
    "DROP INDEX IF EXISTS idx_history_connection_id;\n"
    "DROP INDEX IF EXISTS idx_history_executed_at;\n"
    "DROP INDEX IF EXISTS idx_history_status;\n"
    "DROP TABLE IF EXISTS history_backup;\n"
    "ALTER TABLE history RENAME TO history_backup;\n"
    "CREATE TABLE history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    connection_id TEXT NOT NULL REFERENCES connections(id) ON DELETE CASCADE,\n"
    "    sql TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    duration_ms INTEGER NOT NULL,\n"
    "    error_message TEXT,\n"
    "    rows_affected INTEGER,\n"
    "    executed_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_history_connection_id ON history(connection_id);\n"
    "CREATE INDEX idx_history_executed_at ON history(executed_at);\n"
    "CREATE INDEX idx_history_status ON history(status);\n"
    "INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at)\n"
    "    SELECT CAST(connection_id AS TEXT), sql, status, duration_ms, error_message, rows_affected, executed_at\n"
    "    FROM history_backup WHERE id IS NOT NULL ORDER BY id;\n"
    "DROP TABLE history_backup;\n";

// The CHECK limits statement_type to five values, so an insert with any other value fails. Rows go
// with their connection, and after 7 days through the trigger. Version 11 drops the whole table
// again.
constexpr std::string_view kExecutionLog =
    "CREATE TABLE IF NOT EXISTS execution_log (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    connection_id TEXT NOT NULL REFERENCES connections(id) ON DELETE CASCADE,\n"
    "    statement TEXT NOT NULL,\n"
    "    statement_type TEXT NOT NULL CHECK (statement_type IN ('QUERY', 'UPDATE', 'DDL', 'TRANSACTION', 'OTHER')),\n"
    "    database TEXT,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_execution_log_connection_id ON execution_log(connection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_execution_log_created_at ON execution_log(created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_execution_log_statement_type ON execution_log(statement_type);\n"
    KORVANEST_EXECUTION_LOG_CLEANUP_TRIGGER;

// ADD COLUMN with NOT NULL needs a default in SQLite; rows logged before this version read as
// is_error 0. There is no IF NOT EXISTS for a column, so the script can run only once per store,
// which the version record ensures. The history clean-up trigger starts with this version.
constexpr std::string_view kCleanupAndErrorTracking =
    "ALTER TABLE execution_log ADD COLUMN is_error INTEGER NOT NULL DEFAULT 0;\n"
    "CREATE INDEX IF NOT EXISTS idx_execution_log_is_error ON execution_log(is_error);\n"
    KORVANEST_EXECUTION_LOG_CLEANUP_TRIGGER
    KORVANEST_HISTORY_CLEANUP_TRIGGER
    "CREATE INDEX IF NOT EXISTS idx_history_executed_at ON history(executed_at DESC);\n";

// connection_id has no foreign key at this version, so rows can outlive their connection; version
// 18 deletes such rows and rebuilds the table with the key.
constexpr std::string_view kTableFilterStates =
    "CREATE TABLE IF NOT EXISTS table_filter_states (\n"
    "    id TEXT PRIMARY KEY NOT NULL,\n"
    "    connection_id TEXT NOT NULL,\n"
    "    database_name TEXT NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    filters TEXT NOT NULL,\n"
    "    show_filters BOOLEAN NOT NULL DEFAULT 0,\n"
    "    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n" KORVANEST_FILTER_STATES_INDEXES_AND_TRIGGER("IF NOT EXISTS ");

// The default fills the column for queries saved earlier, which therefore read as 'sql'.
constexpr std::string_view kAddQueryLanguage =
    "ALTER TABLE saved_queries ADD COLUMN query_language TEXT NOT NULL DEFAULT 'sql';\n";

// 100, 200, 300, ... by creation time (then id) within each group.
constexpr std::string_view kFixOrderIndexes =
    "UPDATE connections SET order_index = 100 * (\n"
    "    SELECT COUNT(*) FROM connections AS other\n"
    "    WHERE other.group_id IS connections.group_id\n"
    "      AND (other.created_at < connections.created_at\n"
    "           OR (other.created_at = connections.created_at AND other.id < connections.id))\n"
    ") + 100\n"
    "WHERE order_index = 0 OR order_index IS NULL;\n"
    "UPDATE connection_groups SET order_index = 100 * (\n"
    "    SELECT COUNT(*) FROM connection_groups AS other\n"
    "    WHERE other.parent_id IS connection_groups.parent_id\n"
    "      AND (other.created_at < connection_groups.created_at\n"
    "           OR (other.created_at = connection_groups.created_at AND other.id < connection_groups.id))\n"
    ") + 100\n"
    "WHERE order_index = 0 OR order_index IS NULL;\n";

// Names the columns of KORVANEST_CONNECTIONS_FIRST_COLUMNS in the same order. It is used for both
// the INSERT and the SELECT list, so the two match by name whatever order the table itself has; a
// column changed in one macro has to be changed in the other.
#define KORVANEST_FIRST_COLUMN_NAMES                                                                  \
  "id, name, database_type, config, group_id, color, icon, favorite, last_connected, notes, status, " \
  "connection_state, error_message, order_index, created_at, updated_at"

// Where the connections table exists it is neither recreated nor changed, and its rows stay; at
// most one row is copied into connections_temp, which is dropped again at once. The copy names
// connection_state and error_message, so this has to run before version 10 removes those columns.
// WHERE 1=0 makes the temporary table take over the columns without any rows.
constexpr std::string_view kAllowDuplicateConnectionNames =
    "CREATE TABLE IF NOT EXISTS connections (\n" KORVANEST_CONNECTIONS_FIRST_COLUMNS "\n);\n"
    "CREATE TABLE IF NOT EXISTS connections_temp AS SELECT * FROM connections WHERE 1=0;\n"
    "INSERT OR IGNORE INTO connections_temp (" KORVANEST_FIRST_COLUMN_NAMES ")\n"
    "    SELECT " KORVANEST_FIRST_COLUMN_NAMES " FROM connections LIMIT 1;\n"
    "DROP TABLE IF EXISTS connections_temp;\n" KORVANEST_CONNECTIONS_INDEXES;

// Creates an empty connections table only when there is none, and removes a connections_new table
// if one was left behind. Rows in an existing connections table are not touched.
constexpr std::string_view kRecoverConnectionsData =
    "CREATE TABLE IF NOT EXISTS connections (\n" KORVANEST_CONNECTIONS_FIRST_COLUMNS "\n);\n"
    "DROP TABLE IF EXISTS connections_new;\n" KORVANEST_CONNECTIONS_INDEXES;

// The history clean-up trigger is taken out while the columns are dropped and put back from the
// same macro, so it ends up with the same definition. DROP COLUMN has no IF EXISTS form: both
// columns must still be there, or the script fails and is rolled back. From here on,
// KORVANEST_CONNECTIONS_FIRST_COLUMNS no longer describes the table.
constexpr std::string_view kRemoveConnectionState =
    "DROP TRIGGER IF EXISTS cleanup_old_history;\n"
    "ALTER TABLE connections DROP COLUMN connection_state;\n"
    "ALTER TABLE connections DROP COLUMN error_message;\n" KORVANEST_HISTORY_CLEANUP_TRIGGER;

// Removes what versions 3 and 4 created for the execution log, its entries included. IF EXISTS
// keeps the script from failing on a store where one of these objects is already gone.
constexpr std::string_view kDropExecutionLog =
    "DROP TRIGGER IF EXISTS cleanup_old_execution_logs;\n"
    "DROP INDEX IF EXISTS idx_execution_log_connection_id;\n"
    "DROP INDEX IF EXISTS idx_execution_log_created_at;\n"
    "DROP INDEX IF EXISTS idx_execution_log_statement_type;\n"
    "DROP INDEX IF EXISTS idx_execution_log_is_error;\n"
    "DROP TABLE IF EXISTS execution_log;\n";

// Deleting a conversation deletes its messages through the foreign key. The index on
// conversation_id and created_at lets the messages of one conversation be read in time order
// without a separate sort. custom_headers and models are texts that default to an empty JSON
// object and an empty JSON array, so they are never NULL.
constexpr std::string_view kAssistant =
    "CREATE TABLE IF NOT EXISTS ai_provider_configs (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    provider_type TEXT NOT NULL,\n"
    "    display_name TEXT NOT NULL DEFAULT '',\n"
    "    api_key TEXT NOT NULL DEFAULT '',\n"
    "    base_url TEXT NOT NULL DEFAULT '',\n"
    "    default_model TEXT NOT NULL DEFAULT '',\n"
    "    custom_headers TEXT NOT NULL DEFAULT '{}',\n"
    "    models TEXT NOT NULL DEFAULT '[]',\n"
    "    is_connected INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS ai_conversations (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    provider_type TEXT NOT NULL,\n"
    "    model TEXT NOT NULL,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_conversations_updated_at ON ai_conversations(updated_at DESC);\n"
    "CREATE TABLE IF NOT EXISTS ai_messages (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    conversation_id TEXT NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,\n"
    "    role TEXT NOT NULL,\n"
    "    content TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_ai_messages_conversation_id ON ai_messages(conversation_id, created_at ASC);\n";

// FK is pasted straight after NOT NULL, so a non-empty argument has to begin with a space. Version
// 13 passes "" and version 18 passes the REFERENCES clause; apart from that both tables have the
// same columns, which lets version 18 copy the rows across unchanged.
#define KORVANEST_BACKUP_HISTORY_COLUMNS(FK)                                        \
  "    id TEXT PRIMARY KEY,\n"                                                      \
  "    connection_id TEXT NOT NULL" FK ",\n"                                        \
  "    connection_name TEXT NOT NULL,\n"                                            \
  "    database_type TEXT NOT NULL,\n"                                              \
  "    operation TEXT NOT NULL CHECK (operation IN ('backup', 'restore')),\n"       \
  "    file_path TEXT NOT NULL,\n"                                                  \
  "    file_size INTEGER,\n"                                                        \
  "    duration_ms INTEGER NOT NULL DEFAULT 0,\n"                                   \
  "    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),\n" \
  "    error_message TEXT,\n"                                                       \
  "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"

// Takes the same kind of argument as the filter-state macro: "IF NOT EXISTS " for the first
// creation, "" after version 18 has dropped the old table together with its indexes.
#define KORVANEST_BACKUP_HISTORY_INDEXES(IF_NOT_EXISTS)                                               \
  "CREATE INDEX " IF_NOT_EXISTS "idx_backup_history_connection ON backup_history(connection_id);\n" \
  "CREATE INDEX " IF_NOT_EXISTS "idx_backup_history_created ON backup_history(created_at DESC);\n"

// Without a foreign key at this version, a record stays when its connection is deleted. Version 18
// adds the key, and from then on the records go with the connection.
constexpr std::string_view kBackupHistory =
    "CREATE TABLE IF NOT EXISTS backup_history (\n" KORVANEST_BACKUP_HISTORY_COLUMNS("") ");\n"
    KORVANEST_BACKUP_HISTORY_INDEXES("IF NOT EXISTS ");

// The column may be NULL, and is NULL for connections saved before this version.
constexpr std::string_view kAddConnectionTags = "ALTER TABLE connections ADD COLUMN tags TEXT;\n";

// Runs with foreign keys switched off by the runner.
constexpr std::string_view kConnectionTagsTable =
    "DROP TABLE IF EXISTS query_tags;\n"
    "DROP TABLE IF EXISTS connection_tags;\n"
    "DROP TABLE IF EXISTS tags;\n"
    "CREATE TABLE connection_tags (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    label TEXT NOT NULL,\n"
    "    color TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "INSERT INTO connection_tags (id, label, color, created_at, updated_at) VALUES\n"
    "    ('tag-local', 'Local', '#6b7280', datetime('now'), datetime('now')),\n"
    "    ('tag-development', 'Development', '#3b82f6', datetime('now'), datetime('now')),\n"
    "    ('tag-staging', 'Staging', '#f59e0b', datetime('now'), datetime('now')),\n"
    "    ('tag-production', 'Production', '#ef4444', datetime('now'), datetime('now')),\n"
    "    ('tag-test', 'Test', '#8b5cf6', datetime('now'), datetime('now'));\n";

// Creates only the key and value table. The secrets themselves are encrypted by
// migrate_credentials, which needs the cipher and keeps its 'credentials_migrated' flag and
// 'verification_token' here, so it has to run after this version.
constexpr std::string_view kEncryptCredentials =
    "CREATE TABLE IF NOT EXISTS encryption_meta (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n";

// Values are stored as text whatever their meaning, and the key's ending gives the unit: 3600000
// in lease_duration_ms is one hour, 1800 in inactivity_threshold_secs is 30 minutes. INSERT OR
// IGNORE adds a default only where the key is absent, so a value already in the table is kept.
constexpr std::string_view kUserSettings =
    "CREATE TABLE IF NOT EXISTS user_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('pool.lease_duration_ms', '3600000');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('pool.ping_timeout_secs', '10');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('pool.heartbeat_interval_secs', '30');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('session.cleanup_interval_secs', '600');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('session.inactivity_threshold_secs', '1800');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.max_attempts', '5');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.initial_delay_ms', '1000');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.max_delay_ms', '30000');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.backoff_multiplier', '2.0');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.level', 'info');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.show_elapsed_time', 'true');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.show_file', 'false');\n"
    "INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.show_line_number', 'true');\n";

// Runs with foreign keys switched off by the runner.
constexpr std::string_view kAddCascadeFk =
    "DELETE FROM table_filter_states WHERE connection_id NOT IN (SELECT id FROM connections);\n"
    "DELETE FROM backup_history WHERE connection_id NOT IN (SELECT id FROM connections);\n"
    "DROP TABLE IF EXISTS table_filter_states_new;\n"
    "DROP TABLE IF EXISTS backup_history_new;\n"
    "CREATE TABLE table_filter_states_new (\n"
    "    id TEXT PRIMARY KEY NOT NULL,\n"
    "    connection_id TEXT NOT NULL REFERENCES connections(id) ON DELETE CASCADE,\n"
    "    database_name TEXT NOT NULL,\n"
    "    table_name TEXT NOT NULL,\n"
    "    filters TEXT NOT NULL,\n"
    "    show_filters BOOLEAN NOT NULL DEFAULT 0,\n"
    "    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n"
    "INSERT INTO table_filter_states_new (id, connection_id, database_name, table_name, filters, show_filters, "
    "created_at, updated_at)\n"
    "    SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at\n"
    "    FROM table_filter_states;\n"
    "DROP TABLE table_filter_states;\n"
    "ALTER TABLE table_filter_states_new RENAME TO table_filter_states;\n"
    KORVANEST_FILTER_STATES_INDEXES_AND_TRIGGER("")
    "CREATE TABLE backup_history_new (\n" KORVANEST_BACKUP_HISTORY_COLUMNS(
        " REFERENCES connections(id) ON DELETE CASCADE") ");\n"
    "INSERT INTO backup_history_new (id, connection_id, connection_name, database_type, operation, file_path, "
    "file_size, duration_ms, status, error_message, created_at)\n"
    "    SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size, duration_ms, "
    "status, error_message, created_at\n"
    "    FROM backup_history;\n"
    "DROP TABLE backup_history;\n"
    "ALTER TABLE backup_history_new RENAME TO backup_history;\n" KORVANEST_BACKUP_HISTORY_INDEXES("");

// Connections saved before this version get 0, so they are not marked read-only.
constexpr std::string_view kAddReadOnly = "ALTER TABLE connections ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;\n";
// Messages stored earlier have NULL here, so a reader has to allow for a message with content
// alone.
constexpr std::string_view kAssistantContentBlocks = "ALTER TABLE ai_messages ADD COLUMN content_blocks TEXT;\n";
// A plain column without a foreign key: deleting a connection neither deletes the conversation nor
// clears this id, which may then name a connection that no longer exists. Older conversations have
// NULL.
constexpr std::string_view kAssistantConnectionScope = "ALTER TABLE ai_conversations ADD COLUMN connection_id TEXT;\n";
constexpr std::string_view kAssistantDatabaseScope = "ALTER TABLE ai_conversations ADD COLUMN database TEXT;\n";

// Searching a connection's history: the per-connection newest-first index,
// and a trigram index of the statement texts (case folded) that narrows a
// search to candidates before the exact case-insensitive test confirms them.
// The index follows the table through triggers; history rows are never
// updated, so inserts and deletes (cascades and the 30-day clean-up
// included) are all it needs.
constexpr std::string_view kHistorySearch =
    "CREATE INDEX IF NOT EXISTS idx_history_connection_executed ON history(connection_id, executed_at);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS history_fts USING fts5(\n"
    "    sql, content='history', content_rowid='id', tokenize='trigram case_sensitive 0'\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS history_fts_insert AFTER INSERT ON history BEGIN\n"
    "    INSERT INTO history_fts(rowid, sql) VALUES (new.id, new.sql);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS history_fts_delete AFTER DELETE ON history BEGIN\n"
    "    INSERT INTO history_fts(history_fts, rowid, sql) VALUES ('delete', old.id, old.sql);\n"
    "END;\n"
    "INSERT INTO history_fts(history_fts) VALUES ('rebuild');\n";

// The backups this program wrote: the entry at each path, as the file
// system knew it right after the backup was moved there, and its format. A
// backup may replace without asking only an entry that is still that one.
constexpr std::string_view kBackupOutputs =
    "CREATE TABLE IF NOT EXISTS backup_outputs (\n"
    "    path TEXT PRIMARY KEY NOT NULL,\n"
    "    format TEXT NOT NULL,\n"
    "    device INTEGER NOT NULL,\n"
    "    inode INTEGER NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    modified_ns INTEGER NOT NULL,\n"
    "    written_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n";

// History rows written before the history knew every form of secret are
// masked as the writer now masks new ones (the store's secure_delete zeroes
// what they held), and the search index is built again from them. The
// connection's own password, which only a live connection knows, is masked
// on reading.
constexpr std::string_view kMaskHistorySecrets = "";

// The C++ step of version 25, called by apply_migration inside that version's transaction, so a
// failure undoes the rows already masked. It needs the history_fts table from version 23.
void mask_history_secrets(Database& db) {
  struct Row {
    std::int64_t id;
    std::string sql;
    std::optional<std::string> error;
  };
  // Changes are gathered first and written after the SELECT has gone out of scope, so the table is
  // not updated while it is being read. Only rows that differ are held in memory.
  std::vector<Row> changed;
  {
    Statement s = db.prepare("SELECT id, sql, error_message FROM history");
    while (s.step()) {
      Row r{s.integer(0), s.text(1), s.optional_text(2)};
      // A NULL error is passed in as an empty text; the result for it is ignored below, so NULL
      // stays NULL instead of turning into an empty string.
      MaskedStatement m = mask_statement_secrets(r.sql, r.error.value_or(""));
      // A row is skipped only when both texts come back unchanged. With a NULL error the statement
      // alone decides.
      if (m.text == r.sql && (!r.error || m.error == *r.error)) continue;
      r.sql = std::move(m.text);
      if (r.error) r.error = std::move(m.error);
      changed.push_back(std::move(r));
    }
  }
  for (const Row& r : changed) {
    Statement u = db.prepare("UPDATE history SET sql = ?1, error_message = ?2 WHERE id = ?3");
    u.bind_all(r.sql, r.error, r.id);
    u.run();
  }
  // No trigger follows updates of history, so the index still holds the words of the old texts.
  // The rebuild reads the table afresh. It also matters for later deletes: the delete trigger
  // hands old.sql to the index, and FTS5 needs that to be the text it indexed.
  if (!changed.empty()) db.execute("INSERT INTO history_fts(history_fts) VALUES ('rebuild')");
}

// Entries have to stay in ascending order of version, as they are applied in table order and only
// the highest recorded version is remembered. A new entry goes at the end with a higher number;
// one added below a store's version would never run there. Changing the SQL of an old entry has no
// effect on stores that have already applied it. After the SQL come, where given, whether foreign
// keys are off, the tables to check afterwards, and the C++ step.
constexpr Migration kMigrations[] = {
    {1, "initial_schema", kInitialSchema},
    // Keys off: rows whose connection is gone (left by versions that never
    // enforced the key) are carried over instead of failing every start.
    {2, "fix_history_connection_id", kFixHistoryConnectionId, true},
    {3, "execution_log", kExecutionLog},
    {4, "cleanup_and_error_tracking", kCleanupAndErrorTracking},
    {5, "table_filter_states", kTableFilterStates},
    {6, "add_query_language", kAddQueryLanguage},
    {7, "fix_order_indexes", kFixOrderIndexes},
    {8, "allow_duplicate_connection_names", kAllowDuplicateConnectionNames},
    {9, "recover_connections_data", kRecoverConnectionsData},
    {10, "remove_connection_state", kRemoveConnectionState},
    {11, "drop_execution_log", kDropExecutionLog},
    {12, "assistant", kAssistant},
    {13, "backup_history", kBackupHistory},
    {14, "add_connection_tags", kAddConnectionTags},
    {15, "connection_tags_table", kConnectionTagsTable, true, ""},
    {16, "encrypt_credentials", kEncryptCredentials},
    {17, "user_settings", kUserSettings},
    {18, "add_cascade_fk", kAddCascadeFk, true, "table_filter_states,backup_history"},
    {19, "add_read_only", kAddReadOnly},
    {20, "assistant_content_blocks", kAssistantContentBlocks},
    {21, "assistant_connection_scope", kAssistantConnectionScope},
    {22, "assistant_database_scope", kAssistantDatabaseScope},
    {23, "history_search", kHistorySearch},
    {24, "backup_outputs", kBackupOutputs},
    {25, "mask_history_secrets", kMaskHistorySecrets, false, {}, mask_history_secrets},
};

// The primary key on version makes a second record of the same version fail, which rolls back the
// migration that tried to write it.
constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    applied_at TEXT NOT NULL\n"
    ")";

// Gives the highest recorded version, and 0 for an empty table, where MAX alone would give NULL.
// Gaps are not noticed: with 1, 2 and 5 recorded the result is 5, and 3 and 4 will not be run.
std::uint32_t read_version(Database& db) {
  Statement s = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!s.step()) throw StoreError::no_row();
  return s.uint32(0);
}

// The text in what has to end with a space, because the name follows directly, as in "Failed to
// run migration history_search: " and then the error.
AppError migration_error(const char* what, const Migration& m, const std::string& error) {
  return AppError(ErrorCode::SYS_003, std::string(what) + std::string(m.name) + ": " + error);
}

// Applies one migration and its record in one transaction.
void apply_migration(Database& db, const Migration& m, const MigrationOptions& options) {
  const auto progress = [&](std::size_t index) {
    if (options.on_progress) options.on_progress(m.version, index);
  };
  const auto restore_keys = [&] {
    if (m.foreign_keys_off) {
      try {
        db.execute("PRAGMA foreign_keys = ON");
      } catch (const StoreError&) {
      }
    }
  };
  const auto abandon = [&] {
    if (db.in_transaction()) {
      try {
        db.execute("ROLLBACK");
      } catch (const StoreError&) {
      }
    }
    restore_keys();
  };

  try {
    if (m.foreign_keys_off) db.execute("PRAGMA foreign_keys = OFF");
    db.execute("BEGIN DEFERRED");
  } catch (const StoreError& e) {
    abandon();
    throw migration_error("Failed to run migration ", m, e.text());
  }

  try {
    db.execute_batch(m.sql, progress);
    // Runs after the script and in the same transaction, so it sees the new schema and is undone
    // with it. Version 25 consists of this step alone, as its script is empty.
    if (m.run) m.run(db);
    // The keys were off while these tables were rebuilt; nothing in them may dangle.
    std::string_view tables = m.foreign_key_check;
    // Takes the comma-separated list apart from the front. For
    // "table_filter_states,backup_history" the first pass finds the comma at 19, checks
    // table_filter_states and keeps "backup_history"; the second finds no comma, checks the rest
    // and leaves the list empty, which ends the loop. An empty list checks nothing.
    while (!tables.empty()) {
      const auto comma = tables.find(',');
      const std::string table(tables.substr(0, comma));
      tables = comma == std::string_view::npos ? std::string_view() : tables.substr(comma + 1);
      Statement check = db.prepare("PRAGMA foreign_key_check(" + table + ")");
      if (check.step()) {
        throw StoreError(StoreError::Kind::Sqlite, "FOREIGN KEY constraint failed in table " + table);
      }
    }
  } catch (const StoreError& e) {
    abandon();
    throw migration_error("Failed to run migration ", m, e.text());
  }

  // The record belongs to the same transaction as the schema change. If the process stops before
  // COMMIT, neither remains, and the next start runs this version again from the beginning.
  try {
    Statement record =
        db.prepare("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, datetime('now'))");
    record.bind_all(m.version, m.name);
    record.run();
  } catch (const StoreError& e) {
    abandon();
    throw migration_error("Failed to record migration ", m, e.text());
  }

  // The last progress report: script, checks and record are done, but nothing is committed yet.
  progress(kBeforeCommit);
  // COMMIT can fail with the transaction still open, for instance while another connection is
  // reading; abandon then rolls it back so that the connection is not left inside it.
  try {
    db.execute("COMMIT");
  } catch (const StoreError& e) {
    abandon();
    throw migration_error("Failed to run migration ", m, e.text());
  }
  restore_keys();
}

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it for as long as
// the program runs.
std::span<const Migration> migrations() { return kMigrations; }

// Needs the schema_migrations table that run_migrations creates; on a store without it this is an
// error, not version 0.
std::uint32_t current_schema_version(const Storage& storage) {
  return storage.with_connection([](Database& db) { return read_version(db); });
}

// Works through the pending versions on one connection, each in its own transaction. If version 18
// fails, the exception ends the run with 17 still committed, and the next call starts again at 18.
// With nothing pending, the only write is the CREATE TABLE IF NOT EXISTS, so it can be called on
// every start.
void run_migrations(const Storage& storage, std::ostream& out, const MigrationOptions& options) {
  storage.with_connection([&](Database& db) {
    try {
      db.execute(kCreateMigrationsTable);
    } catch (const StoreError& e) {
      throw AppError(ErrorCode::SYS_003, "Failed to create migrations table: " + e.text());
    }
    std::uint32_t current = 0;
    try {
      current = read_version(db);
    } catch (const StoreError& e) {
      // Taking an unreadable version as 0 would re-run every migration on a
      // populated store.
      throw AppError(ErrorCode::SYS_003, "Failed to read schema version: " + e.text());
    }
    bool applied = false;
    for (const Migration& m : kMigrations) {
      // current stays at the version read before the loop, which is enough because each entry is
      // visited once. With current 22 and up_to 24, versions 23 and 24 run and 25 is left for a
      // later call.
      if (m.version <= current || m.version > options.up_to) continue;
      // Flushed before the work begins, so if the process dies the last line names the migration
      // that was running.
      out << "Applying migration: " << m.name << " (v" << m.version << ")\n" << std::flush;
      apply_migration(db, m, options);
      out << "\u2713 Migration applied successfully: " << m.name << "\n" << std::flush;
      applied = true;
    }
    // Not printed when up_to held migrations back, since current is then below the latest version.
    // A store with a version above the latest known one also gets this message, and none of its
    // schema is changed.
    if (!applied && current >= kLatestSchemaVersion) {
      out << "Database schema is up to date (version " << current << ")\n" << std::flush;
    }
  });
}

}  // namespace korvanest::repositories::store
