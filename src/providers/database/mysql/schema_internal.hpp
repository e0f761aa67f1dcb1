// What the catalogue files share and mysql_provider.hpp keeps private: the
// quoting of names, a catalogue row read by column name, bound text values
// and the catalogue statement's failure mapping.
#pragma once

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "sql/sql_quote.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::mysql {

namespace sql = korvanest::sql;

namespace schema_detail {

inline constexpr auto kSchemaDialect = sql::SqlDialect::Mysql;

inline std::string q(std::string_view name) { return sql::quote_identifier(kSchemaDialect, name); }

// A catalogue row read by column name (case-insensitive: servers differ in
// the letter case of information_schema names).
class Row {
 public:
  // Only a reference to rows is kept, so they must outlive this object, and index must name an
  // existing row because it is not checked.
  Row(const MyRows& rows, std::size_t index) : rows_(rows), index_(index) {}
  // The first field whose name matches wins. None can mean a missing column, a NULL or text that
  // is not valid UTF-8.
  std::optional<std::string> text(std::string_view column) const {
    for (std::size_t i = 0; i < rows_.fields.size(); ++i) {
      if (iequal(rows_.fields[i].name, column)) return at(i);
    }
    return std::nullopt;
  }
  // A column past the row's end gives none, as NULL does.
  std::optional<std::string> at(std::size_t i) const {
    if (i >= rows_.rows[index_].size()) return std::nullopt;
    const auto& cell = rows_.rows[index_][i];
    if (!cell || !is_valid_utf8(*cell)) return std::nullopt;
    return *cell;
  }
  // An empty string stands for a missing value here, so use text() where the two must be told
  // apart.
  std::string required(std::string_view column) const { return text(column).value_or(std::string()); }
  // The whole text has to be a number that fits: "42" gives 42, while "42a", an empty text and
  // 9223372036854775808, one above the largest value, give none.
  std::optional<std::int64_t> i64(std::string_view column) const {
    auto t = text(column);
    if (!t) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc() || end != t->data() + t->size()) return std::nullopt;
    return v;
  }

 private:
  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The cast matters because std::tolower is undefined for negative values other than EOF,
      // which a plain char may hold.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
  const MyRows& rows_;
  std::size_t index_;
};

// Values are bound in the order given, so they must follow the order of the placeholders in the
// statement. Being bound, they need no quoting.
inline MyParams text_params(const std::vector<std::string>& values) {
  MyParams out;
  for (const auto& v : values) out.push_back(bind_db_value(DbValue(v)));
  return out;
}

}  // namespace schema_detail

}  // namespace korvanest::providers::database::mysql

// Catalogue statements fail with `code` and `prefix`, through the
// lost-connection mapping.
#define MY_CATALOG(out, code, prefix, sql_text, ...)                                         \
  do {                                                                                        \
    std::optional<MyError> failure_;                                                          \
    std::string sql_ = sql_text;                                                              \
    std::vector<std::string> args_{__VA_ARGS__};                                              \
    try {                                                                                     \
      out = co_await catalog(std::move(sql_), std::move(args_));                              \
    } catch (const MyError& e) {                                                              \
      failure_ = e;                                                                           \
    }                                                                                         \
    if (failure_) throw map_driver_error(driver_error(code, prefix, *failure_), *failure_);   \
  } while (false)
