// What a statement can make the server run, asked of the server's own
// catalogue: the questions, and the judgement of their answers.
//
// The text is read for the names it holds (seeds): names called, operators
// written (and the comparison operators that IN, BETWEEN, CASE, DISTINCT,
// ORDER BY, GROUP BY, set operations and joins use unwritten), and every
// other name, which may be a relation or a type. Every object of the
// catalogue that a seed can stand for is taken, in every schema (which one
// the server resolves is not known here), and from each, every object of the
// user's that it can make the server run (PostgreSQL, in one recursive
// question):
//   - a view: what its stored definition depends on;
//   - a table with row-level security: what its policies for reading use;
//     its partitions and children; the types of its columns; the support
//     functions of its indexes' operator classes and access methods;
//   - a function: its support functions when it is an aggregate, what its
//     default arguments and SQL-standard body use, its argument and result
//     types, its planner support function;
//   - an operator: its function, estimators, commutator and negator, and
//     its operand types;
//   - a type: its input, output, send, receive, type-modifier and analyze
//     functions; the checks of a domain; the parts of an array, a domain, a
//     composite or a range type (and a range's functions); the casts from
//     and to it; the operators of the seeds' names on it; the operator
//     class functions on it.
// Dependencies on the server's own objects are not recorded by the
// catalogue, so the stored definitions (views, policies, domain checks,
// SQL-standard bodies, default arguments) are also read, as the server
// prints them, for the calls of built-in functions they hold. A SQL
// function with a body given as text is followed into that text, which is
// read as the statement was, in the next round.
//
// The objects found are judged one by one (function_rules): a built-in by
// what pg_proc says of it and the lists; anything of the user's or of an
// extension that runs code may run only as plain SQL. A foreign table, a
// table or index access method of an extension, a function in any other
// language, and whatever the question cannot describe refuse.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

struct ReachSeeds {
  std::vector<std::string> functions;  // names directly followed by "("
  std::vector<std::string> fields;     // PostgreSQL: names read as a row's field (f(row) written row.f)
  std::vector<std::string> operators;  // PostgreSQL
  std::vector<std::string> words;      // every name, as the server reads it
  // MySQL/MariaDB, where a qualified name stands for that schema's object:
  // `functions` and `words` hold the unqualified ones, these the others.
  std::vector<std::pair<std::string, std::string>> qualified_functions;  // (schema, name)
  std::vector<std::pair<std::string, std::string>> qualified_words;
  bool empty() const {
    return functions.empty() && fields.empty() && operators.empty() && words.empty() && qualified_functions.empty() &&
           qualified_words.empty();
  }
  // Adds what `other` holds and this does not.
  void merge(const ReachSeeds& other);
};

// The seeds of a text (a statement, a view's definition, a function's body).
// Empty for a text that does not lex.
ReachSeeds reach_seeds(std::string_view text, ParserDialect dialect);

// The comparison operators that constructs use without writing them, added
// to the seeds when the text holds such a construct.
std::span<const std::string_view> implicit_operators();

// One question to the catalogue: its text and the texts bound to $1, $2 ...
// in it, so that the text is the same for every statement asked about and
// the server can keep its plan.
struct CatalogueQuestion {
  std::string sql;
  std::vector<std::string> params;
  // The same question with the values written in, for a caller that binds
  // none; empty when there are no params.
  std::string literal;
  const std::string& unbound_sql() const { return params.empty() ? sql : literal; }
};

// PostgreSQL: the whole question of one round, in one statement. Its rows:
// (row, kind, oid, parent_kind, parent_oid, edge, name, schema, flags,
// language, body, columns), `row` 'e' for an edge of the reach and 'f' for the facts
// of one object (see PgReachObject).
std::string pg_reach_sql(const ReachSeeds& seeds);
// The same with the seeds' lists bound as four text[] values.
CatalogueQuestion pg_reach_question(const ReachSeeds& seeds);

// One object the reach found. kind: 'p' function, 'r' relation, 't' type,
// 'o' operator.
struct PgReachObject {
  char kind = 'p';
  unsigned long oid = 0;
  std::string name;
  std::string schema;
  // 'p': volatility, prokind, 'b' for a SQL-standard body ('-' else);
  // 'r': relkind, 'a' when its access method is not the server's ('-' else);
  // 't': typtype; 'o': empty.
  std::string flags;
  std::string language;  // 'p' only
  // 'p': the body of the user's SQL function given as text; 'r': a view's
  // definition as the server prints it; 'o': its operand types.
  std::string body;
  std::vector<std::string> columns;  // 'r': its columns' names
  bool built_in() const { return oid < 16384; }
};

struct PgReachEdge {
  std::pair<char, unsigned long> object;
  std::pair<char, unsigned long> parent;  // kind '\0' for a seed
  std::string edge;
};

struct PgReach {
  std::map<std::pair<char, unsigned long>, PgReachObject> objects;
  std::vector<PgReachEdge> edges;
};

// The rows of pg_reach_sql, read; nothing when a row has not its shape.
std::optional<PgReach> read_pg_reach(const std::vector<std::vector<json>>& rows);

struct ReachJudgement {
  std::optional<std::string> refusal;  // why the statement may not run without asking
  std::vector<std::string> bodies;     // texts of the user's SQL functions, read in the next round
  std::vector<std::string> views;      // definitions of the user's views reached
  std::set<std::string> secret_relations;  // relations reached that hold a secret-named column
};

// `named_rule`: the assistant's caution by name (is_blocked_function) on top.
ReachJudgement judge_pg_reach(const PgReach& reach, bool named_rule);

// MySQL/MariaDB: the stored functions the seeds' calls can stand for, and
// the views their names can stand for, with their definitions: rows of
// (kind 'f' or 'v', schema, name, definition). Nothing to ask: empty.
std::string my_reach_sql(const ReachSeeds& seeds);
// The loadable functions (mysql.func) of any of the names; these are called
// like built-ins and absent from information_schema.
std::string my_loadable_function_lookup_sql(const std::vector<std::string>& names);
// The server's own lists of built-in function names and keywords (MariaDB
// 10.6 and later), for when mysql.func cannot be read.
std::string my_builtin_function_list_sql(const std::vector<std::string>& names);

}  // namespace korvanest::sql
