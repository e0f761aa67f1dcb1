/*
 * Reads a table's structure and DDL texts, tells from the database type which parts of a structure
 * editor apply, and runs a batch of change statements. The structure read goes through
 * read_on_live_provider and emits its own log event, while the DDL reads hand a label and a
 * callback to logged_provider_call. A batch keeps a fixed order: read-only check, scan for
 * transaction control, connection lock, check for an open transaction, begin, the statements,
 * commit, and last the clearing of cached columns and schemas. A failed statement is told in
 * ApplyChangesResult, whereas a failed commit is thrown.
 */
#include "services/schema/structure_ops.hpp"

#include <algorithm>
#include <cctype>

#include "providers/database/pool/live_provider.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::services::schema {
namespace {

// Both names go in unchanged. The callers here use the result in operation labels and pass the
// bare names to the provider separately.
std::string backquoted_pair(std::string_view first, std::string_view second) {
  std::string out;
  // The 5 extra bytes are the four backquotes and the dot: shop and orders need 4 + 6 + 5 = 15.
  out.reserve(first.size() + second.size() + 5);
  out.append("`").append(first).append("`.`").append(second).append("`");
  return out;
}

std::string upper_ascii(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so a byte above 0x7F must pass
  // through unsigned char first.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Length of the Unicode white space character that starts (or, with
// `backwards`, ends) the text; 0 when it is none.
std::size_t white_space_length(std::string_view s, bool backwards) {
  // front() and back() are undefined on an empty view; the 0 also ends the loops in trim_unicode
  // once nothing is left.
  if (s.empty()) return 0;
  if (!backwards) {
    const auto c = static_cast<unsigned char>(s.front());
    // 0x09 to 0x0D takes in the carriage return, so a line cut from CRLF text at its line feed
    // loses the leftover CR.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  } else {
    // Looking at the last byte alone is enough for these: in UTF-8 a byte below 0x80 is never part
    // of a longer character.
    const auto c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  }
  // U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto space : kSpaces) {
    // substr clips its length to the text, so a text shorter than the space just compares unequal.
    if (!backwards && s.substr(0, space.size()) == space) return space.size();
    // Here the size test must come first: the unsigned subtraction would wrap for a shorter text
    // and substr would throw out_of_range.
    if (backwards && s.size() >= space.size() && s.substr(s.size() - space.size()) == space) return space.size();
  }
  return 0;
}

// Peels one character per round until white_space_length answers 0. The result is a view into the
// caller's text and is valid only as long as that text. A text of nothing but white space is used
// up by the first loop, and the second then stops at once.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_space_length(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_length(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

// Judges the text line by line and stops at the first line that counts, so a comment line followed
// by DROP TABLE t is runnable because of its second line.
bool is_runnable_statement(std::string_view statement) {
  std::size_t start = 0;
  // The <= gives a text that ends in a line feed one last, empty line. With "--" and a line feed
  // (size 3), the first round skips "--" and sets start to 3, the second sees an empty line and
  // sets start to 4, and the answer is false.
  while (start <= statement.size()) {
    std::size_t end = statement.find('\n', start);
    if (end == std::string_view::npos) end = statement.size();
    const auto line = trim_unicode(statement.substr(start, end - start));
    // A lone ";" therefore counts as runnable, while a bare "--" does not.
    if (!line.empty() && (line.size() == 1 || line.substr(0, 2) != "--")) return true;
    start = end + 1;
  }
  return false;
}

// ------------------------------------------------------------------ reads

Task<domain::TableStructure> load_table_structure(DatabaseService& db, std::string connection_id,
                                                  std::string database, std::string table,
                                                  std::optional<std::string> schema) {
  // Taken before the provider is fetched, so the logged time includes any wait for the connection.
  const auto start = std::chrono::steady_clock::now();
  [[maybe_unused]] auto span = database::open_db_op_span(db.pool(), connection_id);
  auto handle = co_await db.pool().get_connection_provider(connection_id);
  // An empty schema is treated as none, and the table text stays as sent.
  if (schema && !schema->empty()) {
    // PostgreSQL reads a quoted part whole, so "a.b"."x.y" names one table;
    // other engines take the dotted text as they always have.
    if (handle->immediate().sql_dialect() == domain::ports::ParserDialect::Postgresql) {
      namespace sql = korvanest::sql;
      // The table parameter itself is rewritten, so the read and the logged statement both use the
      // qualified name.
      table = sql::quote_identifier(sql::SqlDialect::Postgresql, *schema) + "." +
              sql::quote_identifier(sql::SqlDialect::Postgresql, table);
    } else {
      // Schema app and table users become app.users.
      table = *schema + "." + table;
    }
  }

  std::optional<domain::TableStructure> structure;
  // A handler cannot co_await, so the error is kept here until after the try block. That also lets
  // success and failure share the one event emitted below.
  std::optional<AppError> failure;
  std::string statement;
  try {
    // A read: on a provider the pool manager puts in the place of this one, it runs again there.
    std::function<Task<domain::TableStructure>(const providers::database::ProviderHandle&)> read =
        [&statement, &database, &table](const providers::database::ProviderHandle& on) -> Task<domain::TableStructure> {
      // The shared access taken in the inner block ends with it, so the read on the fork runs
      // without holding the live provider.
      std::shared_ptr<DatabaseProvider> fork;
      {
        auto access = co_await on->shared();
        // Written through a reference to the outer variable, so a second run on another provider
        // replaces the text and the log shows the last one built.
        statement = access->describe_table_query(database, table).first;
        // An open transaction may hold uncommitted table changes that a second session would not
        // see, so no fork is made then. In that case, or when the fork is null, the read takes
        // shared access again and uses the live provider.
        if (!co_await access->transaction_state()) fork = access->fork_with_shared_pool();
      }
      if (fork) co_return co_await fork->get_table_structure(database, table);
      auto access = co_await on->shared();
      co_return co_await access->get_table_structure(database, table);
    };
    auto reading = providers::database::read_on_live_provider<domain::TableStructure>(db.pool(), connection_id,
                                                                                      std::move(read), handle);
    // The callback refers to database, table and statement in this coroutine's frame; they must
    // stay unmoved until this await is done.
    structure = co_await std::move(reading);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::SYS_009, e.what());
  }
  // Still empty when the read failed before it could build the text, for instance while waiting
  // for access. The event then gets the text from the first handle.
  if (statement.empty()) statement = handle->immediate().describe_table_query(database, table).first;
  auto event = database::classify_logged_statement(std::move(statement), connection_id, database);
  event.execution_time_ms = elapsed_ms(start);
  std::optional<std::string> error_text;
  if (failure) error_text = failure->what();
  db.emit_operation(std::move(event), std::move(error_text));
  // The event is already out with the first error's text; the caller gets whichever error
  // probe_liveness_on_error returns.
  if (failure) {
    AppError reported = co_await db.probe_liveness_on_error(connection_id, *failure);
    throw reported;
  }
  // Reached only without a failure, so structure holds a value.
  co_return std::move(*structure);
}

// The label has the same SHOW CREATE TABLE wording for every engine; the DDL itself comes from the
// provider's get_table_ddl. The callback keeps its own copies of the names.
Task<std::string> get_table_ddl(DatabaseService& db, std::string connection_id, std::string database,
                                std::string table) {
  OperationLabel label{"SHOW CREATE TABLE " + backquoted_pair(database, table), database, true};
  ProviderCall<std::string> call = [database, table](std::shared_ptr<const DatabaseProvider> p) -> Task<std::string> {
    co_return co_await p->get_table_ddl(database, table);
  };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

Task<domain::ports::TableDdlParts> get_table_ddl_parts(DatabaseService& db, std::string connection_id,
                                                       std::string database, std::string schema, std::string name) {
  // Only the label joins the two: schema app and name users show as app.users after the database.
  // The callback passes them on apart.
  OperationLabel label{"SHOW CREATE TABLE " + backquoted_pair(database, schema.empty() ? name : schema + "." + name),
                       database, true};
  using Parts = domain::ports::TableDdlParts;
  ProviderCall<Parts> call = [database, schema, name](std::shared_ptr<const DatabaseProvider> p) -> Task<Parts> {
    co_return co_await p->get_table_ddl_parts(database, schema, name);
  };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

Task<std::string> load_routine_ddl(DatabaseService& db, std::string connection_id, std::string database,
                                   std::string routine, std::string routine_type,
                                   std::optional<std::string> signature) {
  // Upper case is for the label alone; the provider receives routine_type as it was sent.
  OperationLabel label{"-- Get DDL for " + upper_ascii(routine_type) + " " + backquoted_pair(database, routine),
                       database, true};
  ProviderCall<std::string> call = [database, routine, routine_type,
                                    signature](std::shared_ptr<const DatabaseProvider> p) -> Task<std::string> {
    co_return co_await p->get_routine_ddl(database, routine, routine_type, signature);
  };
  co_return co_await logged_provider_call(db, std::move(connection_id), std::move(label), std::move(call));
}

// ----------------------------------------------------------- capabilities

StructureCapabilities capabilities_for_type(std::optional<domain::DatabaseType> type) {
  using domain::DatabaseType;
  // Starts with every flag false, which is also the answer for no type and for types that reach
  // the default case.
  StructureCapabilities c;
  if (!type) return c;
  // Sets what the relational engines share and leaves four choices to the caller. The triggers
  // argument drives both showing and editing them, while foreign keys and checks are shown even
  // where editing is off.
  auto relational = [&c](bool triggers, bool properties, bool edit_fks, bool edit_checks) {
    c.has_structure = c.has_columns = c.has_indexes = c.has_foreign_keys = true;
    c.has_triggers = triggers;
    c.has_check_constraints = true;
    c.has_table_properties = properties;
    c.can_edit_columns = c.can_edit_indexes = true;
    c.can_edit_foreign_keys = edit_fks;
    c.can_edit_triggers = triggers;
    c.can_edit_checks = edit_checks;
  };
  switch (*type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Mssql: relational(true, true, true, true); break;
    // Differs from PostgreSQL only in having no triggers.
    case DatabaseType::Cockroachdb: relational(false, true, true, true); break;
    // Foreign keys and checks can be seen but not edited, and there are no table properties.
    case DatabaseType::Sqlite: relational(true, false, false, false); break;
    case DatabaseType::Redis: c.has_structure = true; break;
    case DatabaseType::Mongodb:
      // Inferred fields stand in for columns here, and indexes are the only part that can be
      // edited.
      c.has_structure = c.has_indexes = c.has_inferred_fields = c.can_edit_indexes = true;
      break;
    default: break;
  }
  return c;
}

// The keys are listed by hand, so a flag added to StructureCapabilities stays out of the JSON
// until it gets a line here.
json to_json_value(const StructureCapabilities& c) {
  json out = json::object();
  out["hasStructure"] = c.has_structure;
  out["hasColumns"] = c.has_columns;
  out["hasIndexes"] = c.has_indexes;
  out["hasForeignKeys"] = c.has_foreign_keys;
  out["hasTriggers"] = c.has_triggers;
  out["hasCheckConstraints"] = c.has_check_constraints;
  out["hasTableProperties"] = c.has_table_properties;
  out["hasInferredFields"] = c.has_inferred_fields;
  out["canEditColumns"] = c.can_edit_columns;
  out["canEditIndexes"] = c.can_edit_indexes;
  out["canEditForeignKeys"] = c.can_edit_foreign_keys;
  out["canEditTriggers"] = c.can_edit_triggers;
  out["canEditChecks"] = c.can_edit_checks;
  return out;
}

Task<StructureCapabilities> structure_capabilities(DatabaseService& db, std::string connection_id) {
  // A pointer, so that the callback copies the address and not the store; the store must outlive
  // the awaited read.
  const repositories::store::Storage* store = &db.store();
  auto read = [store, connection_id] { return database::read_saved_connection_facts(*store, connection_id); };
  auto facts = co_await run_blocking(std::move(read));
  // A missing saved connection is an error, unlike a type without capabilities, which gives all
  // flags false.
  if (!facts) throw AppError::from_code(ErrorCode::CONN_002);
  co_return capabilities_for_type(facts->type);
}

// ---------------------------------------------------------- apply changes

std::string serialize_apply_changes_result(const ApplyChangesResult& r) {
  // Every key is written in a fixed order, with null for an absent index or error, so a reader can
  // count on all six being there.
  std::string out = "{\"success\":";
  out += r.success ? "true" : "false";
  out += ",\"statementsExecuted\":" + std::to_string(r.statements_executed);
  out += ",\"statementsTotal\":" + std::to_string(r.statements_total);
  out += ",\"failedStatementIndex\":";
  // Tests for presence, not for the value: a failure of the first statement prints 0, not null.
  out += r.failed_statement_index ? std::to_string(*r.failed_statement_index) : "null";
  out += ",\"error\":";
  if (r.error) domain::append_json_string(out, *r.error);
  else out += "null";
  out += ",\"rolledBack\":";
  out += r.rolled_back ? "true" : "false";
  out += '}';
  return out;
}

namespace {

// Where the statements run. With transactional DDL: a private provider over
// the pool holding the transaction on a session of its own, or, for an
// engine without one (SQLite), the live provider under exclusive access so
// that no other command runs inside the transaction. Without it: the live
// provider under shared access, statement by statement.
struct ChangeTarget {
  std::shared_ptr<const DatabaseProvider> provider;
  // Filled only when the live provider is used. It must stay held until the commit, or another
  // command could run inside the transaction.
  providers::database::ProviderAccess held;
};

// A COMMIT or END among the changes would keep the work before it even when
// a later statement fails; a text that does not parse is judged whole. The
// parts after a routine or trigger definition are its body (BEGIN ... END),
// not transaction control.
bool holds_transaction_control(const DatabaseProvider& provider, std::string_view text) {
  namespace sql = korvanest::sql;
  using domain::StatementKind;
  auto parsed = sql::parse_sql(text, provider.sql_dialect());
  if (!parsed) return provider.classify_statement(text).kind == StatementKind::Tcl;
  for (const sql::ParsedStatement& st : *parsed) {
    if (st.type == sql::StatementType::Other || st.type == sql::StatementType::CreateFunction) return false;
    if (sql::classify_parsed_statement(st).kind == StatementKind::Tcl) return true;
  }
  return false;
}

// Callers already have an outcome to report, and an exception from here would take its place.
Task<void> rollback_quietly(const DatabaseProvider& provider) {
  try {
    co_await provider.rollback_transaction();
  } catch (const std::exception&) {
    // A private session that cannot roll back ends with its provider, and
    // the server rolls back what it held.
  }
}

}  // namespace

Task<ApplyChangesResult> apply_structure_changes(DatabaseService& db, SchemaService& cache, std::string connection_id,
                                                 std::string database, std::vector<std::string> statements) {
  ApplyChangesResult result;
  // Counts every text sent, skipped ones too. With three texts of which one is only a comment, a
  // success reports 2 executed of 3.
  result.statements_total = statements.size();
  if (statements.empty()) {
    result.error = std::string(kNoRunnableStatements);
    co_return result;
  }
  [[maybe_unused]] auto span = database::open_db_op_span(db.pool(), connection_id);
  // Comes before the provider is fetched, so a refused batch does not ask the pool for a
  // connection.
  co_await refuse_when_read_only(db, connection_id, "Changing table structure");
  auto handle = co_await db.pool().get_connection_provider(connection_id);
  // This one answer decides between private session and statement-by-statement running, and
  // whether begin, commit and rollback take place at all.
  const bool transactional = handle->immediate().supports_transactional_ddl();
  // The whole batch is scanned before anything runs, so a COMMIT in third place is refused without
  // the first two having been executed.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (holds_transaction_control(handle->immediate(), statements[i])) {
      result.failed_statement_index = i;
      result.error = std::string(kTransactionControlInChanges) + statements[i];
      co_return result;
    }
  }

  // Makes batches on the same connection wait for each other. The lock is declared before its
  // guard and so outlives it on every return.
  auto operation_lock = db.pool().connection_lock(connection_id);
  auto operation_guard = co_await operation_lock->lock();

  ChangeTarget target;
  {
    // Never on a provider the pool manager is closing: the one put in its place.
    auto live = co_await providers::database::live_access(db.pool(), connection_id, handle);
    // From here on the handle must be the one that live_access chose, since exclusive or shared
    // access is taken on it below.
    handle = live.handle;
    const providers::database::ProviderAccess& access = live.access;
    // Checked for engines without transactional DDL too: in MySQL, for example, a DDL statement
    // implicitly commits the open transaction.
    if (co_await access->transaction_state()) {
      result.error = std::string(kTransactionAlreadyOpen);
      co_return result;
    }
    if (transactional) target.provider = access->fork_with_shared_pool();
  }
  // The shared access of the block above has ended by now; asking for exclusive access while still
  // holding it could wait on itself.
  if (!target.provider) {
    if (transactional) {
      target.held = co_await handle->exclusive();
    } else {
      target.held = co_await handle->shared();
    }
    target.provider = target.held.provider();
    // Asked again because another command may have opened a transaction between the end of the
    // shared access and the start of the exclusive one.
    if (transactional && co_await target.provider->transaction_state()) {
      result.error = std::string(kTransactionAlreadyOpen);
      co_return result;
    }
  }
  const DatabaseProvider& provider = *target.provider;
  // Outside any try block: a failed begin goes straight to the caller, before any statement has
  // run.
  if (transactional) co_await provider.begin_transaction();

  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string& statement = statements[i];
    // A skipped text is neither logged nor counted as executed, but it keeps its place in the
    // numbering of failed_statement_index.
    if (!is_runnable_statement(statement)) continue;
    const auto start = std::chrono::steady_clock::now();
    std::optional<AppError> failure;
    try {
      std::vector<domain::DbValue> no_values;
      co_await provider.execute_write(statement, std::move(no_values));
    } catch (const AppError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = AppError(ErrorCode::SYS_009, e.what());
    }
    auto event = database::classify_logged_statement(statement, connection_id, database);
    event.execution_time_ms = elapsed_ms(start);
    std::optional<std::string> error_text;
    if (failure) error_text = failure->what();
    // The error text is copied here because the result still needs it below.
    db.emit_operation(std::move(event), error_text);
    if (failure) {
      // Say the second of three statements fails: the result has index 1, 1 executed and 3 in
      // total. rolled_back is set only if there was a transaction; without one the first
      // statement's change stays.
      if (transactional) {
        co_await rollback_quietly(provider);
        result.rolled_back = true;
      }
      result.failed_statement_index = i;
      result.error = std::move(error_text);
      co_return result;
    }
    ++result.statements_executed;
  }

  // Every text was blank or a comment. The transaction begun above is ended, and the answer is the
  // same as for an empty list.
  if (result.statements_executed == 0) {
    if (transactional) co_await rollback_quietly(provider);
    result.error = std::string(kNoRunnableStatements);
    co_return result;
  }
  if (transactional) {
    // Kept outside the handler because the rollback has to be awaited.
    std::optional<AppError> commit_failure;
    try {
      co_await provider.commit_transaction();
    } catch (const AppError& e) {
      commit_failure = e;
    }
    // A commit that failed must not leave the transaction open behind the
    // answer: later work on the session would run inside it.
    if (commit_failure) {
      co_await rollback_quietly(provider);
      throw *commit_failure;
    }
  }
  // The work is committed, so the provider and then the connection lock are freed before the
  // caches are cleared, and waiting commands can go on.
  target.held.release();
  operation_guard.unlock();
  // Only after the commit: cleared earlier, the caches could be filled again with the old
  // structure by a read in between.
  db.registry().invalidate_connection_columns(connection_id);
  std::optional<std::string> no_database;
  co_await cache.clear_cache(connection_id, std::move(no_database));
  // Set last, so each earlier return leaves success false.
  result.success = true;
  co_return result;
}

}  // namespace korvanest::services::schema
