#include "services/assistant/validators/called_functions.hpp"

#include <algorithm>
#include <array>

namespace korvanest::services::assistant::validators {
namespace called_impl {

using domain::ports::ParserDialect;

constexpr std::array<std::string_view, 3> kActingStable{
    // Each gives the transaction an id: a write to the server's state that
    // a read-only transaction refuses only some of the time.
    "txid_current", "pg_current_xact_id",
    // Clears the statistics snapshot of the session.
    "pg_stat_clear_snapshot"};

}  // namespace called_impl
using namespace called_impl;

bool runs_text_or_leaves_the_server(std::string_view name) {
  // query_to_xml, cursor_to_xml, table_to_xml, schema_to_xml, database_to_xml
  // and their *_xmlschema and *_and_xmlschema forms.
  if (name.find("_to_xml") != std::string_view::npos) return true;
  if (name == "ts_stat" || name == "ts_rewrite") return true;
  if (name.starts_with("dblink")) return true;
  // Server files and large objects.
  if (name == "pg_read_file" || name == "pg_read_binary_file" || name == "pg_stat_file" || name.starts_with("pg_ls_") ||
      name.starts_with("pg_file_") || name == "pg_logdir_ls" || name.starts_with("lo_")) {
    return true;
  }
  return false;
}

std::span<const std::string_view> acting_stable_functions() { return kActingStable; }

std::optional<std::string> pg_function_refusal(const PgFunctionEntry& e) {
  const std::string shown = (e.schema.empty() ? "" : e.schema + ".") + e.name;
  if (runs_text_or_leaves_the_server(e.name)) {
    return "Function '" + shown +
           "' runs a query given as text, reads server files or reaches another server. Blocked.";
  }
  if (std::find(kActingStable.begin(), kActingStable.end(), e.name) != kActingStable.end()) {
    return "Function '" + shown + "' acts outside the read-only transaction. Blocked.";
  }
  if (pg_function_may_change_data(e)) {
    return "Function '" + shown +
           "' is volatile: the server does not promise it only reads. Propose the statement as text — user will "
           "confirm and run via UI.";
  }
  if (!e.built_in && e.language != "sql" && e.language != "c" && e.language != "internal") {
    return "Function '" + shown + "' is written in " + e.language +
           ", whose body can call functions that act. Propose the statement as text — user will confirm and run via "
           "UI.";
  }
  if (!e.built_in && e.language == "sql" && e.source.find_first_not_of(" \t\r\n") == std::string::npos) {
    return "Function '" + shown + "' has a body that cannot be checked. Propose the statement as text.";
  }
  return std::nullopt;
}

namespace called_impl {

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

std::optional<std::string> judge_names(const std::vector<CalledName>& names, ParserDialect dialect,
                                       const std::optional<std::string>& current_database) {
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
  const auto dot = table.rfind('.');
  if (dot == std::string_view::npos) {
    name.name = std::string(table);
  } else {
    name.name = std::string(table.substr(dot + 1));
    name.schema = std::string(table.substr(0, dot));
  }
  return judge_names({name}, dialect, current_database);
}

bool is_secret_column_name(std::string_view column) {
  const std::string lower = ascii_lower_name(column);
  for (std::string_view part : {"password", "passwd", "secret", "api_key", "apikey", "private_key", "access_key",
                                "access_token", "refresh_token", "auth_token", "authentication_string", "credential"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  // Whole parts of a name such as "user_pwd" or "token".
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = start;
    while (end < lower.size() && ((lower[end] >= 'a' && lower[end] <= 'z') || (lower[end] >= '0' && lower[end] <= '9')))
      ++end;
    const std::string_view part = std::string_view(lower).substr(start, end - start);
    if (part == "pwd" || part == "pw" || part == "pass" || part == "token") return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> mask_secret_columns(const std::vector<std::string>& columns,
                                             std::vector<std::vector<json>>& rows) {
  std::vector<std::string> masked;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!is_secret_column_name(columns[c])) continue;
    masked.push_back(columns[c]);
    for (auto& row : rows) {
      if (c < row.size() && !row[c].is_null()) row[c] = std::string(kMaskedValue);
    }
  }
  return masked;
}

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
