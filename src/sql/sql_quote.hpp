// Identifier quoting, placeholders and object names for the SQL builders.
//
// Names always travel apart (database, schema, name) and every part is
// quoted here; a dotted text from outside is split by split_qualified_name,
// which understands quoted parts and refuses anything it cannot place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

// SQL Server [..] with "]" doubled; MySQL `..` with "`" doubled; every other
// dialect ".." with '"' doubled. Never fails.
std::string quote_identifier(SqlDialect dialect, std::string_view name);

// $n on PostgreSQL, @Pn on SQL Server, ? elsewhere; index counts from 0.
std::string bind_placeholder(SqlDialect dialect, std::size_t index);

// A table, view or routine. PostgreSQL uses schema and name (the database is
// the connection's); MySQL qualifies by database (or schema when no database
// is given); SQLite by schema only (the attached database: main, temp, ...);
// SQL Server uses all three, schema "dbo" by default when a database is given.
struct ObjectName {
  std::string database;
  std::string schema;
  std::string name;
};

struct QualifiedName {
  std::string schema;  // empty when the text had one part
  std::string name;
};

// Splits "schema.name" as typed or listed: parts may be quoted with the
// dialect's quotes ("a.b"."c", [a.b].[c], `a`.`b`). Fails with VALID_004 for
// an empty part, an unclosed quote or more than two parts.
QualifiedName split_qualified_name(SqlDialect dialect, std::string_view text);

// The quoted reference to an object; VALID_004 when the name is empty or a
// part holds a NUL byte (the drivers would cut the statement there).
std::string quote_table_reference(SqlDialect dialect, const ObjectName& object);

// A string literal for the few texts that cannot take parameters: "'" doubled,
// backslashes doubled on MySQL, N'...' on SQL Server. VALID_004 on a NUL byte.
std::string quote_string_literal(SqlDialect dialect, std::string_view text);

// VALID_004 when a name is empty or holds a NUL byte; `what` names it in the message.
void require_name(std::string_view what, std::string_view name);

}  // namespace korvanest::sql
