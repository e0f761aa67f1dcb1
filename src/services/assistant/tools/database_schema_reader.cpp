// SchemaReaderPort over the schema service (the cached tree) and the
// database service (database list, plans, distinct values).
#include <algorithm>

#include "sql/sql_quote.hpp"
#include "services/assistant/tools/database_adapters.hpp"
#include "services/database/explain.hpp"
#include "services/database/service.hpp"
#include "services/schema/schema_ops.hpp"
#include "services/schema/schema_service.hpp"
#include "services/history/unicode_lower.hpp"

namespace korvanest::services::assistant::tools {
namespace {

namespace sql = korvanest::sql;
using domain::DatabaseSchema;
using domain::SchemaTable;

// Answers the assistant's schema questions and builds the statement that reads a column's distinct
// values. Table and column lookups go through load(), which picks the named or current database
// and asks the schema service for its tree. Operations tied to the connection's current database,
// the plan and the distinct-values statement, first check that it is still the one the
// conversation is about. Names given by the caller are matched against the tree, and the stored
// spelling is what goes into generated SQL.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of locale; other bytes must be equal, so "É" and "é" do not
    // match. The same-length test above keeps b[i] in range.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Exact match first, then ASCII case-insensitive.
template <class Items, class NameOf>
auto resolve_by_name(const Items& items, std::string_view wanted, NameOf name_of) -> decltype(&*items.begin()) {
  // The full exact pass comes first so that order cannot hide an exact match: with "Users" before
  // "users", asking for "users" returns the second. The result points into items, so the container
  // has to outlive it; null means no match.
  for (const auto& item : items) {
    if (name_of(item) == wanted) return &item;
  }
  for (const auto& item : items) {
    if (ascii_iequals(name_of(item), wanted)) return &item;
  }
  return nullptr;
}

// Keeps empty parts so the caller can detect them: "a.b" gives two parts, "a..b" gives "a", "" and
// "b", and empty text gives one empty part. The result therefore has at least one element.
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Builds the error without throwing it, so the throw stays visible at the call site.
AppError not_found(std::string_view what, std::string_view name) {
  return AppError(ErrorCode::QUERY_001, std::string(what) + " '" + std::string(name) + "' was not found in the schema");
}

sql::SqlDialect dialect_of(const domain::ports::DatabaseProvider& provider) {
  return sql::to_sql_dialect(provider.sql_dialect());
}

class DatabaseSchemaReader final : public SchemaReaderPort {
 public:
  DatabaseSchemaReader(std::shared_ptr<schema::SchemaService> schema, std::shared_ptr<database::DatabaseService> db,
                       std::optional<std::string> turn_database)
      : schema_(std::move(schema)), db_(std::move(db)), turn_database_(std::move(turn_database)) {}

  Task<std::vector<std::string>> list_databases(std::string id) override {
    co_return co_await schema::load_database_list(*db_, std::move(id));
  }

  Task<std::vector<TableListEntry>> list_tables(std::string id, std::optional<std::string> database) override {
    const DatabaseSchema schema = co_await load(std::move(id), std::move(database));
    std::vector<TableListEntry> out;
    // The table list may itself hold views, marked by is_view, while the optional views list below
    // adds the rest; both are reported with kind "view".
    for (const auto& t : schema.tables) out.push_back({t.name, t.schema, t.is_view ? "view" : "table"});
    if (schema.views) {
      for (const auto& v : *schema.views) out.push_back({v.name, v.schema, "view"});
    }
    co_return out;
  }

  Task<std::vector<TableDescription>> describe_tables(std::string id, std::optional<std::string> database,
                                                      std::vector<std::string> names) override {
    const DatabaseSchema schema = co_await load(std::move(id), std::move(database));
    std::vector<TableDescription> out;
    for (const auto& t : schema.tables) {
      if (t.is_view) continue;
      // Each wanted name is compared with the bare table name, ignoring ASCII case. Tables of the
      // same name in two schemas are both returned, and a name that matches nothing adds no entry
      // and no error.
      const bool wanted = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequals(n, t.name); });
      if (!wanted) continue;
      TableDescription d;
      d.name = t.name;
      d.schema = t.schema;
      for (const auto& c : t.columns) {
        d.columns.push_back({c.name, c.type, c.nullable});
        // An absent primary-key flag counts as false. A composite key is listed in the order of
        // the table's columns.
        if (c.is_primary_key.value_or(false)) d.primary_key.push_back(c.name);
      }
      for (const auto& fk : t.foreign_keys) d.foreign_keys.push_back({fk.columns, fk.referenced_table, fk.referenced_columns});
      out.push_back(std::move(d));
    }
    co_return out;
  }

  Task<ExplainPlanOutput> explain_query_plan(std::string id, std::string statement) override {
    // The plan is made on the live connection, so the turn database matters here, unlike in
    // lookups that name their own database.
    co_await require_turn_database(db_, id, turn_database_);
    auto plan = co_await database::explain_query_isolated(*db_, std::move(id), std::move(statement),
                                                          kToolStatementTimeLimit);
    co_return ExplainPlanOutput{std::move(plan.raw), {}};
  }

  Task<std::vector<ColumnMatch>> search_columns(std::string id, std::optional<std::string> database,
                                                std::string pattern) override {
    const DatabaseSchema schema = co_await load(std::move(id), std::move(database));
    // Both sides are lowercased and compared as plain substrings: "ID" finds "user_id", and "%" is
    // an ordinary character. An empty pattern matches every column of the listed tables.
    const std::string needle = history::unicode_lower(pattern);
    std::vector<ColumnMatch> out;
    for (const auto& t : schema.tables) {
      for (const auto& c : t.columns) {
        if (history::unicode_lower(c.name).find(needle) != std::string::npos) out.push_back({t.name, t.schema, c.name, c.type});
      }
    }
    co_return out;
  }

  Task<std::string> sample_values_statement(std::string id, std::optional<std::string> database, std::string table,
                                            std::string column) override {
    // The statement runs in the connection's current database; resolve the
    // names against that database's schema and quote what is stored.
    (void)database;
    co_await require_turn_database(db_, id, turn_database_);
    auto handle = co_await db_->pool().get_connection_provider(id);
    const auto dialect = dialect_of(handle->immediate());
    // Passing no database makes load() take the connection's current one, the same source the turn
    // check read. The id is copied because it is still needed by value here.
    const DatabaseSchema schema = co_await load(id, std::nullopt);
    const auto parts = split_dots(table);
    // Accepts "table" or "schema.table". Three parts, or an empty part as in "public.", are
    // reported as a table that was not found.
    if (parts.size() > 2 || std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); })) {
      throw not_found("table", table);
    }
    const SchemaTable* found = nullptr;
    if (parts.size() == 1) {
      found = resolve_by_name(schema.tables, parts[0], [](const SchemaTable& t) -> const std::string& { return t.name; });
    } else {
      // These are copies, so a pointer into this vector is valid only inside this block.
      std::vector<SchemaTable> in_schema;
      for (const auto& t : schema.tables) {
        // A table without a schema is matched by the database name instead, so "shop.orders" finds
        // orders in database shop.
        const bool schema_matches = t.schema ? ascii_iequals(*t.schema, parts[0])
                                             : ascii_iequals(schema.database_name, parts[0]);
        if (schema_matches) in_schema.push_back(t);
      }
      auto* hit = resolve_by_name(in_schema, parts[1], [](const SchemaTable& t) -> const std::string& { return t.name; });
      if (hit) {
        // Moves the hit back onto schema.tables, which outlives this block. Lookup by name alone
        // may land on the wrong schema: for "audit.orders" it can return public.orders, and the
        // loop below then settles on the entry whose name and schema both equal the hit's.
        found = resolve_by_name(schema.tables, hit->name, [](const SchemaTable& t) -> const std::string& { return t.name; });
        for (const auto& t : schema.tables) {
          if (t.name == hit->name && t.schema == hit->schema) found = &t;
        }
      }
    }
    if (!found) throw not_found("table", table);
    const auto* col = resolve_by_name(found->columns, column, [](const domain::SchemaColumn& c) -> const std::string& { return c.name; });
    if (!col) throw not_found("column", column);

    sql::ObjectName object;
    object.name = found->name;
    // A schema the caller typed is kept when the table has one. For a bare name it is added only
    // on PostgreSQL, where an unqualified name is resolved through the search path and could reach
    // a different table.
    if (found->schema && parts.size() == 2) object.schema = *found->schema;
    else if (found->schema && dialect == sql::SqlDialect::Postgresql) object.schema = *found->schema;
    // Uses the stored names, not the caller's spelling, because quoted identifiers can be
    // case-sensitive. The text carries no LIMIT; the statement runner takes the row limit as a
    // separate argument.
    co_return "SELECT DISTINCT " + sql::quote_identifier(dialect, col->name) + " FROM " +
        sql::quote_table_reference(dialect, object);
  }

 private:
  // The named database, or the connection's current one.
  Task<DatabaseSchema> load(std::string id, std::optional<std::string> database) {
    std::string name;
    // An empty name is treated like a missing one.
    if (database && !database->empty()) {
      name = std::move(*database);
    } else {
      // The handle and access end with this branch, so the connection is not held while the schema
      // service loads the tree.
      auto handle = co_await db_->pool().get_connection_provider(id);
      auto access = co_await handle->shared();
      name = co_await access->current_database();
    }
    co_return co_await schema_->get_for_database(std::move(id), std::move(name));
  }

  std::shared_ptr<schema::SchemaService> schema_;
  std::shared_ptr<database::DatabaseService> db_;
  std::optional<std::string> turn_database_;
};

}  // namespace

// The turn database given here is fixed for the reader's life; without one, the checks pass.
std::shared_ptr<SchemaReaderPort> make_database_schema_reader(std::shared_ptr<schema::SchemaService> schema,
                                                              std::shared_ptr<database::DatabaseService> db,
                                                              std::optional<std::string> turn_database) {
  return std::make_shared<DatabaseSchemaReader>(std::move(schema), std::move(db), std::move(turn_database));
}

}  // namespace korvanest::services::assistant::tools
