// Schema objects of a database, administration, object drops and the
// column-type resolver.
#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <tuple>

#include "providers/database/postgres/pg_catalog_sql.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "sql/table_builders.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::postgres {

namespace sql = korvanest::sql;

namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

// Runs one catalogue statement with the database name as its only parameter and reports failure
// under the caller's code and prefix. Each call takes its own lease and opens no transaction, so
// successive calls may use different connections and do not share a snapshot. The arguments are
// taken by value so that they live in the coroutine's frame across the awaits.
Task<PgRows> batch(PoolContext ctx, std::string statement, std::string database, ErrorCode code,
                   std::string prefix) {
  std::optional<PgError> failure;
  try {
    auto lease = co_await ctx.pool->acquire();
    // Declared after the lease and therefore destroyed before it: the marker comes off while the
    // connection is still held.
    PgConnection::CatalogueReads catalogue(*lease);
    co_return std::move((co_await lease->execute(statement, text_params(database))).rows);
  } catch (const PgError& e) {
    failure = e;
  }
  throw lost_connection(code, prefix, *failure);
}

// For values a listing cannot do without. A NULL becomes an error naming the column instead of an
// object with an empty name.
std::string required_text(const PgRows& rows, int r, std::string_view column) {
  auto t = rows.text(r, column);
  if (!t) throw app_error_from_client_error(rows.read_error(r, column, "a text"));
  return std::string(*t);
}

// A plain view is in both lists: with its columns among the tables, and as a bare name and schema
// among the views.
struct CatalogListing {
  std::vector<domain::SchemaTable> tables;
  std::vector<domain::SchemaTable> views;
};

// CockroachDB: through information_schema, joined by schema and table name.
Task<std::vector<domain::SchemaTable>> information_schema_tables(PoolContext ctx, std::string database) {
  // The order of these rows becomes the order of the returned list; the later results are only
  // looked up against them. A failure in any of the four statements fails the whole listing.
  auto tables = co_await batch(ctx, batch_tables_sql(), database, ErrorCode::SCHEMA_009, "Failed to fetch tables: ");
  auto columns = co_await batch(ctx, batch_columns_sql(), database, ErrorCode::SCHEMA_010,
                                "Failed to batch-fetch Postgres columns: ");
  auto constraints = co_await batch(ctx, batch_constraints_sql(), database, ErrorCode::SCHEMA_010,
                                    "Failed to batch-fetch Postgres constraints: ");
  // Keys are schema, table and column. Each constraint row names one column, so a key over columns
  // a and b that arrives as two rows marks both of them.
  std::set<Triple> primary, foreign, unique;
  for (int r = 0; r < constraints.size(); ++r) {
    Triple key{constraints.text_or(r, "table_schema", ""), constraints.text_or(r, "table_name", ""),
               constraints.text_or(r, "column_name", "")};
    auto type = constraints.text(r, "constraint_type");
    // A row without a constraint type cannot be put in a set and is passed over.
    if (!type) continue;
    if (*type == "PRIMARY KEY") primary.insert(key);
    else if (*type == "FOREIGN KEY") foreign.insert(key);
    else if (*type == "UNIQUE") unique.insert(key);
  }
  std::unordered_map<std::string, std::vector<domain::SchemaColumn>> column_map;
  for (int r = 0; r < columns.size(); ++r) {
    // The fallback schema has to be the same one used when tables are looked up below, or the
    // columns of a row without a schema would find no table.
    const std::string schema = columns.text_or(r, "table_schema", "public");
    const std::string table = required_text(columns, r, "table_name");
    domain::SchemaColumn c;
    c.name = required_text(columns, r, "column_name");
    c.type = required_text(columns, r, "full_type");
    // Unknown nullability counts as nullable.
    c.nullable = columns.boolean(r, "is_nullable").value_or(true);
    const Triple key{schema, table, c.name};
    c.is_primary_key = primary.count(key) > 0;
    c.is_foreign_key = foreign.count(key) > 0;
    // A primary key is unique by definition, so it sets the flag even without a UNIQUE constraint
    // of its own.
    c.is_unique = unique.count(key) > 0 || primary.count(key) > 0;
    c.default_value = columns.opt_text(r, "column_default");
    c.comment = columns.opt_text(r, "column_comment");
    if (auto pos = columns.i16(r, "ordinal_position")) c.position = *pos;
    column_map[schema + "." + table].push_back(std::move(c));
  }
  auto fks = co_await batch(ctx, batch_foreign_keys_sql(), database, ErrorCode::SCHEMA_010,
                            "Failed to batch-fetch Postgres foreign keys: ");
  std::unordered_map<std::string, std::vector<domain::SchemaForeignKey>> fk_map;
  for (int r = 0; r < fks.size(); ++r) {
    domain::SchemaForeignKey fk;
    const std::string schema = fks.text_or(r, "table_schema", "public");
    const std::string table = fks.text_or(r, "table_name", "");
    fk.name = fks.text_or(r, "constraint_name", "");
    fk.referenced_table = fks.text_or(r, "referenced_table", "");
    if (auto ref_schema = fks.opt_text(r, "referenced_schema")) fk.referenced_schema = std::move(*ref_schema);
    // A NULL array turns into an empty list, so the foreign key is kept even when its columns are
    // not known.
    fk.columns = fks.text_array(r, "columns").value_or(std::vector<std::string>{});
    fk.referenced_columns = fks.text_array(r, "referenced_columns").value_or(std::vector<std::string>{});
    fk_map[schema + "." + table].push_back(std::move(fk));
  }
  std::vector<domain::SchemaTable> out;
  for (int r = 0; r < tables.size(); ++r) {
    domain::SchemaTable t;
    t.name = required_text(tables, r, "table_name");
    const std::string type = required_text(tables, r, "table_type");
    t.schema = tables.opt_text(r, "table_schema");
    t.comment = tables.opt_text(r, "table_comment");
    // Builds the same text the maps were filled with, such as public.orders.
    const std::string key = t.schema.value_or("public") + "." + t.name;
    // The columns are moved out and the entry removed, so they are handed to one table only. A
    // table with no entry keeps an empty column list.
    if (auto it = column_map.find(key); it != column_map.end()) {
      t.columns = std::move(it->second);
      column_map.erase(it);
    }
    if (auto it = fk_map.find(key); it != fk_map.end()) {
      t.foreign_keys = std::move(it->second);
      fk_map.erase(it);
    }
    // Matches the word anywhere in the type, so both VIEW and MATERIALIZED VIEW count, while BASE
    // TABLE does not.
    t.is_view = type.find("VIEW") != std::string::npos;
    out.push_back(std::move(t));
  }
  co_return out;
}

// PostgreSQL: the tables, their columns with comments and key flags, and
// their foreign keys in three statements on pg_catalog, joined by oid.
// Views come with the tables (the same visibility rule), in the same order.
Task<CatalogListing> catalog_tables(PoolContext ctx, std::string database) {
  // Statements and texts named first: no temporaries inside co_await.
  const std::string tables_sql = catalog_tables_sql(), columns_sql = catalog_columns_sql(),
                    fks_sql = batch_foreign_keys_sql();
  const std::string tables_prefix = "Failed to fetch tables: ",
                    columns_prefix = "Failed to batch-fetch Postgres columns: ",
                    fks_prefix = "Failed to batch-fetch Postgres foreign keys: ";
  // A failed table statement is reported as SCHEMA_009 and a failed column or foreign key
  // statement as SCHEMA_010. Any of them ends the listing; no partial one is returned.
  auto tables = co_await batch(ctx, tables_sql, database, ErrorCode::SCHEMA_009, tables_prefix);
  auto columns = co_await batch(ctx, columns_sql, database, ErrorCode::SCHEMA_010, columns_prefix);
  auto fks = co_await batch(ctx, fks_sql, database, ErrorCode::SCHEMA_010, fks_prefix);

  // Positions are looked up once here, because the loop below visits every column of the database
  // and would otherwise search by name for each field.
  const int c_oid = columns.column_index("table_oid");
  const int c_name = columns.column_index("column_name");
  const int c_type = columns.column_index("full_type");
  const int c_nullable = columns.column_index("is_nullable");
  const int c_default = columns.column_index("column_default");
  const int c_position = columns.column_index("ordinal_position");
  const int c_comment = columns.column_index("column_comment");
  const int c_primary = columns.column_index("is_primary");
  const int c_foreign = columns.column_index("is_foreign");
  const int c_unique = columns.column_index("is_unique");
  // Reads a boolean from its text form: only "t" is true, and a NULL counts as false.
  auto flag = [&columns](int r, int c) {
    auto t = columns.text(r, c);
    return t && *t == "t";
  };
  // The counterpart of required_text for a known position; `name` is used only in the error.
  auto text_at = [&columns](int r, int c, std::string_view name) {
    auto t = columns.text(r, c);
    if (!t) throw app_error_from_client_error(columns.read_error(r, name, "a text"));
    return std::string(*t);
  };
  std::unordered_map<std::int64_t, std::vector<domain::SchemaColumn>> column_map;
  // Sized by tables, not by columns, since the map has one entry per table.
  column_map.reserve(static_cast<std::size_t>(tables.size()));
  for (int r = 0; r < columns.size(); ++r) {
    domain::SchemaColumn c;
    c.name = text_at(r, c_name, "column_name");
    c.type = text_at(r, c_type, "full_type");
    // A NULL leaves the field at its default. Otherwise the column is nullable unless the text is
    // "f" or "false".
    if (auto t = columns.text(r, c_nullable)) c.nullable = !(*t == "f" || *t == "false");
    const bool primary = flag(r, c_primary);
    c.is_primary_key = primary;
    c.is_foreign_key = flag(r, c_foreign);
    // Primary implies unique here as well, whatever the is_unique flag says.
    c.is_unique = primary || flag(r, c_unique);
    if (auto t = columns.text(r, c_default)) c.default_value = std::string(*t);
    if (auto t = columns.text(r, c_comment)) c.comment = std::string(*t);
    if (auto t = columns.text(r, c_position)) {
      std::int16_t pos = 0;
      // The whole text must be a number that fits in 16 bits. "12" sets position 12, while "12a"
      // stops early and "40000" is out of range, so both leave the position unset.
      auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), pos);
      if (ec == std::errc() && p == t->data() + t->size()) c.position = pos;
    }
    // Grouping by oid keeps schema and table names out of the join, so names containing dots
    // cannot be confused.
    column_map[columns.i64(r, c_oid).value_or(0)].push_back(std::move(c));
  }
  std::unordered_map<std::int64_t, std::vector<domain::SchemaForeignKey>> fk_map;
  for (int r = 0; r < fks.size(); ++r) {
    domain::SchemaForeignKey fk;
    fk.name = fks.text_or(r, "constraint_name", "");
    fk.referenced_table = fks.text_or(r, "referenced_table", "");
    if (auto ref_schema = fks.opt_text(r, "referenced_schema")) fk.referenced_schema = std::move(*ref_schema);
    fk.columns = fks.text_array(r, "columns").value_or(std::vector<std::string>{});
    fk.referenced_columns = fks.text_array(r, "referenced_columns").value_or(std::vector<std::string>{});
    // Same key as the columns, so both maps are searched with one oid per table.
    fk_map[fks.i64(r, "table_oid").value_or(0)].push_back(std::move(fk));
  }

  CatalogListing out;
  out.tables.reserve(static_cast<std::size_t>(tables.size()));
  const int t_oid = tables.column_index("table_oid");
  for (int r = 0; r < tables.size(); ++r) {
    domain::SchemaTable t;
    t.name = required_text(tables, r, "table_name");
    const std::string type = required_text(tables, r, "table_type");
    t.schema = tables.opt_text(r, "table_schema");
    t.comment = tables.opt_text(r, "table_comment");
    const std::int64_t oid = tables.i64(r, t_oid).value_or(0);
    if (auto it = column_map.find(oid); it != column_map.end()) {
      t.columns = std::move(it->second);
      // Rows come in storage order; a table's columns are listed by position.
      auto by_position = [](const domain::SchemaColumn& a, const domain::SchemaColumn& b) {
        // A column without a position counts as 0 and so sorts before position 1.
        return a.position.value_or(0) < b.position.value_or(0);
      };
      // The check saves a sort when the rows already came in order. Positions 3, 1, 2 become 1, 2,
      // 3, and columns with equal positions keep the order they arrived in.
      if (!std::is_sorted(t.columns.begin(), t.columns.end(), by_position)) {
        std::stable_sort(t.columns.begin(), t.columns.end(), by_position);
      }
    }
    if (auto it = fk_map.find(oid); it != fk_map.end()) t.foreign_keys = std::move(it->second);
    t.is_view = type.find("VIEW") != std::string::npos;
    // A materialized view has both flags set, since its type also contains the word VIEW.
    t.is_materialized = type == "MATERIALIZED VIEW";
    // The entry copies name and schema, so it must be made before `t` is moved into the tables
    // below. It carries no columns; those stay with the entry in the tables.
    if (tables.boolean(r, "is_plain_view").value_or(false)) {
      out.views.push_back(domain::SchemaTable{t.name, t.schema, true, {}, std::nullopt, {}, std::nullopt});
    }
    out.tables.push_back(std::move(t));
  }
  co_return out;
}

}  // namespace

// Chooses the catalogue route by server type. On PostgreSQL the separate view list is dropped, but
// the views are still among the returned tables with is_view set.
Task<std::vector<domain::SchemaTable>> PostgresProvider::list_tables_with_columns(std::string database) const {
  auto ctx = pool_or_not_connected();
  if (is_cockroach_) co_return co_await information_schema_tables(std::move(ctx), std::move(database));
  auto listing = co_await catalog_tables(std::move(ctx), std::move(database));
  co_return std::move(listing.tables);
}

// The tables are required and a failure there is thrown. Functions, procedures and CockroachDB's
// views are extras: a failed statement leaves that list out and the rest is still returned.
Task<domain::DatabaseSchema> PostgresProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.database_name = database;
  if (is_cockroach_) {
    schema.tables = co_await list_tables_with_columns(database);
  } else {
    auto pool = pool_or_not_connected();
    auto listing = co_await catalog_tables(std::move(pool), database);
    schema.tables = std::move(listing.tables);
    schema.views = std::move(listing.views);
  }
  // Fetched again without the not-connected error: if the connection was closed during the awaits
  // above, the tables already read are returned and the optional lists are skipped.
  auto ctx = current_pool();
  // Each of the three lists is left out when its statement fails.
  auto optional_rows = [this, ctx, database](std::string statement) -> Task<std::optional<PgRows>> {
    // The captures belong to the lambda object, not to the coroutine it starts. The lambda is a
    // local of the enclosing frame and each call is awaited there, so they stay valid while the
    // statement runs.
    if (!ctx) co_return std::nullopt;
    // Only driver errors are swallowed; an exception of another type still reaches the caller.
    try {
      co_return co_await catalog_rows(*ctx, statement, text_params(database));
    } catch (const PgError&) {
    }
    co_return std::nullopt;
  };
  // PostgreSQL's views came with the tables.
  if (is_cockroach_) {
    if (auto rows = co_await optional_rows(views_sql())) {
      std::vector<domain::SchemaTable> views;
      // One view without a name discards the whole list, so a partly read list is not shown as if
      // it were complete. The function and procedure lists below follow the same rule.
      bool ok = true;
      for (int r = 0; r < rows->size() && ok; ++r) {
        auto name = rows->text(r, "view_name");
        if (!name) ok = false;
        else views.push_back(domain::SchemaTable{std::string(*name), rows->opt_text(r, "schema_name"), true, {}, std::nullopt, {}, std::nullopt});
      }
      if (ok) schema.views = std::move(views);
    }
  }
  // From here on both server types run the same statements.
  if (auto rows = co_await optional_rows(functions_sql())) {
    std::vector<domain::SchemaFunction> functions;
    bool ok = true;
    for (int r = 0; r < rows->size() && ok; ++r) {
      auto name = rows->text(r, "function_name");
      if (!name) ok = false;
      else functions.push_back(domain::SchemaFunction{std::string(*name), rows->opt_text(r, "schema_name"), std::nullopt,
                                                      rows->opt_text(r, "return_type"), std::nullopt});
    }
    if (ok) schema.functions = std::move(functions);
  }
  if (auto rows = co_await optional_rows(procedures_sql())) {
    std::vector<domain::SchemaProcedure> procedures;
    bool ok = true;
    for (int r = 0; r < rows->size() && ok; ++r) {
      auto name = rows->text(r, "procedure_name");
      if (!name) ok = false;
      else procedures.push_back(domain::SchemaProcedure{std::string(*name), rows->opt_text(r, "schema_name"), std::nullopt, std::nullopt});
    }
    if (ok) schema.procedures = std::move(procedures);
  }
  // Stamped after the last statement has returned.
  schema.last_updated = format_datetime_rfc3339(now_utc());
  co_return schema;
}

// ------------------------------------------------------------ administration

Task<void> PostgresProvider::create_database(std::string name,
                                             std::optional<std::map<std::string, std::string>> options) const {
  // PostgreSQL refuses CREATE DATABASE inside a transaction block, so this works from the pool's
  // context and does not look at the provider's open transaction.
  auto ctx = pool_or_not_connected();
  // Built outside the try block, before anything is sent, so only failures of the awaited call can
  // be reported as SCHEMA_005.
  const std::string statement = create_database_sql(name, options);
  std::optional<PgError> failure;
  try {
    co_await catalog_rows(ctx, statement, PgParams());
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::SCHEMA_005, "Failed to create database: ", *failure);
}

// PostgreSQL does not let a session drop the database it is connected to, so `name` has to be
// another one than the pool's own. That refusal arrives as a PgError and is thrown as QUERY_001.
Task<void> PostgresProvider::drop_database(std::string name) const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  try {
    co_await catalog_rows(ctx, drop_database_sql(name), PgParams());
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to drop database: ", *failure);
}

// The server's rule for dropping applies here too: the database of the current connection cannot
// be renamed, and trying gives the QUERY_001 error below.
Task<void> PostgresProvider::rename_database(std::string old_name, std::string new_name) const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  try {
    co_await catalog_rows(ctx, rename_database_sql(old_name, new_name), PgParams());
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to rename database: ", *failure);
}

// ------------------------------------------------------------------- drops

Task<std::vector<std::string>> PostgresProvider::drop_object(std::string database, std::string name,
                                                             ports::DropObjectKind kind,
                                                             std::optional<std::string> signature) const {
  using Kind = ports::DropObjectKind;
  // Rejected before any name is parsed or any catalogue query is made.
  if (kind == Kind::Collection) {
    throw AppError(ErrorCode::VALID_001, "PostgreSQL cannot drop object of type 'collection'");
  }
  // Relations need no look-up, so their DROP text is built straight from the name, and `signature`
  // plays no part.
  if (kind == Kind::Table || kind == Kind::View || kind == Kind::MaterializedView) {
    auto parts = sql::split_qualified_name(sql::SqlDialect::Postgresql, name);
    // The kind is cast by number, so the two DropObjectKind enums must agree on their values; a
    // mismatch would drop the wrong kind of object.
    co_return sql::build_drop_sql(sql::SqlDialect::Postgresql, sql::ObjectName{database, parts.schema, parts.name},
                                  static_cast<sql::DropObjectKind>(kind));
  }
  // Plain locals around the await: GCC 12 mishandles temporaries in an
  // awaited call's arguments.
  auto parts = split_routine_name(name);
  // Any kind still left that is not Function is looked up as a procedure.
  const bool function = kind == Kind::Function;
  auto statements = co_await drop_routine(std::move(parts.first), std::move(parts.second), function,
                                          std::move(signature));
  co_return statements;
}

// Like drop_object, but the schema is given, so `name` is not split at dots. Statements are
// returned, not run.
Task<std::vector<std::string>> PostgresProvider::drop_object_in_schema(std::string database, std::string schema,
                                                                       std::string name, ports::DropObjectKind kind,
                                                                       std::optional<std::string> signature) const {
  using Kind = ports::DropObjectKind;
  if (kind == Kind::Collection) {
    throw AppError(ErrorCode::VALID_001, "PostgreSQL cannot drop object of type 'collection'");
  }
  if (kind == Kind::Table || kind == Kind::View || kind == Kind::MaterializedView) {
    co_return sql::build_drop_sql(sql::SqlDialect::Postgresql, sql::ObjectName{database, schema, name},
                                  static_cast<sql::DropObjectKind>(kind));
  }
  // A routine may come as "name(args)"; the schema is never taken from the name here.
  const auto paren = name.find('(');
  // "total(integer)" becomes "total". The argument list in the name does not select an overload;
  // only `signature` does, and without it drop_routine refuses a routine that has several.
  if (paren != std::string::npos) name.resize(paren);
  // A routine look-up needs one definite schema, so an empty one is read as public. Relations
  // above receive the empty schema unchanged.
  if (schema.empty()) schema = "public";
  const bool function = kind == Kind::Function;
  auto statements = co_await drop_routine(std::move(schema), std::move(name), function, std::move(signature));
  co_return statements;
}

namespace {

// The schema of the relation the whole text names on the search path (null
// when none), and whether schema $2 holds a relation $3.
constexpr const char* kDottedNameLookup =
    "SELECT (SELECT n.nspname::text FROM pg_catalog.pg_class c"
    " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE c.oid = pg_catalog.to_regclass(pg_catalog.quote_ident($1))),"
    " CASE WHEN $2 = '' THEN false"
    " ELSE pg_catalog.to_regclass(pg_catalog.quote_ident($2) || '.' || pg_catalog.quote_ident($3)) IS NOT NULL END";

// Quotes both parts, which is what lets an error message tell "public"."a.b" from "a"."b".
std::string shown_name(const ports::QualifiedObjectName& object) {
  return sql::quote_identifier(sql::SqlDialect::Postgresql, object.schema) + "." +
         sql::quote_identifier(sql::SqlDialect::Postgresql, object.name);
}

}  // namespace

// An unquoted "a.b" may be the relation named "a.b" or b in schema a: the one
// that exists is meant; when both do, the caller must say which.
Task<ports::QualifiedObjectName> PostgresProvider::resolve_object_name(std::string, std::string text) const {
  // Without a dot there is only one reading, so no query is made. The empty schema leaves the
  // choice to the search path.
  if (text.find('.') == std::string::npos) co_return ports::QualifiedObjectName{std::string(), text};
  std::optional<ports::QualifiedObjectName> split;
  try {
    // Only AppError is caught; it means the text has no schema.name reading and `split` stays
    // empty.
    auto parts = sql::split_qualified_name(sql::SqlDialect::Postgresql, text);
    split = ports::QualifiedObjectName{std::move(parts.schema), std::move(parts.name)};
  } catch (const AppError&) {
    // Not readable as schema.name (three parts, an empty part): one name only.
  }
  // A quoted text reads one way only.
  if (split && text.front() == '"') co_return *split;
  // Both stay empty when there is no split reading. The look-up's CASE then answers false for the
  // second column instead of testing an empty schema name.
  std::string split_schema;
  std::string split_name;
  if (split) {
    split_schema = split->schema;
    split_name = split->name;
  }
  // The order matches the look-up: $1 the whole text, $2 the schema, $3 the name. `text` is copied
  // because it is needed again for the answer and the error.
  std::vector<DbValue> params{DbValue(text), DbValue(std::move(split_schema)), DbValue(std::move(split_name))};
  std::string lookup = kDottedNameLookup;
  // Through execute_read the question runs on the open transaction's connection if there is one,
  // so a table created but not yet committed is found.
  auto found = co_await execute_read(std::move(lookup), std::move(params));
  // The first column is the schema of a relation bearing the whole text as its name, or NULL when
  // the search path has none, so being a string is the test for existence.
  const bool whole = !found.rows.empty() && found.rows[0].size() == 2 && found.rows[0][0].is_string();
  const bool parts = !found.rows.empty() && found.rows[0].size() == 2 && found.rows[0][1] == true;
  // `parts` can be true only with a non-empty schema in $2, and that comes only from `split`, so
  // reading *split in the message is valid. For a.b the error would name "public"."a.b" and
  // "a"."b" if public holds the first.
  if (whole && parts) {
    const ports::QualifiedObjectName one{found.rows[0][0].get<std::string>(), text};
    throw AppError(ErrorCode::VALID_001, "'" + text + "' names two objects: " + shown_name(one) + " and " +
                                             shown_name(*split) + "; give the schema apart");
  }
  // The schema reported is the one the search path led to, so later statements can name the
  // relation exactly.
  if (whole) co_return ports::QualifiedObjectName{found.rows[0][0].get<std::string>(), text};
  // Covers two cases: the split reading exists, or neither does. In the second the caller gets the
  // ordinary schema.name meaning and learns later that the object is missing.
  if (split) co_return *split;
  // Neither found nor readable as schema.name: the whole text is returned as one name.
  co_return ports::QualifiedObjectName{std::string(), text};
}

// Looks up the routine's overloads, settles on exactly one and returns its DROP statement without
// running it. No match, an unknown signature and an unresolved choice between overloads all end in
// an error, so no overload is picked by guesswork.
Task<std::vector<std::string>> PostgresProvider::drop_routine(std::string schema, std::string routine, bool function,
                                                              std::optional<std::string> signature) const {
  // Names are bound as parameters, never spliced into the statement.
  std::vector<DbValue> params{DbValue(routine), DbValue(schema), DbValue(std::string(function ? "f" : "p"))};
  auto result = co_await execute_read(routine_overloads_sql(), std::move(params));
  std::vector<std::string> signatures;
  for (const auto& row : result.rows) {
    // An unreadable row stops the drop. Skipping it would make the overload count too low, and a
    // routine with two overloads could then look like the only one. An empty string is accepted,
    // as it is the signature of a routine without arguments.
    if (row.empty() || !row.front().is_string()) {
      throw AppError(ErrorCode::QUERY_001,
                     "Malformed catalog signature for routine '" + routine + "' in schema '" + schema + "'");
    }
    signatures.push_back(row.front().get<std::string>());
  }
  if (signatures.empty()) {
    throw AppError(ErrorCode::QUERY_001, "Routine '" + routine + "' not found in schema '" + schema + "'");
  }
  std::string chosen;
  if (signature) {
    // The comparison is exact, so a signature that differs from the catalogue's text by a single
    // space is not found.
    auto it = std::find(signatures.begin(), signatures.end(), *signature);
    if (it == signatures.end()) {
      throw AppError(ErrorCode::QUERY_001, "Routine overload '" + routine + "(" + *signature +
                                               ")' not found in schema '" + schema + "'");
    }
    chosen = *it;
  } else if (signatures.size() > 1) {
    // Lists the candidates for the message, for example "total(integer), total(text)".
    std::string listed;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      if (i) listed += ", ";
      listed += routine + "(" + signatures[i] + ")";
    }
    throw AppError(ErrorCode::QUERY_001, "Routine '" + routine + "' has " + std::to_string(signatures.size()) +
                                             " overloads: " + listed +
                                             ". Drop the specific overload using the query editor.");
  } else {
    chosen = signatures.front();
  }
  // `chosen` is the catalogue's own text on both paths, even when the caller supplied a signature.
  co_return std::vector<std::string>{build_routine_drop_sql(function ? "FUNCTION" : "PROCEDURE", schema, routine, chosen)};
}

// ------------------------------------------------------ column-type resolver

namespace {

// Describes a table's columns for typed binding and cell editing. It works on pool connections
// with its own copy of the context, so it does not see uncommitted changes of the provider's
// transaction. As it describes columns it also fills the type-name cache that descriptors_for
// reads.
class PgColumnTypeResolver final : public ports::ColumnTypeResolver {
 public:
  explicit PgColumnTypeResolver(PoolContext ctx) : ctx_(std::move(ctx)) {}

  // `schema` is the table's schema when the caller knows it; `table` may be
  // "schema.name" instead. Names may hold dots themselves, so every reading
  // is tried, in order, and the catalog says which one exists: the given
  // schema with the whole name, then each split at a dot, then the whole
  // name in the search path.
  Task<std::vector<domain::ColumnDescriptor>> fetch_table_columns(std::string schema, std::string table) const override {
    auto ctx = ctx_;
    domain::json pairs = domain::json::array();
    if (!schema.empty()) pairs.push_back(domain::json::array({schema, table}));
    // For schema s and table a.b.c the pairs are [s, a.b.c], [a, b.c] and [a.b, c]. Their order is
    // their priority, so the given schema must be added first.
    for (auto dot = table.find('.'); dot != std::string::npos; dot = table.find('.', dot + 1)) {
      pairs.push_back(domain::json::array({table.substr(0, dot), table.substr(dot + 1)}));
    }
    // All pairs travel as one JSON text, so the statement has the same two parameters however many
    // dots the name holds. The second one is the whole name for the search path.
    PgParams params = text_params(pairs.dump(), table);
    std::optional<PgError> failure;
    PgRows rows;
    try {
      rows = co_await run(ctx, attribute_lookup_sql(), std::move(params));
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) {
      // The standard codes for insufficient privilege and undefined table. Neither is treated as
      // an error: the caller gets an empty list and goes on without column types.
      if (failure->sqlstate() == "42501" || failure->sqlstate() == "42P01") co_return std::vector<domain::ColumnDescriptor>{};
      throw AppError(ErrorCode::QUERY_001, "pg_attribute lookup failed for table " + table + ": " + failure->what());
    }
    std::vector<Oid32> enum_oids;
    for (int r = 0; r < rows.size(); ++r) {
      if (rows.text_or(r, "type_type", "") == "e") enum_oids.push_back(static_cast<Oid32>(rows.i64(r, "oid").value_or(0)));
    }
    std::unordered_map<Oid32, std::vector<std::string>> labels;
    // The second query is made only when some column is an enum.
    if (!enum_oids.empty()) {
      // Builds a PostgreSQL array literal, such as {16401,16407} for two enum types.
      std::string literal = "{";
      for (std::size_t i = 0; i < enum_oids.size(); ++i) {
        if (i) literal += ',';
        literal += std::to_string(enum_oids[i]);
      }
      literal += "}";
      PgParams p;
      p.add_text(1028, literal);  // oid[]
      PgRows enum_rows;
      try {
        enum_rows = co_await run(ctx, enum_labels_sql(), std::move(p));
      } catch (const PgError& e) {
        failure = e;
      }
      // `failure` is empty before this query, since an earlier one has already left the method.
      // When access is refused the labels stay empty and the enum columns are still described,
      // only without their values.
      if (failure && failure->sqlstate() != "42501" && failure->sqlstate() != "42P01") {
        throw AppError(ErrorCode::QUERY_001, std::string("pg_enum lookup failed: ") + failure->what());
      }
      // Labels are appended as the rows arrive, so their order is the one the statement returns.
      for (int r = 0; r < enum_rows.size(); ++r) {
        labels[static_cast<Oid32>(enum_rows.i64(r, "enumtypid").value_or(0))].push_back(enum_rows.text_or(r, "enumlabel", ""));
      }
    }
    // Taken once, so all columns of one fetch carry the same fetched_at.
    const auto now = std::chrono::system_clock::now();
    std::vector<domain::ColumnDescriptor> out;
    for (int r = 0; r < rows.size(); ++r) out.push_back(describe(rows, r, labels, now));
    co_return out;
  }

 private:
  // The context is taken by value: the frame keeps its own copy, and parameters outlive the lease
  // declared inside. Driver errors pass through unchanged, which lets the caller inspect the
  // SQLSTATE.
  static Task<PgRows> run(PoolContext ctx, std::string statement, PgParams params) {
    auto lease = co_await ctx.pool->acquire();
    PgConnection::CatalogueReads catalogue(*lease);
    co_return std::move((co_await lease->execute(statement, params)).rows);
  }

  // Turns one row into a descriptor and, as a side effect, records the type's name and oids in the
  // shared cache.
  domain::ColumnDescriptor describe(const PgRows& rows, int r,
                                    const std::unordered_map<Oid32, std::vector<std::string>>& labels,
                                    std::chrono::system_clock::time_point now) const {
    using domain::ColumnEditability;
    using domain::TypeStructure;
    domain::ColumnDescriptor d;
    d.column = rows.text_or(r, "name", "");
    const Oid32 oid = static_cast<Oid32>(rows.i64(r, "oid").value_or(0));
    const std::string type_type = rows.text_or(r, "type_type", "");
    std::string type_name = rows.text_or(r, "type_name", "");
    // A type_type that is empty or not listed below keeps the Base structure.
    TypeStructure structure = TypeStructure::Base;
    if (type_type == "c") structure = TypeStructure::Composite;
    else if (type_type == "d") structure = TypeStructure::Domain;
    else if (type_type == "e") structure = TypeStructure::Enum;
    else if (type_type == "p") structure = TypeStructure::Pseudo;
    else if (type_type == "r") structure = TypeStructure::Range;
    Oid32 base = 0;
    if (structure == TypeStructure::Domain) base = static_cast<Oid32>(rows.i64(r, "base_oid").value_or(0));
    // A domain is judged by what it is built on, so a domain over jsonb is looked up as jsonb.
    // Other types have base 0 and are judged by their own oid.
    const Oid32 kind_oid = base ? base : oid;
    // A column the result path edits natively (json, jsonb) must not turn
    // read-only when a table is opened and this descriptor is copied over.
    const bool mapped = natively_editable(kind_oid);
    switch (structure) {
      // Enums are native whether or not `mapped` is set.
      case TypeStructure::Enum: d.editability = ColumnEditability::Native; break;
      case TypeStructure::Composite:
      case TypeStructure::Range: d.editability = ColumnEditability::Degraded; break;
      case TypeStructure::Pseudo: d.editability = ColumnEditability::Readonly; break;
      case TypeStructure::Domain:
        // The fallback depends on the structure: an unmapped domain is degraded, while an unmapped
        // base type below is read-only.
        d.editability = mapped ? ColumnEditability::Native : ColumnEditability::Degraded;
        break;
      case TypeStructure::Base:
        d.editability = mapped ? ColumnEditability::Native : ColumnEditability::Readonly;
        break;
    }
    if (structure == TypeStructure::Enum) {
      // Without labels enum_values is left as it was, so an enum whose labels could not be read
      // shows none.
      if (auto it = labels.find(oid); it != labels.end()) d.enum_values = it->second;
    }
    // The name must not stay empty, because binding later finds the type by it. The lower-cased
    // built-in name comes first, then a made-up one such as oid_16401.
    if (type_name.empty()) {
      type_name = builtin_display_name(oid);
      for (auto& c : type_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (type_name.empty()) type_name = "oid_" + std::to_string(oid);
    }
    // Typed binding declares parameters as this type (or a domain's base).
    ctx_.catalog->types().remember_name(type_name, PgTypeCache::NamedType{oid, base, type_type.empty() ? 'b' : type_type[0]});
    d.type_structure = structure;
    // Moved only now, because remember_name above still needs the text. Both must hold the same
    // name: descriptors_for searches the cache with native_type_name.
    d.native_type_name = std::move(type_name);
    d.fetched_at = now;
    return d;
  }

  PoolContext ctx_;
};

}  // namespace

// Returns null when there is no pool, so the caller has to check. The resolver receives its own
// context and does not follow a pool the provider opens later.
std::shared_ptr<ports::ColumnTypeResolver> PostgresProvider::column_type_resolver() const {
  auto ctx = current_pool();
  if (!ctx) return nullptr;
  return std::make_shared<PgColumnTypeResolver>(std::move(*ctx));
}

}  // namespace korvanest::providers::database::postgres
