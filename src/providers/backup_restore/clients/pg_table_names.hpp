// The tables of a PostgreSQL backup of selected items, as exact names.
//
// An item is a table name, optionally after its schema and a dot; either
// part may be written in double quotes ("" for a quote inside). An item
// without such a part is the name exactly as written (no folding: Users is
// the table "Users"; a quote inside is a character of it), and one holding
// a dot may be a schema and a table or a table whose name holds the dot:
// the catalogue decides.
//
// pg_dump reads -t as a pattern; inside double quotes it takes *, ? and .
// literally and "" as a quote, so each table goes to it fully quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanest::providers::backup_restore {

struct PgTableName {
  std::optional<std::string> schema;  // none: any schema of the search path
  std::string name;
  bool operator==(const PgTableName&) const = default;
};

// The readings of one item: one when it is quoted or holds no dot, else one
// per dot (schema before it, table after it) and the whole as a table name.
// Throws std::invalid_argument for an empty item, an empty quoted part or
// more than two quoted parts.
std::vector<PgTableName> pg_table_readings(std::string_view item);

// The -t argument naming exactly this table.
std::string pg_dump_table_pattern(const PgTableName& table);

// The catalogue query that finds which readings exist (schema and name per
// row, fields and rows separated by 0x1f and 0x1e), and its answer read.
std::string pg_table_lookup_query(const std::vector<PgTableName>& readings);
std::vector<PgTableName> parse_pg_table_lookup(std::string_view output);

}  // namespace korvanest::providers::backup_restore
