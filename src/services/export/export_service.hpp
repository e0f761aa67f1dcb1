// The export service: table, multi-table, query-result and database exports
// read page by page from the provider's stream and written by the format
// writers, with "export://progress" events and cancellation.
//
// Every running export is a job with a cancel state of its own (a flag and
// the query id of the statement it runs), held in the service's job list
// while it runs. exports_cancel without a job id cancels every running job:
// each flag is set and each running statement is cancelled through the query
// tracker. A job that starts later is not touched by such a cancel, and a
// job's start never clears a cancel meant for another, so no cancel is lost.
//
// A job may carry an id of the caller's choosing ("jobId"); a cancel naming
// it reaches that job alone. A cancel that names an id no running job has
// yet is kept, and the job that registers under it starts cancelled: the
// command that starts an export and the cancel may cross on the way. Kept
// cancels are bounded (kMaxPendingCancels, the oldest dropped first) and
// expire after kPendingCancelLifetime.
//
// A job writes a temporary file beside the path and renames it over the path
// only on success; a failed or cancelled job (QUERY_002) leaves whatever
// stood at the path before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/ports/text_stream.hpp"
#include "sql/sql_types.hpp"
#include "services/database/result_store.hpp"
#include "services/database/service.hpp"
#include "services/export/export_request.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::export_ {

struct ExportProgress {
  std::string table_name;
  std::uint64_t rows_exported = 0;
  std::uint64_t total_rows = 0;
};
using ProgressCallback = std::function<void(const ExportProgress&)>;

// {"rowsExported", "totalRows", "tableName"} in this order.
json progress_payload(const ExportProgress& progress);

// Where a query export reads its statement: a target of its own (none: the
// pool's provider), whether an open transaction holds that target (the read
// then runs behind a savepoint, so that a failure or a cancel leaves the
// transaction as it was), and the session the read belongs to (so that
// closing the session cancels it).
struct ReadPlace {
  std::optional<database::ExecutionTarget> target;
  bool in_transaction = false;
  std::optional<std::string> session_id;
};
// Runs the export's read at the place the caller chooses (a tab's session).
using PlaceRunner = std::function<Task<void>(std::function<Task<void>(ReadPlace)>)>;

// Why a query export is refused: exporting the result would run a
// statement that may change data once more.
inline constexpr std::string_view kRerunChangesData =
    "This result came from a statement that may change data; exporting it would run it again. Run a SELECT to "
    "export its rows.";
// Why a query export is refused when what its statement makes the server
// run could not be looked up: whether a second run changes data is not known.
inline constexpr std::string_view kCalledFunctionsUnchecked =
    "What this statement makes the server run could not be looked up in the server's catalogue, so it cannot be "
    "told whether running it again changes data. Run a SELECT to export its rows.";

// The cancel state of one running export.
struct ExportJob {
  std::optional<std::string> id;  // fixed at registration
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::optional<std::string> query_id;  // guarded by mutex
  std::string connection_id;            // guarded by mutex
};

class ExportService {
 public:
  explicit ExportService(std::shared_ptr<database::DatabaseService> db);

  Task<void> export_table(TableExportRequest request, ProgressCallback progress);
  // Stops at the first failing table; QUERY_002 when cancelled between tables.
  Task<void> export_tables(std::vector<TableExportRequest> requests, ProgressCallback progress);
  // Runs the statement again, at `place` when given, only when the
  // engine's classifier takes it for a read and the core's read rule
  // (services/database/read_rule), asked at that place first, finds that all
  // it makes the server run only reads. Any other statement is never run:
  // the rows of `held` are written when it holds that whole answer, else
  // the export is refused (EXPORT_001, kRerunChangesData, or
  // kCalledFunctionsUnchecked when the catalogue could not be asked) before
  // a file or a folder is made.
  Task<void> export_query(QueryExportRequest request, ProgressCallback progress, PlaceRunner place = {},
                          std::shared_ptr<const database::StoredResult> held = nullptr);
  Task<void> export_database(DatabaseExportRequest request, ProgressCallback progress);
  // Cancels every running export; answers at once.
  Task<void> cancel_all();
  // Cancels the export registered under `job_id`, or the one that registers
  // under it next; answers at once.
  Task<void> cancel_job(std::string job_id);

  static constexpr std::size_t kMaxPendingCancels = 64;
  static constexpr std::chrono::minutes kPendingCancelLifetime{10};

  // The page size of the row stream: the setting "export.chunk_size" kept
  // between 100 and 50000, 1000 when unset or unreadable.
  std::size_t chunk_size() const;

  database::DatabaseService& db() const { return *db_; }

  // Registers a job for the length of one export (RAII).
  class JobScope {
   public:
    JobScope(ExportService& service, std::optional<std::string> id = std::nullopt);
    ~JobScope();
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;
    ExportJob& job() const { return *job_; }
    std::shared_ptr<ExportJob> shared() const { return job_; }

   private:
    ExportService& service_;
    std::shared_ptr<ExportJob> job_;
  };

  // Streams `sql` into `consume` under a fresh tracked query id recorded in
  // the job. A cancel of the job makes the stream fail with QUERY_002.
  // With `consume_text` the engine's road of text pages is taken where it
  // has one for the statement; otherwise the rows come to `consume`.
  // `params` are bound to the statement's placeholders (the text road,
  // which binds nothing, is then not taken).
  // `place` says where it runs (the pool's provider by default). On the
  // pool's provider, one the pool manager closes before the first page was
  // handed on is followed to the provider made in its place.
  Task<void> stream_rows(ExportJob& job, std::string connection_id, std::string sql,
                         std::function<void(domain::QueryResult&)> consume,
                         std::function<void(domain::ports::TextPage&)> consume_text = {},
                         std::vector<domain::DbValue> params = {}, ReadPlace place = ReadPlace());

 private:
  struct PendingCancel {
    std::string job_id;
    std::chrono::steady_clock::time_point at;
  };
  // Drops expired kept cancels; called under jobs_mutex_.
  void prune_pending_cancels(std::chrono::steady_clock::time_point now);
  Task<void> cancel_jobs(std::vector<std::shared_ptr<ExportJob>> jobs);
  Task<void> export_table_in(ExportJob& job, TableExportRequest request, ProgressCallback progress);
  // One read of stream_rows on `access` (inside the tab's transaction
  // behind a savepoint, when `in_transaction`).
  Task<void> read_rows(ExportJob& job, const providers::database::ProviderAccess& access, const std::string& query_id,
                       const std::string& sql, const std::function<void(domain::QueryResult&)>& consume,
                       const std::function<void(domain::ports::TextPage&)>& consume_text,
                       std::vector<domain::DbValue> params, bool in_transaction);

  std::shared_ptr<database::DatabaseService> db_;
  std::mutex jobs_mutex_;
  std::list<std::shared_ptr<ExportJob>> jobs_;  // guarded by jobs_mutex_
  std::deque<PendingCancel> pending_cancels_;   // guarded by jobs_mutex_, oldest first
};

// The SQL dialect of the writers from a provider's display name: MySQL and
// MariaDB 0, PostgreSQL and CockroachDB 1, SQLite 2, MSSQL 3, others 4.
korvanest::sql::SqlDialect sql_dialect_from_type_name(std::string_view name);

}  // namespace korvanest::services::export_
