// What an import tells: a row import's progress and summary, the account of
// a failed SQL dump, and the warning for a table that cannot roll back.
#include "services/import/import_reports.hpp"

#include <cctype>

#include "services/import/row_import.hpp"

namespace korvanest::services::import {

// Reports on indexes divisible by 100, index 0 included, so the sink is not called for each row.
void RowImport::progress(std::uint64_t index) {
  if (index % 100 != 0) return;
  progress_now();
}

void RowImport::progress_now() {
  if (!sink_) return;
  ImportProgress p;
  // Counts rows still waiting in pending_ as imported, so this figure can run ahead of what
  // finish() reports.
  p.rows_imported = imported_ + pending_.size() + streaming_;
  p.rows_failed = failed_;
  p.total_rows = total_;
  if (counted_) {
    // A negative total means no count is available yet; total_ then stands.
    if (const std::int64_t total = counted_->total.load(); total >= 0) p.total_rows = static_cast<std::uint64_t>(total);
  }
  sink_(p);
}

// The order matters: remaining rows are flushed first, then the transaction is ended, and only
// then is the summary built from what those two steps left behind.
Task<ImportSummary> RowImport::finish() {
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
    // A failed commit counts as a stop from here on, so that rolled_back and success below take it
    // into account.
    stopped_ = true;
  }
  // A table that cannot roll back keeps the rows written before the stop.
  const bool rolled_back = transactional_ && target_rolls_back_ && (stopped_ || cancelled_);
  // With 500 rows written before a stop, a target that rolls back reports 0 and one that cannot
  // reports 500.
  s.rows_imported = rolled_back ? 0 : imported_;
  s.rows_skipped = failed_;
  // A cancelled import gets no such note; was_cancelled tells it.
  if (rolled_back && (imported_ > 0 || stopped_) && !cancelled_) {
    errors_.push_back({0, std::nullopt, "Nothing imported: the transaction was rolled back"});
  }
  // Moves the list out, so notes must be added before this point and finish() can report them only
  // once.
  s.errors = std::move(errors_);
  s.was_cancelled = cancelled_;
  // Rows that failed one by one do not clear success; they show only in rows_skipped and errors.
  s.success = !cancelled_ && !stopped_;
  s.duration_ms = elapsed_ms(start_);
  co_return s;
}

// Tells three cases apart: a cancel, a failure during setup, and a failing statement. The cancel
// is tested first, so one that arrives during setup adds no error entry.
void tell_dump_failure(const AppError& failure, const DumpStop& stop, ImportSummary& summary) {
  summary.rows_skipped = 1;
  if (failure.has_code(ErrorCode::QUERY_002)) {
    summary.was_cancelled = true;
  } else if (failure.context() && failure.context()->count("import_phase") &&
             failure.context()->at("import_phase") == "setup") {
    summary.errors.push_back(
        {0, std::nullopt,
         std::string("Atomic import failed during setup (selecting the target database/schema) - nothing imported: ") +
             failure.what()});
  } else {
    // Statements are numbered from 1, so after 7 executed the failing one is 8.
    const std::uint64_t failed_at = stop.executed + 1;
    const auto rows_text = [](std::uint64_t n) { return std::to_string(n) + " row" + (n == 1 ? "" : "s"); };
    std::string note = stop.kept_statements == 0
                           ? "nothing imported (rolled back)"
                           : "the server kept statements 1-" + std::to_string(stop.kept_statements) + " (" +
                                 rows_text(stop.kept_rows) + "), committed implicitly by statement " +
                                 std::to_string(stop.kept_statements) + "; the statements after it were rolled back";
    // Say 7 ran, 4 were kept, and statement 8 commits implicitly: the note adds that 5-7 may be
    // committed too, with the rows beyond kept_rows. If nothing ran after the kept ones the range
    // would be empty, so it is left out.
    if (stop.commits.count(failed_at) && stop.executed > stop.kept_statements) {
      note += "; statement " + std::to_string(failed_at) +
              " commits implicitly, so unless the server refused its text outright statements " +
              std::to_string(stop.kept_statements + 1) + "-" + std::to_string(stop.executed) + " (" +
              rows_text(stop.rows - stop.kept_rows) + ") were committed as well - review the target";
    }
    const std::uint64_t n = stop.executed + 1;
    std::string place = "statement " + std::to_string(n);
    // The line is added only when stop.lines has an entry for the failing statement.
    for (const auto& [position, line] : stop.lines) {
      if (position == n) place += " (line " + std::to_string(line) + ")";
    }
    summary.errors.push_back({n, std::nullopt, "Atomic import failed at " + place + " - " + note + ": " +
                                                   failure.what()});
  }
}

// Parameters are taken by value because the coroutine uses them after it has been suspended, when
// the caller's own strings may be gone.
Task<std::optional<std::string>> ImportService::rollback_warning(std::string connection_id,
                                                                 std::optional<std::string> database,
                                                                 std::string table) {
  auto handle = co_await database_->pool().get_connection_provider(connection_id);
  std::optional<std::string> engine;
  {
    // The inner block gives up the shared access as soon as the engine name is copied out. Only
    // index 1, MySQL, is asked; the others get no warning.
    auto access = co_await handle->shared();
    if (static_cast<std::uint8_t>(access->sql_dialect()) != 1) co_return std::nullopt;
    std::vector<DbValue> params;
    params.push_back(sql::make_db_value<std::string>(database.value_or("")));
    params.push_back(sql::make_db_value<std::string>(table));
    // An empty database becomes NULL through NULLIF, and COALESCE then falls back to the
    // connection's current one. The parameters must stay in this order: database, then table.
    std::string statement =
        "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) "
        "AND TABLE_NAME = ?";
    auto result = co_await access->execute_read(std::move(statement), std::move(params));
    // No row (the table was not found) or a NULL engine, as for a view, leaves `engine` unset and
    // gives no warning.
    if (!result.rows.empty() && !result.rows[0].empty() && result.rows[0][0].is_string()) {
      engine = result.rows[0][0].get<std::string>();
    }
  }
  if (!engine) co_return std::nullopt;
  // Lowered in a copy, so "InnoDB" matches below while the message keeps the server's spelling.
  std::string lower = *engine;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "innodb" || lower == "xtradb") co_return std::nullopt;
  co_return "The table uses the " + *engine +
      " engine, which cannot roll back: rows written before an error or a cancel stay in the table.";
}

}  // namespace korvanest::services::import
