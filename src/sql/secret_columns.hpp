// Columns named like secrets, and the statements whose results could carry
// their values past the masking of the assistant's tools.
//
// The tools mask a result column when its label or its source column (the
// table column the server says the values come from) is named like a
// secret. A value the server computes has no source column: a secret inside
// an expression ('x' || password, CONCAT(name, ':', password)), in a
// condition (WHERE password LIKE 'a%' answers one question a row), in a set
// operation (whose columns take the first branch's sources), in a scalar
// subquery, or a whole row of a table that holds one (row_to_json(u)). Such
// statements are refused instead.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

// Named like a password, a secret, a key or a token (ASCII case-insensitive,
// by part of the name).
bool is_secret_column_name(std::string_view column);

enum class SecretText {
  Statement,       // what runs: a secret column may stand as a select-list item, renamed or not
  ViewDefinition,  // a view's columns keep their names as sources: a secret column may not be renamed
  FunctionBody,    // a function's result has no source column: no secret column at all
};

// Why the text shows a secret-named column where the result could not mask
// it, or nothing. `secret_relations`: relations (lower-case names) known to
// hold a secret-named column, whose whole rows carry it (PostgreSQL).
std::optional<std::string> secret_column_refusal(std::string_view text, ParserDialect dialect, SecretText kind,
                                                 const std::set<std::string>& secret_relations = {});

}  // namespace korvanest::sql
