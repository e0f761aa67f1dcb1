// Columns, table structure, table properties and DDL text.
#include <asio/experimental/awaitable_operators.hpp>

#include "providers/database/postgres/pg_catalog_sql.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"

namespace korvanest::providers::database::postgres {

using namespace asio::experimental::awaitable_operators;

namespace {

// The defaults describe the case where the catalogue returned no row, so a kind of "r" proves
// nothing by itself; only the exists flag tells a real table from a missing relation.
struct RelationKind {
  std::string kind = "r";
  std::optional<std::string> view_definition;
  bool exists = false;
};

// One catalogue statement on its own pooled connection; a failure becomes
// QUERY_001 prefix + text with the lost-connection mapping.
Task<PgRows> lookup(PoolContext ctx, std::string sql, PgParams params, std::string prefix) {
  // The parameters are taken by value because relational_structure creates several of these tasks
  // before awaiting them; references to its temporaries would dangle by then.
  std::optional<PgError> failure;
  try {
    auto lease = co_await ctx.pool->acquire();
    // Declared after the lease, so it ends before the connection is given back.
    PgConnection::CatalogueReads catalogue(*lease);
    // The rows are moved into the task's result before the lease ends, so the caller holds no
    // connection while it reads them.
    co_return std::move((co_await lease->execute(sql, params)).rows);
  } catch (const PgError& e) {
    failure = e;
  }
  throw lost_connection(ErrorCode::QUERY_001, prefix, *failure);
}

std::vector<domain::StructureColumn> read_structure_columns(const PgRows& rows) {
  std::vector<domain::StructureColumn> out;
  for (int r = 0; r < rows.size(); ++r) {
    domain::StructureColumn c;
    // For a generated column, column_default holds the generation expression. It is stored as such
    // here, and default_value stays unset further down, so the expression is not mistaken for a
    // default.
    if (rows.boolean(r, "is_generated").value_or(false)) {
      c.is_generated = true;
      c.generation_expression = rows.opt_text(r, "column_default");
      auto kind = rows.text(r, "generated_kind");
      // A code other than these two leaves the kind unset; the column still counts as generated.
      if (kind && *kind == "s") c.generated_kind = "STORED";
      else if (kind && *kind == "v") c.generated_kind = "VIRTUAL";
    }
    auto identity = rows.text(r, "identity");
    // PostgreSQL marks identity columns with "a" for ALWAYS and "d" for BY DEFAULT. Any other
    // text, including none, means that the column is not an identity.
    if (identity && (*identity == "a" || *identity == "d")) {
      c.is_identity = true;
      c.identity_generation = *identity == "a" ? "ALWAYS" : "BY DEFAULT";
      auto start = rows.i64(r, "seq_start");
      auto inc = rows.i64(r, "seq_increment");
      auto min = rows.i64(r, "seq_min");
      auto max = rows.i64(r, "seq_max");
      auto cache = rows.i64(r, "seq_cache");
      auto cycle = rows.boolean(r, "seq_cycle");
      auto type = rows.text(r, "seq_data_type");
      // The options are written only when all seven sequence values were read. One missing value
      // leaves them unset rather than mixing real settings with invented ones.
      if (start && inc && min && max && cache && cycle && type) {
        c.identity_options = format_identity_options(
            SequenceSettings{*start, *inc, *min, *max, *cache, *cycle, std::string(*type)});
      }
    }
    if (!c.is_generated) c.default_value = rows.opt_text(r, "column_default");
    c.name = rows.text_or(r, "column_name", "");
    c.data_type = rows.text_or(r, "full_type", "");
    // A missing flag falls back to the weaker statement: the column is taken as nullable, and as
    // neither key, unique nor indexed.
    c.nullable = rows.boolean(r, "is_nullable").value_or(true);
    c.is_primary_key = rows.boolean(r, "is_primary_key").value_or(false);
    c.is_unique = rows.boolean(r, "is_unique").value_or(false);
    c.is_indexed = rows.boolean(r, "is_indexed").value_or(false);
    c.is_foreign_key = rows.boolean(r, "is_foreign_key").value_or(false);
    c.comment = rows.opt_text(r, "column_comment");
    c.collation = rows.opt_text(r, "collation_name");
    // PostgreSQL numbers a table's columns from 1 in a 16-bit integer, so the fallback 0 cannot be
    // confused with a real position.
    c.ordinal_position = rows.i16(r, "ordinal_position").value_or(0);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<domain::StructureIndex> read_indexes(const PgRows& rows) {
  std::vector<domain::StructureIndex> out;
  for (int r = 0; r < rows.size(); ++r) {
    domain::StructureIndex ix;
    // A negative count becomes 0, while a missing one leaves the field unset: -1 gives 0, 42 gives
    // 42, and null gives no value.
    if (auto card = rows.i64(r, "cardinality")) ix.cardinality = std::max<std::int64_t>(*card, 0);
    ix.name = rows.text_or(r, "index_name", "");
    // A missing array becomes an empty list, so the index is still reported, only without column
    // names.
    ix.columns = rows.text_array(r, "column_names").value_or(std::vector<std::string>{});
    ix.is_unique = rows.boolean(r, "is_unique").value_or(false);
    ix.is_primary = rows.boolean(r, "is_primary").value_or(false);
    // btree is the method PostgreSQL uses when CREATE INDEX names none, which makes it the fitting
    // fallback.
    ix.index_type = rows.text_or(r, "index_type", "btree");
    ix.condition = rows.opt_text(r, "condition");
    ix.definition = rows.opt_text(r, "index_def");
    ix.plainly_inlineable = rows.boolean(r, "plainly_inlineable").value_or(true);
    out.push_back(std::move(ix));
  }
  return out;
}

std::vector<domain::StructureForeignKey> read_foreign_keys(const PgRows& rows) {
  std::vector<domain::StructureForeignKey> out;
  for (int r = 0; r < rows.size(); ++r) {
    domain::StructureForeignKey fk;
    fk.name = rows.text_or(r, "constraint_name", "");
    fk.referenced_table = rows.text_or(r, "referenced_table", "");
    fk.columns = rows.text_array(r, "columns").value_or(std::vector<std::string>{});
    fk.referenced_columns = rows.text_array(r, "referenced_columns").value_or(std::vector<std::string>{});
    // NO ACTION is what SQL applies when a foreign key names no action, so a missing value reads
    // as that default for both delete and update.
    fk.on_delete = rows.text_or(r, "on_delete", "NO ACTION");
    fk.on_update = rows.text_or(r, "on_update", "NO ACTION");
    fk.definition = rows.opt_text(r, "definition");
    out.push_back(std::move(fk));
  }
  return out;
}

std::vector<domain::StructureTrigger> read_triggers(const PgRows& rows) {
  std::vector<domain::StructureTrigger> out;
  for (int r = 0; r < rows.size(); ++r) {
    domain::StructureTrigger t;
    t.name = rows.text_or(r, "trigger_name", "");
    t.event = rows.text_or(r, "event", "");
    t.timing = rows.text_or(r, "timing", "");
    t.definition = rows.text_or(r, "definition", "");
    // A trigger counts as enabled unless the catalogue says otherwise. On CockroachDB the rows
    // passed in are empty, and so is the list.
    t.enabled = rows.boolean(r, "enabled").value_or(true);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<domain::CheckConstraint> read_checks(const PgRows& rows) {
  std::vector<domain::CheckConstraint> out;
  for (int r = 0; r < rows.size(); ++r) {
    domain::CheckConstraint c;
    c.name = rows.text_or(r, "constraint_name", "");
    c.expression = rows.text_or(r, "expression", "");
    // A constraint without a readable column list is kept with an empty one, since its expression
    // is still useful.
    c.columns = rows.text_array(r, "columns").value_or(std::vector<std::string>{});
    out.push_back(std::move(c));
  }
  return out;
}

RelationKind read_relation_kind(const PgRows& rows) {
  RelationKind out;
  // Without a row the defaults stand and exists stays false. Otherwise only the first row is read.
  if (rows.empty()) return out;
  out.exists = true;
  out.kind = rows.text_or(0, "relkind", "r");
  out.view_definition = rows.opt_text(0, "view_def");
  return out;
}

Task<std::optional<domain::TableProperties>> table_properties(PoolContext ctx, bool is_cockroach, std::string schema,
                                                              std::string table) {
  std::optional<PgError> failure;
  PgRows rows;
  try {
    auto lease = co_await ctx.pool->acquire();
    PgConnection::CatalogueReads catalogue(*lease);
    // The parameters are positional, and here the table comes before the schema, the reverse of
    // the structure look-ups. Swapping them would still compile, but would search for the wrong
    // relation.
    rows = (co_await lease->execute(table_properties_sql(is_cockroach), text_params(table, schema))).rows;
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::QUERY_001, "Failed to get table properties: ", *failure);
  // No row means that the relation was not found, which differs from a result whose single fields
  // are unset.
  if (rows.empty()) co_return std::nullopt;
  domain::TableProperties p;
  p.owner = rows.opt_text(0, "owner");
  p.tablespace = rows.opt_text(0, "tablespace");
  p.comment = rows.opt_text(0, "comment");
  // A negative row count is raised to 0, and a missing one stays unset.
  if (auto n = rows.i64(0, "row_count")) p.row_count = std::max<std::int64_t>(*n, 0);
  p.data_size = rows.i64(0, "data_size");
  co_return p;
}

}  // namespace

Task<std::vector<ColumnInfo>> PostgresProvider::get_columns(std::string database, std::string table) const {
  auto ctx = pool_or_not_connected();
  auto [schema, name] = split_table_name(table);
  std::optional<PgError> failure;
  PgRows rows;
  try {
    // This statement expects database, table, schema in that order, so the split name is passed
    // the other way round.
    rows = co_await catalog_rows(ctx, columns_sql(), text_params(database, name, schema));
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::SCHEMA_010, "Failed to fetch columns: ", *failure);
  std::vector<ColumnInfo> out;
  // The table's key as the reads' catalogue keeps it: a read of the table
  // that follows (a table tab's page, streamed on a connection that is then
  // busy) finds it there instead of looking it up on another connection.
  std::optional<Oid32> table_oid;
  std::vector<int> key_attnums;
  for (int r = 0; r < rows.size(); ++r) {
    // An object id is an unsigned 32-bit number: one such as 3000000000 does not fit a signed
    // 32-bit integer, so it is read as 64 bits and then narrowed. A result without rows leaves it
    // unset.
    if (auto oid = rows.i64(r, "table_oid")) table_oid = static_cast<Oid32>(*oid);
    auto attnum = rows.i64(r, "ordinal_position");
    // The numbers are collected in the order of the rows: with columns 1, 2 and 3, of which 1 and
    // 3 form the key, the list is 1, 3.
    if (attnum && rows.boolean(r, "is_primary_key").value_or(false)) key_attnums.push_back(static_cast<int>(*attnum));
    auto column = rows.text(r, "column_name");
    // A column without a readable name or type fails the whole call, whereas the flags below fall
    // back to defaults: a list with a nameless column would be of no use to the caller.
    if (!column) throw app_error_from_client_error(rows.read_error(r, "column_name", "a text"));
    auto type = rows.text(r, "full_type");
    if (!type) throw app_error_from_client_error(rows.read_error(r, "full_type", "a text"));
    ColumnInfo info;
    info.name = std::string(*column);
    info.type = std::string(*type);
    info.nullable = rows.boolean(r, "is_nullable").value_or(true);
    info.primary_key = rows.boolean(r, "is_primary_key").value_or(false);
    info.unique = rows.boolean(r, "is_unique").value_or(false);
    auto def = rows.text(r, "column_default");
    // Searching backwards from position 0 tests only the start of the text. A default of
    // nextval('t_id_seq'::regclass) counts as auto increment; one that merely contains nextval
    // further on does not.
    info.auto_increment = def && def->rfind("nextval(", 0) == 0;
    out.push_back(std::move(info));
  }
  // An empty list is stored as well, recording that the table has no primary key. Without an
  // object id there is nothing to file the keys under, so nothing is stored.
  if (table_oid && ctx.catalog) ctx.catalog->store_keys({*table_oid}, {{*table_oid, std::move(key_attnums)}});
  co_return out;
}

// Runs seven look-ups at the same time, each on its own pooled connection, and assembles the
// structure once all have succeeded. As they use separate connections they do not share one
// snapshot, so a concurrent change to the table may show in some parts and not in others.
Task<domain::RelationalStructure> PostgresProvider::relational_structure(std::string schema, std::string name) const {
  auto ctx = pool_or_not_connected();
  const int version = ctx.pool->server_version();
  // Builds a fresh set for each look-up, because every task takes ownership of its parameters.
  auto params = [&] { return text_params(schema, name); };
  // The lambda is a coroutine and captures nothing: captures would live in the lambda object, not
  // in the coroutine's frame. When skipped it still yields empty rows, so the combined result
  // keeps its seven places.
  auto triggers = [](PoolContext c, bool skip, PgParams p) -> Task<PgRows> {
    if (skip) co_return PgRows{};  // CockroachDB: no trigger catalogue
    co_return co_await lookup(std::move(c), structure_triggers_sql(), std::move(p), "Failed to fetch triggers: ");
  };
  auto all = lookup(ctx, structure_columns_sql(), params(), "Failed to fetch structure columns: ") &&
             lookup(ctx, structure_indexes_sql(version), params(), "Failed to fetch structure indexes: ") &&
             lookup(ctx, structure_foreign_keys_sql(), params(), "Failed to fetch foreign keys: ") &&
             triggers(ctx, is_cockroach_, params()) &&
             lookup(ctx, structure_checks_sql(), params(), "Failed to fetch check constraints: ") &&
             table_properties(ctx, is_cockroach_, schema, name) &&
             lookup(ctx, relation_kind_sql(), params(), "Failed to fetch relation kind: ");
  // When one look-up fails the others are cancelled, and the group then
  // reports "multiple exceptions": answer the look-up's own error instead.
  std::exception_ptr failure;
  // The combined type is taken from the expression itself, so it follows when a look-up is added.
  // The optional lets the value be filled inside the try block and read after it.
  std::optional<typename decltype(all)::value_type> found;
  try {
    found.emplace(co_await std::move(all));
  } catch (const asio::multiple_exceptions& e) {
    failure = e.first_exception();
  }
  if (failure) std::rethrow_exception(failure);
  // The names follow the order of the look-ups joined above. Six of the seven values have the same
  // type, so a look-up added or moved there without the same change here could compile and fill
  // the wrong lists.
  auto& [columns, indexes, fks, trigs, checks, properties, kind] = *found;
  domain::RelationalStructure out;
  out.columns = read_structure_columns(columns);
  out.indexes = read_indexes(indexes);
  out.foreign_keys = read_foreign_keys(fks);
  out.triggers = read_triggers(trigs);
  out.check_constraints = read_checks(checks);
  out.table_properties = std::move(properties);
  const auto relkind = read_relation_kind(kind);
  // Only ordinary tables ("r") and partitioned tables ("p") are editable; views ("v"),
  // materialized views ("m") and foreign tables ("f") are not.
  out.is_editable = relkind.kind == "r" || relkind.kind == "p";
  co_return out;
}

Task<domain::TableStructure> PostgresProvider::get_table_structure(std::string database, std::string table) const {
  // This split is final for a plain name or one with double quotes: orders stays in public, and
  // public."a.b" keeps its dot. Only a name like sales.orders is resolved again below.
  auto [schema, name] = split_table_name(table);
  // An unquoted dotted text reads as the table commands read it: the object
  // that exists, refused when it could be two.
  if (table.find('"') == std::string::npos && table.find('.') != std::string::npos) {
    auto object = co_await resolve_object_name(std::move(database), table);
    // An object reported without a schema is looked up in public, the same default that
    // split_table_name uses.
    schema = object.schema.empty() ? std::string("public") : std::move(object.schema);
    name = std::move(object.name);
  }
  co_return domain::TableStructure(co_await relational_structure(std::move(schema), std::move(name)));
}

// The database argument is ignored, because a PostgreSQL connection is bound to one database and
// the pool decides which.
Task<std::optional<domain::TableProperties>> PostgresProvider::get_table_properties(std::string,
                                                                                    std::string table) const {
  auto ctx = pool_or_not_connected();
  auto [schema, name] = split_table_name(table);
  co_return co_await table_properties(ctx, is_cockroach_, schema, name);
}

Task<std::string> PostgresProvider::get_table_ddl(std::string, std::string table) const {
  auto [schema, name] = split_table_name(table);
  // With the foreign keys written inline, the create text is complete by itself and the separate
  // list is empty.
  co_return (co_await table_ddl(std::move(schema), std::move(name), true)).create;
}

Task<domain::ports::TableDdlParts> PostgresProvider::get_table_ddl_parts(std::string, std::string schema,
                                                                         std::string name) const {
  if (schema.empty()) schema = "public";
  // The schema and name arrive already separated, so a dot in the name needs no quoting. The
  // foreign keys are returned apart, which lets a caller create tables that refer to each other
  // first and add the keys afterwards.
  co_return co_await table_ddl(std::move(schema), std::move(name), false);
}

Task<domain::ports::TableDdlParts> PostgresProvider::table_ddl(std::string schema, std::string name,
                                                               bool inline_foreign_keys) const {
  auto ctx = pool_or_not_connected();
  // Read first and awaited alone, so that a missing relation stops here before the larger group of
  // look-ups starts. relational_structure reads the kind again for its own use.
  auto kind_rows = co_await lookup(ctx, relation_kind_sql(), text_params(schema, name), "Failed to fetch relation kind: ");
  const auto relkind = read_relation_kind(kind_rows);
  // A missing relation has no DDL; writing an empty CREATE TABLE for it
  // would hand out a script that creates something that never existed.
  if (!relkind.exists) {
    throw AppError(ErrorCode::RES_001, "Relation '" + schema + "." + name + "' not found");
  }
  auto structure = co_await relational_structure(schema, name);
  auto pk_rows = co_await lookup(ctx, primary_key_constraint_sql(), text_params(schema, name),
                                 "Failed to fetch primary key constraint: ");
  // Stays empty for a relation without a primary key, which is different from a constraint with
  // empty texts.
  std::optional<PrimaryKeyConstraint> pk;
  if (!pk_rows.empty()) {
    pk = PrimaryKeyConstraint{pk_rows.text_or(0, "constraint_name", ""), pk_rows.text_or(0, "definition", "")};
  }
  auto unique_rows = co_await lookup(ctx, unique_constraints_sql(), text_params(schema, name),
                                     "Failed to fetch unique constraints: ");
  // Maps constraint name to definition, sorted by name. A constraint without a definition is left
  // out, and for a repeated name the first one stays.
  std::map<std::string, std::string> uniques;
  for (int r = 0; r < unique_rows.size(); ++r) {
    auto def = unique_rows.text(r, "definition");
    if (def) uniques.emplace(unique_rows.text_or(r, "constraint_name", ""), std::string(*def));
  }
  domain::ports::TableDdlParts parts;
  if (!inline_foreign_keys) {
    // The clauses must be taken before the list is cleared. Clearing it keeps build_table_ddl from
    // writing the same keys into the CREATE text a second time.
    parts.foreign_keys = foreign_key_clauses(structure.foreign_keys);
    structure.foreign_keys.clear();
  }
  parts.create = build_table_ddl(schema, name, relkind.kind, relkind.view_definition, pk, structure, uniques);
  co_return parts;
}

// Returns the definitions of all rows found, so a name that matches several routines gives them
// all in one text; a signature is passed on to narrow the search. Finding nothing is an error
// here, not an empty text.
Task<std::string> PostgresProvider::get_routine_ddl(std::string, std::string routine, std::string routine_type,
                                                    std::optional<std::string> signature) const {
  auto ctx = pool_or_not_connected();
  auto [schema, name] = split_routine_name(routine);
  std::optional<PgError> failure;
  PgRows rows;
  std::vector<std::string> texts;
  if (is_cockroach_) {
    // The names and the signature go into the statement's text on this path, so no parameters are
    // bound.
    const std::string sql = cockroach_routine_ddl_sql(schema, name, routine_type, signature);
    try {
      rows = co_await catalog_rows(ctx, sql, PgParams());
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw lost_connection(ErrorCode::QUERY_001, "Failed to get routine DDL: ", *failure);
    if (rows.empty()) {
      throw AppError(ErrorCode::QUERY_001, "Routine '" + name + "' not found in schema '" + schema + "'");
    }
    for (int r = 0; r < rows.size(); ++r) {
      auto text = rows.text(r, "create_statement");
      // When the named column gives no text, the column at index 1 is tried before the call fails;
      // the error still speaks of create_statement.
      if (!text) text = rows.text(r, 1);
      if (!text) {
        throw AppError(ErrorCode::QUERY_001, "Failed to read routine definition: " +
                                                 std::string(rows.read_error(r, "create_statement", "a text").what()));
      }
      texts.emplace_back(*text);
    }
  } else {
    // The number of parameters must agree with the statement, which is chosen by the same test for
    // a signature: two without one, three with it. The routine's name comes before its schema.
    PgParams params = signature ? text_params(name, schema, *signature) : text_params(name, schema);
    try {
      rows = co_await catalog_rows(ctx, routine_ddl_sql(signature.has_value()), std::move(params));
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to get routine DDL: ", *failure);
    if (rows.empty()) {
      throw AppError(ErrorCode::QUERY_001, "Routine '" + name + "' not found in schema '" + schema + "'");
    }
    for (int r = 0; r < rows.size(); ++r) texts.push_back(rows.text_or(r, "definition", ""));
  }
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Separates definitions by one blank line, with none before the first or after the last, so a
    // single definition is returned unchanged.
    if (i) out += "\n\n";
    out += texts[i];
  }
  co_return out;
}

}  // namespace korvanest::providers::database::postgres
