// An owned libpq result (text format) with the typed reads that catalogue
// operations use. A read fails (nullopt, or PgError from the *_or_throw
// forms) when the column is missing, the value is NULL, or its text does not
// parse as the type asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/postgres/pg_error.hpp"

struct pg_result;

namespace korvanest::providers::database::postgres {

struct PgResultDeleter {
  void operator()(pg_result* r) const noexcept;
};
using PgResultPtr = std::unique_ptr<pg_result, PgResultDeleter>;

// Column reference: a position, or a name looked up once per read.
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(PgResultPtr result) : result_(std::move(result)) {}

  const pg_result* raw() const noexcept { return result_.get(); }
  pg_result* raw() noexcept { return result_.get(); }
  int size() const noexcept;
  int columns() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  int column_index(std::string_view name) const;  // -1 when missing
  bool is_null(int row, int col) const;

  std::optional<std::string_view> text(int row, int col) const;
  std::optional<std::string_view> text(int row, std::string_view name) const;
  std::optional<std::int64_t> i64(int row, std::string_view name) const;
  std::optional<std::int64_t> i64(int row, int col) const;
  std::optional<std::int16_t> i16(int row, std::string_view name) const;
  std::optional<std::int32_t> i32(int row, int col) const;
  std::optional<bool> boolean(int row, std::string_view name) const;
  // A one-dimensional text array; NULL elements make the read fail.
  std::optional<std::vector<std::string>> text_array(int row, std::string_view name) const;

  // The failure a read of this column would report, for the operations that
  // must fail on an unreadable key field.
  PgError read_error(int row, std::string_view name, std::string_view wanted) const;

  std::string text_or(int row, std::string_view name, std::string_view fallback) const;
  std::optional<std::string> opt_text(int row, std::string_view name) const;

 private:
  PgResultPtr result_;
};

// Parses the text form of a one-dimensional array literal ("{a,"b c",NULL}")
// into its elements (nullopt for NULL). Nested arrays and dimension
// decorations fail (nullopt).
std::optional<std::vector<std::optional<std::string>>> parse_flat_array_literal(std::string_view text);

}  // namespace korvanest::providers::database::postgres
