// The result of one executed statement as providers build it and the front
// end receives it, its column descriptions, and the compact JSON writers.
//
// The writers append straight into one growing buffer; no intermediate JSON
// tree is built for a result. Integers in cells are written exactly (unsigned
// values above the signed 64-bit range included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::domain {

using json = nlohmann::ordered_json;

// Class of a statement. Values above Unknown read as unknown.
enum class StatementKind : std::uint8_t { Read = 0, Write = 1, Ddl = 2, Tcl = 3, Utility = 4, Unknown = 5 };
// "Read", "Write", "DDL", "TCL", "Utility", "Unknown" (messages).
std::string_view statement_kind_display_name(StatementKind kind);
// "read", "write", "ddl", "tcl", "utility", "unknown" (JSON).
std::string_view statement_kind_json_name(StatementKind kind);

enum class ColumnEditability : std::uint8_t { Native = 0, Degraded = 1, Readonly = 2 };
std::string_view column_editability_name(ColumnEditability value);

enum class TypeStructure : std::uint8_t { Base = 0, Enum = 1, Domain = 2, Composite = 3, Range = 4, Pseudo = 5 };
std::string_view type_structure_name(TypeStructure value);

// Note the order differs from the DbValue tags from 6 on.
enum class ColumnValueKind : std::uint8_t {
  Null = 0,
  Bool,
  Int32,
  Int64,
  Float32,
  Float64,
  Decimal,
  String,
  Bytes,
  Date,
  Time,
  Datetime,
  Interval,
  Uuid,
  Inet,
  Array,
  Json,
  Ejson,
};
std::string_view column_value_kind_name(ColumnValueKind kind);

// One result column. Lists of it are also what get_columns and the
// introspection operations answer, so ColumnInfo names the same record.
struct ResultColumn {
  std::string name;
  std::string type;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<std::string> native_type_name;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  bool auto_increment = false;
  ColumnEditability editability = ColumnEditability::Native;
  std::optional<TypeStructure> type_structure;
  // Absent: no single value kind (written as the group "variant").
  std::optional<ColumnValueKind> kind;
  // The table column the values come from, as the server names it, where
  // the engine says (the isolated reads of PostgreSQL and MySQL/MariaDB): absent
  // for a computed value, empty when the server named a column that could
  // not be looked up. Not sent to the front end.
  std::optional<std::string> source_column;

  bool operator==(const ResultColumn&) const = default;
};
using ColumnInfo = ResultColumn;

using ResultRow = std::vector<json>;

// What a rollback that could not undo everything says to the user.
inline constexpr std::string_view kKeptChangesWarning =
    "Some changes were kept: a table changed in this transaction cannot roll back (it uses a non-transactional "
    "engine such as MyISAM or Aria), so its changes stay.";
// The same when a statement inside the transaction had committed it.
inline constexpr std::string_view kCommittedPartWarning =
    "Some changes were kept: a statement in this transaction committed it (a COMMIT inside a procedure), so the "
    "rollback took back only what came after that commit.";

// What a statement of a tab's transaction did to it, as the server says.
inline constexpr std::string_view kTransactionEndedWarning =
    "The statement ended the open transaction (a COMMIT or ROLLBACK it ran): the tab is no longer in a "
    "transaction.";
inline constexpr std::string_view kTransactionRestartedWarning =
    "The statement committed the open transaction and the server went on in a new one: a ROLLBACK now takes back "
    "only what came after that commit.";

struct QueryResult {
  std::optional<std::int64_t> estimated_count;
  // Present only when the automatic row limit cut the result; holds the limit.
  std::optional<std::uint64_t> auto_limit_applied;
  // Milliseconds as the provider measured them.
  std::optional<std::int64_t> execution_time;
  std::vector<ResultColumn> columns;
  // Cell i of a row belongs to column i; cells are already JSON.
  std::vector<ResultRow> rows;
  std::vector<std::string> row_keys;
  std::vector<std::string> warnings;
  std::optional<std::string> query_plan;
  std::optional<std::string> error;
  // A statement of a tab session that changed the session (USE, SET
  // search_path): the session's current database and schema afterwards.
  std::optional<std::string> session_database;
  std::optional<std::string> session_schema;
  // A ROLLBACK (or ROLLBACK TO SAVEPOINT) that left changes in place: a
  // table it touched cannot roll back (MariaDB/MySQL MyISAM, Aria, ...).
  // Written as "kept": what stays, in words; absent otherwise.
  std::optional<std::string> kept;
  // A read whose rows are kept out of the answer (see RowSpill): the id
  // they are read by; `rows` is then empty and `total_rows` counts them.
  std::optional<std::string> kept_result_id;
  // For writes and DDL: the number of rows affected.
  std::uint64_t total_rows = 0;
  // A write's outcome as the server's own client words it, where the server
  // says more than one number (MySQL/MariaDB, whose count above is the rows
  // matched: "Rows matched: 10  Changed: 0  Warnings: 0"); absent otherwise.
  std::optional<std::string> info;
  // The result sets a statement answered after this one, in order (a MySQL
  // or MariaDB CALL of a procedure that selects several times); each is
  // complete in itself. Written as "moreResults" when there are any.
  std::vector<QueryResult> more_results;
  std::uint64_t rows_in_page = 0;
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
  std::uint32_t contract_version = 1;
  bool is_read_only = false;
  StatementKind kind = StatementKind::Unknown;

  bool operator==(const QueryResult&) const = default;
};

// The smaller answer of a write: how many rows it affected.
struct WriteResult {
  std::uint64_t rows_affected = 0;
  // The server's own words about it (QueryResult::info).
  std::optional<std::string> info;
  // An engine whose writes answer with a value (Redis: INCR's new number,
  // LPUSH's length, SET's OK): that answer as a grid, which the page shows
  // in place of a row count.
  std::optional<QueryResult> reply;
  bool operator==(const WriteResult&) const = default;
};

// Compact JSON writers. Strings are escaped as JSON requires (invalid UTF-8
// becomes U+FFFD rather than failing the whole result).
// With rows_in_pieces, "rows" says only how many there are, {"pieces":N}:
// they went to the page ahead of the answer.
void write_query_result_json(std::string& out, const QueryResult& result, bool rows_in_pieces = false);
std::string serialize_query_result_to_json(const QueryResult& result);
std::string serialize_query_result_rows_in_pieces(const QueryResult& result);
// An answer whose rows are kept (kept_result_id): its first rows as the
// grid reads them (`rows_text`, a JSON array) and their "cut" list (a JSON
// array, or empty for none) in place of its rows, "resultId" beside them.
std::string serialize_kept_query_result(const QueryResult& result, std::string_view rows_text,
                                        std::string_view cut_text);
// "columns":[...] — the key and the array.
void write_result_columns_json(std::string& out, const std::vector<ResultColumn>& columns);
// "rows":[...] — the key and the array.
void write_result_rows_json(std::string& out, const std::vector<ResultRow>& rows);
// One row's array of cells.
void append_result_row_json(std::string& out, const ResultRow& row);
// One column object, without a key.
void write_result_column_json(std::string& out, const ResultColumn& column);
// How deep a cell value may nest when written. Deeper values come only from
// a hostile or broken server; writing them would exhaust the thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 1000;
// One JSON value, compact. SYS_002 for a value nested deeper than
// kMaxJsonNesting (nothing is appended then beyond what was written).
void append_json_value(std::string& out, const json& value);
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes around it: a piece of a longer string, cut
// between characters.
void append_json_string_body(std::string& out, std::string_view text);

}  // namespace korvanest::domain
