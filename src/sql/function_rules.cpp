/*
 * Decides by name, or by catalogue entry, whether a function call is refused. There are two
 * separate paths: is_blocked_function looks at a dialect and a name alone, while
 * pg_function_refusal weighs a PostgreSQL entry's origin, kind, language and volatility and
 * returns the reason as text. Both rest on the constant name lists, which are compared exactly and
 * hold lower case, so names must arrive lower-cased. The two paths can differ: pg_sleep is blocked
 * by name, yet a built-in pg_sleep entry gets no refusal.
 */
#include "sql/function_rules.hpp"

#include <algorithm>
#include <array>

namespace korvanest::sql {
namespace {

using domain::ports::ParserDialect;

// is_blocked_function also refuses by the prefixes pg_, lo_ and dblink, so for that test just
// nextval, setval, lowrite and txid_current depend on being listed. The other entries still matter
// to callers of blocked_function_list.
constexpr std::array<std::string_view, 69> kPostgres{
    "nextval", "setval", "pg_advisory_lock", "pg_advisory_lock_shared", "pg_advisory_xact_lock",
    "pg_advisory_xact_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared",
    "pg_try_advisory_xact_lock", "pg_try_advisory_xact_lock_shared", "pg_notify", "pg_terminate_backend",
    "pg_cancel_backend", "pg_sleep", "pg_sleep_for", "pg_sleep_until", "pg_reload_conf", "pg_rotate_logfile",
    "pg_drop_replication_slot", "pg_create_physical_replication_slot", "pg_create_logical_replication_slot",
    "pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file", "lo_create", "lo_unlink", "lo_import",
    "lo_export",
    // Acting outside the transaction, which ROLLBACK does not undo.
    "pg_stat_reset", "pg_stat_reset_shared", "pg_stat_reset_single_table_counters",
    "pg_stat_reset_single_function_counters", "pg_stat_reset_slru", "pg_stat_reset_replication_slot",
    "pg_stat_reset_subscription_stats", "pg_stat_clear_snapshot", "pg_switch_wal", "pg_switch_xlog",
    "pg_create_restore_point", "pg_start_backup", "pg_stop_backup", "pg_backup_start", "pg_backup_stop",
    "pg_promote", "pg_wal_replay_pause", "pg_wal_replay_resume", "pg_replication_slot_advance",
    "pg_copy_physical_replication_slot", "pg_copy_logical_replication_slot", "pg_logical_slot_get_changes",
    "pg_logical_slot_get_binary_changes", "pg_logical_emit_message", "pg_replication_origin_create",
    "pg_replication_origin_drop", "pg_replication_origin_advance", "pg_replication_origin_session_setup",
    "pg_replication_origin_session_reset", "pg_replication_origin_xact_setup", "pg_signal_backend",
    "pg_log_backend_memory_contexts", "pg_import_system_collations", "pg_current_xact_id", "txid_current",
    "pg_export_snapshot", "lo_from_bytea", "lo_put", "lowrite", "dblink"};

// pg_ functions known only to read (catalogue, sizes, visibility, formatting).
constexpr std::array<std::string_view, 73> kPostgresReadingPg{
    "pg_backend_pid", "pg_blocking_pids", "pg_char_to_encoding", "pg_client_encoding", "pg_collation_is_visible",
    "pg_column_compression", "pg_column_is_updatable", "pg_column_size", "pg_conf_load_time",
    "pg_conversion_is_visible", "pg_current_wal_lsn", "pg_database_size", "pg_describe_object",
    "pg_encoding_to_char", "pg_filenode_relation", "pg_function_is_visible", "pg_get_constraintdef",
    "pg_get_expr", "pg_get_function_arguments", "pg_get_function_identity_arguments", "pg_get_function_result",
    "pg_get_functiondef", "pg_get_indexdef", "pg_get_keywords", "pg_get_object_address", "pg_get_partkeydef",
    "pg_get_partition_constraintdef", "pg_get_ruledef", "pg_get_serial_sequence", "pg_get_statisticsobjdef",
    "pg_get_triggerdef", "pg_get_userbyid", "pg_get_viewdef", "pg_has_role", "pg_identify_object",
    "pg_identify_object_as_address", "pg_index_column_has_property", "pg_index_has_property",
    "pg_indexam_has_property", "pg_indexes_size", "pg_input_error_info", "pg_input_is_valid",
    "pg_is_in_recovery", "pg_is_other_temp_schema", "pg_jit_available", "pg_last_committed_xact",
    "pg_listening_channels", "pg_my_temp_schema", "pg_opclass_is_visible", "pg_operator_is_visible",
    "pg_opfamily_is_visible", "pg_options_to_table", "pg_partition_ancestors", "pg_partition_root",
    "pg_partition_tree", "pg_postmaster_start_time", "pg_relation_filenode", "pg_relation_filepath",
    "pg_relation_is_updatable", "pg_relation_size", "pg_safe_snapshot_blocking_pids", "pg_size_bytes",
    "pg_size_pretty", "pg_statistics_obj_is_visible", "pg_table_is_visible", "pg_table_size",
    "pg_tablespace_location", "pg_tablespace_size", "pg_total_relation_size", "pg_trigger_depth",
    "pg_type_is_visible", "pg_typeof", "pg_xact_commit_timestamp"};

// Matched by whole name, with no prefix rule behind it as on PostgreSQL: a function left out of
// this list is not blocked. The same holds for the SQLite and SQL Server lists.
constexpr std::array<std::string_view, 14> kMysql{
    "sleep", "benchmark", "get_lock", "release_lock", "release_all_locks", "last_insert_id", "uuid_short",
    "create_function",
    // Reads a server file into the result; waits that hold the session.
    "load_file", "master_pos_wait", "source_pos_wait", "wait_for_executed_gtid_set",
    "wait_until_sql_thread_after_gtids", "master_gtid_wait"};

constexpr std::array<std::string_view, 7> kSqlite{"load_extension", "sqlite_compileoption_used",
                                                  "sqlite_compileoption_get",
                                                  // Shell and extension functions that touch files.
                                                  "readfile", "writefile", "edit", "fts3_tokenizer"};

constexpr std::array<std::string_view, 6> kMssql{"scope_identity", "ident_current", "identity_current",
                                                 "openquery",      "openrowset",    "opendatasource"};

// Exact, case-sensitive search: "PG_SLEEP" would not be found. The array size is part of the type,
// so a declared size larger than the number of names would leave empty entries that match an empty
// name.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// substr shortens the count to the text's length, so a text shorter than the prefix compares
// unequal instead of failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }


// Excuses a volatile function in pg_function_may_change_data, and there for built-ins alone.
// Adding a name here lifts the volatility refusal for it, so it must have no effect beyond reading
// or waiting.
constexpr std::array<std::string_view, 33> kReadingVolatile{
    // The sleeps only wait (the assistant blocks them on other grounds).
    "pg_sleep", "pg_sleep_for", "pg_sleep_until",
    "random", "clock_timestamp", "timeofday", "gen_random_uuid", "currval", "lastval", "pg_backend_pid",
    "pg_blocking_pids", "pg_safe_snapshot_blocking_pids", "pg_is_in_recovery", "pg_current_wal_lsn",
    "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
    "pg_relation_size", "pg_total_relation_size", "pg_table_size", "pg_indexes_size", "pg_database_size",
    "pg_tablespace_size", "pg_xact_commit_timestamp", "pg_last_committed_xact", "pg_jit_available",
    "pg_notification_queue_usage", "pg_stat_get_activity", "pg_stat_get_progress_info", "pg_get_keywords",
    "pg_postmaster_start_time", "pg_conf_load_time"};

// Volatility does not catch these: an entry marked 's' passes pg_function_may_change_data, so
// pg_function_refusal looks them up by name.
constexpr std::array<std::string_view, 3> kActingStable{
    // Each gives the transaction an id: a write to the server's state that
    // a read-only transaction refuses only some of the time.
    "txid_current", "pg_current_xact_id",
    // Clears the statistics snapshot of the session.
    "pg_stat_clear_snapshot"};

}  // namespace

// The spans point at constants that live as long as the program, so callers may keep them. For
// None the span is empty although is_blocked_function refuses every name there; an empty list does
// not mean that nothing is blocked.
std::span<const std::string_view> blocked_function_list(ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::Postgresql: return kPostgres;
    case ParserDialect::Mysql: return kMysql;
    case ParserDialect::Sqlite: return kSqlite;
    case ParserDialect::Mssql: return kMssql;
    case ParserDialect::None: break;
  }
  return {};
}

bool is_blocked_function(ParserDialect dialect, std::string_view name) {
  switch (dialect) {
    case ParserDialect::Postgresql:
      if (listed(kPostgres, name)) return true;
      // dblink_exec, dblink_connect, ...; every large-object call (lo_*).
      if (starts_with(name, "dblink") || starts_with(name, "lo_")) return true;
      // Unknown pg_ names are refused by default: pg_table_size is listed as a reader and passes,
      // while a pg_ function new to the server stays blocked until it is added to
      // kPostgresReadingPg.
      if (starts_with(name, "pg_")) {
        // The statistics views' readers only read.
        if (starts_with(name, "pg_stat_get_")) return false;
        return !listed(kPostgresReadingPg, name);
      }
      // Other names pass here, the user's own functions among them, because a name tells nothing
      // about their bodies; pg_function_refusal judges those from the catalogue entry.
      return false;
    case ParserDialect::Mysql: return listed(kMysql, name);
    case ParserDialect::Sqlite: return listed(kSqlite, name);
    case ParserDialect::Mssql: return listed(kMssql, name);
    case ParserDialect::None: break;
  }
  // Reached for ParserDialect::None: without a dialect there is no list to judge by, so every
  // function counts as blocked.
  return true;
}

bool runs_text_or_leaves_the_server(std::string_view name) {
  // query_to_xml, cursor_to_xml, table_to_xml, schema_to_xml, database_to_xml
  // and their *_xmlschema and *_and_xmlschema forms.
  if (name.find("_to_xml") != std::string_view::npos) return true;
  // Both can take a query as a text argument and run it, so the statement's own text does not show
  // what gets read.
  if (name == "ts_stat" || name == "ts_rewrite") return true;
  if (name.starts_with("dblink")) return true;
  // Server files and large objects.
  if (name == "pg_read_file" || name == "pg_read_binary_file" || name == "pg_stat_file" || name.starts_with("pg_ls_") ||
      name.starts_with("pg_file_") || name == "pg_logdir_ls" || name.starts_with("lo_")) {
    return true;
  }
  return false;
}

std::span<const std::string_view> acting_stable_functions() { return kActingStable; }

std::span<const std::string_view> reading_volatile_builtins() { return kReadingVolatile; }

bool pg_function_may_change_data(const PgFunctionEntry& e) {
  // The name counts only together with built_in: a user's volatile function called random is still
  // reported as one that may change data, while the server's own random is not.
  const bool known_reader = e.built_in && (listed(kReadingVolatile, e.name) || e.name.starts_with("pg_stat_get_"));
  // Entries start out with volatility 'v', so one whose volatility was never filled in is treated
  // as changing data unless it is a known reader.
  return e.volatility == 'v' && !known_reader;
}

std::optional<std::string> pg_function_refusal(const PgFunctionEntry& e) {
  const std::string shown = (e.schema.empty() ? "" : e.schema + ".") + e.name;
  if (e.built_in) {
    // Comes first so that the name decides even when the catalogue marks the function stable or
    // immutable, as it does for some that run query text.
    if (runs_text_or_leaves_the_server(e.name)) {
      return "function '" + shown + "' runs a query given as text, reads server files or reaches another server";
    }
    if (listed(kActingStable, e.name)) return "function '" + shown + "' acts outside the read-only transaction";
    if (pg_function_may_change_data(e)) {
      return "function '" + shown + "' is volatile: the server does not promise that it only reads";
    }
    // A built-in is settled here without a look at its language, so server functions written in C
    // are not caught by the language rule below.
    return std::nullopt;
  }
  // The user's aggregate is a name for its support functions; a procedure
  // cannot be called by a query.
  if (e.kind == 'a' || e.kind == 'p') return std::nullopt;
  // A user's window function (kind 'w') is not exempt above and has to pass this test too. The
  // language is compared exactly with "sql"; an empty one is refused as unknown.
  if (e.language != "sql") {
    return "function '" + shown + "' is written in " + (e.language.empty() ? std::string("an unknown language") : e.language) +
           ", whose body can do anything (plain SQL functions alone are followed into their bodies)";
  }
  if (pg_function_may_change_data(e)) {
    return "function '" + shown + "' is volatile: the server does not promise that it only reads";
  }
  // The caller must have a body to follow. A BEGIN ATOMIC body leaves source empty but sets
  // sql_body, so it passes; a blank source without that flag leaves nothing to judge.
  if (!e.sql_body && e.source.find_first_not_of(" \t\r\n") == std::string::npos) {
    return "function '" + shown + "' has a body that cannot be read";
  }
  // For a user's SQL function this means no objection to the entry itself; the functions its body
  // calls still have to be judged by the caller.
  return std::nullopt;
}

}  // namespace korvanest::sql
