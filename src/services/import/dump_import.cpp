// SQL dump imports: every statement checked and counted first, then all of
// them run in one transaction of a private session through the sessions
// service's pinned runner, or none.
#include "services/import/import_service.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_set>

#include "sql/implicit_commit.hpp"
#include "sql/script_preflight.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/import/dump_statements.hpp"
#include "services/import/import_internal.hpp"
#include "services/import/import_reports.hpp"

namespace korvanest::services::import {
namespace {

// How often an SQL import's progress goes to the page at most: one message
// per statement would cost the window a main-thread trip each.
constexpr std::uint64_t kSqlProgressStatements = 256;
constexpr auto kSqlProgressInterval = std::chrono::milliseconds(100);

// A first pass checks every statement before any runs (a refused
// construct deep in the file must not follow statements a server may have
// committed on its own) and counts them for the progress.
std::uint64_t count_checked_statements(const ImportConfig& config, sql::SqlDialect dialect) {
  std::uint64_t count = 0;
  DumpStatements check(config.file_path, config.options.encoding, dialect);
  while (auto statement = check.next()) {
    sql::sql_import_preflight_statement(*statement, dialect);
    ++count;
  }
  if (count == 0) {
    throw AppError::from_message(ErrorCode::IMPORT_003, "No valid SQL statements found in file");
  }
  return count;
}

// The second pass feeds the statements to the runner as they are read,
// noting the lines of the last ones handed out (so that a failure names
// where its statement stands in the file) and the positions of those on
// which MySQL commits the transaction by itself (what ran before the last
// of them stays after a failure).
sessions::StatementSource statement_source(
    const ImportConfig& config, sql::SqlDialect dialect, std::uint64_t count,
    std::shared_ptr<std::deque<std::pair<std::uint64_t, std::uint64_t>>> lines,
    std::shared_ptr<std::unordered_set<std::uint64_t>> commits) {
  auto dump = std::make_shared<DumpStatements>(config.file_path, config.options.encoding, dialect);
  return [dump, count, dialect, lines, commits, given = std::uint64_t{0}]() mutable -> std::optional<std::string> {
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
}

// What has run so far, told to the page at the first statement, then at
// most every 256 statements or 100 ms, and where the import ended.
struct DumpProgress {
  DumpProgress(const ProgressSink& sink, std::uint64_t count, const std::unordered_set<std::uint64_t>& commits)
      : sink(sink), count(count), commits(commits) {}

  void report() {
    if (!sink) return;
    sink(ImportProgress{rows, 0, count, executed});
    reported = executed;
    reported_at = Clock::now();
  }

  // After the statement at `position` (from 1) touched `affected` rows.
  void ran(std::size_t position, std::uint64_t affected) {
    rows += affected;
    executed = position;
    if (commits.count(position)) {
      kept_rows = rows;
      kept_statements = position;
    }
    if (reported == 0 || executed - reported >= kSqlProgressStatements ||
        Clock::now() - reported_at >= kSqlProgressInterval) {
      report();
    }
  }

  const ProgressSink& sink;
  const std::uint64_t count;
  const std::unordered_set<std::uint64_t>& commits;
  std::uint64_t rows = 0;
  std::uint64_t executed = 0;
  std::uint64_t reported = 0;
  Clock::time_point reported_at = Clock::now();
  // Rows and statements the server has committed on its own so far.
  std::uint64_t kept_rows = 0;
  std::uint64_t kept_statements = 0;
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
  const std::uint64_t count = count_checked_statements(config, dialect);
  std::vector<std::string> setup;
  if ((dialect == sql::SqlDialect::Mysql || dialect == sql::SqlDialect::Mssql) && config.database &&
      !config.database->empty()) {
    setup.push_back("USE " + sql::quote_identifier(dialect, *config.database));
  }
  auto lines = std::make_shared<std::deque<std::pair<std::uint64_t, std::uint64_t>>>();
  auto commits = std::make_shared<std::unordered_set<std::uint64_t>>();
  sessions::StatementSource source = statement_source(config, dialect, count, lines, commits);
  DumpProgress progress(sink, count, *commits);
  sessions::StatementHook hook = [&progress](std::size_t position, std::uint64_t affected) {
    progress.ran(position, affected);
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
  std::uint64_t rows = progress.rows;
  if (!failure) {
    if (sink) sink(ImportProgress{rows, 0, count, count});
  } else {
    if (progress.executed != progress.reported) progress.report();
    tell_dump_failure(*failure,
                      DumpStop{progress.executed, progress.rows, progress.kept_statements, progress.kept_rows,
                               *commits, *lines},
                      summary);
    // What ran before a failing statement that commits implicitly was
    // committed too unless the server refused the statement's text before
    // running it: said apart, not counted.
    rows = progress.kept_rows;
  }
  summary.rows_imported = rows;
  summary.success = !summary.was_cancelled && !failure;
  summary.duration_ms = elapsed_ms(start);
  co_return summary;
}

}  // namespace korvanest::services::import
