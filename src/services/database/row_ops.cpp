/*
 * Lists, inserts, updates and deletes table rows by resolving the table's name, building a
 * statement for the connection's dialect and passing it to the service. Listing and inserting
 * execute that statement directly. Updating and deleting first compare the caller's key with the
 * primary key read from the server, then run in a transaction where a count above one throws. Most
 * entry points take the database type from the saved connection, while the cell update asks the
 * live provider and also turns values of binary columns into bytes.
 */
#include "services/database/row_ops.hpp"

#include <set>

#include "sql/import_rows.hpp"
#include "services/database/own_transaction.hpp"
#include "support/base64.hpp"
#include "services/database/row_statements.hpp"
#include "services/database/saved_connection_facts.hpp"

namespace korvanest::services::database {
namespace {

namespace sql = korvanest::sql;
using domain::json;

Task<SavedConnectionFacts> saved_connection(DatabaseService& service, const std::string& connection_id) {
  auto self = service.shared_from_this();
  // The lambda holds its own reference to the service and its own copy of the id, so the blocking
  // read does not depend on the caller's references.
  auto read = [self, connection_id] { return read_saved_connection_facts(self->store(), connection_id); };
  auto facts = co_await run_blocking(std::move(read));
  if (!facts) throw AppError::from_code(ErrorCode::CONN_002);
  co_return *facts;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  // The set is sorted, so an error message lists the columns alphabetically, not in key order:
  // {"b", "a"} gives "a, b".
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The table's primary-key columns, read from the server. The database part
// of the name defaults to the connection's current database. `binary`, when
// given, receives the names of the columns that hold bytes.
Task<std::set<std::string>> primary_key_of(DatabaseService& service, const std::string& connection_id,
                                           std::string database, const std::string& table,
                                           std::set<std::string>* binary = nullptr) {
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  auto access = co_await handle->shared();
  // This fills only the local copy; a caller that passed an empty database still holds an empty
  // one afterwards.
  if (database.empty()) database = co_await access->current_database();
  auto columns = co_await access->get_columns(database, table);
  if (binary) {
    for (const auto& c : columns) {
      // Either sign is enough: a column whose kind is absent or different is still recognised by
      // its type name.
      if ((c.kind && *c.kind == domain::ColumnValueKind::Bytes) || sql::is_binary_type(c.type)) binary->insert(c.name);
    }
  }
  std::set<std::string> keys;
  for (const auto& c : columns) {
    if (c.primary_key) keys.insert(c.name);
  }
  if (keys.empty()) {
    throw AppError(ErrorCode::VALID_001,
                   "Table '" + table + "' has no primary key, so a single row cannot be identified for editing");
  }
  co_return keys;
}

// Compares names as sets, so order does not matter but completeness does: for a primary key (a,
// b), {"b":2,"a":1} passes and {"a":1} is refused, since part of a key could match several rows. A
// non-empty array or a scalar would make it.key() throw, so callers must bring an object;
// update_row and delete_row get that check from the statement builder they call first.
void require_exact_key(const json& key, const std::set<std::string>& primary_key) {
  std::set<std::string> given;
  for (auto it = key.begin(); it != key.end(); ++it) given.insert(it.key());
  if (given != primary_key) {
    throw AppError(ErrorCode::VALID_001,
                   "The row must be identified by the table's primary key (" + joined(primary_key) + ")");
  }
}

// Runs an edit in a transaction of its own, kept only when at most one row changed.
Task<std::uint64_t> run_single_row_edit(DatabaseService& service, std::string connection_id, RowStatement statement,
                                        std::optional<domain::TableContext> table) {
  // The id, statement and table are captured by copy because the body runs later, and
  // connection_id itself is moved away in the final call. The service is held by reference and
  // must live until the edit finishes.
  std::function<Task<std::uint64_t>(ExecutionTarget)> body =
      [&service, connection_id, statement, table](ExecutionTarget target) -> Task<std::uint64_t> {
    ExecuteOptions options;
    options.params = statement.params;
    options.table_context = table;
    auto result = co_await service.execute_on(target, connection_id, statement.sql, std::move(options));
    // The count is known only after execution, so the exception is what keeps the transaction from
    // being kept. Two matched rows throw; 0 and 1 are both returned, and 0 tells the caller that
    // no row was changed.
    if (result.total_rows > 1) {
      throw AppError(ErrorCode::QUERY_004, "The edit matched " + std::to_string(result.total_rows) +
                                               " rows instead of one and was not applied");
    }
    co_return result.total_rows;
  };
  co_return co_await run_in_own_transaction<std::uint64_t>(service, std::move(connection_id), std::move(body));
}

// The one name under which a row command reads the table's key and types
// and writes it: an unqualified PostgreSQL name is resolved once, as the
// server resolves it, and then used qualified (the look-ups of keys and
// types would otherwise each pick a schema of their own).
Task<std::string> resolved_table(DatabaseService& service, const std::string& connection_id,
                                 std::optional<domain::DatabaseType> type, std::string table) {
  // A missing type equals neither value, so a connection of unknown type keeps its table name
  // unchanged.
  const bool postgres_family = type == domain::DatabaseType::Postgresql || type == domain::DatabaseType::Cockroachdb;
  // A dot is taken to mean that the name is already qualified, and no look-up is made.
  if (!postgres_family || table.find('.') != std::string::npos) co_return table;
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  auto access = co_await handle->shared();
  std::vector<domain::DbValue> params{domain::DbValue(table)};
  std::string lookup(kPgTableSchemaLookup);
  auto found = co_await access->execute_read(std::move(lookup), std::move(params));
  // The tests go from result to row to cell so that front() is not called on something empty. If
  // "orders" is found in schema "sales", the answer is "sales.orders"; with no usable answer the
  // bare name goes on, and later steps deal with a table that does not exist.
  if (!found.rows.empty() && !found.rows.front().empty() && found.rows.front().front().is_string()) {
    co_return found.rows.front().front().get<std::string>() + "." + table;
  }
  co_return table;
}

// Inheritance: PostgreSQL's UPDATE and DELETE reach the children too.
bool writes_only(std::optional<domain::DatabaseType> type) { return type == domain::DatabaseType::Postgresql; }

// A binary column's value as rows_list gives it (Base64) or as hex text
// ("\x..."), turned into bytes to bind; other values stay as they are.
json as_bytes(const std::string& column, const json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  std::vector<std::uint8_t> bytes;
  // The even length leaves whole digit pairs after the two-character prefix: "\x0aFF" gives the
  // bytes 10 and 255, and "\x" alone gives an empty byte value.
  if (text.size() >= 2 && text[0] == '\\' && (text[1] == 'x' || text[1] == 'X') && text.size() % 2 == 0) {
    auto digit = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 2; i < text.size(); i += 2) {
      const int high = digit(text[i]);
      const int low = digit(text[i + 1]);
      if (high < 0 || low < 0) {
        // Clearing makes the length test after the loop fail, because a text that entered the loop
        // has at least 4 characters while no bytes account for only 2. The text is then tried as
        // Base64.
        bytes.clear();
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    if (bytes.size() * 2 + 2 == text.size()) return json::binary(std::move(bytes));
  }
  try {
    const std::string decoded = base64_decode(text);
    // The range copies every decoded byte, zeros included, and json::binary marks the value as
    // bytes so that it is no longer a JSON string.
    return json::binary(std::vector<std::uint8_t>(decoded.begin(), decoded.end()));
  } catch (const std::invalid_argument&) {
  }
  throw AppError(ErrorCode::VALID_001,
                 "Column '" + column + "' holds bytes: give its value as Base64 or as \\x and hex digits");
}

// Replaces values in place and leaves the column names alone. A null in a binary column passes
// through as_bytes unchanged, so a cell can still be set to null.
void bytes_in(json& map, const std::set<std::string>& binary) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (binary.count(it.key())) *it = as_bytes(it.key(), *it);
  }
}

}  // namespace

Task<QueryResult> list_rows(DatabaseService& service, std::string connection_id, RowListRequest request) {
  auto facts = co_await saved_connection(service, connection_id);
  const SqlDialect dialect = sql_dialect_for_database_type(facts.type);
  // The look-ups borrow connection_id by reference, so it must stay intact until they finish; it
  // is moved only into the last call.
  auto resolving = resolved_table(service, connection_id, facts.type, std::move(request.table));
  request.table = co_await std::move(resolving);
  // The window is checked after the connection has been read, so an unknown connection is reported
  // before a bad page or page size.
  const PageWindow window = row_page_window(request.page, request.page_size);
  auto statement =
      build_row_list_statement(dialect, request.database, request.table, window, request.filters, request.sorts);
  ExecuteOptions options;
  options.params = std::move(statement.params);
  options.tab_id = request.tab_id;
  options.table_context = domain::TableContext{request.database, request.table};
  co_return co_await service.execute_query_traced(std::move(connection_id), std::move(statement.sql),
                                                  std::move(options));
}

Task<std::uint64_t> insert_row(DatabaseService& service, std::string connection_id, std::string database,
                               std::string table, json data) {
  auto facts = co_await saved_connection(service, connection_id);
  auto resolving = resolved_table(service, connection_id, facts.type, std::move(table));
  table = co_await std::move(resolving);
  // No key check or row-count limit applies here, since an insert does not pick out an existing
  // row; a table without a primary key can therefore take new rows.
  auto statement = build_insert_statement(sql_dialect_for_database_type(facts.type), database, table, data);
  ExecuteOptions options;
  options.params = std::move(statement.params);
  options.table_context = domain::TableContext{database, table};
  auto result = co_await service.execute_query_traced(std::move(connection_id), std::move(statement.sql),
                                                      std::move(options));
  co_return result.total_rows;
}

Task<std::uint64_t> update_row(DatabaseService& service, std::string connection_id, std::string database,
                               std::string table, json key, json data) {
  auto facts = co_await saved_connection(service, connection_id);
  auto resolving = resolved_table(service, connection_id, facts.type, std::move(table));
  table = co_await std::move(resolving);
  // Building comes before the primary-key look-up, so empty data, an empty key or a null key value
  // is refused without reading the table's columns. The statement is not executed until
  // require_exact_key has passed.
  auto statement = build_update_statement(sql_dialect_for_database_type(facts.type), database, table, data, key,
                                          writes_only(facts.type));
  auto primary_key = co_await primary_key_of(service, connection_id, database, table);
  require_exact_key(key, primary_key);
  std::optional<domain::TableContext> context = domain::TableContext{database, table};
  co_return co_await run_single_row_edit(service, std::move(connection_id), std::move(statement), std::move(context));
}

Task<std::uint64_t> delete_row(DatabaseService& service, std::string connection_id, std::string database,
                               std::string table, json key) {
  auto facts = co_await saved_connection(service, connection_id);
  auto resolving = resolved_table(service, connection_id, facts.type, std::move(table));
  table = co_await std::move(resolving);
  // For a primary key (a, b) and the key {"a":1}, a statement with only a in its WHERE is built
  // here, but the check below throws before it can run.
  auto statement = build_delete_statement(sql_dialect_for_database_type(facts.type), database, table, key,
                                          writes_only(facts.type));
  auto primary_key = co_await primary_key_of(service, connection_id, database, table);
  require_exact_key(key, primary_key);
  // The context carries the database as the caller gave it, even when it was empty and the key
  // look-up used the current database instead.
  std::optional<domain::TableContext> context = domain::TableContext{database, table};
  co_return co_await run_single_row_edit(service, std::move(connection_id), std::move(statement), std::move(context));
}

Task<std::uint64_t> update_cell(DatabaseService& service, std::string connection_id, std::string table,
                                json row_id, std::string column, json new_value) {
  auto handle = co_await service.pool().get_connection_provider(connection_id);
  const auto parser = handle->immediate().sql_dialect();
  // This branch returns before any name resolution or key check, so row_id reaches the provider
  // exactly as the caller gave it.
  if (parser == domain::ports::ParserDialect::None) {
    // Key-value and document engines write their own structured command.
    auto built = handle->immediate().build_update_cell_sql(table, row_id, column, new_value);
    ExecuteOptions options;
    options.params = std::move(built.params);
    auto result =
        co_await service.execute_query_traced(std::move(connection_id), std::move(built.sql), std::move(options));
    co_return result.total_rows;
  }
  const bool postgres_family = handle->immediate().is_postgres_family();
  // ONLY is limited to the provider named "PostgreSQL"; other members of the family have their
  // table name resolved but get a plain UPDATE.
  const bool only = postgres_family && handle->immediate().provider_name() == "PostgreSQL";
  if (postgres_family) {
    // The fixed type merely opens the PostgreSQL branch of resolved_table, so each provider of the
    // family has its name resolved, whatever type was saved for it.
    auto resolving = resolved_table(service, connection_id, domain::DatabaseType::Postgresql, std::move(table));
    table = co_await std::move(resolving);
  }
  std::string database;
  {
    // The inner block ends this access before primary_key_of asks for one of its own.
    auto access = co_await handle->shared();
    database = co_await access->current_database();
  }
  std::set<std::string> binary;
  // One read of the columns yields both the key and the binary column names, so the two describe
  // the same table.
  auto primary_key = co_await primary_key_of(service, connection_id, database, table, &binary);
  json key = json::object();
  // With the primary key {id}, a row_id of 42 becomes {"id":42}. A single value for a key of
  // several columns leaves the object empty, and the check below refuses it.
  if (row_id.is_object()) {
    key = row_id;
  } else if (primary_key.size() == 1) {
    key[*primary_key.begin()] = row_id;
  }
  require_exact_key(key, primary_key);
  json data = json::object();
  data[column] = new_value;
  // Data and key are both converted, so a binary key column is compared with bytes in the WHERE,
  // not with the text that encodes them.
  bytes_in(data, binary);
  bytes_in(key, binary);
  // The empty database makes the statement name the table without a database prefix, leaving it to
  // the connection's current database, the one whose key was just read. The context still records
  // that database.
  auto statement = build_update_statement(sql::to_sql_dialect(parser), "", table, data, key, only);
  std::optional<domain::TableContext> context = domain::TableContext{database, table};
  co_return co_await run_single_row_edit(service, std::move(connection_id), std::move(statement), std::move(context));
}

}  // namespace korvanest::services::database
