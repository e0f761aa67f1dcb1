// The statements of an import built from its rows: the multi-row INSERT and
// PostgreSQL's COPY ... FROM STDIN with its data.
#include "sql/import_rows.hpp"

#include <unordered_set>

#include "sql/import_rows_internal.hpp"

namespace korvanest::sql {
using namespace import_detail;

namespace {

// The declared type and its families of each column, by the rows' columns.
struct ColumnClasses {
  // Views, not copies: the declared type text belongs to the caller's map, which must outlive this
  // struct. An entry is nullopt when the column has no declared type.
  std::vector<std::optional<std::string_view>> types;
  // Parallel to types by index. A column without a declared type keeps the default TypeClass, for
  // which plain() is true.
  std::vector<TypeClass> classes;
};

ColumnClasses classify_columns(const std::vector<std::string>& columns, const ColumnTypes* declared_types) {
  ColumnClasses out;
  out.types.resize(columns.size());
  out.classes.resize(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!declared_types) continue;
    if (auto it = declared_types->find(columns[c]); it != declared_types->end()) {
      out.types[c] = it->second;
      out.classes[c] = classify(it->second);
    }
  }
  return out;
}

// Columns in first-seen order over the rows' keys.
template <typename Rows>
std::vector<std::string> row_columns(const Rows& rows) {
  std::vector<std::string> columns;
  // Only guards against duplicates; the order comes from the vector, since a hash set has none.
  std::unordered_set<std::string> seen;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const json& row = *rows[n];
    if (!row.is_object()) {
      throw AppError::from_message(ErrorCode::VALID_001, "row " + std::to_string(n + 1) + " is not an object");
    }
    // Rows of one file mostly have the same keys in the same order.
    const auto& object = row.get_ref<const json::object_t&>();
    // Equal size and equal keys at each position mean the row can add no column, so the set
    // lookups are skipped. With columns a, b a row keyed b, a fails the comparison and takes the
    // loop below, which then adds nothing. Indexing from begin() needs an object type that stores
    // its entries in a random-access sequence.
    if (n > 0 && object.size() == columns.size()) {
      bool same = true;
      for (std::size_t c = 0; c < object.size() && same; ++c) same = object.begin()[static_cast<std::ptrdiff_t>(c)].first == columns[c];
      if (same) continue;
    }
    for (const auto& item : row.items()) {
      if (seen.insert(item.key()).second) columns.push_back(item.key());
    }
  }
  // Reached when each row is an empty object; without this the statement would have an empty
  // column list.
  if (columns.empty()) throw AppError::from_message(ErrorCode::VALID_001, "The rows have no columns");
  return columns;
}

// The row's value of column c: looked up by position first (the rows' keys
// are mostly in the columns' order), by name otherwise.
const json& value_of(const json& row, const std::vector<std::string>& columns, std::size_t c) {
  // Static because the function returns a reference, which must stay valid after the call. A key
  // the row lacks thus reads the same as an explicit null.
  static const json null_value;
  const auto& object = row.get_ref<const json::object_t&>();
  // With columns a, b, c and a row holding a and c, position 1 holds c rather than b, so b is
  // searched by name and gives null; position 2 is past the row's end, so c is found by name.
  if (c < object.size()) {
    const auto& entry = object.begin()[static_cast<std::ptrdiff_t>(c)];
    if (entry.first == columns[c]) return entry.second;
  }
  const auto found = row.find(columns[c]);
  return found == row.end() ? null_value : *found;
}

// The pointers hold only while the vector lives and is not resized.
std::vector<const json*> pointers_to(const std::vector<json>& rows) {
  std::vector<const json*> out;
  out.reserve(rows.size());
  for (const json& row : rows) out.push_back(&row);
  return out;
}

}  // namespace

InsertStatement build_insert_rows_sql(SqlDialect dialect, const ObjectName& table, const std::vector<json>& rows,
                                      const ColumnTypes* declared_types) {
  return build_insert_pointed_rows_sql(dialect, table, pointers_to(rows), declared_types);
}

InsertStatement build_insert_pointed_rows_sql(SqlDialect dialect, const ObjectName& table,
                                              const std::vector<const json*>& rows, const ColumnTypes* declared_types) {
  if (rows.empty()) throw AppError::from_message(ErrorCode::VALID_001, "No rows to insert");
  const std::string target = quote_table_reference(dialect, table);
  const std::vector<std::string> columns = row_columns(rows);
  ColumnClasses classes = classify_columns(columns, declared_types);
  if (dialect == SqlDialect::Sqlite) {
    // A column with no declared type also compares unequal to the rowid type and gets the
    // affinity. Only the rowid alias keeps its conversion errors, because the fallback below
    // depends on this flag.
    for (std::size_t c = 0; c < classes.classes.size(); ++c) {
      classes.classes[c].affinity = classes.types[c] != kSqliteRowidType;
    }
  }

  InsertStatement out;
  out.sql = "INSERT INTO " + target + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    require_name("Column", columns[c]);
    if (c > 0) out.sql += ", ";
    out.sql += quote_identifier(dialect, columns[c]);
  }
  out.sql += ") VALUES ";

  for (std::size_t n = 0; n < rows.size(); ++n) {
    out.sql += n == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string& column = columns[c];
      const json& value = value_of(*rows[n], columns, c);
      std::optional<DbValue> coerced;
      try {
        coerced = coerce_classified(value, classes.types[c], classes.classes[c]);
      } catch (const AppError& error) {
        // An error code that does not parse counts as IMPORT_001, so it can still take the
        // affinity fallback.
        const auto code = parse_error_code(error.code()).value_or(ErrorCode::IMPORT_001);
        // SQLite's declared type is an affinity: a text or number its family
        // does not take is stored as it is, as SQLite itself stores it.
        const bool affinity = classes.classes[c].affinity;
        // For example "abc" in an INTEGER column is bound as the text "abc". Other codes, such as
        // RES_003 for an array, still fail the build.
        if (affinity && code == ErrorCode::IMPORT_001 && value.is_string()) {
          coerced = make_db_value<std::string>(value.get<std::string>());
        } else if (affinity && code == ErrorCode::IMPORT_001 && value.is_number()) {
          // 1.5 refused by an integer column is bound as the double 1.5. An integer gets here when
          // it exceeds the signed range, such as 9223372036854775808; with the empty TypeClass,
          // coerce_number binds its digits as text.
          coerced = value.is_number_float() ? make_db_value<double>(value.get<double>())
                                            : coerce_classified(value, std::nullopt, TypeClass{});
        } else {
          throw AppError::from_message(code, "row " + std::to_string(n + 1) + ", column '" + column + "': " +
                                                 error.message());
        }
      }
      if (c > 0) out.sql += ", ";
      if (!coerced) {
        out.sql += "NULL";
        continue;
      }
      // The placeholder index is the count of values bound so far, so it must be taken before the
      // push. NULL literals use no index: a row 1, null, 3 at the start gives placeholder 0, NULL,
      // placeholder 1.
      out.sql += bind_placeholder(dialect, out.values.size());
      out.values.push_back(std::move(*coerced));
      // Pushed together with the value so that names[i] is the column of values[i].
      out.names.push_back(column);
    }
    out.sql += ")";
  }
  return out;
}

std::optional<CopyRows> build_copy_rows(const ObjectName& table, const std::vector<json>& rows,
                                        const ColumnTypes* declared_types) {
  return build_copy_pointed_rows(table, pointers_to(rows), declared_types);
}

std::optional<CopyRows> build_copy_pointed_rows(const ObjectName& table, const std::vector<const json*>& rows,
                                                const ColumnTypes* declared_types) {
  constexpr SqlDialect dialect = SqlDialect::Postgresql;
  if (rows.empty()) throw AppError::from_message(ErrorCode::VALID_001, "No rows to insert");
  const std::string target = quote_table_reference(dialect, table);
  const std::vector<std::string> columns = row_columns(rows);
  // No affinity is set here, so a value its column refuses is an error and is not kept as text.
  const ColumnClasses classes = classify_columns(columns, declared_types);

  CopyRows out;
  out.statement = "COPY " + target + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    require_name("Column", columns[c]);
    if (c > 0) out.statement += ", ";
    out.statement += quote_identifier(dialect, columns[c]);
  }
  out.statement += ") FROM STDIN";

  for (std::size_t n = 0; n < rows.size(); ++n) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const json& value = value_of(*rows[n], columns, c);
      // A raw tab can only be a separator, since append_copy_text escapes the tabs inside values.
      if (c > 0) out.data.push_back('\t');
      // Text into a column of no converting family is written as it stands,
      // the value coerce_import_value would bind, without a copy.
      if (value.is_string() && classes.classes[c].plain()) {
        append_copy_text(out.data, value.get_ref<const std::string&>());
        continue;
      }
      std::optional<DbValue> coerced;
      try {
        coerced = coerce_classified(value, classes.types[c], classes.classes[c]);
      } catch (const AppError& error) {
        const auto code = parse_error_code(error.code()).value_or(ErrorCode::IMPORT_001);
        throw AppError::from_message(code, "row " + std::to_string(n + 1) + ", column '" + columns[c] + "': " +
                                               error.message());
      }
      // One value of a kind COPY does not write, such as a double, gives up the data built for all
      // rows, and the caller gets nullopt instead of an error. Rows after it have not been checked
      // by then. A nullopt from the conversion is written as the null marker.
      if (!append_copy_value(out.data, coerced ? *coerced : DbValue())) return std::nullopt;
    }
    // Ends each row, the last one included.
    out.data.push_back('\n');
  }
  return out;
}

}  // namespace korvanest::sql
