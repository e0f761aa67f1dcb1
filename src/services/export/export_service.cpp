#include "services/export/export_service.hpp"

#include <algorithm>
#include <charconv>

#include "domain/ports/text_stream.hpp"
#include "providers/database/pool/live_provider.hpp"
#include "providers/database/query_tracker/query_tracker.hpp"
#include "sql/sql_quote.hpp"
#include "services/database/own_transaction.hpp"
#include "services/database/read_rule.hpp"
#include "services/export/export_writer.hpp"
#include "services/schema/structure_ops.hpp"
#include "support/app_error.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::export_ {
namespace {

using providers::database::live_access;
using providers::database::ProviderAccess;
using providers::database::ProviderHandle;
using providers::database::read_on_live_provider;
using providers::database::TrackedKind;

AppError cancelled_error() { return AppError::from_code(ErrorCode::QUERY_002); }

std::size_t parse_chunk_size(const std::optional<std::string>& text) {
  constexpr std::size_t kDefault = 1000;
  std::size_t value = kDefault;
  if (text) {
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::size_t parsed = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) value = parsed;
  }
  return std::clamp<std::size_t>(value, 100, 50000);
}

// The dialect of the connection's provider; `fallback` when it has none.
Task<SqlDialect> connection_dialect(database::DatabaseService& db, std::string connection_id, SqlDialect fallback) {
  try {
    co_return sql_dialect_from_type_name(co_await db.get_provider_type_name(std::move(connection_id)));
  } catch (const std::exception&) {
    co_return fallback;
  }
}

// The page callback of a table or query export: opens the writer on the
// first page and reports progress after each page.
struct PageSink {
  WriterSettings settings;
  std::string progress_name;
  std::uint64_t total = 0;
  ProgressCallback progress;
  ExportJob* job = nullptr;
  std::unique_ptr<ExportWriter> writer;
  std::uint64_t rows = 0;
  // The table's columns, for a file without rows: an empty result's last
  // page names none.
  std::vector<domain::ColumnInfo> known_columns;

  void operator()(domain::QueryResult& page) {
    if (!writer && page.columns.empty() && page.rows.empty()) return;
    if (!writer) writer = open_export_writer(settings, page.columns);
    writer->write_page(page.columns, page.rows, job->cancelled);
    rows += page.rows.size();
    if (progress) progress({progress_name, rows, total ? total : rows});
  }

  void text_page(domain::ports::TextPage& page) {
    if (!writer && page.columns.empty() && page.rows == 0) return;
    if (!writer) writer = open_export_writer(settings, page.columns);
    writer->write_text_page(page, job->cancelled);
    rows += page.rows;
    if (progress) progress({progress_name, rows, total ? total : rows});
  }
};

// Completes the file of a sink whose rows are all written (a file of the
// known columns when no page came).
Task<void> finish_page_export(ExportJob& job, PageSink& sink) {
  if (!sink.writer) sink.writer = open_export_writer(sink.settings, sink.known_columns);
  if (job.cancelled.load()) throw cancelled_error();
  auto finish = [&sink] { sink.writer->finish(); };
  co_await run_blocking(std::move(finish));
}

// Streams the statement into the sink and completes the file; the temporary
// file goes with the writer on any failure or cancel.
Task<void> run_page_export(ExportService& service, ExportJob& job, std::string connection_id, std::string sql,
                           std::shared_ptr<PageSink> sink, std::vector<domain::DbValue> params = {},
                           ReadPlace place = ReadPlace()) {
  std::function<void(domain::QueryResult&)> consume = [sink](domain::QueryResult& page) { (*sink)(page); };
  // CSV needs no values: the rows come as the server's texts where the engine offers that.
  std::function<void(domain::ports::TextPage&)> consume_text;
  if (sink->settings.format == ExportFormat::Csv) {
    consume_text = [sink](domain::ports::TextPage& page) { sink->text_page(page); };
  }
  std::exception_ptr failure;
  try {
    co_await service.stream_rows(job, std::move(connection_id), std::move(sql), std::move(consume),
                                 std::move(consume_text), std::move(params), std::move(place));
    co_await finish_page_export(job, *sink);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The callbacks above may outlive this call inside the provider's or
    // the pool's frames; the temporary file goes now, before the failure
    // is told, not whenever the last of them lets go of the sink.
    sink->writer.reset();
    std::rethrow_exception(failure);
  }
}

// The savepoint a read inside an open transaction runs behind; none where
// the engine has no such statement.
constexpr const char* kReadSavepoint = "korvanest_query_export";
constexpr const char* kQuestionSavepoint = "korvanest_export_question";

std::string savepoint_statement(domain::ports::ParserDialect dialect, std::string_view step) {
  using domain::ports::ParserDialect;
  if (dialect != ParserDialect::Postgresql && dialect != ParserDialect::Mysql && dialect != ParserDialect::Sqlite &&
      dialect != ParserDialect::Mssql) {
    return {};
  }
  return database::savepoint_sql(dialect, kReadSavepoint, step);
}

// One statement of the export's own on the transaction's connection. A
// cancel meant for the read may arrive late and hit it: it is run once more.
Task<void> run_control(const domain::ports::DatabaseProvider& provider, const std::string& statement) {
  if (statement.empty()) co_return;
  try {
    co_await provider.execute_write(statement, {});
    co_return;
  } catch (const std::exception&) {
  }
  co_await provider.execute_write(statement, {});
}

// Rows of a kept answer, read back from the core's file a page at a time.
std::vector<domain::ResultRow> held_page(const database::StoredResult& held, std::uint64_t offset,
                                         std::uint64_t count) {
  const json page = json::parse(held.rows_json(offset, count));
  std::vector<domain::ResultRow> rows;
  rows.reserve(page["rows"].size());
  for (const json& row : page["rows"]) rows.push_back(row.get<domain::ResultRow>());
  return rows;
}

// Writes the rows a kept answer holds, as the grid read them: nothing runs.
Task<void> export_held_rows(ExportService& service, ExportJob& job, std::shared_ptr<const database::StoredResult> held,
                           std::vector<domain::ColumnInfo> columns, std::shared_ptr<PageSink> sink) {
  const std::uint64_t total = held->readable_rows();
  const std::uint64_t chunk = std::min<std::uint64_t>(service.chunk_size(), database::StoredResult::kMaxReadRows);
  sink->total = total;
  for (std::uint64_t offset = 0; offset < total; offset += chunk) {
    if (job.cancelled.load()) throw cancelled_error();
    auto read = [held, offset, chunk] { return held_page(*held, offset, chunk); };
    domain::QueryResult page;
    page.columns = columns;
    page.rows = co_await run_blocking(std::move(read));
    if (page.rows.empty()) break;
    (*sink)(page);
  }
  co_await finish_page_export(job, *sink);
}

// The catalogue questions of the read rule. Inside the tab's open
// transaction they are asked there, behind a savepoint that is rolled back,
// so that the objects the transaction made are seen and nothing is left
// (PostgreSQL: with JIT off, which would otherwise compile the recursive
// question for longer than it runs). Anywhere else the catalogue is the same
// from every session: they are asked in a read-only transaction of their own
// on a pooled connection, which they leave as they found it.
database::CatalogueAsk ask_at(database::DatabaseService& db, ExportJob& job, const std::string& connection_id,
                              ReadPlace place) {
  return [&db, &job, connection_id, place](
             database::CatalogueQuestion question) -> Task<std::vector<domain::ResultRow>> {
    if (job.cancelled.load()) throw cancelled_error();
    domain::QueryResult result;
    if (place.target && place.in_transaction) {
      auto access = co_await place.target->access();
      const auto dialect = access->sql_dialect();
      co_await run_control(*access, database::savepoint_sql(dialect, kQuestionSavepoint, "open"));
      std::exception_ptr failure;
      try {
        if (dialect == domain::ports::ParserDialect::Postgresql) co_await access->execute_write("SET LOCAL jit = off", {});
        std::vector<domain::DbValue> values(question.params.begin(), question.params.end());
        result = co_await access->execute_read(std::move(question.sql), std::move(values));
      } catch (...) {
        failure = std::current_exception();
      }
      co_await run_control(*access, database::savepoint_sql(dialect, kQuestionSavepoint, "undo"));
      co_await run_control(*access, database::savepoint_sql(dialect, kQuestionSavepoint, "keep"));
      if (failure) std::rethrow_exception(failure);
    } else {
      // Asked again on a provider the pool manager puts in the place of the one it was asked on.
      std::function<Task<domain::QueryResult>(const ProviderHandle&)> ask =
          [&db, &connection_id, &question](const ProviderHandle&) -> Task<domain::QueryResult> {
        std::vector<domain::DbValue> values(question.params.begin(), question.params.end());
        co_return co_await db.ask_catalogue(connection_id, question.sql, std::move(values), database::kReachRowCap,
                                            std::chrono::seconds(30));
      };
      auto asking = read_on_live_provider<domain::QueryResult>(db.pool(), connection_id, std::move(ask));
      result = co_await std::move(asking);
    }
    if (job.cancelled.load()) throw cancelled_error();
    co_return std::move(result.rows);
  };
}

}  // namespace

json progress_payload(const ExportProgress& p) {
  json out = json::object();
  out["rowsExported"] = p.rows_exported;
  out["totalRows"] = p.total_rows;
  out["tableName"] = p.table_name;
  return out;
}

SqlDialect sql_dialect_from_type_name(std::string_view name) {
  if (name == "MySQL" || name == "MariaDB") return SqlDialect::Mysql;
  if (name == "PostgreSQL" || name == "CockroachDB") return SqlDialect::Postgresql;
  if (name == "SQLite") return SqlDialect::Sqlite;
  if (name == "MSSQL") return SqlDialect::Mssql;
  return SqlDialect::Generic;
}

ExportService::ExportService(std::shared_ptr<database::DatabaseService> db) : db_(std::move(db)) {}

ExportService::JobScope::JobScope(ExportService& service, std::optional<std::string> id)
    : service_(service), job_(std::make_shared<ExportJob>()) {
  job_->id = std::move(id);
  std::lock_guard lock(service_.jobs_mutex_);
  if (job_->id) {
    service_.prune_pending_cancels(std::chrono::steady_clock::now());
    auto& pending = service_.pending_cancels_;
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingCancel& p) { return p.job_id == *job_->id; });
    if (it != pending.end()) {
      pending.erase(it);
      job_->cancelled.store(true);
    }
  }
  service_.jobs_.push_back(job_);
}

ExportService::JobScope::~JobScope() {
  std::lock_guard lock(service_.jobs_mutex_);
  service_.jobs_.remove(job_);
}

std::size_t ExportService::chunk_size() const { return parse_chunk_size(db_->read_setting("export.chunk_size")); }

void ExportService::prune_pending_cancels(std::chrono::steady_clock::time_point now) {
  while (!pending_cancels_.empty() && now - pending_cancels_.front().at >= kPendingCancelLifetime) {
    pending_cancels_.pop_front();
  }
}

Task<void> ExportService::cancel_all() {
  std::vector<std::shared_ptr<ExportJob>> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    jobs.assign(jobs_.begin(), jobs_.end());
  }
  co_await cancel_jobs(std::move(jobs));
}

Task<void> ExportService::cancel_job(std::string job_id) {
  std::vector<std::shared_ptr<ExportJob>> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    for (const auto& job : jobs_) {
      if (job->id == job_id) jobs.push_back(job);
    }
    if (jobs.empty()) {
      const auto now = std::chrono::steady_clock::now();
      prune_pending_cancels(now);
      const bool kept = std::any_of(pending_cancels_.begin(), pending_cancels_.end(),
                                    [&](const PendingCancel& p) { return p.job_id == job_id; });
      if (!kept) {
        if (pending_cancels_.size() >= kMaxPendingCancels) pending_cancels_.pop_front();
        pending_cancels_.push_back({std::move(job_id), now});
      }
    }
  }
  co_await cancel_jobs(std::move(jobs));
}

Task<void> ExportService::cancel_jobs(std::vector<std::shared_ptr<ExportJob>> jobs) {
  std::vector<std::string> ids;
  for (const auto& job : jobs) {
    job->cancelled.store(true);
    std::lock_guard job_lock(job->mutex);
    if (job->query_id) ids.push_back(*job->query_id);
  }
  for (const auto& id : ids) {
    try {
      co_await db_->tracker().cancel_tracked_query(id);
    } catch (const std::exception&) {
      // The flags are set; the stream stops at its next page either way.
    }
  }
}

Task<void> ExportService::stream_rows(ExportJob& job, std::string connection_id, std::string sql,
                                      std::function<void(domain::QueryResult&)> consume,
                                      std::function<void(domain::ports::TextPage&)> consume_text,
                                      std::vector<domain::DbValue> params, ReadPlace place) {
  if (job.cancelled.load()) throw cancelled_error();
  const std::string query_id = new_uuid_string();
  domain::SharedText tracked_id = domain::make_shared_text(query_id);
  domain::SharedText tracked_connection = domain::make_shared_text(connection_id);
  domain::SharedText tracked_session = place.session_id ? domain::make_shared_text(*place.session_id) : nullptr;
  co_await db_->tracker().register_tracked_query(sql, std::move(tracked_id), std::move(tracked_connection),
                                                 std::move(tracked_session), TrackedKind::Export);
  {
    std::lock_guard lock(job.mutex);
    job.query_id = query_id;
    job.connection_id = connection_id;
  }
  std::exception_ptr error;
  try {
    // A cancel that came between the check above and the registration found
    // no query id to cancel; it is seen here instead.
    if (job.cancelled.load()) throw cancelled_error();
    if (place.target) {
      auto access = co_await place.target->access();
      co_await read_rows(job, access, query_id, sql, consume, consume_text, params, place.in_transaction);
    } else {
      // The pool's provider: one the pool manager closes before the first
      // row was handed on is followed to the provider made in its place.
      std::uint64_t handed = 0;
      std::function<void(domain::QueryResult&)> counted = [&](domain::QueryResult& page) {
        ++handed;
        consume(page);
      };
      std::function<void(domain::ports::TextPage&)> counted_text;
      if (consume_text) {
        counted_text = [&](domain::ports::TextPage& page) {
          ++handed;
          consume_text(page);
        };
      }
      ProviderHandle handle;
      for (int turn = 1;; ++turn) {
        auto live = co_await live_access(db_->pool(), connection_id, handle);
        std::exception_ptr failure;
        try {
          co_await read_rows(job, live.access, query_id, sql, counted, counted_text, params, false);
        } catch (...) {
          failure = std::current_exception();
        }
        if (!failure) break;
        if (turn == providers::database::kLiveProviderTurns || handed > 0 || job.cancelled.load() ||
            !live.handle->closing()) {
          std::rethrow_exception(failure);
        }
        auto finding = providers::database::provider_in_place_of(db_->pool(), connection_id, live.handle);
        handle = co_await std::move(finding);
        if (!handle) std::rethrow_exception(failure);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(job.mutex);
    job.query_id.reset();
  }
  co_await db_->tracker().unregister_tracked_query(query_id);
  // Whatever the server answered to a cancelled statement, the export was cancelled.
  if (job.cancelled.load()) throw cancelled_error();
  if (error) std::rethrow_exception(error);
}

Task<void> ExportService::read_rows(ExportJob& job, const ProviderAccess& access, const std::string& query_id,
                                    const std::string& sql, const std::function<void(domain::QueryResult&)>& consume,
                                    const std::function<void(domain::ports::TextPage&)>& consume_text,
                                    std::vector<domain::DbValue> params, bool in_transaction) {
  const std::size_t chunk = chunk_size();
  std::string undo;
  std::string keep;
  if (in_transaction) {
    const auto dialect = access->sql_dialect();
    undo = savepoint_statement(dialect, "undo");
    keep = savepoint_statement(dialect, "keep");
    co_await run_control(*access, savepoint_statement(dialect, "open"));
  }
  std::exception_ptr read_failure;
  try {
    std::optional<domain::ports::StreamSummary> streamed;
    if (consume_text) {
      domain::ports::TextPageConsumer text_consumer = [&job,
                                                       &consume_text](domain::ports::TextPage& page) -> Task<void> {
        if (job.cancelled.load()) throw cancelled_error();
        consume_text(page);
        co_return;
      };
      if (const auto* texts = dynamic_cast<const domain::ports::TextStreamPort*>(&*access)) {
        if (params.empty()) {
          streamed = co_await texts->execute_read_streaming_text(sql, chunk, std::move(text_consumer), query_id);
        } else {
          streamed = co_await texts->execute_read_streaming_text_bound(sql, params, chunk, std::move(text_consumer),
                                                                       query_id);
        }
      }
    }
    if (!streamed) {
      domain::ports::BatchConsumer consumer = [&job, &consume](domain::QueryResult page) -> Task<void> {
        if (job.cancelled.load()) throw cancelled_error();
        consume(page);
        co_return;
      };
      co_await access->execute_read_streaming_exact(sql, std::move(params), chunk, std::move(consumer), query_id);
    }
  } catch (...) {
    read_failure = std::current_exception();
  }
  if (in_transaction) {
    // Back to where the transaction stood (a failed read on PostgreSQL
    // would leave it refusing every statement), or, after a clean read,
    // out of the savepoint.
    if (read_failure || job.cancelled.load()) {
      try {
        co_await run_control(*access, undo);
        co_await run_control(*access, keep);
      } catch (...) {
        if (!read_failure) read_failure = std::current_exception();
      }
    } else {
      co_await run_control(*access, keep);
    }
  }
  if (read_failure) std::rethrow_exception(read_failure);
}

Task<void> ExportService::export_table(TableExportRequest request, ProgressCallback progress) {
  JobScope scope(*this, request.job_id);
  co_await export_table_in(scope.job(), std::move(request), std::move(progress));
}

Task<void> ExportService::export_table_in(ExportJob& job, TableExportRequest request, ProgressCallback progress) {
  if (job.cancelled.load()) throw cancelled_error();
  const SqlDialect dialect = co_await connection_dialect(*db_, request.connection_id, SqlDialect::Generic);
  std::optional<std::string> ddl;
  if (request.include_schema && request.format == ExportFormat::Sql) {
    try {
      ddl = co_await schema::get_table_ddl(*db_, request.connection_id, request.database_name, request.table);
    } catch (const std::exception&) {
      // Without its DDL the export still writes the rows.
    }
  }
  std::uint64_t total = 0;
  try {
    // PostgreSQL names the table "schema.name" (its parts quoted where they
    // hold a dot); the other engines look it up in the database that holds it.
    std::optional<std::string> schema = request.database_name;
    std::string table = request.table;
    if (dialect == SqlDialect::Postgresql) {
      auto parts = korvanest::sql::split_qualified_name(dialect, request.table);
      schema = parts.schema.empty() ? std::nullopt : std::optional<std::string>(parts.schema);
      table = std::move(parts.name);
    }
    auto estimate = co_await db_->estimate_table_row_count(request.connection_id, std::move(table), std::move(schema),
                                                           std::nullopt);
    if (estimate && *estimate > 0) total = static_cast<std::uint64_t>(*estimate);
  } catch (const std::exception&) {
    // No estimate: the progress counts the rows written.
  }
  prepare_output_path(request.file_path);
  if (progress) progress({request.table, 0, total});

  std::string sql;
  std::vector<domain::DbValue> params;
  std::vector<domain::ColumnInfo> known_columns;
  {
    // Reads only: on a provider the pool manager puts in the place of this
    // one, they run again there (a closing provider is no reason to go on
    // without the columns' types).
    std::function<Task<std::monostate>(const ProviderHandle&)> read =
        [&](const ProviderHandle& handle) -> Task<std::monostate> {
      auto access = co_await handle->shared();
      std::optional<domain::ports::ColumnTypeMap> types;
      known_columns.clear();
      try {
        // PostgreSQL's export names a schema where its columns are looked up
        // by the connected database.
        std::string columns_database = request.database_name;
        if (dialect == SqlDialect::Postgresql) columns_database = co_await access->current_database();
        auto columns = co_await access->get_columns(columns_database, request.table);
        types.emplace();
        for (const auto& c : columns) (*types)[c.name] = c.type;
        if (request.selected_columns) {
          for (const auto& name : *request.selected_columns) {
            auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.name == name; });
            if (it != columns.end()) known_columns.push_back(*it);
          }
        } else {
          known_columns = columns;
        }
      } catch (const std::exception&) {
        if (handle->closing()) throw;
        types.reset();
      }
      auto bound = co_await access->export_rows_bound(request.database_name, request.table,
                                                      request.filters.value_or(std::vector<domain::FilterCondition>{}),
                                                      request.selected_columns, std::move(types));
      sql = std::move(bound.sql);
      params = std::move(bound.params);
      co_return std::monostate{};
    };
    auto reading = read_on_live_provider<std::monostate>(db_->pool(), request.connection_id, std::move(read));
    co_await std::move(reading);
  }

  auto sink = std::make_shared<PageSink>();
  sink->settings = {request.format, request.file_path, request.csv_options, request.table, dialect, std::move(ddl)};
  sink->progress_name = request.table;
  sink->total = total;
  sink->progress = progress;
  sink->job = &job;
  sink->known_columns = std::move(known_columns);
  co_await run_page_export(*this, job, request.connection_id, std::move(sql), std::move(sink), std::move(params));
}

Task<void> ExportService::export_tables(std::vector<TableExportRequest> requests, ProgressCallback progress) {
  // One job for every table: a cancel reaches the table being written and
  // ends the loop.
  JobScope scope(*this, requests.empty() ? std::nullopt : requests.front().job_id);
  for (auto& request : requests) {
    if (scope.job().cancelled.load()) throw cancelled_error();
    co_await export_table_in(scope.job(), std::move(request), progress);
  }
}

Task<void> ExportService::export_query(QueryExportRequest request, ProgressCallback progress, PlaceRunner place,
                                       std::shared_ptr<const database::StoredResult> held) {
  JobScope scope(*this, request.job_id);
  ExportJob& job = scope.job();
  if (job.cancelled.load()) throw cancelled_error();
  // Exporting is a read: a statement that may change data is never run
  // again for it. Its rows are written where the core holds them whole,
  // else it is refused, before anything is made at the path. A read runs
  // again (its full result, also past what the page was shown).
  std::optional<std::vector<domain::ColumnInfo>> held_columns;
  auto held_or_refuse = [&held, &held_columns](const std::string& message) {
    if (held && held->complete()) held_columns = held->columns();
    if (!held_columns) throw AppError::from_message(ErrorCode::EXPORT_001, message);
  };
  bool read_only = false;
  {
    auto handle = co_await db_->pool().get_connection_provider(request.connection_id);
    read_only = handle->immediate().classify_statement(request.query).read_only;
  }
  if (!read_only) held_or_refuse(std::string(kRerunChangesData));
  std::string type_name;
  try {
    type_name = co_await db_->get_provider_type_name(request.connection_id);
  } catch (const std::exception&) {
  }
  const SqlDialect dialect = type_name.empty() ? SqlDialect::Generic : sql_dialect_from_type_name(type_name);
  const std::optional<domain::DatabaseType> type = domain::parse_database_type(type_name);
  const std::string name = "query_result";
  auto open_sink = [&]() {
    prepare_output_path(request.file_path);
    if (progress) progress({name, 0, 0});
    auto sink = std::make_shared<PageSink>();
    sink->settings = {request.format, request.file_path, request.csv_options,
                      request.sql_table_name.value_or(name), dialect, std::nullopt};
    sink->progress_name = name;
    sink->progress = progress;
    sink->job = &job;
    return sink;
  };
  if (!held_columns) {
    // The read rule of the core, as for the assistant's tools and the Run
    // button: it runs again only when all it makes the server run only reads.
    database::ReachVerdict verdict{database::ReachVerdict::Kind::Reads, {}};
    std::function<Task<void>(ReadPlace)> read = [this, &job, &request, &type, &verdict,
                                                 &open_sink](ReadPlace at) -> Task<void> {
      if (type) {
        verdict = co_await database::judge_statement_reach(request.query, *type,
                                                           ask_at(*db_, job, request.connection_id, at));
        if (job.cancelled.load()) throw cancelled_error();
        if (!verdict.reads()) co_return;
      }
      co_await run_page_export(*this, job, request.connection_id, request.query, open_sink(), {}, std::move(at));
    };
    if (place) {
      co_await place(std::move(read));
    } else {
      co_await read(ReadPlace());
    }
    if (verdict.reads()) co_return;
    held_or_refuse(verdict.kind == database::ReachVerdict::Kind::Refused
                       ? std::string(kRerunChangesData) + " (" + verdict.reason + ")"
                       : std::string(kCalledFunctionsUnchecked) + " (" + verdict.reason + ")");
  }
  auto sink = open_sink();
  sink->known_columns = *held_columns;
  co_await export_held_rows(*this, job, std::move(held), std::move(*held_columns), std::move(sink));
}

}  // namespace korvanest::services::export_
