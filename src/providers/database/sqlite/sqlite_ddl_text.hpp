// Facts read out of the CREATE texts SQLite stores in sqlite_master: CHECK
// constraints of a table, the condition of a partial index, and the timing
// and event of a trigger.
//
// Each works on tokens (the shared SQL lexer with SQLite's rules), so string
// literals, quoted names and comments never count as keywords or brackets:
// a ")" inside 'a)b', the word INSERT in a trigger's body or a column named
// "where x" are seen for what they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/schema_records.hpp"

namespace korvanest::providers::database::sqlite {

// Every CHECK clause, column-level and table-level alike, in text order. The
// name is the CONSTRAINT name (unquoted) or check_1, check_2, ... counting
// only the unnamed ones; the expression is the text inside the parentheses,
// trimmed. A clause that never closes yields nothing.
std::vector<domain::CheckConstraint> parse_check_constraints(std::string_view create_table_sql);

// The text after the index's top-level WHERE, trimmed; absent when it has none.
std::optional<std::string> partial_index_condition(std::string_view create_index_sql);

struct TriggerKind {
  std::string timing;  // "BEFORE", "AFTER", "INSTEAD OF" or "UNKNOWN"
  std::string event;   // "INSERT", "UPDATE", "DELETE" or "UNKNOWN"
};

// From the trigger's header only (CREATE ... TRIGGER name [timing] event ON),
// never from its body. No timing written means BEFORE, as SQLite reads it.
// A text that is not a CREATE TRIGGER gives UNKNOWN for both.
TriggerKind classify_trigger(std::string_view create_trigger_sql);

// The name as written between quotes, quotes removed and doubled quotes made
// single; bare words unchanged.
std::string unquote_name(std::string_view token);

}  // namespace korvanest::providers::database::sqlite
