// Small statement helpers shared by the SQL providers: the EXPLAIN prefix,
// the one table of a plain query, and a result cell as plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

// Trimmed, without a leading EXPLAIN word.
std::string strip_explain_keyword(std::string_view sql);

// The one table of a plain single-table SELECT: (schema or empty, table),
// names unquoted. Joins, set operations, WITH, several tables or a name of
// three parts give none. `dialect` chooses the quoting rules (PostgreSQL's
// double quotes, MySQL's backticks).
std::optional<std::pair<std::string, std::string>> extract_single_table_ref(std::string_view sql,
                                                                            ParserDialect dialect);

// The prefix of a failed write's message, named by what it is: "Insert
// execution failed: ", "Delete execution failed: ", "Update execution
// failed: " (INSERT, REPLACE and the like; DELETE; UPDATE), else "Statement
// execution failed: ". Read from the statement's first word, past comments.
std::string write_failure_prefix(std::string_view sql, SqlDialect dialect);

// Null -> "", a string -> its characters, anything else -> compact JSON.
std::string json_value_to_text(const nlohmann::ordered_json& value);

}  // namespace korvanest::sql
