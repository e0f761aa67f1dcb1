// The catalogue: databases, tables and columns, read through parameters
// (names never enter the statements' text).
#include "providers/database/mssql/mssql_provider.hpp"

#include <cctype>
#include <cstdio>

#include "providers/database/mssql/ms_values.hpp"

namespace korvanest::providers::database::mssql {

namespace {

// Turns a catalogue cell into text. NULL becomes the empty string and a number its JSON form, 5
// giving "5". Callers that must tell NULL from an empty text test the cell first.
std::string text_of(const domain::json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return {};
  return cell.dump();
}

// The rows are read by position (schema, name, type), so a change in the order of the columns must
// be made in fetch_tables and list_tables_with_columns too.
const char* kTablesSql =
    "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES "
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";

const char* kRoutinesSql =
    "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES "
    "ORDER BY ROUTINE_SCHEMA, ROUTINE_NAME";

// Ends without WHERE or ORDER BY, because each caller appends its own. The LEFT JOIN keeps columns
// outside the primary key, for which k is NULL and IS_KEY is 0. Readers use positions: 0 schema, 1
// table, 2 column, 3 type, 4 nullable, 5 default, 6 ordinal, 7 key.
const char* kColumnsSql =
    "SELECT c.TABLE_SCHEMA, c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, "
    "c.ORDINAL_POSITION, CASE WHEN k.COLUMN_NAME IS NULL THEN 0 ELSE 1 END AS IS_KEY "
    "FROM INFORMATION_SCHEMA.COLUMNS c "
    "LEFT JOIN (SELECT ku.TABLE_SCHEMA, ku.TABLE_NAME, ku.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku ON tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME "
    "AND tc.TABLE_SCHEMA = ku.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY') k "
    "ON k.TABLE_SCHEMA = c.TABLE_SCHEMA AND k.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME";

}  // namespace

// Goes through execute_read, so while a transaction is open the catalogue is read on its session
// and waits for that session's lock.
Task<QueryResult> MssqlProvider::catalog(std::string text, std::vector<DbValue> params) const {
  co_return co_await execute_read(std::move(text), std::move(params));
}

Task<std::vector<std::string>> MssqlProvider::fetch_databases() const {
  auto result = co_await catalog(std::string("SELECT name FROM sys.databases ORDER BY name"), std::vector<DbValue>());
  std::vector<std::string> out;
  for (const auto& row : result.rows) out.push_back(text_of(row.at(0)));
  co_return out;
}

Task<std::string> MssqlProvider::current_database() const {
  auto result = co_await catalog(std::string("SELECT DB_NAME()"), std::vector<DbValue>());
  // No row and a NULL name both end as the empty string.
  co_return result.rows.empty() ? std::string() : text_of(result.rows[0].at(0));
}

Task<domain::DatabaseInfo> MssqlProvider::get_database_info(std::string database) const {
  // Real figures or none: the size is not known without asking the server.
  std::string text = "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_CATALOG = @P1 AND TABLE_TYPE = 'BASE TABLE'";
  std::vector<DbValue> params{DbValue(database)};
  auto result = co_await catalog(std::move(text), std::move(params));
  domain::DatabaseInfo info;
  info.name = database;
  // The count stays unset when the server gives no integer, so that an unknown figure is not shown
  // as 0. Views are not counted.
  if (!result.rows.empty() && result.rows[0].at(0).is_number_integer()) info.table_count = result.rows[0][0].get<std::int64_t>();
  co_return info;
}

// The first argument is not used: the views read are those of the database the session is in. The
// system filter applies to tables and views only, and the routines are added without it.
Task<std::vector<domain::SchemaObjectEntry>> MssqlProvider::fetch_tables(std::optional<std::string>,
                                                                         bool include_system) const {
  auto result = co_await catalog(std::string(kTablesSql), std::vector<DbValue>());
  std::vector<domain::SchemaObjectEntry> out;
  for (const auto& row : result.rows) {
    domain::SchemaObjectEntry e;
    e.schema = text_of(row.at(0));
    e.name = text_of(row.at(1));
    e.object_type = text_of(row.at(2)) == "VIEW" ? "VIEW" : "TABLE";
    e.is_system = e.schema == "sys" || e.schema == "INFORMATION_SCHEMA";
    if (e.is_system && !include_system) continue;
    out.push_back(std::move(e));
  }
  // Procedures and functions after the tables and views, with their schema
  // (their definitions are asked by schema and name).
  auto routines = co_await catalog(std::string(kRoutinesSql), std::vector<DbValue>());
  for (const auto& row : routines.rows) {
    domain::SchemaObjectEntry e;
    e.schema = text_of(row.at(0));
    e.name = text_of(row.at(1));
    if (e.name.empty()) continue;
    e.object_type = text_of(row.at(2));
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : e.object_type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(std::move(e));
  }
  co_return out;
}

// Reconnects with the stored connection string after exchanging its database part. For
// "host;database=a;encrypt=true?x=1" and the new name b, the "?x=1" is set aside, ";database=a" is
// cut out and the result is "host;encrypt=true;database=b?x=1".
Task<void> MssqlProvider::switch_database(std::string database) const {
  {
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    // Moving to another database would end the transaction with its session.
    if (slot->conn) throw AppError(ErrorCode::TX_001, "Finish the open transaction before switching the database");
  }
  std::optional<std::string> url;
  {
    // Held only for the copy, so that the mutex is not kept across the co_await at the end.
    std::lock_guard lock(state_mutex_);
    url = connection_string_;
  }
  if (!url) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  // The same connection string (and so the same TLS and pool settings) with
  // the database replaced.
  const auto query = url->find('?');
  std::string address = url->substr(0, query);
  const std::string rest = query == std::string::npos ? std::string() : url->substr(query);
  if (const auto at = address.find(";database="); at != std::string::npos) {
    const auto end = address.find(';', at + 1);
    // Removes from the leading semicolon up to the next one, which stays as the separator of the
    // following part. Without a next one everything to the end goes.
    address.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string encoded;
  // Percent-encodes the name so that a ';' or '?' in it cannot end the database part early: "my
  // db" becomes "my%20db" and "a;b" becomes "a%3Bb". Names in UTF-8 are encoded byte by byte.
  for (unsigned char c : database) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the closing zero.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      encoded += b;
    }
  }
  co_await connect_with_config(address + ";database=" + encoded + rest, config_);
}

Task<std::vector<domain::SchemaTable>> MssqlProvider::list_tables_with_columns(std::string) const {
  // Two statements for the whole database, whatever its number of tables.
  auto tables = co_await catalog(std::string(kTablesSql), std::vector<DbValue>());
  auto columns = co_await catalog(std::string(kColumnsSql) + " ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, c.ORDINAL_POSITION", std::vector<DbValue>());
  std::vector<domain::SchemaTable> out;
  // Maps schema and name to a position in out, so each column row finds its table without a search
  // through the list.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& row : tables.rows) {
    domain::SchemaTable t;
    t.schema = text_of(row.at(0));
    t.name = text_of(row.at(1));
    t.is_view = text_of(row.at(2)) == "VIEW";
    // Must come before the push: out.size() is then the position the table is about to take, and t
    // still holds its strings.
    index[{*t.schema, t.name}] = out.size();
    out.push_back(std::move(t));
  }
  for (const auto& row : columns.rows) {
    auto it = index.find({text_of(row.at(0)), text_of(row.at(1))});
    // The two reads are separate statements, so a table created between them can appear here
    // without an entry; its columns are skipped.
    if (it == index.end()) continue;
    domain::SchemaColumn c;
    c.name = text_of(row.at(2));
    c.type = text_of(row.at(3));
    c.nullable = text_of(row.at(4)) == "YES";
    // NULL means the column has no default, and the field then stays unset instead of becoming an
    // empty text.
    if (!row.at(5).is_null()) c.default_value = text_of(row.at(5));
    if (row.at(6).is_number_integer()) c.position = row.at(6).get<std::int32_t>();
    c.is_primary_key = row.at(7).is_number_integer() && row.at(7).get<int>() == 1;
    out[it->second].columns.push_back(std::move(c));
  }
  co_return out;
}

// Splits the one list into tables and views by moving its entries, so each group keeps the order
// by schema and name.
Task<domain::DatabaseSchema> MssqlProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.database_name = database;
  auto all = co_await list_tables_with_columns(database);
  std::vector<domain::SchemaTable> views;
  for (auto& t : all) {
    if (t.is_view) views.push_back(std::move(t));
    else schema.tables.push_back(std::move(t));
  }
  schema.views = std::move(views);
  co_return schema;
}

Task<std::vector<ColumnInfo>> MssqlProvider::get_columns(std::string database, std::string table) const {
  // The catalogue read is the pool's current database's; the database
  // argument names no schema: a table text without one is in dbo.
  (void)database;
  auto [schema_name, name] = ms_split_object_name(table);
  // The names travel as @P1 and @P2, so the parameters below must keep the order schema, then
  // name. An unknown table gives an empty list and no error.
  std::string text = std::string(kColumnsSql) + " WHERE c.TABLE_SCHEMA = @P1 AND c.TABLE_NAME = @P2 ORDER BY c.ORDINAL_POSITION";
  std::vector<DbValue> params{DbValue(schema_name), DbValue(name)};
  auto result = co_await catalog(std::move(text), std::move(params));
  std::vector<ColumnInfo> out;
  for (const auto& row : result.rows) {
    ColumnInfo c;
    c.name = text_of(row.at(2));
    c.type = text_of(row.at(3));
    c.native_type_name = c.type;
    c.nullable = text_of(row.at(4)) == "YES";
    c.primary_key = row.at(7).is_number_integer() && row.at(7).get<int>() == 1;
    out.push_back(std::move(c));
  }
  co_return out;
}

namespace {

// The full declaration of a column from INFORMATION_SCHEMA.COLUMNS:
// "nvarchar(50)", "varbinary(max)", "decimal(10,2)", "datetime2(7)".
std::string declared_type(const domain::ResultRow& row) {
  // Expects the row layout of fetch_table_columns (1 type, 2 character length, 3 precision, 4
  // scale, 5 datetime precision), not that of kColumnsSql.
  std::string type = text_of(row.at(1));
  const auto number = [&](std::size_t i) -> std::optional<std::int64_t> {
    if (row.at(i).is_number_integer()) return row.at(i).get<std::int64_t>();
    return std::nullopt;
  };
  if (type == "varchar" || type == "nvarchar" || type == "varbinary" || type == "char" || type == "nchar" ||
      type == "binary") {
    // The catalogue reports a length of -1 for the max types: nvarchar with 50 gives
    // "nvarchar(50)", with -1 "nvarchar(max)". Without a length the bare type is returned.
    if (auto n = number(2)) return type + "(" + (*n < 0 ? std::string("max") : std::to_string(*n)) + ")";
  } else if (type == "decimal" || type == "numeric") {
    // A missing scale counts as 0, so a precision of 10 alone gives "decimal(10,0)".
    if (auto p = number(3)) return type + "(" + std::to_string(*p) + "," + std::to_string(number(4).value_or(0)) + ")";
  } else if (type == "datetime2" || type == "datetimeoffset" || type == "time") {
    if (auto p = number(5)) return type + "(" + std::to_string(*p) + ")";
  }
  return type;
}

// Looks up declared column types through a provider it shares ownership of, so that it can be used
// after the provider that created it is gone.
class MssqlColumnTypeResolver final : public ports::ColumnTypeResolver {
 public:
  explicit MssqlColumnTypeResolver(std::shared_ptr<ports::DatabaseProvider> provider) : provider_(std::move(provider)) {}
  Task<std::vector<domain::ColumnDescriptor>> fetch_table_columns(std::string database, std::string table) const override {
    std::string schema = database;
    // A schema in the table text takes the place of the first argument: "sales.orders" asks for
    // schema sales and table orders, whatever database was passed.
    if (const auto dot = table.find('.'); dot != std::string::npos) {
      schema = table.substr(0, dot);
      table = table.substr(dot + 1);
    }
    // The first argument names the schema, or the database (then the
    // user's default schema).
    std::string text =
        "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, DATETIME_PRECISION "
        "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = @P2 AND (TABLE_SCHEMA = @P1 OR "
        "(TABLE_CATALOG = @P1 AND TABLE_SCHEMA = SCHEMA_NAME())) ORDER BY ORDINAL_POSITION";
    std::vector<DbValue> params{DbValue(schema), DbValue(table)};
    auto result = co_await provider_->execute_read(std::move(text), std::move(params));
    std::vector<domain::ColumnDescriptor> out;
    // Taken once, so that the columns of one read carry the same time.
    const auto now = std::chrono::system_clock::now();
    for (const auto& row : result.rows) {
      domain::ColumnDescriptor d;
      d.column = text_of(row.at(0));
      d.native_type_name = declared_type(row);
      d.fetched_at = now;
      out.push_back(std::move(d));
    }
    co_return out;
  }

 private:
  std::shared_ptr<ports::DatabaseProvider> provider_;
};

}  // namespace

// The resolver gets a fork on the same pool and not this object, so it neither opens a pool of its
// own nor refers back to this provider. Callers must expect null when no fork can be made.
std::shared_ptr<ports::ColumnTypeResolver> MssqlProvider::column_type_resolver() const {
  auto fork = fork_with_shared_pool();
  if (!fork) return nullptr;
  return std::make_shared<MssqlColumnTypeResolver>(std::move(fork));
}

}  // namespace korvanest::providers::database::mssql
