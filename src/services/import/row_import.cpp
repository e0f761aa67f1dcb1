// A row import's connection: the private provider it opens, the target's
// column types, its transaction and savepoints, and the statements it runs
// where a cancel finds them.
#include "services/import/row_import.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "sql/called_functions.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::import {
namespace {

bool is_my_spatial_type(std::string_view type) {
  std::string t(type);
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr std::array<std::string_view, 9> kSpatial = {
      "geometry",     "point",        "linestring",         "polygon",       "multipoint", "multilinestring",
      "multipolygon", "geometrycollection", "geomcollection"};
  return std::find(kSpatial.begin(), kSpatial.end(), t) != kSpatial.end();
}

}  // namespace

Task<void> RowImport::open() {
  batch_size_ = config_.options.effective_batch_size();
  co_await connect();
  // Column types, once per import.
  const std::string schema = co_await column_schema();
  const std::vector<domain::ColumnInfo> columns = co_await read_column_types(schema);
  if (dialect_ == 1) {
    co_await find_json_text_columns(schema);
    co_await check_rollback(schema);
  }
  co_await read_descriptors(schema, columns);
  co_await begin();
}

Task<void> RowImport::connect() {
  auto& pool = service_.database().pool();
  handle_ = co_await pool.get_connection_provider(config_.connection_id);
  std::shared_ptr<DatabaseProvider> fork;
  // A document store's statements name no database: they run in the
  // connection's selected one. The import then writes through a fork of its
  // own with the target database selected, leaving the shared connection's
  // choice alone.
  bool document_store = false;
  std::optional<std::string> shared_database;
  {
    auto access = co_await handle_->shared();
    dialect_ = static_cast<std::uint8_t>(access->sql_dialect());
    co_await refuse_other_database(*access, dialect_, config_.database);
    transactional_ = access->supports_transactions();
    document_store = dialect_ == 255 && !access->is_key_value_store();
    if (transactional_ || document_store) fork = access->fork_with_shared_pool();
    if (document_store && !fork) {
      try {
        shared_database = co_await access->current_database();
      } catch (const AppError&) {
      }
    }
  }
  savepoints_ = dialect_ != 255;
  if (transactional_ || document_store) {
    if (fork) {
      own_ = fork;
    } else if (transactional_) {
      std::string id = config_.connection_id;
      own_handle_ = co_await pool.open_second_file_connection(std::move(id), handle_);
      if (own_handle_) own_ = own_handle_->provider();
    }
  }
  // Without a connection of its own an import would join whatever
  // transaction the shared connection has; it then writes without one.
  if (!own_) transactional_ = false;
  if (document_store && config_.database && !config_.database->empty()) {
    if (own_) {
      co_await own_->switch_database(*config_.database);
    } else if (shared_database != config_.database) {
      throw AppError::from_message(ErrorCode::IMPORT_004, "Cannot import into database '" + *config_.database +
                                                              "': select it on the connection first");
    }
  }
}

Task<std::string> RowImport::column_schema() {
  // Without a schema a PostgreSQL table is looked for in "public".
  // A MySQL table without a database is the connection's current one; on
  // PostgreSQL the columns are looked up in the connected database, the
  // schema being the part of the table name before its first dot.
  std::string schema = dialect_ == 0 ? std::string() : config_.database.value_or("");
  if (schema.empty() && (dialect_ == 0 || dialect_ == 1)) {
    try {
      if (own_) {
        schema = co_await own_->current_database();
      } else {
        auto access = co_await handle_->shared();
        schema = co_await access->current_database();
      }
    } catch (const AppError&) {
    }
  }
  co_return schema;
}

Task<std::vector<domain::ColumnInfo>> RowImport::read_column_types(const std::string& schema) {
  std::vector<domain::ColumnInfo> columns;
  try {
    if (own_) {
      columns = co_await own_->get_columns(schema, config_.table_name);
    } else {
      auto access = co_await handle_->shared();
      columns = co_await access->get_columns(schema, config_.table_name);
    }
  } catch (const AppError& e) {
    throw AppError::from_message(ErrorCode::IMPORT_004, "Could not resolve columns for table '" +
                                                            config_.table_name + "': " + e.what());
  }
  if (columns.empty() && dialect_ != 255) {
    throw AppError::from_message(ErrorCode::IMPORT_004,
                                 "Table '" + config_.table_name + "' has no resolvable columns (does it exist?)");
  }
  const auto key_columns = std::count_if(columns.begin(), columns.end(), [](const auto& c) { return c.primary_key; });
  for (const auto& c : columns) {
    types_[c.name] = c.type;
    // SQLite's INTEGER PRIMARY KEY is the rowid, which takes integers only:
    // a field that is none is refused here, by its column, as before.
    if (dialect_ == 2 && c.primary_key && key_columns == 1 && sql::ascii_lower_name(c.type) == "integer") {
      types_[c.name] = sql::kSqliteRowidType;
    }
    // MySQL's BIT(n) takes its value as a number (the exports write it so);
    // the digits bound as text would be stored as their characters' bytes.
    if (dialect_ == 1 && c.type.size() >= 3 && std::tolower(static_cast<unsigned char>(c.type[0])) == 'b' &&
        std::tolower(static_cast<unsigned char>(c.type[1])) == 'i' &&
        std::tolower(static_cast<unsigned char>(c.type[2])) == 't' && (c.type.size() == 3 || c.type[3] == '(')) {
      types_[c.name] = "bigint unsigned";
    }
    // Its spatial columns take the bytes of the stored form (the SRID, then
    // the WKB), which the exports write as bytes.
    if (dialect_ == 1 && is_my_spatial_type(c.type)) types_[c.name] = "longblob";
  }
  co_return columns;
}

Task<void> RowImport::read_descriptors(const std::string& schema, const std::vector<domain::ColumnInfo>& columns) {
  try {
    co_await service_.database().column_registry_for_connection(config_.connection_id);
    for (const auto& c : columns) {
      descriptors_[c.name] = co_await service_.database().registry().lookup_column_descriptor(
          config_.connection_id, schema, config_.table_name, c.name);
    }
  } catch (const std::exception&) {
    // Values are then bound by their own kind.
  }
}

Task<domain::QueryResult> RowImport::read_catalogue(std::string statement, std::vector<DbValue> params) {
  if (own_) co_return co_await own_->execute_read(std::move(statement), std::move(params));
  auto access = co_await handle_->shared();
  co_return co_await access->execute_read(std::move(statement), std::move(params));
}

Task<void> RowImport::find_json_text_columns(const std::string& database) {
  // MySQL has no table name in this view and reports json columns as json:
  // the query then fails or finds nothing.
  std::string statement =
      "SELECT c.COLUMN_NAME FROM information_schema.COLUMNS c JOIN information_schema.CHECK_CONSTRAINTS k "
      "ON k.CONSTRAINT_SCHEMA = c.TABLE_SCHEMA AND k.TABLE_NAME = c.TABLE_NAME "
      "AND k.CHECK_CLAUSE = CONCAT('json_valid(`', REPLACE(c.COLUMN_NAME, '`', '``'), '`)') "
      "WHERE c.TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND c.TABLE_NAME = ?";
  std::vector<DbValue> params;
  params.push_back(sql::make_db_value<std::string>(database));
  params.push_back(sql::make_db_value<std::string>(config_.table_name));
  try {
    const domain::QueryResult result = co_await read_catalogue(std::move(statement), std::move(params));
    for (const auto& row : result.rows) {
      if (!row.empty() && row[0].is_string()) json_text_columns_.insert(row[0].get<std::string>());
    }
  } catch (const AppError&) {
  }
}

Task<void> RowImport::check_rollback(const std::string& database) {
  std::string statement =
      "SELECT t.ENGINE, (SELECT COUNT(*) FROM information_schema.TRIGGERS g WHERE g.EVENT_OBJECT_SCHEMA = "
      "t.TABLE_SCHEMA AND g.EVENT_OBJECT_TABLE = t.TABLE_NAME) FROM information_schema.TABLES t "
      "WHERE t.TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND t.TABLE_NAME = ?";
  std::vector<DbValue> params;
  params.push_back(sql::make_db_value<std::string>(database));
  params.push_back(sql::make_db_value<std::string>(config_.table_name));
  try {
    const domain::QueryResult result = co_await read_catalogue(std::move(statement), std::move(params));
    if (result.rows.size() != 1 || result.rows[0].size() != 2 || !result.rows[0][0].is_string()) co_return;
    std::string engine = result.rows[0][0].get<std::string>();
    for (char& c : engine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json& triggers = result.rows[0][1];
    const bool none = (triggers.is_number() && triggers.get<double>() == 0) ||
                      (triggers.is_string() && triggers.get<std::string>() == "0");
    target_rolls_back_ = engine == "innodb" || engine == "xtradb";
    rolls_back_whole_ = target_rolls_back_ && none;
  } catch (const AppError&) {
  }
}

std::string RowImport::take_savepoint_prefix() {
  std::string prefix;
  if (release_pending_) prefix += "RELEASE SAVEPOINT korvanest_import_batch; ";
  if (savepoint_pending_) prefix += "SAVEPOINT korvanest_import_batch; ";
  release_pending_ = false;
  savepoint_pending_ = false;
  return prefix;
}

Task<void> RowImport::settle_savepoints() {
  if (release_pending_) {
    release_pending_ = false;
    co_await run("RELEASE SAVEPOINT korvanest_import_batch");
  }
  if (savepoint_pending_) {
    savepoint_pending_ = false;
    co_await run("SAVEPOINT korvanest_import_batch");
  }
}

Task<void> RowImport::begin() {
  if (!transactional_) co_return;
  co_await own_->begin_transaction();
  in_transaction_ = true;
}

Task<void> RowImport::end(bool commit) {
  if (!in_transaction_) co_return;
  in_transaction_ = false;
  if (commit) {
    co_await own_->commit_transaction();
  } else {
    co_await own_->rollback_transaction();
  }
}

Task<void> RowImport::close() {
  if (in_transaction_) {
    try {
      co_await end(false);
    } catch (const std::exception&) {
    }
  }
  if (own_handle_) {
    auto handle = std::move(own_handle_);
    own_.reset();
    co_await service_.database().pool().close_connection_provider(std::move(handle));
  }
}

Task<void> RowImport::run(const char* statement) {
  std::string text = statement;
  std::vector<DbValue> none;
  co_await own_->execute_write(std::move(text), std::move(none));
}

Task<bool> RowImport::run_tracked(std::string statement, std::vector<DbValue> values,
                                  ParamDescriptors hints, std::string* copy_data) {
  bool ran = true;
  std::string shown = statement.substr(0, 200);
  co_await with_tracked_id(std::move(shown), [&](std::string id) -> Task<void> {
    if (copy_data) {
      std::string data = std::move(*copy_data);
      auto answer = co_await own_->copy_rows_in(std::move(id), std::move(statement), std::move(data));
      ran = answer.has_value();
    } else if (own_ && (dialect_ == 0 || dialect_ == 1)) {
      // PostgreSQL and MySQL track it in the import's transaction too, so that
      // a cancel stops the statement while it runs (PQcancel, KILL QUERY).
      co_await own_->execute_write_tracked_with_params(std::move(id), std::move(statement), std::move(values),
                                                       std::move(hints));
    } else if (own_) {
      co_await own_->execute_write_with_params(std::move(statement), std::move(values), std::move(hints));
    } else {
      auto access = co_await handle_->shared();
      co_await access->execute_write_with_params(std::move(statement), std::move(values), std::move(hints));
    }
  });
  co_return ran;
}

Task<void> RowImport::with_tracked_id(std::string shown,
                                      std::function<Task<void>(std::string id)> work) {
  // Registered so that the running imports are listed and a cancel finds them.
  const std::string query_id = new_uuid_string();
  auto& tracker = service_.database().tracker();
  domain::SharedText tracked_id = domain::make_shared_text(query_id);
  domain::SharedText tracked_connection = domain::make_shared_text(config_.connection_id);
  domain::SharedText no_session;
  co_await tracker.register_tracked_query(std::move(shown), std::move(tracked_id), std::move(tracked_connection),
                                          std::move(no_session), providers::database::TrackedKind::Import);
  {
    std::lock_guard lock(service_.control().mutex);
    service_.control().current_query_id = query_id;
  }
  std::optional<AppError> failure;
  try {
    co_await work(query_id);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  {
    std::lock_guard lock(service_.control().mutex);
    service_.control().current_query_id.reset();
  }
  co_await tracker.unregister_tracked_query(query_id);
  if (failure) throw *failure;
}

}  // namespace korvanest::services::import
