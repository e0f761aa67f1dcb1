/*
 * Turns the written name of a selected table into the schema and table names it can mean, and
 * those into the text psql and pg_dump need. pg_table_readings comes first; when it gives several
 * readings, pg_table_lookup_query asks the catalogue which of them exist and parse_pg_table_lookup
 * reads the answer, so psql must be run with the separators that parser expects.
 * pg_dump_table_pattern then writes the chosen table. Nothing here runs a tool or keeps state.
 */
#include "providers/backup_restore/clients/pg_table_names.hpp"

#include <stdexcept>

#include "providers/backup_restore/clients/engine_support.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// The parts of an item written with at least one part in double quotes
// (a part that starts with one), split at the dots between parts; none when
// it is not written so (a quote inside a bare name is a character of it).
std::optional<std::vector<std::string>> quoted_parts(std::string_view item) {
  std::vector<std::string> parts(1);
  bool any_quoted = false;
  std::size_t i = 0;
  while (i <= item.size()) {
    // A quote opens a quoted part only where the part is still empty, so in a"b it stays a plain
    // character.
    if (i < item.size() && item[i] == '"' && parts.back().empty()) {
      any_quoted = true;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= item.size()) return std::nullopt;  // unclosed: a bare name
        if (item[j] != '"') {
          parts.back() += item[j];
        } else if (j + 1 < item.size() && item[j + 1] == '"') {
          // A doubled quote stands for one: "a""b" gives the part a"b.
          parts.back() += '"';
          ++j;
        } else {
          break;
        }
      }
      i = j + 1;
      if (i < item.size() && item[i] != '.') return std::nullopt;  // text after the closing quote
      continue;
    }
    if (i == item.size()) break;
    // A trailing dot leaves an empty last part, which pg_table_readings refuses.
    if (item[i] == '.') parts.emplace_back();
    else parts.back() += item[i];
    ++i;
  }
  if (!any_quoted) return std::nullopt;
  return parts;
}

std::string quoted_part(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<PgTableName> pg_table_readings(std::string_view item) {
  if (item.empty()) throw std::invalid_argument("an empty table name");
  if (const auto parts = quoted_parts(item)) {
    for (const auto& p : *parts) {
      if (p.empty()) throw std::invalid_argument("an empty part in the table name " + std::string(item));
    }
    if (parts->size() > 2) throw std::invalid_argument("more than a schema and a table in " + std::string(item));
    if (parts->size() == 1) return {{std::nullopt, parts->front()}};
    return {{(*parts)[0], (*parts)[1]}};
  }
  std::vector<PgTableName> out;
  // For a.b.c this gives schema a with table b.c, then schema a.b with table c; the whole a.b.c as
  // a bare name follows after the loop.
  for (std::size_t dot = item.find('.'); dot != std::string_view::npos; dot = item.find('.', dot + 1)) {
    // A dot at either end has no schema or no table beside it, so .a has the whole name as its one
    // reading.
    if (dot > 0 && dot + 1 < item.size()) {
      out.push_back({std::string(item.substr(0, dot)), std::string(item.substr(dot + 1))});
    }
  }
  out.push_back({std::nullopt, std::string(item)});
  return out;
}

std::string pg_dump_table_pattern(const PgTableName& table) {
  return table.schema ? quoted_part(*table.schema) + "." + quoted_part(table.name) : quoted_part(table.name);
}

// Needs at least one reading, as an empty list would leave "AND ()", which is not valid SQL.
std::string pg_table_lookup_query(const std::vector<PgTableName>& readings) {
  std::string sql =
      "SET standard_conforming_strings = on; SELECT n.nspname, c.relname FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S') "
      "AND (";
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const auto& r = readings[i];
    if (i) sql += " OR ";
    sql += "(c.relname = " + sql_text_literal(r.name, false) + " AND ";
    // Without a schema the search path decides; false leaves out the schemas searched implicitly,
    // such as pg_catalog.
    sql += r.schema ? "n.nspname = " + sql_text_literal(*r.schema, false) : "n.nspname = ANY (current_schemas(false))";
    sql += ")";
  }
  return sql + ") ORDER BY 1, 2";
}

std::vector<PgTableName> parse_pg_table_lookup(std::string_view output) {
  std::vector<PgTableName> out;
  while (!output.empty()) {
    std::size_t end = output.find('\x1e');
    std::string_view row = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // psql ends its last row with a line feed, which would otherwise become part of the table
    // name.
    if (!row.empty() && row.back() == '\n') row.remove_suffix(1);
    const std::size_t sep = row.find('\x1f');
    if (sep == std::string_view::npos) continue;
    out.push_back({std::string(row.substr(0, sep)), std::string(row.substr(sep + 1))});
  }
  return out;
}

}  // namespace korvanest::providers::backup_restore
