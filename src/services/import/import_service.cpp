#include "services/import/import_service.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "domain/ports/copy_stream.hpp"
#include "domain/ports/row_insert_stream.hpp"
#include "providers/database/utils/sql/called_functions.hpp"
#include "providers/database/utils/sql/implicit_commit.hpp"
#include "providers/database/utils/sql/import_rows.hpp"
#include "providers/database/utils/sql/script_preflight.hpp"
#include "providers/database/utils/sql/script_splitter.hpp"
#include "providers/database/utils/sql/sql_quote.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/import/csv_reader.hpp"
#include "services/import/encoding.hpp"
#include "services/import/json_items.hpp"
#include "support/app_error.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::import {
namespace {

namespace sql = providers::database::utils::sql;
using domain::DbValue;
using domain::ports::DatabaseProvider;
using domain::ports::ParamDescriptors;
using providers::database::ProviderHandle;
using Clock = std::chrono::steady_clock;

// How often an SQL import's progress goes to the page at most: one message
// per statement would cost the window a main-thread trip each.
constexpr std::uint64_t kSqlProgressStatements = 256;
constexpr auto kSqlProgressInterval = std::chrono::milliseconds(100);

// A file's records, counted beside its import: -1 until the count ends.
struct RowCount {
  std::atomic<std::int64_t> total{-1};
  std::atomic<bool> stop{false};
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The largest number of bound values one statement may carry, by dialect index.
std::optional<std::size_t> bind_budget(std::uint8_t dialect) {
  switch (dialect) {
    case 0: return 58981;
    case 1: return 58981;
    case 2: return 29489;
    case 3: return 1890;
    default: return std::nullopt;
  }
}

sql::SqlDialect sql_dialect_of(std::uint8_t index) {
  switch (index) {
    case 0: return sql::SqlDialect::Postgresql;
    case 1: return sql::SqlDialect::Mysql;
    case 2: return sql::SqlDialect::Sqlite;
    case 3: return sql::SqlDialect::Mssql;
    default: return sql::SqlDialect::Generic;
  }
}

// The target table, its parts apart: the table name is never split at dots.
sql::ObjectName target_name(std::uint8_t dialect, const std::optional<std::string>& database,
                            const std::string& table) {
  const std::string db = database.value_or("");
  switch (dialect) {
    case 0: {
      // The connection names the database; "schema.name" as the schema tree
      // gives it, or with quoted parts (public."a.b") when a part holds a dot.
      if (table.find('"') != std::string::npos) {
        try {
          auto parts = sql::split_qualified_name(sql::SqlDialect::Postgresql, table);
          return {"", std::move(parts.schema), std::move(parts.name)};
        } catch (const std::exception&) {
          // Not a well-formed quoted name: taken as it stands below.
        }
      }
      const auto dot = table.find('.');
      if (dot == std::string::npos) return {"", "", table};
      return {"", table.substr(0, dot), table.substr(dot + 1)};
    }
    case 1: return {db, "", table};
    case 2: return {"", db, table};          // the attached database (main, ...)
    case 3: return {db, db.empty() ? "" : "dbo", table};
    default: return {db, "", table};
  }
}

bool is_cancel(const AppError& e) { return e.has_code(ErrorCode::QUERY_002); }

bool is_my_spatial_type(std::string_view type) {
  std::string t(type);
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr std::array<std::string_view, 9> kSpatial = {
      "geometry",     "point",        "linestring",         "polygon",       "multipoint", "multilinestring",
      "multipolygon", "geometrycollection", "geomcollection"};
  return std::find(kSpatial.begin(), kSpatial.end(), t) != kSpatial.end();
}

// PostgreSQL reaches one database per connection: an import naming another
// one than the connection's is refused rather than written where the
// connection happens to be.
Task<void> refuse_other_database(const DatabaseProvider& provider, std::uint8_t dialect,
                                 const std::optional<std::string>& database) {
  if (dialect != 0 || !database || database->empty()) co_return;
  const std::string current = co_await provider.current_database();
  if (current == *database) co_return;
  throw AppError::from_message(ErrorCode::IMPORT_004,
                               "Cannot import into database '" + *database + "': this connection is to database '" +
                                   current + "'; open a connection to '" + *database + "' to import there");
}

// "row <n>, column '<c>': <detail>" from the statement builder: n and c.
std::optional<std::pair<std::size_t, std::string>> builder_place(const std::string& message) {
  if (message.rfind("row ", 0) != 0) return std::nullopt;
  std::size_t i = 4;
  std::size_t n = 0;
  bool digits = false;
  while (i < message.size() && message[i] >= '0' && message[i] <= '9') {
    n = n * 10 + static_cast<std::size_t>(message[i] - '0');
    ++i;
    digits = true;
  }
  const std::string sep = ", column '";
  if (!digits || message.compare(i, sep.size(), sep) != 0) return std::nullopt;
  const std::size_t start = i + sep.size();
  const std::size_t end = message.find("': ", start);
  if (end == std::string::npos) return std::nullopt;
  return std::make_pair(n, message.substr(start, end - start));
}

struct PendingRow {
  json row;
  std::uint64_t index = 0;  // the record's (or item's) position, from 1
  std::uint64_t line = 0;   // the line on which the record begins; 0 for JSON items
};

std::string place_of(const PendingRow& r) {
  return r.line ? "line " + std::to_string(r.line) : "item " + std::to_string(r.index);
}

}  // namespace

// ---------------------------------------------------------------------------
// One CSV or JSON import: the private connection and its transaction, the
// column types, the batches and the summary.
class ImportService::RowImport {
 public:
  RowImport(ImportService& service, const ImportConfig& config, ProgressSink sink)
      : service_(service), config_(config), sink_(std::move(sink)), start_(Clock::now()) {}

  Task<void> open();
  // Adds one row; true when the batch is full and must be flushed.
  bool add(PendingRow&& row);
  Task<void> flush();
  void refuse(std::uint64_t index, std::uint64_t line, std::optional<std::string> column, std::string message);
  void progress(std::uint64_t index);
  Task<ImportSummary> finish();
  // Ends the connection whatever happened (after finish, or after a failure).
  Task<void> close();

  bool cancel_requested() const { return service_.control().cancel_requested.load(); }
  bool stopped() const { return stopped_; }
  void set_cancelled() { cancelled_ = true; }
  void set_total(std::uint64_t total) { total_ = total; }
  // The total comes from a count running beside the import, once it ends.
  void count_total(std::shared_ptr<const RowCount> counted) { counted_ = std::move(counted); }
  const std::map<std::string, std::string>& column_types() const { return types_; }
  // MariaDB's json columns are longtext with a json_valid check: a JSON
  // file's value goes there as its JSON text.
  bool json_as_text(const std::string& column) const { return json_text_columns_.count(column) > 0; }
  bool has_json_text_columns() const { return !json_text_columns_.empty(); }
  // Whether the column takes a number's text exactly: an SQL numeric or
  // decimal column, or one of no converting family (text).
  bool keeps_number_text(const std::string& column) const {
    if (dialect_ == 255) return false;
    const auto it = types_.find(column);
    if (it == types_.end()) return false;
    const std::string& t = it->second;
    if (sql::is_json_type(t) || sql::is_integer_type(t) || sql::is_float_type(t) || sql::is_bool_type(t) ||
        sql::is_uuid_type(t)) {
      return false;
    }
    return true;
  }
  std::size_t batch_size() const { return batch_size_; }

  // CSV: whether the rows may go in runs of many batches made straight from
  // the file's fields (no column named twice): into PostgreSQL as one COPY
  // a run (no floating columns), into SQLite and MariaDB through one
  // prepared INSERT (MariaDB's in requests of many rows).
  bool can_stream(const std::vector<std::optional<std::string>>& targets) const;
  bool streams_by_copy() const { return dialect_ == 0; }
  // Whether the stream's rows are read in the import's own task (COPY,
  // MariaDB), where the progress may go out as they are read; SQLite reads
  // them on its own thread.
  bool streams_in_task() const { return dialect_ != 2; }
  // SQLite stores a text its column's declared type does not take as it is.
  bool keeps_unconverted_text() const { return dialect_ == 2; }
  enum class StreamEnd {
    Done,         // the server took every row of the run
    Unavailable,  // no COPY of this kind: nothing was read
    Replay,       // rolled back to the run's start: its rows go again, by batches
    Over,         // cancelled, or the import cannot go on
  };
  // One COPY run inside a savepoint of its own. `pull` writes the rows and
  // answers Abort for a row it cannot write (cancel, a value that does not
  // convert): the run then goes back to its start with the errors noted
  // since, so that going over its rows again by batches gives the same
  // outcome as if they had never been streamed.
  // `csv`: the rows come in CSV form with this delimiter and quote (see
  // copy_takes_csv), else in COPY's text form.
  Task<StreamEnd> stream_copy(const std::vector<std::string>& columns, domain::ports::CopySource pull,
                              std::optional<CsvSettings> csv = std::nullopt);
  // The same for SQLite and MariaDB: one prepared INSERT for every row of
  // the run, its values bound as the batches bind them.
  Task<StreamEnd> stream_inserts(const std::vector<std::string>& columns, domain::ports::RowSource pull);
  // Sends the progress now (between runs).
  void progress_now();
  // The rows of the running COPY, for the progress.
  void set_streaming(std::uint64_t rows) { streaming_ = rows; }

 private:
  Task<void> find_json_text_columns(const std::string& database);
  Task<void> check_rollback(const std::string& database);
  // The pending savepoint statements as a prefix of the COPY's query.
  std::string take_savepoint_prefix();
  // Sends the pending savepoint statements on their own.
  Task<void> settle_savepoints();
  // A document store's rows are moved out into its statement: it sends each
  // batch once (no savepoint, no row-by-row retry), and a failure names its
  // rows by their place only.
  Task<void> insert_rows(std::vector<PendingRow>& rows, std::size_t from, std::size_t count);
  // PostgreSQL: the rows in one COPY FROM STDIN; false when they are left to
  // the INSERT statements (a value the text form does not write the same way,
  // or no COPY on this server).
  Task<bool> copy_rows(const std::vector<PendingRow>& rows, std::size_t from, std::size_t count);
  // Runs one statement of the import, registered so that a cancel reaches it
  // while it runs; COPY when copy_data is given.
  Task<bool> run_tracked(std::string statement, std::vector<DbValue> values, ParamDescriptors hints,
                         std::string* copy_data);
  // Runs `work` with a query id of its own registered as the import's running
  // statement (listed, and found by a cancel); a failure comes back as an
  // AppError once the registration is gone.
  Task<void> with_tracked_id(std::string shown, std::function<Task<void>(std::string id)> work);
  // A statement without values; a plain pointer, never a temporary text.
  Task<void> run(const char* statement);
  Task<void> begin();
  Task<void> end(bool commit);
  // After a run: its rows counted, or everything since its savepoint taken
  // back with the errors noted since.
  Task<StreamEnd> end_run(const std::optional<AppError>& failure, std::size_t errors_before,
                          std::uint64_t failed_before);
  void record_failure(const std::vector<PendingRow>& rows, std::size_t from, std::size_t count, const AppError& e);
  // PostgreSQL names no column for a value its type refuses ("value too
  // long for type character varying(5)"): the refused row's values go one
  // at a time into an empty copy of the table's columns, under a savepoint
  // taken back afterwards, and the first one refused is named. The error
  // as it was when none is, or on any other engine.
  Task<AppError> with_refused_column(const std::vector<PendingRow>& rows, std::size_t at, AppError e);
  // A batch into a MySQL table whose writes do not all go back with a
  // savepoint: one statement a row, so that exactly the refused rows are
  // left out and nothing is written twice.
  Task<void> flush_row_by_row(std::vector<PendingRow>& batch);
  // A failed batch without a transaction: the documents an ordered insert
  // wrote before the refused one stay and are counted; with errors skipped
  // the rest of the batch is sent again.
  Task<void> keep_written(std::vector<PendingRow>& batch, AppError failure);

  ImportService& service_;
  const ImportConfig& config_;
  ProgressSink sink_;
  Clock::time_point start_;

  ProviderHandle handle_;
  std::shared_ptr<const DatabaseProvider> own_;  // the private provider, when there is one
  ProviderHandle own_handle_;                   // a connection opened for this import alone
  bool transactional_ = false;
  bool savepoints_ = true;  // SQL engines: a failed batch goes back to its savepoint
  // The batch savepoint's statements not sent yet: PostgreSQL's COPY takes
  // them in its own query (one round trip for the three), other paths send
  // them on their own first.
  bool release_pending_ = false;  // the previous batch's savepoint is still open
  bool savepoint_pending_ = false;
  bool in_transaction_ = false;
  std::uint8_t dialect_ = 255;
  std::map<std::string, std::string> types_;
  std::unordered_set<std::string> json_text_columns_;
  std::unordered_map<std::string, std::shared_ptr<const domain::ColumnDescriptor>> descriptors_;
  std::size_t batch_size_ = 1000;
  bool copy_usable_ = true;
  // MySQL: the table's rows and its triggers' writes all go back with a
  // savepoint (InnoDB, no triggers). Only then may a run be sent again by
  // batches after part of it was written.
  bool rolls_back_whole_ = false;
  // MySQL: the table's own rows go back with the transaction (InnoDB). A
  // MyISAM or Aria table keeps what each statement wrote.
  bool target_rolls_back_ = true;

  std::vector<PendingRow> pending_;
  std::uint64_t streaming_ = 0;
  std::uint64_t imported_ = 0;
  std::uint64_t failed_ = 0;
  std::optional<std::uint64_t> total_;
  std::shared_ptr<const RowCount> counted_;
  std::vector<ImportRowError> errors_;
  bool cancelled_ = false;
  bool stopped_ = false;
};

Task<void> ImportService::RowImport::open() {
  batch_size_ = config_.options.effective_batch_size();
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

  // Column types, once per import.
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
  if (dialect_ == 1) {
    co_await find_json_text_columns(schema);
    co_await check_rollback(schema);
  }

  // Type descriptions for binding (text into time stamps, numbers, ...).
  try {
    co_await service_.database().column_registry_for_connection(config_.connection_id);
    for (const auto& c : columns) {
      descriptors_[c.name] = co_await service_.database().registry().lookup_column_descriptor(
          config_.connection_id, schema, config_.table_name, c.name);
    }
  } catch (const std::exception&) {
    // Values are then bound by their own kind.
  }
  co_await begin();
}

Task<void> ImportService::RowImport::find_json_text_columns(const std::string& database) {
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
    domain::QueryResult result;
    if (own_) {
      result = co_await own_->execute_read(std::move(statement), std::move(params));
    } else {
      auto access = co_await handle_->shared();
      result = co_await access->execute_read(std::move(statement), std::move(params));
    }
    for (const auto& row : result.rows) {
      if (!row.empty() && row[0].is_string()) json_text_columns_.insert(row[0].get<std::string>());
    }
  } catch (const AppError&) {
  }
}

Task<void> ImportService::RowImport::check_rollback(const std::string& database) {
  std::string statement =
      "SELECT t.ENGINE, (SELECT COUNT(*) FROM information_schema.TRIGGERS g WHERE g.EVENT_OBJECT_SCHEMA = "
      "t.TABLE_SCHEMA AND g.EVENT_OBJECT_TABLE = t.TABLE_NAME) FROM information_schema.TABLES t "
      "WHERE t.TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND t.TABLE_NAME = ?";
  std::vector<DbValue> params;
  params.push_back(sql::make_db_value<std::string>(database));
  params.push_back(sql::make_db_value<std::string>(config_.table_name));
  try {
    domain::QueryResult result;
    if (own_) {
      result = co_await own_->execute_read(std::move(statement), std::move(params));
    } else {
      auto access = co_await handle_->shared();
      result = co_await access->execute_read(std::move(statement), std::move(params));
    }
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

std::string ImportService::RowImport::take_savepoint_prefix() {
  std::string prefix;
  if (release_pending_) prefix += "RELEASE SAVEPOINT korvanest_import_batch; ";
  if (savepoint_pending_) prefix += "SAVEPOINT korvanest_import_batch; ";
  release_pending_ = false;
  savepoint_pending_ = false;
  return prefix;
}

Task<void> ImportService::RowImport::settle_savepoints() {
  if (release_pending_) {
    release_pending_ = false;
    co_await run("RELEASE SAVEPOINT korvanest_import_batch");
  }
  if (savepoint_pending_) {
    savepoint_pending_ = false;
    co_await run("SAVEPOINT korvanest_import_batch");
  }
}

Task<void> ImportService::RowImport::begin() {
  if (!transactional_) co_return;
  co_await own_->begin_transaction();
  in_transaction_ = true;
}

Task<void> ImportService::RowImport::end(bool commit) {
  if (!in_transaction_) co_return;
  in_transaction_ = false;
  if (commit) {
    co_await own_->commit_transaction();
  } else {
    co_await own_->rollback_transaction();
  }
}

Task<void> ImportService::RowImport::close() {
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

Task<void> ImportService::RowImport::run(const char* statement) {
  std::string text = statement;
  std::vector<DbValue> none;
  co_await own_->execute_write(std::move(text), std::move(none));
}

void ImportService::RowImport::refuse(std::uint64_t index, std::uint64_t line, std::optional<std::string> column,
                                      std::string message) {
  (void)index;
  ++failed_;
  errors_.push_back({index, std::move(column), std::move(message)});
  (void)line;
  if (!config_.options.skip_errors) stopped_ = true;
}

void ImportService::RowImport::progress(std::uint64_t index) {
  if (index % 100 != 0) return;
  progress_now();
}

void ImportService::RowImport::progress_now() {
  if (!sink_) return;
  ImportProgress p;
  p.rows_imported = imported_ + pending_.size() + streaming_;
  p.rows_failed = failed_;
  p.total_rows = total_;
  if (counted_) {
    if (const std::int64_t total = counted_->total.load(); total >= 0) p.total_rows = static_cast<std::uint64_t>(total);
  }
  sink_(p);
}

bool ImportService::RowImport::add(PendingRow&& row) {
  pending_.push_back(std::move(row));
  return pending_.size() >= batch_size_;
}

// One statement per chunk the bind budget allows, on the import's connection.
Task<void> ImportService::RowImport::insert_rows(std::vector<PendingRow>& rows, std::size_t from,
                                                 std::size_t count) {
  if (co_await copy_rows(rows, from, count)) co_return;
  co_await settle_savepoints();
  // An engine without SQL writes the rows with its own statement (a
  // MongoDB insertMany); one that has none refuses with its own error.
  if (dialect_ == 255) {
    std::vector<domain::ports::ImportRow> documents;
    documents.reserve(count);
    // Without a transaction a refused document leaves the rest of the batch
    // to be sent again when errors are skipped: those rows are kept.
    const bool resend = !transactional_ && config_.options.skip_errors;
    for (std::size_t i = from; i < from + count; ++i) {
      if (resend) {
        documents.push_back(rows[i].row);
      } else {
        documents.push_back(std::move(rows[i].row));
      }
    }
    domain::ports::BuiltStatement built;
    std::string database = config_.database.value_or("");
    std::string table = config_.table_name;
    if (own_) {
      built = co_await own_->import_rows(std::move(database), std::move(table), std::move(documents), types_);
    } else {
      auto access = co_await handle_->shared();
      built = co_await access->import_rows(std::move(database), std::move(table), std::move(documents), types_);
    }
    co_await run_tracked(std::move(built.sql), {}, {}, nullptr);
    co_return;
  }
  std::size_t per_statement = count;
  if (auto budget = bind_budget(dialect_)) {
    std::unordered_set<std::string> distinct;
    for (std::size_t i = from; i < from + count; ++i) {
      const json& row = rows[i].row;
      for (auto it = row.begin(); it != row.end(); ++it) distinct.insert(it.key());
    }
    const std::size_t c = distinct.size();
    if (*budget < c) {
      throw AppError::from_message(ErrorCode::IMPORT_005, "A row has " + std::to_string(c) +
                                                              " columns, more than the " + std::to_string(*budget) +
                                                              " bind parameters this engine allows per statement");
    }
    per_statement = std::max<std::size_t>(1, *budget / std::max<std::size_t>(c, 1));
  }
  const sql::ObjectName target = target_name(dialect_, config_.database, config_.table_name);
  for (std::size_t at = from; at < from + count; at += per_statement) {
    if (cancel_requested()) throw AppError::from_code(ErrorCode::QUERY_002);
    const std::size_t n = std::min(per_statement, from + count - at);
    std::vector<const json*> chunk;
    chunk.reserve(n);
    for (std::size_t i = at; i < at + n; ++i) chunk.push_back(&rows[i].row);
    sql::InsertStatement built;
    try {
      built = sql::build_insert_pointed_rows_sql(sql_dialect_of(dialect_), target, chunk, &types_);
    } catch (const AppError& e) {
      // Name the row by its place in the file.
      if (auto place = builder_place(e.message()); place && place->first >= 1 && place->first <= n) {
        throw AppError(e).with_context("import_row", std::to_string(at + place->first - 1))
            .with_context("import_column", place->second);
      }
      throw;
    }
    // The builder binds a null in a json column as the JSON literal null;
    // an import means SQL NULL there, as in every other column.
    for (auto& value : built.values) {
      if (const auto* j = value.get_if<json>(); j && j->is_null()) value = DbValue();
    }
    ParamDescriptors hints;
    hints.reserve(built.names.size());
    for (const auto& name : built.names) {
      const auto it = descriptors_.find(name);
      hints.push_back(it == descriptors_.end() ? nullptr : it->second);
    }
    co_await run_tracked(std::move(built.sql), std::move(built.values), std::move(hints), nullptr);
  }
}

Task<bool> ImportService::RowImport::copy_rows(const std::vector<PendingRow>& rows, std::size_t from,
                                               std::size_t count) {
  if (dialect_ != 0 || !own_ || !copy_usable_ || count < 2) co_return false;
  std::vector<const json*> chunk;
  chunk.reserve(count);
  for (std::size_t i = from; i < from + count; ++i) chunk.push_back(&rows[i].row);
  std::optional<sql::CopyRows> copy;
  try {
    copy = sql::build_copy_pointed_rows(target_name(dialect_, config_.database, config_.table_name), chunk, &types_);
  } catch (const AppError& e) {
    if (auto place = builder_place(e.message()); place && place->first >= 1 && place->first <= count) {
      throw AppError(e).with_context("import_row", std::to_string(from + place->first - 1))
          .with_context("import_column", place->second);
    }
    throw;
  }
  if (!copy) co_return false;
  if (cancel_requested()) throw AppError::from_code(ErrorCode::QUERY_002);
  const bool release = release_pending_;
  const bool savepoint = savepoint_pending_;
  const bool ran = co_await run_tracked(take_savepoint_prefix() + copy->statement, {}, {}, &copy->data);
  if (!ran) {
    // Nothing was sent: the savepoint statements are still to come.
    copy_usable_ = false;
    release_pending_ = release;
    savepoint_pending_ = savepoint;
  }
  co_return ran;
}

Task<bool> ImportService::RowImport::run_tracked(std::string statement, std::vector<DbValue> values,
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

Task<void> ImportService::RowImport::with_tracked_id(std::string shown,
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

void ImportService::RowImport::record_failure(const std::vector<PendingRow>& rows, std::size_t from,
                                              std::size_t count, const AppError& e) {
  const auto& ctx = e.context();
  if (count == 1 || (ctx && ctx->count("import_row"))) {
    std::size_t i = from;
    std::optional<std::string> column;
    std::string detail = e.what();
    if (ctx && ctx->count("import_row")) {
      i = static_cast<std::size_t>(std::stoull(ctx->at("import_row")));
      column = ctx->at("import_column");
      detail = "[" + e.code() + "] " + e.message();
    }
    std::string message = place_of(rows[i]);
    if (column) message += ", column '" + *column + "'";
    refuse(rows[i].index, rows[i].line, column, message + ": " + detail);
    return;
  }
  failed_ += count;
  errors_.push_back({rows[from].index, std::nullopt,
                     "Batch of " + std::to_string(count) + " rows starting at " + place_of(rows[from]) + ": " +
                         e.what()});
  if (!config_.options.skip_errors) stopped_ = true;
}

Task<AppError> ImportService::RowImport::with_refused_column(const std::vector<PendingRow>& rows, std::size_t at,
                                                             AppError e) {
  const auto& ctx = e.context();
  const json& row = rows[at].row;
  if (dialect_ != 0 || !own_ || !in_transaction_ || !savepoints_ || is_cancel(e) || !row.is_object() ||
      row.empty() || (ctx && ctx->count("import_row"))) {
    co_return e;
  }
  bool probing = true;
  try {
    co_await run("SAVEPOINT korvanest_import_probe");
  } catch (const AppError&) {
    probing = false;
  }
  if (!probing) co_return e;
  // Without constraints or defaults: only the types' own checks refuse.
  const sql::ObjectName probe{"", "pg_temp", "korvanest_import_probe"};
  const std::string create =
      "CREATE TEMPORARY TABLE korvanest_import_probe AS SELECT * FROM " +
      sql::quote_table_reference(sql::SqlDialect::Postgresql,
                                 target_name(dialect_, config_.database, config_.table_name)) +
      " WITH NO DATA";
  std::optional<std::string> refused;
  try {
    co_await run(create.c_str());
    for (auto it = row.begin(); it != row.end() && !refused && !cancel_requested(); ++it) {
      json single = json::object();
      single[it.key()] = it.value();
      std::vector<const json*> chunk{&single};
      sql::InsertStatement built;
      try {
        built = sql::build_insert_pointed_rows_sql(sql::SqlDialect::Postgresql, probe, chunk, &types_);
      } catch (const AppError&) {
        continue;
      }
      for (auto& value : built.values) {
        if (const auto* j = value.get_if<json>(); j && j->is_null()) value = DbValue();
      }
      ParamDescriptors hints;
      for (const auto& name : built.names) {
        const auto found = descriptors_.find(name);
        hints.push_back(found == descriptors_.end() ? nullptr : found->second);
      }
      co_await run("SAVEPOINT korvanest_import_probe_value");
      bool taken = true;
      try {
        co_await own_->execute_write_with_params(std::move(built.sql), std::move(built.values), std::move(hints));
      } catch (const AppError&) {
        taken = false;
      }
      if (taken) {
        co_await run("RELEASE SAVEPOINT korvanest_import_probe_value");
      } else {
        refused = it.key();
        co_await run("ROLLBACK TO SAVEPOINT korvanest_import_probe_value");
      }
    }
  } catch (const AppError&) {
    refused.reset();
  }
  bool back = true;
  try {
    co_await run("ROLLBACK TO SAVEPOINT korvanest_import_probe");
    co_await run("RELEASE SAVEPOINT korvanest_import_probe");
  } catch (const AppError&) {
    back = false;
  }
  if (!back) {
    // The import's transaction is in no state to go on.
    stopped_ = true;
    co_return e;
  }
  if (!refused) co_return e;
  co_return std::move(e).with_context("import_row", std::to_string(at)).with_context("import_column", *refused);
}

bool ImportService::RowImport::can_stream(const std::vector<std::optional<std::string>>& targets) const {
  if ((dialect_ != 0 && dialect_ != 1 && dialect_ != 2) || !own_ || !copy_usable_ || !transactional_ ||
      !savepoints_ || !in_transaction_) {
    return false;
  }
  std::unordered_set<std::string> seen;
  for (const auto& target : targets) {
    if (!target) continue;
    if (!seen.insert(*target).second) return false;
    // A name the batches refuse row by row is left to them.
    try {
      sql::require_name("Column", *target);
    } catch (const AppError&) {
      return false;
    }
    const auto it = types_.find(*target);
    if (dialect_ == 0 && it != types_.end() && !sql::CopyTextColumn(it->second).streams()) return false;
  }
  // More columns than one statement may bind: the batches refuse them.
  if (dialect_ == 1 && (!rolls_back_whole_ || seen.size() > *bind_budget(dialect_))) return false;
  return !seen.empty();
}

Task<ImportService::RowImport::StreamEnd> ImportService::RowImport::stream_copy(
    const std::vector<std::string>& columns, domain::ports::CopySource pull, std::optional<CsvSettings> csv) {
  const std::size_t errors_before = errors_.size();
  const std::uint64_t failed_before = failed_;
  std::string statement;
  if (release_pending_) statement += "RELEASE SAVEPOINT korvanest_import_batch; ";
  statement += "SAVEPOINT korvanest_import_batch; COPY " +
               sql::quote_table_reference(sql::SqlDialect::Postgresql,
                                          target_name(dialect_, config_.database, config_.table_name)) +
               " (";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    sql::require_name("Column", columns[c]);
    if (c > 0) statement += ", ";
    statement += sql::quote_identifier(sql::SqlDialect::Postgresql, columns[c]);
  }
  statement += ") FROM STDIN";
  if (csv) {
    const auto literal = [](char c) { return c == '\'' ? std::string("''''") : "'" + std::string(1, c) + "'"; };
    statement += " WITH (FORMAT csv, DELIMITER " + literal(csv->delimiter) + ", QUOTE " + literal(csv->quote) +
                 ", ESCAPE " + literal(csv->quote) + ")";
  }

  // Registered like any statement of the import, so that a cancel stops it.
  std::optional<domain::WriteResult> answer;
  std::optional<AppError> failure;
  std::string shown = statement.substr(0, 200);
  try {
    co_await with_tracked_id(std::move(shown), [&](std::string id) -> Task<void> {
      if (const auto* copy = dynamic_cast<const domain::ports::CopyStreamPort*>(own_.get())) {
        answer = co_await copy->copy_rows_in_stream(std::move(id), std::move(statement), std::move(pull));
      }
    });
  } catch (const AppError& e) {
    failure = e;
  }
  if (!failure && !answer) {
    streaming_ = 0;
    copy_usable_ = false;
    co_return StreamEnd::Unavailable;
  }
  release_pending_ = true;
  co_return co_await end_run(failure, errors_before, failed_before);
}

Task<ImportService::RowImport::StreamEnd> ImportService::RowImport::stream_inserts(
    const std::vector<std::string>& columns, domain::ports::RowSource pull) {
  const auto* port = dynamic_cast<const domain::ports::RowInsertStreamPort*>(own_.get());
  if (!port) {
    copy_usable_ = false;
    co_return StreamEnd::Unavailable;
  }
  const std::size_t errors_before = errors_.size();
  const std::uint64_t failed_before = failed_;
  const sql::SqlDialect dialect = sql_dialect_of(dialect_);
  std::string statement =
      "INSERT INTO " + sql::quote_table_reference(dialect, target_name(dialect_, config_.database, config_.table_name)) +
      " (";
  std::string marks;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) {
      statement += ", ";
      marks += ", ";
    }
    statement += sql::quote_identifier(dialect, columns[c]);
    marks += sql::bind_placeholder(dialect, c);
  }
  statement += ") VALUES (" + marks + ")";
  // Bound as the batches bind, and no more rows at once than their
  // statements hold (each batch cut to the bind budget, as insert_rows does).
  domain::ports::RowInsertOptions options;
  for (const auto& column : columns) {
    const auto it = descriptors_.find(column);
    options.descriptors.push_back(it == descriptors_.end() ? nullptr : it->second);
  }
  options.batch_rows = batch_size_;
  options.statement_rows = batch_size_;
  if (auto budget = bind_budget(dialect_)) {
    options.statement_rows = std::max<std::size_t>(1, *budget / std::max<std::size_t>(columns.size(), 1));
  }
  if (release_pending_) {
    release_pending_ = false;
    co_await run("RELEASE SAVEPOINT korvanest_import_batch");
  }
  co_await run("SAVEPOINT korvanest_import_batch");
  release_pending_ = true;

  std::optional<domain::WriteResult> answer;
  std::optional<AppError> failure;
  std::string shown = statement.substr(0, 200);
  try {
    co_await with_tracked_id(std::move(shown), [&](std::string id) -> Task<void> {
      answer = co_await port->insert_rows_stream(std::move(id), std::move(statement), std::move(options),
                                                 std::move(pull));
    });
  } catch (const AppError& e) {
    failure = e;
  }
  if (!failure && !answer) {
    // Nothing was read (no array binding on this server): the batches take
    // every row, in the savepoint just made.
    streaming_ = 0;
    copy_usable_ = false;
    co_return StreamEnd::Unavailable;
  }
  co_return co_await end_run(failure, errors_before, failed_before);
}

Task<ImportService::RowImport::StreamEnd> ImportService::RowImport::end_run(const std::optional<AppError>& failure,
                                                                            std::size_t errors_before,
                                                                            std::uint64_t failed_before) {
  const std::uint64_t streamed = streaming_;
  streaming_ = 0;
  if (!failure) {
    imported_ += streamed;
    co_return StreamEnd::Done;
  }
  if (cancelled_ || is_cancel(*failure) || cancel_requested()) {
    cancelled_ = true;
    co_return StreamEnd::Over;
  }
  try {
    co_await run("ROLLBACK TO SAVEPOINT korvanest_import_batch");
  } catch (const AppError& e) {
    errors_.push_back({0, std::nullopt, std::string("The import could not go back to the start of a batch: ") +
                                            e.what()});
    stopped_ = true;
    co_return StreamEnd::Over;
  }
  errors_.resize(errors_before);
  failed_ = failed_before;
  co_return StreamEnd::Replay;
}

Task<void> ImportService::RowImport::flush() {
  std::vector<PendingRow> batch;
  batch.swap(pending_);
  if (batch.empty() || cancelled_) co_return;
  if (dialect_ == 1 && !rolls_back_whole_) {
    co_await flush_row_by_row(batch);
    co_return;
  }
  std::optional<AppError> failure;
  const bool savepoint = transactional_ && savepoints_;
  try {
    // Released when the next batch starts (or by the commit).
    if (savepoint) savepoint_pending_ = true;
    co_await insert_rows(batch, 0, batch.size());
    if (savepoint) release_pending_ = true;
    imported_ += batch.size();
    co_return;
  } catch (const AppError& e) {
    failure = e;
  }
  if (is_cancel(*failure) || cancel_requested()) {
    cancelled_ = true;
    co_return;
  }
  if (!transactional_) {
    co_await keep_written(batch, std::move(*failure));
    co_return;
  }
  // A transaction without savepoints (a document store's) cannot keep the
  // rows around a refused one: the whole import goes back, even when errors
  // are to be skipped.
  if (!savepoints_) {
    record_failure(batch, 0, batch.size(), *failure);
    stopped_ = true;
    co_return;
  }
  // Back to the state before the batch, then row by row to find the rows
  // the server refuses.
  std::optional<AppError> rollback_failure;
  try {
    // A failure before anything of the batch was sent (a value that does
    // not convert) leaves its savepoint unmade: make it first, so that the
    // rollback goes back to this batch's start and not the previous one's.
    co_await settle_savepoints();
    co_await run("ROLLBACK TO SAVEPOINT korvanest_import_batch");
  } catch (const AppError& e) {
    rollback_failure = e;
  }
  if (rollback_failure) {
    record_failure(batch, 0, batch.size(), *failure);
    stopped_ = true;
    co_return;
  }
  if (failure->has_code(ErrorCode::IMPORT_005) || batch.size() == 1) {
    if (batch.size() == 1) failure = co_await with_refused_column(batch, 0, std::move(*failure));
    record_failure(batch, 0, batch.size(), *failure);
    co_return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (cancel_requested()) {
      cancelled_ = true;
      co_return;
    }
    std::optional<AppError> row_failure;
    try {
      co_await run("SAVEPOINT korvanest_import_row");
      co_await insert_rows(batch, i, 1);
      co_await run("RELEASE SAVEPOINT korvanest_import_row");
      ++imported_;
    } catch (const AppError& e) {
      row_failure = e;
    }
    if (!row_failure) continue;
    if (is_cancel(*row_failure)) {
      cancelled_ = true;
      co_return;
    }
    try {
      co_await run("ROLLBACK TO SAVEPOINT korvanest_import_row");
      co_await run("RELEASE SAVEPOINT korvanest_import_row");
    } catch (const AppError&) {
      stopped_ = true;
    }
    if (!stopped_) row_failure = co_await with_refused_column(batch, i, std::move(*row_failure));
    record_failure(batch, i, 1, *row_failure);
    if (stopped_) co_return;
  }
  try {
    co_await run("RELEASE SAVEPOINT korvanest_import_batch");
  } catch (const AppError& e) {
    record_failure(batch, 0, batch.size(), e);
    stopped_ = true;
  }
}

Task<void> ImportService::RowImport::flush_row_by_row(std::vector<PendingRow>& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (cancel_requested()) {
      cancelled_ = true;
      co_return;
    }
    std::optional<AppError> failure;
    try {
      co_await insert_rows(batch, i, 1);
      ++imported_;
    } catch (const AppError& e) {
      failure = e;
    }
    if (!failure) continue;
    if (is_cancel(*failure)) {
      cancelled_ = true;
      co_return;
    }
    record_failure(batch, i, 1, *failure);
    if (stopped_) co_return;
  }
}

Task<void> ImportService::RowImport::keep_written(std::vector<PendingRow>& batch, AppError failure) {
  std::size_t from = 0;
  for (;;) {
    const auto& ctx = failure.context();
    std::optional<std::uint64_t> written, refused;
    if (ctx && ctx->count("rows_written") && ctx->count("refused_item")) {
      written = std::stoull(ctx->at("rows_written"));
      refused = std::stoull(ctx->at("refused_item"));
    }
    const std::size_t left = batch.size() - from;
    if (!written || *written != *refused || *refused >= left) {
      record_failure(batch, from, left, failure);
      co_return;
    }
    imported_ += *written;
    // Named by its item, with the server's text alone.
    const AppError shown(parse_error_code(failure.code()).value_or(ErrorCode::QUERY_001), failure.message());
    record_failure(batch, from + *refused, 1, shown);
    from += *refused + 1;
    if (stopped_ || from == batch.size()) co_return;
    if (cancel_requested()) {
      cancelled_ = true;
      co_return;
    }
    try {
      co_await insert_rows(batch, from, batch.size() - from);
      imported_ += batch.size() - from;
      co_return;
    } catch (const AppError& e) {
      failure = e;
    }
    if (is_cancel(failure) || cancel_requested()) {
      cancelled_ = true;
      co_return;
    }
  }
}

Task<ImportSummary> ImportService::RowImport::finish() {
  if (!stopped_ && !cancelled_ && !pending_.empty()) co_await flush();
  pending_.clear();
  // A stop, a cancel or a failed commit leaves the table as it was.
  const bool keep = !stopped_ && !cancelled_;
  std::optional<AppError> end_failure;
  if (in_transaction_) {
    try {
      co_await end(keep);
    } catch (const AppError& e) {
      end_failure = e;
    }
  }
  ImportSummary s;
  if (end_failure) {
    errors_.push_back({0, std::nullopt, std::string("The import could not be committed - nothing imported: ") +
                                            end_failure->what()});
    stopped_ = true;
  }
  // A table that cannot roll back keeps the rows written before the stop.
  const bool rolled_back = transactional_ && target_rolls_back_ && (stopped_ || cancelled_);
  s.rows_imported = rolled_back ? 0 : imported_;
  s.rows_skipped = failed_;
  if (rolled_back && (imported_ > 0 || stopped_) && !cancelled_) {
    errors_.push_back({0, std::nullopt, "Nothing imported: the transaction was rolled back"});
  }
  s.errors = std::move(errors_);
  s.was_cancelled = cancelled_;
  s.success = !cancelled_ && !stopped_;
  s.duration_ms = elapsed_ms(start_);
  co_return s;
}

// ---------------------------------------------------------------------------

ImportService::ImportService(std::shared_ptr<database::DatabaseService> database,
                             std::shared_ptr<sessions::SessionService> sessions)
    : database_(std::move(database)),
      sessions_(std::move(sessions)),
      control_(std::make_shared<sessions::PinnedRunControl>()) {}

json ImportService::preview(const std::string& path, const CsvPreviewOptions& options, ImportFormat format,
                            std::uint64_t limit) const {
  return preview_file(path, options, format, limit);
}

Task<void> ImportService::cancel() {
  control_->cancel_requested = true;
  if (auto id = control_->current()) {
    try {
      co_await database_->tracker().cancel_tracked_query(*id);
    } catch (const std::exception&) {
    }
  }
}

Task<std::uint8_t> ImportService::get_connection_database_type(std::string connection_id) {
  auto handle = co_await database_->pool().get_connection_provider(std::move(connection_id));
  auto access = co_await handle->shared();
  co_return static_cast<std::uint8_t>(access->sql_dialect());
}

Task<std::optional<std::string>> ImportService::rollback_warning(std::string connection_id,
                                                                 std::optional<std::string> database,
                                                                 std::string table) {
  auto handle = co_await database_->pool().get_connection_provider(connection_id);
  std::optional<std::string> engine;
  {
    auto access = co_await handle->shared();
    if (static_cast<std::uint8_t>(access->sql_dialect()) != 1) co_return std::nullopt;
    std::vector<DbValue> params;
    params.push_back(sql::make_db_value<std::string>(database.value_or("")));
    params.push_back(sql::make_db_value<std::string>(table));
    std::string statement =
        "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
        "AND TABLE_NAME = ?";
    auto result = co_await access->execute_read(std::move(statement), std::move(params));
    if (!result.rows.empty() && !result.rows[0].empty() && result.rows[0][0].is_string()) {
      engine = result.rows[0][0].get<std::string>();
    }
  }
  if (!engine) co_return std::nullopt;
  std::string lower = *engine;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "innodb" || lower == "xtradb") co_return std::nullopt;
  co_return "The table uses the " + *engine +
      " engine, which cannot roll back: rows written before an error or a cancel stay in the table.";
}

namespace {

// A value of the file under its table column, through the mapping; none
// when the mapping drops it.
std::optional<std::string> mapped_name(const ImportConfig& config, const std::string& column) {
  if (!config.column_mapping) return column;
  const auto it = config.column_mapping->find(column);
  if (it == config.column_mapping->end() || it->second == "__skip__") return std::nullopt;
  return it->second;
}

// Whether COPY's CSV form can take the file's delimiter and quote: single
// printable ASCII bytes (or a tab delimiter), apart from each other.
bool copy_takes_csv(const CsvSettings& settings) {
  const auto printable = [](char c) { return c >= 0x20 && c < 0x7f; };
  return (printable(settings.delimiter) || settings.delimiter == '\t') && printable(settings.quote) &&
         settings.delimiter != settings.quote;
}

// A record read whole (the first one, read before the import knew its road)
// packed: written back in CSV, each field quoted where it was.
void pack_record(const CsvRecord& record, const CsvSettings& settings, PackedRecord& packed) {
  packed.own.clear();
  packed.fields.clear();
  packed.quote = settings.quote;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const std::string& field = record.fields[i];
    if (i) packed.own.push_back(settings.delimiter);
    PackedRecord::Field placed{packed.own.size(), 0, 0};
    const bool has_quote = field.find(settings.quote) != std::string::npos;
    if (has_quote) placed.flags |= PackedRecord::kHasQuote;
    if (record.quoted[i]) {
      packed.own.push_back(settings.quote);
      for (const char c : field) {
        packed.own.push_back(c);
        if (c == settings.quote) packed.own.push_back(c);
      }
      packed.own.push_back(settings.quote);
      placed.flags |= PackedRecord::kQuoted | PackedRecord::kAsWritten;
    } else {
      packed.own += field;
      if (!has_quote) placed.flags |= PackedRecord::kAsWritten;
    }
    placed.end = packed.own.size();
    packed.fields.push_back(placed);
  }
  packed.raw = packed.own;
  packed.line = record.line;
  packed.error = record.error;
}

void append_csv_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  out.append(text);
  out.push_back(quote);
}

bool is_json_column(const std::map<std::string, std::string>& types, const std::string& column) {
  const auto it = types.find(column);
  return it != types.end() && sql::is_json_type(it->second);
}

// A column without a declared type (SQLite keeps any kind of value there).
bool untyped_column(const std::map<std::string, std::string>& types, const std::string& column) {
  const auto it = types.find(column);
  if (it == types.end()) return true;
  return it->second.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// Two file columns that would fill one table column: the later would
// silently replace the earlier's values, so the import is refused.
void refuse_shared_targets(const ImportConfig& config, const std::vector<std::string>& names) {
  std::map<std::string, std::string> source_of;
  for (const std::string& name : names) {
    const auto target = mapped_name(config, name);
    if (!target) continue;
    const auto [it, fresh] = source_of.emplace(*target, name);
    if (fresh) continue;
    throw AppError::from_message(
        ErrorCode::IMPORT_003,
        it->second == name
            ? "The file has two columns named '" + name + "': rename one, or map one of them to another column"
            : "File columns '" + it->second + "' and '" + name + "' both go to table column '" + *target +
                  "': map each to a column of its own");
  }
}

// A conflict mode other than stopping at the first conflicting row is not
// built for row imports: refused rather than accepted and ignored.
void refuse_conflict_mode(const ImportConfig& config) {
  if (!config.options.on_conflict || *config.options.on_conflict == ImportConflictMode::Error) return;
  const char* name = *config.options.on_conflict == ImportConflictMode::Ignore    ? "ignore"
                     : *config.options.on_conflict == ImportConflictMode::Replace ? "replace"
                                                                                   : "update";
  throw AppError::from_message(ErrorCode::IMPORT_003, std::string("onConflict '") + name +
                                                          "' is not supported: a row that conflicts with a key "
                                                          "stops the import (use 'error', or skip errors)");
}

Task<ImportSummary> ImportService::import_csv(ImportConfig config, ProgressSink sink) {
  control_->cancel_requested = false;
  refuse_conflict_mode(config);
  co_await database::refuse_when_read_only(*database_, config.connection_id, "Importing data");
  const CsvSettings settings{csv_delimiter(config.options.delimiter), csv_quote(config.options.quote_char)};
  const bool header = config.options.has_header;

  // Opened first, so that an unreadable file or an unknown encoding fails
  // before any connection work.
  auto file = std::make_unique<DecodedFile>(config.file_path, config.options.encoding);
  auto reader = std::make_unique<CsvReader>([f = file.get()](std::string& piece) { return f->read(piece); },
                                            settings);
  std::vector<std::string> names;
  CsvRecord record;
  bool have_first = false;  // without a header the first record is data
  if (reader->next(record)) {
    if (header) {
      if (record.error) {
        throw AppError::from_message(ErrorCode::IMPORT_003, "Failed to read CSV headers: " + *record.error);
      }
      names = record.fields;
    } else {
      for (std::size_t i = 0; i < record.fields.size(); ++i) names.push_back("col" + std::to_string(i + 1));
      have_first = true;
    }
  }
  refuse_shared_targets(config, names);
  // The total for the progress: a counting pass on a thread of its own,
  // beside the import, whose rows start at once; the progress tells the
  // total once it is known. It stops when the import ends first.
  auto counted = std::make_shared<RowCount>();
  auto count = [path = config.file_path, encoding = config.options.encoding, settings, header, counted] {
    try {
      DecodedFile counting(path, encoding);
      CsvReader counter([&counting](std::string& piece) { return counting.read(piece); }, settings);
      std::int64_t total = header ? -1 : 0;
      while (!counted->stop.load(std::memory_order_relaxed) && counter.skip()) ++total;
      if (!counted->stop.load(std::memory_order_relaxed)) counted->total.store(std::max<std::int64_t>(total, 0));
    } catch (const std::exception&) {
      // No total: the progress goes on without one.
    }
  };
  asio::post(Runtime::global().blocking_pool().get_executor(), std::move(count));
  struct StopCounting {
    std::shared_ptr<RowCount> counted;
    ~StopCounting() { counted->stop.store(true); }
  } stop_counting{counted};

  RowImport run(*this, config, std::move(sink));
  run.count_total(counted);
  std::optional<AppError> failure;
  ImportSummary summary;
  try {
    co_await run.open();
    // Each file column's target and whether it is a json column, once.
    std::vector<std::optional<std::string>> targets;
    std::vector<bool> json_target;
    for (const std::string& name : names) {
      targets.push_back(mapped_name(config, name));
      json_target.push_back(targets.back() && is_json_column(run.column_types(), *targets.back()));
    }
    std::uint64_t index = 0;
    if (run.can_stream(targets)) {
      // Runs of many batches, each one COPY made from the fields as they are
      // read. A run that cannot be completed goes back to its start, and its
      // rows and all after them take the batches below, which find and name
      // the row at fault exactly as if nothing had been streamed.
      std::vector<std::string> columns;
      std::vector<sql::CopyTextColumn> writers;
      for (const auto& target : targets) {
        const auto& types = run.column_types();
        const auto it = target ? types.find(*target) : types.end();
        writers.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second));
        if (target) columns.push_back(*target);
      }
      std::vector<sql::ImportTextColumn> converters;
      for (const auto& target : targets) {
        const auto& types = run.column_types();
        const auto it = target ? types.find(*target) : types.end();
        converters.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second),
                                run.keeps_unconverted_text() &&
                                    (it == types.end() || it->second != sql::kSqliteRowidType));
      }
      // Into PostgreSQL the rows go in CSV form with the file's own delimiter
      // and quote, where its fields can be passed on as they stand.
      std::vector<sql::CopyCsvColumn> csv_writers;
      for (const auto& target : targets) {
        const auto& types = run.column_types();
        const auto it = target ? types.find(*target) : types.end();
        csv_writers.emplace_back(it == types.end() ? std::nullopt : std::optional<std::string_view>(it->second));
      }
      const bool csv_copy = run.streams_by_copy() && copy_takes_csv(settings);
      const std::uint64_t run_rows = static_cast<std::uint64_t>(run.batch_size()) * 100;
      const auto& null_string = config.options.null_string;
      const bool skip_errors = config.options.skip_errors;
      bool ended = false;
      PackedRecord packed;
      // One record in COPY's text form: false when a field does not convert.
      const auto write_text = [&](std::string& buffer) {
        bool first = true;
        for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
          if (!targets[j]) continue;
          if (!first) buffer.push_back('\t');
          first = false;
          const std::string& field = record.fields[j];
          if ((field.empty() && !record.quoted[j]) || (null_string && field == *null_string)) {
            buffer += "\\N";
          } else if (!writers[j].append(buffer, field)) {
            return false;
          }
        }
        return true;
      };
      // A record of as many fields as columns, each going to one (none left
      // out) and no null string of the user's: where every field reads in CSV
      // as its text and the typed ones are in a form their columns read as
      // they stand, the record's own bytes go.
      const bool whole_records =
          !null_string && std::all_of(targets.begin(), targets.end(), [](const auto& t) { return t.has_value(); });
      std::vector<std::size_t> checked;
      for (std::size_t j = 0; j < csv_writers.size(); ++j) {
        if (!csv_writers[j].passes_all()) checked.push_back(j);
      }
      // The same in CSV form, from the packed record: a NULL is an empty field without quotes.
      const auto write_csv = [&](std::string& buffer) {
        const std::size_t row_start = buffer.size();
        if (whole_records && packed.size() == names.size() && packed.all_as_written() &&
            std::all_of(checked.begin(), checked.end(),
                        [&](std::size_t j) {
                          const std::string_view field = packed.field(j);
                          return (field.empty() && !packed.quoted(j)) || csv_writers[j].passes(field);
                        })) {
          if (packed.raw == "\\.") append_csv_quoted(buffer, "\\.", settings.quote);
          else buffer.append(packed.raw);
          return true;
        }
        std::size_t written = 0;
        for (std::size_t j = 0; j < packed.size() && j < names.size(); ++j) {
          if (!targets[j]) continue;
          if (written++) buffer.push_back(settings.delimiter);
          const std::string_view field = packed.field(j);
          if ((field.empty() && !packed.quoted(j)) || (null_string && field == *null_string)) continue;
          if (!csv_writers[j].append(buffer, field, packed.quoted(j), packed.has_quote(j), settings.quote,
                                     settings.delimiter)) {
            return false;
          }
        }
        // A line of only "\." ends COPY's data: a field of that text goes in quotes.
        if (written == 1 && std::string_view(buffer).substr(row_start) == "\\.") {
          buffer.resize(row_start);
          append_csv_quoted(buffer, "\\.", settings.quote);
        }
        return true;
      };
      for (;;) {
        const std::uint64_t run_start = index;
        std::uint64_t rows = 0;
        domain::ports::CopySource pull = [&](std::string& buffer) {
          while (buffer.size() < (1u << 18)) {
            if (rows >= run_rows) return domain::ports::CopyStep::End;
            if (csv_copy && have_first) {
              pack_record(record, settings, packed);
            } else if (csv_copy ? !reader->next_packed(packed) : (!have_first && !reader->next(record))) {
              ended = true;
              return domain::ports::CopyStep::End;
            }
            have_first = false;
            ++index;
            if (run.cancel_requested()) {
              run.set_cancelled();
              return domain::ports::CopyStep::Abort;
            }
            if (const auto& error = csv_copy ? packed.error : record.error) {
              // Without "skip errors" the batches must tell whether a row
              // before it is refused first.
              if (!skip_errors) return domain::ports::CopyStep::Abort;
              run.refuse(index, csv_copy ? packed.line : record.line, std::nullopt, "Parse error: " + *error);
              run.progress(index);
              continue;
            }
            const std::size_t row_start = buffer.size();
            if (!(csv_copy ? write_csv(buffer) : write_text(buffer))) {
              buffer.resize(row_start);
              return domain::ports::CopyStep::Abort;
            }
            buffer.push_back('\n');
            run.set_streaming(++rows);
            run.progress(index);
          }
          return domain::ports::CopyStep::More;
        };
        // SQLite runs the rows on its own thread: the progress goes out
        // between runs. MariaDB reads them in this task, as COPY does.
        const bool progress_in_pull = run.streams_in_task();
        domain::ports::RowSource insert_pull = [&](std::vector<DbValue>& values) {
          if (rows >= run_rows) return domain::ports::RowStep::End;
          for (;;) {
            if (!have_first && !reader->next(record)) {
              ended = true;
              return domain::ports::RowStep::End;
            }
            have_first = false;
            ++index;
            if (run.cancel_requested()) {
              run.set_cancelled();
              return domain::ports::RowStep::Abort;
            }
            if (!record.error) break;
            if (!skip_errors) return domain::ports::RowStep::Abort;
            run.refuse(index, record.line, std::nullopt, "Parse error: " + *record.error);
            if (progress_in_pull) run.progress(index);
          }
          for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
            if (!targets[j]) continue;
            const std::string& field = record.fields[j];
            if ((field.empty() && !record.quoted[j]) || (null_string && field == *null_string)) {
              values.emplace_back();
              continue;
            }
            try {
              auto value = converters[j].value(field, record.quoted[j]);
              values.push_back(value ? std::move(*value) : DbValue());
            } catch (const AppError&) {
              return domain::ports::RowStep::Abort;
            }
          }
          run.set_streaming(++rows);
          if (progress_in_pull) run.progress(index);
          return domain::ports::RowStep::Row;
        };
        RowImport::StreamEnd end = RowImport::StreamEnd::Unavailable;
        if (run.streams_by_copy()) {
          end = co_await run.stream_copy(columns, std::move(pull), csv_copy ? std::optional(settings) : std::nullopt);
        } else {
          end = co_await run.stream_inserts(columns, std::move(insert_pull));
        }
        run.progress_now();
        if (end == RowImport::StreamEnd::Done) {
          if (ended) break;
          continue;
        }
        if (end == RowImport::StreamEnd::Over) {
          ended = true;
          break;
        }
        if (end == RowImport::StreamEnd::Replay) {
          // The file again from the run's first record.
          file = std::make_unique<DecodedFile>(config.file_path, config.options.encoding);
          reader = std::make_unique<CsvReader>([f = file.get()](std::string& piece) { return f->read(piece); },
                                               settings);
          if (header) reader->skip();
          if (!names.empty()) reader->expect_fields(names.size());
          for (std::uint64_t i = 0; i < run_start; ++i) reader->skip();
          index = run_start;
          have_first = false;
        }
        ended = false;
        break;
      }
      if (ended) {
        summary = co_await run.finish();
        co_await run.close();
        co_return summary;
      }
    }
    for (;;) {
      if (!have_first && !reader->next(record)) break;
      have_first = false;
      ++index;
      if (run.cancel_requested()) {
        run.set_cancelled();
        break;
      }
      if (record.error) {
        run.refuse(index, record.line, std::nullopt, "Parse error: " + *record.error);
        if (run.stopped()) break;
        run.progress(index);
        continue;
      }
      json row = json::object();
      // Room for every column first: the object's entries cannot be moved
      // when it grows, only copied.
      row.get_ref<json::object_t&>().reserve(names.size());
      std::optional<std::string> bad_column;
      std::string bad_detail;
      for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
        const auto& target = targets[j];
        if (!target) continue;
        std::string& field = record.fields[j];
        const bool quoted = record.quoted[j];
        if ((field.empty() && !quoted) || (config.options.null_string && field == *config.options.null_string)) {
          row[*target] = nullptr;
        } else if (json_target[j]) {
          // The document's text, checked here and sent as it stands.
          try {
            const json checked = json::parse(field, nullptr, true, false);
            (void)checked;
          } catch (const json::parse_error& e) {
            bad_column = *target;
            bad_detail = std::string("not valid JSON: ") + e.what();
            break;
          }
          row[*target] = std::move(field);
        } else if (!quoted && run.keeps_unconverted_text() && sql::is_hex_bytes_field(field)) {
          // SQLite: the exports' form of a BLOB outside a BLOB column.
          std::vector<std::uint8_t> bytes;
          bytes.reserve((field.size() - 2) / 2);
          for (std::size_t k = 2; k + 1 < field.size(); k += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(field.substr(k, 2), nullptr, 16)));
          }
          row[*target] = json::binary(std::move(bytes));
        } else if (!quoted && run.keeps_unconverted_text() && untyped_column(run.column_types(), *target) &&
                   sql::is_number_literal(field)) {
          // SQLite: an unquoted number into a column without a type is that
          // number (a text that reads as one comes quoted).
          row[*target] = json::parse(field);
        } else {
          // Kept as text: the column's declared type decides the conversion.
          row[*target] = std::move(field);
        }
      }
      if (bad_column) {
        run.refuse(index, record.line, bad_column,
                   "line " + std::to_string(record.line) + ", column '" + *bad_column + "': " + bad_detail);
        if (run.stopped()) break;
        run.progress(index);
        continue;
      }
      if (!row.empty()) {
        if (run.add(PendingRow{std::move(row), index, record.line})) co_await run.flush();
        if (run.stopped()) break;
      }
      run.progress(index);
    }
    summary = co_await run.finish();
  } catch (const AppError& e) {
    failure = e;
  }
  co_await run.close();
  if (failure) throw *failure;
  co_return summary;
}

Task<ImportSummary> ImportService::import_json(ImportConfig config, ProgressSink sink) {
  control_->cancel_requested = false;
  refuse_conflict_mode(config);
  if (config.column_mapping) {
    std::vector<std::string> keys;
    for (const auto& [key, target] : *config.column_mapping) keys.push_back(key);
    refuse_shared_targets(config, keys);
  }
  co_await database::refuse_when_read_only(*database_, config.connection_id, "Importing data");
  auto open_source = [](const std::string& path) {
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) {
      throw AppError::from_message(ErrorCode::IMPORT_002,
                                   std::string("Failed to read JSON file: ") + std::strerror(errno));
    }
    return [in](std::string& piece) {
      piece.resize(1 << 16);
      in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
      piece.resize(static_cast<std::size_t>(in->gcount()));
      return !piece.empty();
    };
  };
  // The counting pass checks the whole document before anything is written.
  std::uint64_t total = 0;
  {
    JsonItemReader counter(open_source(config.file_path));
    while (counter.skip()) {
    }
    total = counter.items_read();
  }
  auto reader = std::make_unique<JsonItemReader>(open_source(config.file_path));

  RowImport run(*this, config, std::move(sink));
  run.set_total(total);
  std::optional<AppError> failure;
  ImportSummary summary;
  try {
    co_await run.open();
    json item;
    std::uint64_t index = 0;
    while (reader->next(item)) {
      ++index;
      if (run.cancel_requested()) {
        run.set_cancelled();
        break;
      }
      if (!item.is_object()) {
        run.refuse(index, 0, std::nullopt, "item " + std::to_string(index) + ": Expected object");
        if (run.stopped()) break;
        run.progress(index);
        continue;
      }
      json row = json::object();
      for (auto& [key, value] : item.items()) {
        if (auto target = mapped_name(config, key)) row[*target] = std::move(value);
      }
      // A JSON column takes an array or object with a number a double would
      // change as the file writes it.
      for (const auto& [key, written] : reader->document_texts()) {
        const auto target = mapped_name(config, key);
        if (!target || !(run.json_as_text(*target) || is_json_column(run.column_types(), *target))) continue;
        const auto it = row.find(*target);
        if (it != row.end() && it->is_structured()) *it = written;
      }
      if (run.has_json_text_columns()) {
        for (auto it = row.begin(); it != row.end(); ++it) {
          if (!run.json_as_text(it.key()) || it->is_null()) continue;
          // A string is the document's text when it is JSON text (as the
          // exports write documents), else a JSON string.
          if (it->is_string() && json::accept(it->get_ref<const std::string&>())) continue;
          std::string text = it->dump();
          for (const auto& [key, written] : reader->number_texts()) {
            if (it->is_number_float() && mapped_name(config, key) == it.key()) text = written;
          }
          *it = std::move(text);
        }
      }
      // A number a double cannot hold as written goes as its text into a
      // column that keeps it exactly (numeric, decimal, text).
      for (const auto& [key, written] : reader->number_texts()) {
        const auto target = mapped_name(config, key);
        if (!target || !run.keeps_number_text(*target)) continue;
        const auto it = row.find(*target);
        if (it != row.end() && it->is_number_float()) *it = written;
      }
      if (row.empty()) {
        run.refuse(index, 0, std::nullopt, "item " + std::to_string(index) + ": Empty object");
        if (run.stopped()) break;
        continue;
      }
      if (run.add(PendingRow{std::move(row), index, 0})) co_await run.flush();
      if (run.stopped()) break;
      run.progress(index);
    }
    summary = co_await run.finish();
  } catch (const AppError& e) {
    failure = e;
  }
  co_await run.close();
  if (failure) throw *failure;
  co_return summary;
}

namespace {

// A dump file's statements, read, decoded and split piece by piece: only the
// statement being read is held, never the file. The text must be UTF-8
// after decoding (a leading byte-order mark is dropped); the first bad byte
// fails the read with IMPORT_002.
class DumpStatements {
 public:
  DumpStatements(const std::string& path, const std::optional<std::string>& label, sql::SqlDialect dialect)
      : file_(path, label), stream_(dialect, /*client_delimiter=*/true) {}

  std::optional<std::string> next() {
    while (true) {
      if (auto statement = stream_.next()) return statement;
      if (ended_) return std::nullopt;
      if (file_.read(piece_)) {
        if (file_.malformed() > 0) {
          throw AppError::from_message(ErrorCode::IMPORT_002,
                                       "Failed to decode file as " + file_.label() + ": invalid byte sequence");
        }
        take(piece_, false);
      } else {
        take({}, true);
        stream_.finish();
        ended_ = true;
      }
    }
  }

  std::uint64_t bytes_read() const { return file_.bytes_read(); }
  // The line of the file on which the statement next() gave last begins.
  std::uint64_t line() const { return stream_.line(); }

 private:
  [[noreturn]] static void not_utf8() {
    throw AppError::from_message(ErrorCode::IMPORT_002,
                                 "SQL file is not valid UTF-8 after decoding: invalid UTF-8 sequence");
  }

  // Checks the text and hands it to the splitter; a character cut at the end
  // of a piece waits for the rest.
  void take(std::string_view piece, bool last) {
    std::string_view text = piece;
    if (!carry_.empty()) {
      carry_.append(piece);
      text = carry_;
    }
    if (!head_checked_) {
      if (text.size() < 3 && !last) {
        if (carry_.empty()) carry_.assign(piece);
        return;
      }
      head_checked_ = true;
      if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
        continue;
      }
      const std::size_t length = utf8_sequence_length(text, pos);
      if (length > 0) {
        pos += length;
        continue;
      }
      if (last || text.size() - pos >= 4 || !is_valid_utf8_prefix(text.substr(pos))) not_utf8();
      break;
    }
    stream_.feed(text.substr(0, pos));
    std::string rest(text.substr(pos));
    carry_.swap(rest);
  }

  // Whether the bytes are the start of a well-formed sequence cut short.
  static bool is_valid_utf8_prefix(std::string_view bytes) {
    for (const char tail : {'\x80', '\xA0', '\xBF', '\x90', '\x8F'}) {
      std::string probe(bytes);
      while (probe.size() < 4) probe.push_back(tail);
      if (utf8_sequence_length(probe, 0) > bytes.size()) return true;
    }
    return false;
  }

  DecodedFile file_;
  sql::SqlStatementStream stream_;
  std::string piece_;
  std::string carry_;
  bool head_checked_ = false;
  bool ended_ = false;
};

}  // namespace

Task<ImportSummary> ImportService::import_sql(ImportConfig config, ProgressSink sink) {
  control_->cancel_requested = false;
  co_await database::refuse_when_read_only(*database_, config.connection_id, "Importing data");
  const auto start = Clock::now();
  const std::uint8_t index = co_await get_connection_database_type(config.connection_id);
  if (index > 3) {
    throw AppError::from_message(ErrorCode::RES_003, "SQL import is not supported for this database type");
  }
  {
    auto handle = co_await database_->pool().get_connection_provider(config.connection_id);
    auto access = co_await handle->shared();
    co_await refuse_other_database(*access, index, config.database);
  }
  const sql::SqlDialect dialect = sql_dialect_of(index);
  if (config.options.skip_errors) {
    throw AppError::from_message(ErrorCode::IMPORT_003,
                                 "Skip-errors is not supported for SQL Dump import - it runs atomically");
  }
  // A first pass checks every statement before any runs (a refused
  // construct deep in the file must not follow statements a server may have
  // committed on its own) and counts them for the progress.
  std::uint64_t count = 0;
  {
    DumpStatements check(config.file_path, config.options.encoding, dialect);
    while (auto statement = check.next()) {
      sql::sql_import_preflight_statement(*statement, dialect);
      ++count;
    }
  }
  if (count == 0) {
    throw AppError::from_message(ErrorCode::IMPORT_003, "No valid SQL statements found in file");
  }
  std::vector<std::string> setup;
  if ((dialect == sql::SqlDialect::Mysql || dialect == sql::SqlDialect::Mssql) && config.database &&
      !config.database->empty()) {
    setup.push_back("USE " + sql::quote_identifier(dialect, *config.database));
  }
  // The second pass feeds the statements to the runner as they are read.
  auto dump = std::make_shared<DumpStatements>(config.file_path, config.options.encoding, dialect);
  // The lines of the last statements handed out, so that a failure names
  // where its statement stands in the file.
  auto lines = std::make_shared<std::deque<std::pair<std::uint64_t, std::uint64_t>>>();
  // The positions of the statements on which MySQL commits the transaction
  // by itself: what ran before the last of them stays after a failure.
  auto commits = std::make_shared<std::unordered_set<std::uint64_t>>();
  sessions::StatementSource source = [dump, count, dialect, lines, commits,
                                      given = std::uint64_t{0}]() mutable -> std::optional<std::string> {
    auto statement = dump->next();
    // Checked again: the file may have changed since the first pass.
    if (statement) sql::sql_import_preflight_statement(*statement, dialect);
    if (statement ? ++given > count : given != count) {
      throw AppError::from_message(ErrorCode::IMPORT_002, "The SQL file changed while it was being imported");
    }
    if (statement) {
      lines->emplace_back(given, dump->line());
      if (lines->size() > 16) lines->pop_front();
      if (sql::causes_implicit_commit(*statement, dialect)) commits->insert(given);
    }
    return statement;
  };
  std::uint64_t rows = 0;
  std::uint64_t executed = 0;
  // The page hears of the progress at the first statement, then at most
  // every 256 statements or 100 ms, and where the import ended.
  std::uint64_t reported = 0;
  auto reported_at = Clock::now();
  auto report = [&] {
    if (!sink) return;
    sink(ImportProgress{rows, 0, count, executed});
    reported = executed;
    reported_at = Clock::now();
  };
  // Rows and statements the server has committed on its own so far.
  std::uint64_t kept_rows = 0;
  std::uint64_t kept_statements = 0;
  sessions::StatementHook hook = [&](std::size_t position, std::uint64_t affected) {
    rows += affected;
    executed = position;
    if (commits->count(position)) {
      kept_rows = rows;
      kept_statements = position;
    }
    if (reported == 0 || executed - reported >= kSqlProgressStatements ||
        Clock::now() - reported_at >= kSqlProgressInterval) {
      report();
    }
  };
  ImportSummary summary;
  std::optional<AppError> failure;
  try {
    std::string connection_id = config.connection_id;
    auto control = control_;
    co_await sessions_->run_pinned(std::move(connection_id), std::move(setup), std::move(source), count,
                                   std::move(control), std::move(hook));
  } catch (const AppError& e) {
    failure = e;
  }
  if (!failure) {
    if (sink) sink(ImportProgress{rows, 0, count, count});
  } else {
    if (executed != reported) report();
    // What ran before a failing statement that commits implicitly was
    // committed too unless the server refused the statement's text before
    // running it: said apart, not counted.
    const std::uint64_t rows_before_failure = rows;
    rows = kept_rows;
    summary.rows_skipped = 1;
    if (failure->has_code(ErrorCode::QUERY_002)) {
      summary.was_cancelled = true;
    } else if (failure->context() && failure->context()->count("import_phase") &&
               failure->context()->at("import_phase") == "setup") {
      summary.errors.push_back(
          {0, std::nullopt,
           std::string("Atomic import failed during setup (selecting the target database/schema) - nothing imported: ") +
               failure->what()});
    } else {
      const std::uint64_t failed_at = executed + 1;
      const auto rows_text = [](std::uint64_t n) { return std::to_string(n) + " row" + (n == 1 ? "" : "s"); };
      std::string note = kept_statements == 0
                             ? "nothing imported (rolled back)"
                             : "the server kept statements 1-" + std::to_string(kept_statements) + " (" +
                                   rows_text(kept_rows) + "), committed implicitly by statement " +
                                   std::to_string(kept_statements) + "; the statements after it were rolled back";
      if (commits->count(failed_at) && executed > kept_statements) {
        note += "; statement " + std::to_string(failed_at) +
                " commits implicitly, so unless the server refused its text outright statements " +
                std::to_string(kept_statements + 1) + "-" + std::to_string(executed) + " (" +
                rows_text(rows_before_failure - kept_rows) + ") were committed as well - review the target";
      }
      const std::uint64_t n = executed + 1;
      std::string place = "statement " + std::to_string(n);
      for (const auto& [position, line] : *lines) {
        if (position == n) place += " (line " + std::to_string(line) + ")";
      }
      summary.errors.push_back({n, std::nullopt, "Atomic import failed at " + place + " - " + note + ": " +
                                                     failure->what()});
    }
  }
  summary.rows_imported = rows;
  summary.success = !summary.was_cancelled && !failure;
  summary.duration_ms = elapsed_ms(start);
  co_return summary;
}

Task<ImportSummary> ImportService::import(ImportConfig config) {
  ProgressSink none;
  switch (config.format) {
    case ImportFormat::Csv: co_return co_await import_csv(std::move(config), std::move(none));
    case ImportFormat::Json: co_return co_await import_json(std::move(config), std::move(none));
    case ImportFormat::Sql: co_return co_await import_sql(std::move(config), std::move(none));
    case ImportFormat::Excel: break;
  }
  throw AppError::from_message(ErrorCode::RES_003,
                               "Excel import requires additional dependencies. Please convert to CSV or JSON format.");
}

}  // namespace korvanest::services::import
