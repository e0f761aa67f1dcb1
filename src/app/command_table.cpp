/*
 * Maps command names to the functions that answer them. Three small helpers build the entries of
 * one constant array, each filling the slot for its kind of handler: immediate, task, or task with
 * a text result. The array is the single source: one accessor exposes it whole in written order,
 * the other looks up a name through a hash index built from it on first use. Both hand out views
 * or pointers into the array and copy no entries, so what they return stays valid for the life of
 * the program. Nothing here calls a handler; that is left to whoever receives the entry.
 */
#include "app/command_table.hpp"

#include <unordered_map>

#include "api/app_info.hpp"
#include "api/cli_tools.hpp"
#include "api/database/queries.hpp"
#include "api/database/redis.hpp"
#include "api/database/rows.hpp"
#include "api/database/scripts.hpp"
#include "api/schema/schema_commands.hpp"
#include "api/connection_groups.hpp"
#include "api/connection_lifecycle.hpp"
#include "api/connection_tags.hpp"
#include "api/connections.hpp"
#include "api/export.hpp"
#include "api/imports.hpp"
#include "api/filesystem.hpp"
#include "api/sessions.hpp"
#include "api/history.hpp"
#include "api/saved_queries.hpp"
#include "api/settings.hpp"
#include "api/table_filters.hpp"
#include "api/assistant_chat.hpp"
#include "api/assistant_providers.hpp"
#include "api/maker/maker_commands.hpp"
#include "api/backup_restore.hpp"

namespace korvanest::app {
namespace {

// Fills the second slot and leaves the others without a handler, so the filled slot is what tells
// a reader of the entry how to call it. For example, sync("app_get_version", api::app_get_version)
// yields the name, that function, and null for the asynchronous slot. The parameter type makes the
// compiler check the handler's signature, but nothing checks that the name and the function belong
// together: two handlers of the same signature could be swapped without an error. The name is kept
// as a view, not copied, so it must be text that outlives the table, as the string literals used
// below do.
constexpr CommandEntry sync(std::string_view name, SyncHandler h) { return {name, h, nullptr}; }
// Puts the handler third and an explicit null in the immediate slot before it. The position
// matters because the entry is initialised in order: task("rows_update", api::rows_update) gives
// the name, null, then the function. The text slot is not mentioned and takes its default. Use
// this for handlers that match AsyncHandler; one with the text signature belongs in text_task.
constexpr CommandEntry task(std::string_view name, AsyncHandler h) { return {name, nullptr, h}; }
// The only helper that reaches the fourth slot, so both earlier handler slots are written as null.
// Code that picks a handler from an entry has to look at this slot as well: for "rows_list" the
// immediate and asynchronous slots are both null, and a check of those two alone would find
// nothing to call. Changing a command between task and text_task therefore means changing its
// handler's signature along with its line in the table.
constexpr CommandEntry text_task(std::string_view name, TextHandler h) { return {name, nullptr, nullptr, h}; }

// One line per command, grouped by area. Each area adds its own lines here.
const CommandEntry kCommands[] = {
    // application information (answer at once)
    sync("app_get_info", api::app_get_info),
    sync("app_get_install_location", api::app_get_install_location),
    sync("app_get_version", api::app_get_version),
    sync("files_get_size", api::files_get_size),
    // command-line tools of the backups
    task("cli_configs_list", api::cli_configs_list),
    task("cli_configs_update", api::cli_configs_update),
    task("cli_databases_create", api::cli_databases_create),
    task("cli_databases_list", api::cli_databases_list),
    task("cli_tools_check_installed", api::cli_tools_check_installed),
    task("cli_tools_check_version", api::cli_tools_check_version),
    task("cli_tools_download", api::cli_tools_download),
    task("cli_tools_download_status", api::cli_tools_download_status),
    // saved connections
    task("connections_create", api::connections_create),
    task("connections_delete", api::connections_delete),
    task("connections_duplicate", api::connections_duplicate),
    task("connections_ensure_sample_db", api::connections_ensure_sample_db),
    task("connections_export", api::connections_export),
    task("connections_get", api::connections_get),
    text_task("connections_get_tree", api::connections_get_tree),
    task("connections_import", api::connections_import),
    task("connections_list", api::connections_list),
    task("connections_list_by_group", api::connections_list_by_group),
    task("connections_list_favorites", api::connections_list_favorites),
    task("connections_list_ungrouped", api::connections_list_ungrouped),
    task("connections_move_to_group", api::connections_move_to_group),
    task("connections_patch", api::connections_patch),
    task("connections_toggle_favorite", api::connections_toggle_favorite),
    task("connections_update", api::connections_update),
    task("connections_url", api::connections_url),
    // the live side of saved connections
    task("connections_activate", api::connections_activate),
    task("connections_cancel_test", api::connections_cancel_test),
    task("connections_connect", api::connections_connect),
    task("connections_current_database", api::connections_current_database),
    task("connections_deactivate", api::connections_deactivate),
    task("connections_disconnect", api::connections_disconnect),
    task("connections_is_healthy", api::connections_is_healthy),
    task("connections_list_runtime_info", api::connections_list_runtime_info),
    task("connections_reconnect", api::connections_reconnect),
    task("connections_runtime_info", api::connections_runtime_info),
    task("connections_runtime_state", api::connections_runtime_state),
    task("connections_server_version", api::connections_server_version),
    task("connections_server_version_info", api::connections_server_version_info),
    task("connections_set_runtime_password", api::connections_set_runtime_password),
    task("connections_switch_database", api::connections_switch_database),
    task("connections_test", api::connections_test),
    task("connections_test_config", api::connections_test_config),
    task("connections_tls_info", api::connections_tls_info),
    task("ssh_host_key_respond", api::ssh_host_key_respond),
    // connection groups
    task("connections_groups_create", api::connections_groups_create),
    task("connections_groups_delete", api::connections_groups_delete),
    task("connections_groups_get", api::connections_groups_get),
    task("connections_groups_list", api::connections_groups_list),
    task("connections_groups_move", api::connections_groups_move),
    task("connections_groups_toggle_expanded", api::connections_groups_toggle_expanded),
    task("connections_groups_update", api::connections_groups_update),
    // connection tags
    task("connections_tags_create", api::connections_tags_create),
    task("connections_tags_delete", api::connections_tags_delete),
    task("connections_tags_get", api::connections_tags_get),
    task("connections_tags_list", api::connections_tags_list),
    task("connections_tags_update", api::connections_tags_update),
    // backup and restore
    task("backup_capabilities_list", api::backup_capabilities_list),
    task("backup_support", api::backup_support),
    task("backups_cancel", api::backups_cancel),
    task("backups_history_list", api::backups_history_list),
    task("backups_output_check", api::backups_output_check),
    task("backups_start", api::backups_start),
    task("restores_start", api::restores_start),
    task("restores_check", api::restores_check),
    // data export
    task("exports_cancel", api::exports_cancel),
    task("exports_database", api::exports_database),
    task("exports_query", api::exports_query),
    task("exports_table", api::exports_table),
    task("exports_tables", api::exports_tables),
    // data import
    task("imports_cancel", api::imports_cancel),
    task("imports_check_target", api::imports_check_target),
    task("imports_from_csv", api::imports_from_csv),
    task("imports_from_excel", api::imports_from_excel),
    task("imports_from_json", api::imports_from_json),
    task("imports_from_sql", api::imports_from_sql),
    task("imports_preview", api::imports_preview),
    task("imports_preview_sql", api::imports_preview_sql),
    // files
    task("files_detect_format", api::files_detect_format),
    task("files_exist", api::files_exist),
    task("files_open_folder", api::files_open_folder),
    task("files_reveal_in_folder", api::files_reveal_in_folder),
    // statements: run, batch, stream, explain, running ones
    task("db_queries_cancel", api::db_queries_cancel),
    text_task("db_queries_execute", api::db_queries_execute),
    text_task("db_queries_execute_script", api::db_queries_execute_script),
    task("db_queries_execute_in_transaction", api::db_queries_execute_in_transaction),
    task("db_queries_execute_stream", api::db_queries_execute_stream),
    text_task("db_results_rows", api::db_results_rows),
    text_task("db_results_cell", api::db_results_cell),
    task("db_results_close", api::db_results_close),
    task("db_queries_explain", api::db_queries_explain),
    task("db_queries_explain_analyze", api::db_queries_explain_analyze),
    task("db_queries_list_active", api::db_queries_list_active),
    task("db_queries_script_statements", api::db_queries_script_statements),
    // table data
    task("rows_delete", api::rows_delete),
    task("rows_insert", api::rows_insert),
    text_task("rows_list", api::rows_list),
    task("rows_update", api::rows_update),
    task("rows_update_cell", api::rows_update_cell),
    // schema tree, structure, tables and databases
    task("databases_create", api::databases_create),
    task("databases_drop", api::databases_drop),
    task("databases_get_info", api::databases_get_info),
    task("databases_get_overview", api::databases_get_overview),
    task("databases_list", api::databases_list),
    task("databases_rename", api::databases_rename),
    task("schemas_clear_cache", api::schemas_clear_cache),
    text_task("schemas_get", api::schemas_get),
    text_task("schemas_refresh", api::schemas_refresh),
    task("structures_apply_changes", api::structures_apply_changes),
    task("structures_get_capabilities", api::structures_get_capabilities),
    task("structures_get_ddl", api::structures_get_ddl),
    task("structures_get_routine_ddl", api::structures_get_routine_ddl),
    task("structures_get_table", api::structures_get_table),
    task("tables_drop", api::tables_drop),
    task("tables_get_estimated_count", api::tables_get_estimated_count),
    task("tables_get_info", api::tables_get_info),
    task("tables_get_schema", api::tables_get_schema),
    task("tables_get_statistics", api::tables_get_statistics),
    task("tables_list", api::tables_list),
    // the Redis key browser
    text_task("redis_scan_keys_paged", api::redis_scan_keys_paged),
    task("redis_hscan_paged", api::redis_hscan_paged),
    task("redis_sscan_paged", api::redis_sscan_paged),
    task("redis_lrange_paged", api::redis_lrange_paged),
    task("redis_zrange_paged", api::redis_zrange_paged),
    task("redis_xrevrange_paged", api::redis_xrevrange_paged),
    task("redis_memory_usage_exact", api::redis_memory_usage_exact),
    task("redis_delete_key", api::redis_delete_key),
    task("redis_rename_key", api::redis_rename_key),
    task("redis_set_ttl", api::redis_set_ttl),
    task("redis_flush_database", api::redis_flush_database),
    task("redis_set_string", api::redis_set_string),
    task("redis_xadd", api::redis_xadd),
    task("redis_xdel", api::redis_xdel),
    task("redis_create_key", api::redis_create_key),
    task("redis_hset_field", api::redis_hset_field),
    task("redis_hdel_field", api::redis_hdel_field),
    task("redis_hrename_field", api::redis_hrename_field),
    task("redis_sadd", api::redis_sadd),
    task("redis_srem", api::redis_srem),
    task("redis_zadd", api::redis_zadd),
    task("redis_zrem", api::redis_zrem),
    task("redis_lset_at", api::redis_lset_at),
    task("redis_lpush", api::redis_lpush),
    task("redis_rpush", api::redis_rpush),
    task("redis_lpop", api::redis_lpop),
    task("redis_rpop", api::redis_rpop),
    task("redis_publish", api::redis_publish),
    task("redis_subscribe", api::redis_subscribe),
    task("redis_unsubscribe", api::redis_unsubscribe),
    task("tables_rename", api::tables_rename),
    task("tables_truncate", api::tables_truncate),
    // working sessions
    task("sessions_begin_transaction", api::sessions_begin_transaction),
    task("sessions_close", api::sessions_close),
    task("sessions_commit_transaction", api::sessions_commit_transaction),
    task("sessions_create", api::sessions_create),
    text_task("sessions_execute_query", api::sessions_execute_query),
    text_task("sessions_execute_query_transactional", api::sessions_execute_query_transactional),
    task("sessions_get", api::sessions_get),
    task("sessions_get_connection", api::sessions_get_connection),
    task("sessions_is_in_transaction", api::sessions_is_in_transaction),
    task("sessions_list", api::sessions_list),
    task("sessions_rollback_transaction", api::sessions_rollback_transaction),
    task("sessions_set_connection", api::sessions_set_connection),
    task("sessions_use_database", api::sessions_use_database),
    // AI provider configurations and the GitHub sign-in
    task("assistant_copilot_poll_authorization", api::assistant_copilot_poll_authorization),
    task("assistant_copilot_start_device_flow", api::assistant_copilot_start_device_flow),
    task("assistant_provider_configs_create", api::assistant_provider_configs_create),
    task("assistant_provider_configs_delete", api::assistant_provider_configs_delete),
    task("assistant_provider_configs_list", api::assistant_provider_configs_list),
    task("assistant_provider_models_list", api::assistant_provider_models_list),
    task("assistant_provider_test_connection", api::assistant_provider_test_connection),
    // the assistant's chat, its conversations and schema context
    task("assistant_chat_send", api::assistant_chat_send),
    task("assistant_conversations_delete", api::assistant_conversations_delete),
    task("assistant_conversations_list", api::assistant_conversations_list),
    task("assistant_conversations_messages_list", api::assistant_conversations_messages_list),
    task("assistant_schema_context_get", api::assistant_schema_context_get),
    task("assistant_statement_runs_without_asking", api::assistant_statement_runs_without_asking),
    task("assistant_streams_cancel", api::assistant_streams_cancel),
    // the maker's service
    task("feedback_submit", api::feedback_submit),
    task("promo_get", api::promo_get),
    task("updates_get_behind", api::updates_get_behind),
    // remembered table filters
    task("table_filters_clear", api::table_filters_clear),
    task("table_filters_clear_by_connection", api::table_filters_clear_by_connection),
    task("table_filters_get", api::table_filters_get),
    task("table_filters_save", api::table_filters_save),
    // query history
    task("history_add_entry", api::history_add_entry),
    task("history_clear", api::history_clear),
    task("history_delete", api::history_delete),
    task("history_get_statistics", api::history_get_statistics),
    task("history_list", api::history_list),
    task("history_list_recent", api::history_list_recent),
    task("history_search", api::history_search),
    // saved queries and their folders
    task("queries_create", api::queries_create),
    task("queries_delete", api::queries_delete),
    task("queries_duplicate", api::queries_duplicate),
    task("queries_folders_create", api::queries_folders_create),
    task("queries_folders_delete", api::queries_folders_delete),
    task("queries_folders_get", api::queries_folders_get),
    task("queries_folders_list", api::queries_folders_list),
    task("queries_folders_move", api::queries_folders_move),
    task("queries_folders_toggle_expanded", api::queries_folders_toggle_expanded),
    task("queries_folders_update", api::queries_folders_update),
    task("queries_get", api::queries_get),
    task("queries_get_tree", api::queries_get_tree),
    task("queries_list", api::queries_list),
    task("queries_list_by_connection", api::queries_list_by_connection),
    task("queries_list_by_folder", api::queries_list_by_folder),
    task("queries_list_favorites", api::queries_list_favorites),
    task("queries_list_recent", api::queries_list_recent),
    task("queries_move", api::queries_move),
    task("queries_search", api::queries_search),
    task("queries_toggle_favorite", api::queries_toggle_favorite),
    task("queries_update", api::queries_update),
    // user settings
    task("settings_delete", api::settings_delete),
    task("settings_get", api::settings_get),
    task("settings_list", api::settings_list),
    task("settings_reset", api::settings_reset),
    task("settings_set", api::settings_set),
    task("settings_set_many", api::settings_set_many),
};

}  // namespace

// The span takes its length from the array, so a new line in the table is included without a count
// to update. Entries come in the order written, from "app_get_info" to "settings_set_many". That
// order follows the grouping by area and isn't alphabetical, so a caller must not use a binary
// search on it. The span owns nothing, and it can be kept because the array has static storage.
std::span<const CommandEntry> command_table() { return kCommands; }

// Finds an entry by its exact name, or returns null when there is none, so the caller must test
// the result before using it. The match is case-sensitive and takes no prefixes: "rows_list" finds
// its entry, while "Rows_List", "rows_" and an empty name all give null. The argument is only read
// during the call and may point to a short-lived buffer. The pointer returned leads into the
// static array, never into the argument, and can be kept.
const CommandEntry* find_command(std::string_view name) {
  // Built by the first call and reused by later ones. The language guarantees that a local static
  // is initialised once even if several threads arrive together; the others wait until it is
  // ready. Being const afterwards, it is only read, so lookups from several threads need no lock.
  static const auto index = [] {
    // A view hashes and compares by its characters, not by its address, so a name arriving in a
    // caller's own buffer matches the literal in the table. It also lets a lookup run without
    // building a string first. The keys don't own their text, which is fine here because the
    // table's names are literals.
    std::unordered_map<std::string_view, const CommandEntry*> m;
    // The loop variable must stay a reference: with a copy, &e would be the address of a local
    // that is gone after each pass, and the index would hold dangling pointers. emplace does not
    // overwrite an existing key, so if a name were listed twice the earlier line would win here,
    // while command_table() would still show both.
    for (const auto& e : kCommands) m.emplace(e.name, &e);
    // Returning the map by value is harmless to its contents, since the keys and pointers refer to
    // the literals and the static array and not to the map itself.
    return m;
  }();
  // find leaves the index untouched on a miss. The subscript operator would add a null entry for
  // each unknown name, and the const map doesn't allow it.
  auto it = index.find(name);
  // The end iterator must not be dereferenced, so the miss is turned into null before second is
  // read.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace korvanest::app
