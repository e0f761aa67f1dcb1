// One CSV or JSON import (RowImport): its own connection and transaction,
// the target's column types, the batches, the streamed runs and the summary.
// Defined in row_import.cpp (the connection), row_batches.cpp, row_streams.cpp
// and import_reports.cpp (the progress and the summary).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/ports/copy_stream.hpp"
#include "domain/ports/row_insert_stream.hpp"
#include "sql/import_rows.hpp"
#include "services/import/csv_reader.hpp"
#include "services/import/import_internal.hpp"
#include "services/import/import_service.hpp"

namespace korvanest::services::import {

using providers::database::ProviderHandle;

// A file's records, counted beside its import: -1 until the count ends.
struct RowCount {
  std::atomic<std::int64_t> total{-1};
  std::atomic<bool> stop{false};
};

struct PendingRow {
  json row;
  std::uint64_t index = 0;  // the record's (or item's) position, from 1
  std::uint64_t line = 0;   // the line on which the record begins; 0 for JSON items
};

// One CSV or JSON import: the private connection and its transaction, the
// column types, the batches and the summary.
class RowImport {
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
  // copy_takes_csv in csv_import.cpp), else in COPY's text form.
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
  // The shared connection's provider and, where the import can have one, its
  // own: a fork of it, or a second connection to a SQLite file; on a document
  // store with the target database selected.
  Task<void> connect();
  // Where the table's columns are looked up.
  Task<std::string> column_schema();
  // The table's columns, each with the type its values are converted by.
  Task<std::vector<domain::ColumnInfo>> read_column_types(const std::string& schema);
  // Type descriptions for binding (text into time stamps, numbers, ...); a
  // column without one is bound by its value's own kind.
  Task<void> read_descriptors(const std::string& schema, const std::vector<domain::ColumnInfo>& columns);
  // A catalogue read on the import's own connection, else the pool's.
  Task<domain::QueryResult> read_catalogue(std::string statement, std::vector<DbValue> params);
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
  // A refused batch, gone back to its savepoint: its rows again one at a
  // time, each under a savepoint of its own, so that exactly the refused
  // rows are left out; the batch's savepoint is released after.
  Task<void> resend_by_rows(std::vector<PendingRow>& batch);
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

}  // namespace korvanest::services::import
