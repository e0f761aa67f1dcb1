/*
 * Refuses access to tables that hold server credentials and masks secret values in result rows.
 * The two refusal functions differ only in where the names come from, a whole statement or a
 * single table argument, and both leave the decision to judge_names. Masking is separate: it works
 * on rows already fetched, by column label and source column.
 */
#include "services/assistant/validators/called_functions.hpp"

#include <algorithm>
#include <array>

namespace korvanest::services::assistant::validators {
namespace called_impl {

using domain::ports::ParserDialect;

// One refused table for one dialect. Schema and name must be written in lower case, because
// judge_names lowers only the other side of the comparison.
struct CredentialTable {
  ParserDialect dialect;
  std::string_view schema;  // empty: refused whatever the qualifier
  std::string_view name;
};

constexpr std::array<CredentialTable, 11> kCredentialTables{{
    {ParserDialect::Postgresql, "", "pg_authid"},
    {ParserDialect::Postgresql, "", "pg_shadow"},
    {ParserDialect::Postgresql, "", "pg_user_mapping"},
    {ParserDialect::Postgresql, "", "pg_user_mappings"},
    {ParserDialect::Postgresql, "", "_pg_user_mappings"},
    {ParserDialect::Postgresql, "", "user_mapping_options"},
    {ParserDialect::Mysql, "mysql", "user"},
    {ParserDialect::Mysql, "mysql", "global_priv"},
    {ParserDialect::Mssql, "", "sql_logins"},
    {ParserDialect::Mssql, "", "syslogins"},
    {ParserDialect::Mssql, "", "linked_logins"},
}};

// Returns the refusal for the first name that matches a row of the same dialect, or nothing. In
// MySQL, mysql.user is refused, shop.user passes, and a bare user is refused only when the current
// database is mysql.
std::optional<std::string> judge_names(const std::vector<CalledName>& names, ParserDialect dialect,
                                       const std::optional<std::string>& current_database) {
  // With no current database this is empty and equals no listed schema, so a bare name does not
  // match a row that requires one.
  const std::string current = current_database ? ascii_lower_name(*current_database) : std::string();
  for (const auto& n : names) {
    for (const auto& table : kCredentialTables) {
      if (table.dialect != dialect || ascii_lower_name(n.name) != table.name) continue;
      if (!table.schema.empty()) {
        const std::string schema = ascii_lower_name(n.schema);
        if (!(schema == table.schema || (schema.empty() && current == table.schema))) continue;
      }
      const std::string shown = table.schema.empty() ? std::string(table.name)
                                                     : std::string(table.schema) + "." + std::string(table.name);
      return "'" + shown +
             "' holds the server's credentials (password hashes or secrets); the assistant's tools never read it. "
             "Blocked.";
    }
  }
  return std::nullopt;
}

}  // namespace called_impl
using namespace called_impl;

std::optional<std::string> credential_table_refusal(std::string_view statement, ParserDialect dialect,
                                                    const std::optional<std::string>& current_database) {
  return judge_names(mentioned_names(statement, dialect), dialect, current_database);
}

std::optional<std::string> credential_table_name_refusal(std::string_view table, ParserDialect dialect,
                                                         const std::optional<std::string>& current_database) {
  CalledName name;
  // Splits at the last dot: "mysql.user" gives schema mysql and name user, while a name without a
  // dot keeps an empty schema.
  const auto dot = table.rfind('.');
  if (dot == std::string_view::npos) {
    name.name = std::string(table);
  } else {
    name.name = std::string(table.substr(dot + 1));
    name.schema = std::string(table.substr(0, dot));
  }
  return judge_names({name}, dialect, current_database);
}

// Changes rows in place. A label is returned even when the column has no value to mask.
std::vector<std::string> mask_secret_columns(const std::vector<std::string>& columns,
                                             const std::vector<std::optional<std::string>>& sources,
                                             std::vector<std::vector<json>>& rows) {
  std::vector<std::string> masked;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::optional<std::string>* source = c < sources.size() ? &sources[c] : nullptr;
    // Three cases: no source known decides nothing, an empty source name counts as secret, and any
    // other name is judged like a label. So a password column selected under a harmless alias is
    // still masked.
    const bool secret_source = source && *source && ((*source)->empty() || is_secret_column_name(**source));
    if (!is_secret_column_name(columns[c]) && !secret_source) continue;
    masked.push_back(columns[c]);
    for (auto& row : rows) {
      // Nulls stay null, and a row shorter than the column list is left alone beyond its end.
      if (c < row.size() && !row[c].is_null()) row[c] = std::string(kMaskedValue);
    }
  }
  return masked;
}

// CockroachDB shares the PostgreSQL rows of the credential list and MariaDB the MySQL ones. For
// None no row exists, so judge_names finds nothing to refuse.
ParserDialect parser_dialect_of(domain::DatabaseType type) {
  using DT = domain::DatabaseType;
  switch (type) {
    case DT::Postgresql:
    case DT::Cockroachdb: return ParserDialect::Postgresql;
    case DT::Mysql:
    case DT::Mariadb: return ParserDialect::Mysql;
    case DT::Sqlite: return ParserDialect::Sqlite;
    case DT::Mssql: return ParserDialect::Mssql;
    default: return ParserDialect::None;
  }
}

}  // namespace korvanest::services::assistant::validators
