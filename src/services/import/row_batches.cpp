// A row import's batches: each one statement (or COPY) under a savepoint,
// a refused batch taken back and sent again row by row so that exactly the
// refused rows are left out, and the row and column at fault named.
#include "services/import/row_import.hpp"

#include <algorithm>

namespace korvanest::services::import {
namespace {

// "row <n>, column '<c>': <detail>" from the statement builder: n and c.
std::optional<std::pair<std::size_t, std::string>> builder_place(const std::string& message) {
  // Tests the start of the message without searching further. "row 3, column 'price': bad value"
  // gives 3 and "price"; the number counts from 1, which is why the callers subtract 1.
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
  // The name ends at the first quote followed by a colon and a space, so a lone quote inside a
  // column name does not cut it short.
  const std::size_t end = message.find("': ", start);
  if (end == std::string::npos) return std::nullopt;
  return std::make_pair(n, message.substr(start, end - start));
}

// A line of 0 means the row has no line number and is named by its item index instead.
std::string place_of(const PendingRow& r) {
  return r.line ? "line " + std::to_string(r.line) : "item " + std::to_string(r.index);
}

}  // namespace

// Sends nothing itself: true tells the caller that the batch has reached its size and flush is
// due.
bool RowImport::add(PendingRow&& row) {
  pending_.push_back(std::move(row));
  return pending_.size() >= batch_size_;
}

void RowImport::refuse(std::uint64_t index, std::uint64_t line, std::optional<std::string> column,
                       std::string message) {
  (void)index;
  ++failed_;
  errors_.push_back({index, std::move(column), std::move(message)});
  (void)line;
  // Without skip_errors the first refused row ends the import; the sending loops look at stopped_
  // after recording a failure.
  if (!config_.options.skip_errors) stopped_ = true;
}

Task<void> RowImport::flush() {
  std::vector<PendingRow> batch;
  // Emptied before anything is sent, so whatever happens below, these rows are not picked up by a
  // later flush. After a cancel they are dropped.
  batch.swap(pending_);
  if (batch.empty() || cancelled_) co_return;
  // On MySQL, check_rollback sets rolls_back_whole_ only for an InnoDB or XtraDB table without
  // triggers. For other tables a failed statement over many rows could leave some of them written,
  // so each row gets a statement of its own.
  if (dialect_ == 1 && !rolls_back_whole_) {
    co_await flush_row_by_row(batch);
    co_return;
  }
  std::optional<AppError> failure;
  const bool savepoint = transactional_ && savepoints_;
  try {
    // Released when the next batch starts (or by the commit).
    if (savepoint) savepoint_pending_ = true;
    // The savepoint is only marked as due above; insert_rows sends it, either in front of the COPY
    // or through settle_savepoints. After success the release is marked due in the same way, so
    // the next batch sends both.
    co_await insert_rows(batch, 0, batch.size());
    if (savepoint) release_pending_ = true;
    imported_ += batch.size();
    co_return;
  } catch (const AppError& e) {
    // Copied out because C++ allows no co_await inside a handler, and the recovery below has to
    // await. The other handlers here follow the same pattern.
    failure = e;
  }
  // A cancel can surface as some other error, so the request is checked as well as the code. Rows
  // of a cancelled batch are not recorded as refused.
  if (is_cancel(*failure) || cancel_requested()) {
    cancelled_ = true;
    co_return;
  }
  // With no transaction there is nothing to go back to: what the server has written stays, and
  // keep_written works out how much that is.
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
  // With the rollback refused, the state of the transaction is unknown, so nothing more is sent.
  // The batch is recorded with its first failure, not with the rollback's.
  if (rollback_failure) {
    record_failure(batch, 0, batch.size(), *failure);
    stopped_ = true;
    co_return;
  }
  if (failure->has_code(ErrorCode::IMPORT_005) || batch.size() == 1) {
    // Comes after the rollback because the probing needs a transaction that accepts statements
    // again. A batch of one needs no resending: its row is already known.
    if (batch.size() == 1) failure = co_await with_refused_column(batch, 0, std::move(*failure));
    record_failure(batch, 0, batch.size(), *failure);
    co_return;
  }
  co_await resend_by_rows(batch);
}

// Runs inside the batch savepoint, which ROLLBACK TO leaves standing. Each row gets a savepoint of
// its own, so a refused row is undone without touching the rows before it.
Task<void> RowImport::resend_by_rows(std::vector<PendingRow>& batch) {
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
      // Counted after the release, so a row whose savepoint cannot be released is treated as
      // refused.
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
      // ROLLBACK TO undoes the row but keeps its savepoint; the release removes it so that they do
      // not pile up. If either fails the import stops, and the column is no longer looked for.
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
    // Released at once here, since flush marks a release as due only when the batch went in whole.
    co_await run("RELEASE SAVEPOINT korvanest_import_batch");
  } catch (const AppError& e) {
    record_failure(batch, 0, batch.size(), e);
    stopped_ = true;
  }
}

// Used without savepoints: each row is one statement, and a refused one is recorded while the rows
// before it stay in the transaction.
Task<void> RowImport::flush_row_by_row(std::vector<PendingRow>& batch) {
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

Task<void> RowImport::keep_written(std::vector<PendingRow>& batch, AppError failure) {
  // The first row not yet accounted for; the numbers in the failure's context count from here, not
  // from the start of the batch.
  std::size_t from = 0;
  for (;;) {
    const auto& ctx = failure.context();
    std::optional<std::uint64_t> written, refused;
    if (ctx && ctx->count("rows_written") && ctx->count("refused_item")) {
      written = std::stoull(ctx->at("rows_written"));
      refused = std::stoull(ctx->at("refused_item"));
    }
    const std::size_t left = batch.size() - from;
    // The numbers are used only when the rows written are exactly those before the refused one and
    // that one lies within the rest. Otherwise which rows went in is not known, and the whole rest
    // is recorded as failed.
    if (!written || *written != *refused || *refused >= left) {
      record_failure(batch, from, left, failure);
      co_return;
    }
    imported_ += *written;
    // Named by its item, with the server's text alone.
    const AppError shown(parse_error_code(failure.code()).value_or(ErrorCode::QUERY_001), failure.message());
    record_failure(batch, from + *refused, 1, shown);
    // Goes on behind the refused row. With 10 rows, 3 written and item 3 refused, from becomes 4
    // and the last 6 rows are sent again.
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

// One statement per chunk the bind budget allows, on the import's connection.
Task<void> RowImport::insert_rows(std::vector<PendingRow>& rows, std::size_t from,
                                  std::size_t count) {
  if (co_await copy_rows(rows, from, count)) co_return;
  // Has to come after copy_rows, which sends the pending savepoint statements itself and leaves
  // them pending when it declines.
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
      // Moving is fine without skip_errors, as the first refusal then stops the import; recording
      // a failure needs just the row's line and index.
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
      // This access ends with the block, before run_tracked takes its own.
      auto access = co_await handle_->shared();
      built = co_await access->import_rows(std::move(database), std::move(table), std::move(documents), types_);
    }
    co_await run_tracked(std::move(built.sql), {}, {}, nullptr);
    co_return;
  }
  std::size_t per_statement = count;
  if (auto budget = bind_budget(dialect_)) {
    // The names over all rows of the range: each row is reckoned as binding every one of them,
    // even those it lacks.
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
    // With a budget of 1000 and 7 columns, 142 rows go into one statement. The inner maximum keeps
    // rows without any columns from dividing by zero.
    per_statement = std::max<std::size_t>(1, *budget / std::max<std::size_t>(c, 1));
  }
  const sql::ObjectName target = target_name(dialect_, config_.database, config_.table_name);
  for (std::size_t at = from; at < from + count; at += per_statement) {
    // Checked before each statement. The throw leaves earlier statements of the batch in place;
    // imported_ has not grown yet, as flush adds the batch after all of them succeeded.
    if (cancel_requested()) throw AppError::from_code(ErrorCode::QUERY_002);
    const std::size_t n = std::min(per_statement, from + count - at);
    std::vector<const json*> chunk;
    chunk.reserve(n);
    // Pointers into rows, so the vector must not change until the statement is built.
    for (std::size_t i = at; i < at + n; ++i) chunk.push_back(&rows[i].row);
    sql::InsertStatement built;
    try {
      built = sql::build_insert_pointed_rows_sql(sql_dialect_of(dialect_), target, chunk, &types_);
    } catch (const AppError& e) {
      // Name the row by its place in the file.
      if (auto place = builder_place(e.message()); place && place->first >= 1 && place->first <= n) {
        // The builder counts from 1 within its chunk; the context holds the position in rows. Row
        // 3 of a chunk starting at 200 becomes 202, which record_failure uses as an index.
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
    // One hint for each bound name, in the same order as the names; a column without a descriptor
    // gets a null so that the positions still match.
    ParamDescriptors hints;
    hints.reserve(built.names.size());
    for (const auto& name : built.names) {
      const auto it = descriptors_.find(name);
      hints.push_back(it == descriptors_.end() ? nullptr : it->second);
    }
    co_await run_tracked(std::move(built.sql), std::move(built.values), std::move(hints), nullptr);
  }
}

Task<bool> RowImport::copy_rows(const std::vector<PendingRow>& rows, std::size_t from,
                                std::size_t count) {
  // COPY needs PostgreSQL, the import's own connection and at least two rows. A row sent again by
  // itself therefore goes through INSERT. False means that nothing was written and insert_rows has
  // to carry on.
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
  // Remembered first because take_savepoint_prefix clears both flags while building the text.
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

void RowImport::record_failure(const std::vector<PendingRow>& rows, std::size_t from,
                               std::size_t count, const AppError& e) {
  const auto& ctx = e.context();
  // One row is at fault, either because only one was sent or because the context names it. Then
  // the entry carries that row's line or item and, if known, its column.
  if (count == 1 || (ctx && ctx->count("import_row"))) {
    std::size_t i = from;
    std::optional<std::string> column;
    std::string detail = e.what();
    if (ctx && ctx->count("import_row")) {
      i = static_cast<std::size_t>(std::stoull(ctx->at("import_row")));
      // Read without a check: the places that set import_row set import_column along with it.
      column = ctx->at("import_column");
      detail = "[" + e.code() + "] " + e.message();
    }
    std::string message = place_of(rows[i]);
    if (column) message += ", column '" + *column + "'";
    refuse(rows[i].index, rows[i].line, column, message + ": " + detail);
    return;
  }
  // One entry stands for the whole group, so failed_ can be larger than the number of errors
  // listed.
  failed_ += count;
  errors_.push_back({rows[from].index, std::nullopt,
                     "Batch of " + std::to_string(count) + " rows starting at " + place_of(rows[from]) + ": " +
                         e.what()});
  if (!config_.options.skip_errors) stopped_ = true;
}

// Finds the column behind a PostgreSQL refusal by inserting the row's values one at a time into an
// empty temporary copy of the table; the first refused value names the column. All of it happens
// under a savepoint that is rolled back, and when nothing is found the error comes back unchanged.
Task<AppError> RowImport::with_refused_column(const std::vector<PendingRow>& rows, std::size_t at,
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
      // One member at a time, so that a refusal can come from this column alone.
      json single = json::object();
      single[it.key()] = it.value();
      std::vector<const json*> chunk{&single};
      sql::InsertStatement built;
      try {
        built = sql::build_insert_pointed_rows_sql(sql::SqlDialect::Postgresql, probe, chunk, &types_);
      } catch (const AppError&) {
        // A value the builder itself refuses never reaches the server and says nothing about the
        // server's refusal.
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
      // PostgreSQL accepts no further statements after a failed one until it is rolled back;
      // without this savepoint a refused value would also block the clean-up.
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
    // The probing itself failed, so a column noted just before is not reported.
    refused.reset();
  }
  bool back = true;
  try {
    // Takes the temporary table away along with the probed values, as creating a table is part of
    // the transaction in PostgreSQL.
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
  // No value was refused by its type, as with a duplicate key or another constraint that the copy
  // does not have; the error then stays without a column.
  if (!refused) co_return e;
  co_return std::move(e).with_context("import_row", std::to_string(at)).with_context("import_column", *refused);
}

}  // namespace korvanest::services::import
