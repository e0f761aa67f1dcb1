// A structural SQL parser: not a grammar of the four dialects, but exactly
// the facts the classifier and the paging wrapper need — statement types, the
// WITH clause and its bodies, set operations, LIMIT/FETCH, locking clauses,
// INTO targets, TOP, RETURNING, EXPLAIN and PRAGMA.
//
// It is deliberately suspicious: an unclosed string or comment, unbalanced
// parentheses, a ";" inside parentheses, a MySQL executable comment, nesting
// deeper than kMaxNesting or anything it cannot place makes the whole parse
// fail, and callers then give their cautious answer. SQL Server statements
// need no ";" between them, so there a query ends at the next statement
// keyword and the rest is parsed as further statements.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

inline constexpr int kMaxNesting = 200;

enum class StatementType : unsigned char {
  Query,  // SELECT, VALUES, TABLE, set operations, WITH ... followed by one of them
  Insert,
  Update,
  Delete,
  Copy,
  Merge,
  Truncate,
  CreateView,
  CreateTable,
  CreateIndex,
  AlterTable,
  AlterIndex,
  AlterView,
  Drop,  // tables, views, indexes, schemas, databases, sequences, types, roles
  DropFunction,
  CreateExtension,
  CreateSchema,
  CreateDatabase,
  CreateFunction,
  CreateSequence,
  CreateType,
  StartTransaction,
  SetTransaction,
  Commit,
  Rollback,
  Savepoint,
  ReleaseSavepoint,
  AnalyzeTable,
  Call,
  AttachDatabase,
  SetVariable,
  Use,
  Grant,
  Revoke,
  Pragma,
  ShowVariable,
  ShowCreate,
  ShowColumns,
  ShowTables,
  Show,          // MySQL: every other SHOW form (DATABASES, PROCESSLIST, INDEX, GRANTS, ...)
  ExplainTable,  // EXPLAIN or DESCRIBE of a table name
  Explain,       // EXPLAIN of a statement
  Other,
};

enum class BodyKind : unsigned char {
  Select,
  Nested,        // ( query )
  SetOperation,  // UNION, INTERSECT, EXCEPT
  Values,
  Table,         // TABLE name
  Insert,        // the data-changing bodies occur in WITH clauses only
  Update,
  Delete,
  Merge,
  Other,         // a WITH body that is not a query
};

struct ParsedQuery;

struct QueryBody {
  QueryBody() = default;
  QueryBody(QueryBody&&) noexcept = default;
  QueryBody& operator=(QueryBody&&) noexcept = default;
  ~QueryBody();

  BodyKind kind = BodyKind::Other;
  bool has_into = false;  // Select: SELECT ... INTO target
  bool has_top = false;   // Select (SQL Server): SELECT TOP n
  std::unique_ptr<ParsedQuery> nested;               // Nested
  std::unique_ptr<QueryBody> left;                   // SetOperation
  std::unique_ptr<QueryBody> right;                  // SetOperation
};

struct CommonTableExpression {
  std::string name;
  std::unique_ptr<ParsedQuery> query;
};

struct ParsedQuery {
  std::vector<CommonTableExpression> with;
  QueryBody body;
  bool has_limit = false;   // its own LIMIT (LIMIT ALL and LIMIT NULL are no limit)
  bool has_fetch = false;   // its own FETCH FIRST/NEXT
  bool has_offset = false;
  bool has_order_by = false;  // its own ORDER BY
  bool has_unusual_tail = false;    // e.g. MySQL PROCEDURE ANALYSE()
  std::size_t locking_clauses = 0;  // FOR UPDATE/SHARE, LOCK IN SHARE MODE, lock hints; anywhere inside
  bool has_into = false;            // an INTO target anywhere inside
  // A data-changing statement anywhere inside: in a WITH clause at any depth,
  // or a parenthesised INSERT/UPDATE/DELETE/MERGE.
  bool contains_modifying = false;
};

// A call `name(...)` anywhere in a statement; a qualified name by its last
// part, unquoted. `offset` is the byte position of that part in the text.
struct FunctionCallRef {
  std::string name;
  std::size_t offset = 0;
};

struct ParsedStatement {
  StatementType type = StatementType::Other;
  std::size_t begin = 0;  // byte range in the parsed text
  std::size_t end = 0;
  std::unique_ptr<ParsedQuery> query;  // Query; also the WITH clause of a data-changing statement
  bool has_returning = false;          // INSERT/UPDATE/DELETE ... RETURNING (SQL Server: OUTPUT without INTO)
  bool explain_analyze = false;
  std::unique_ptr<ParsedStatement> explained;
  std::vector<std::string> pragma_name;  // the name parts, unquoted
  bool pragma_has_value = false;
  // Every function call in every clause and nested query, table functions in
  // FROM included, in reading order (the name after INTO is a target, not a
  // call). For EXPLAIN: those of the explained statement.
  std::vector<FunctionCallRef> function_calls;
  // SQL Server: the plain words of table hints, WITH (NOLOCK, UPDLOCK) or
  // the older `t (UPDLOCK)`, as written.
  std::vector<std::string> table_hints;
  // SHOW: the first word after FULL/EXTENDED/GLOBAL/SESSION, upper-cased.
  std::string show_word;
  // MySQL: INTO OUTFILE or INTO DUMPFILE anywhere in the statement.
  bool writes_server_file = false;
};

// Every statement of the text, or nothing when any part fails to parse. An
// empty text (or only blanks, comments and ";") gives an empty list.
std::optional<std::vector<ParsedStatement>> parse_sql(std::string_view text, ParserDialect dialect);

}  // namespace korvanest::sql
