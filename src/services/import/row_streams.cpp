// A row import's streamed runs: many batches' rows in one COPY (PostgreSQL)
// or through one prepared INSERT (SQLite, MariaDB), each inside a savepoint
// that a run which cannot be completed goes back to.
#include "services/import/row_import.hpp"

#include <algorithm>

namespace korvanest::services::import {

// Each run is undone by going back to a savepoint, hence the demand for a private provider, an
// open transaction and working savepoints. copy_usable_ serves COPY and the prepared INSERT alike:
// once a run ends Unavailable it is false, and this answers false for the rest of the import.
bool RowImport::can_stream(const std::vector<std::optional<std::string>>& targets) const {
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
    // Only COPY depends on the column type. A column missing from types_ passes, and SQLite and
    // MariaDB skip this test.
    if (dialect_ == 0 && it != types_.end() && !sql::CopyTextColumn(it->second).streams()) return false;
  }
  // More columns than one statement may bind: the batches refuse them.
  if (dialect_ == 1 && (!rolls_back_whole_ || seen.size() > *bind_budget(dialect_))) return false;
  return !seen.empty();
}

Task<RowImport::StreamEnd> RowImport::stream_copy(
    const std::vector<std::string>& columns, domain::ports::CopySource pull, std::optional<CsvSettings> csv) {
  // Marks for end_run, taken before `pull` can note anything: a replay cuts the errors and the
  // failed count back to them.
  const std::size_t errors_before = errors_.size();
  const std::uint64_t failed_before = failed_;
  std::string statement;
  // With an earlier savepoint still open, the query reads "RELEASE SAVEPOINT
  // korvanest_import_batch; SAVEPOINT korvanest_import_batch; COPY ...", so the three travel
  // together.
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
    // A single quote has to be doubled inside an SQL literal: a comma becomes ',' while a quote
    // character ' becomes ''''.
    const auto literal = [](char c) { return c == '\'' ? std::string("''''") : "'" + std::string(1, c) + "'"; };
    // ESCAPE equals QUOTE, so a quote inside a quoted field is read from its doubled form.
    statement += " WITH (FORMAT csv, DELIMITER " + literal(csv->delimiter) + ", QUOTE " + literal(csv->quote) +
                 ", ESCAPE " + literal(csv->quote) + ")";
  }

  // Registered like any statement of the import, so that a cancel stops it.
  std::optional<domain::WriteResult> answer;
  std::optional<AppError> failure;
  // Copied now, because the lambda below moves `statement` away.
  std::string shown = statement.substr(0, 200);
  try {
    co_await with_tracked_id(std::move(shown), [&](std::string id) -> Task<void> {
      // A provider without this port leaves `answer` empty and raises nothing, which ends as
      // Unavailable below.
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
  // Set after a failure too: ROLLBACK TO SAVEPOINT keeps the savepoint itself open, so the next
  // batch or run still has to release it.
  release_pending_ = true;
  co_return co_await end_run(failure, errors_before, failed_before);
}

Task<RowImport::StreamEnd> RowImport::stream_inserts(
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
  // One entry per column, in column order; the nullptr keeps the places aligned where a column has
  // no description.
  for (const auto& column : columns) {
    const auto it = descriptors_.find(column);
    options.descriptors.push_back(it == descriptors_.end() ? nullptr : it->second);
  }
  options.batch_rows = batch_size_;
  options.statement_rows = batch_size_;
  if (auto budget = bind_budget(dialect_)) {
    // With a budget of 1000 values and 7 columns, a statement holds 142 rows. The inner max avoids
    // a division by zero, the outer one keeps at least one row when the columns exceed the budget.
    options.statement_rows = std::max<std::size_t>(1, *budget / std::max<std::size_t>(columns.size(), 1));
  }
  // Both statements run outside the try: if one fails, this run has no savepoint to go back to, so
  // the error goes to the caller and not to end_run.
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

Task<RowImport::StreamEnd> RowImport::end_run(const std::optional<AppError>& failure,
                                              std::size_t errors_before,
                                              std::uint64_t failed_before) {
  // The streamed rows join imported_ only when the run succeeded, so rows taken back are not
  // counted twice once the batches send them again.
  const std::uint64_t streamed = streaming_;
  streaming_ = 0;
  if (!failure) {
    imported_ += streamed;
    co_return StreamEnd::Done;
  }
  // Tested before the rollback, since a cancelled run is not replayed. Its rows stay out of
  // imported_, and the errors noted so far are kept.
  if (cancelled_ || is_cancel(*failure) || cancel_requested()) {
    cancelled_ = true;
    co_return StreamEnd::Over;
  }
  try {
    co_await run("ROLLBACK TO SAVEPOINT korvanest_import_batch");
  } catch (const AppError& e) {
    // Records count from 1, so index 0 ties this error to no row. With the savepoint out of reach
    // a replay could not start clean, and the import stops.
    errors_.push_back({0, std::nullopt, std::string("The import could not go back to the start of a batch: ") +
                                            e.what()});
    stopped_ = true;
    co_return StreamEnd::Over;
  }
  // With 3 errors before the run and 2 noted during it, the list shrinks from 5 to 3; the batches
  // meet the 2 bad rows again and would otherwise list them twice.
  errors_.resize(errors_before);
  failed_ = failed_before;
  co_return StreamEnd::Replay;
}

}  // namespace korvanest::services::import
