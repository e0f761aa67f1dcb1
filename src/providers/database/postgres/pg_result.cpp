/*
 * Typed reads over one libpq result, all built on the positional text(), which asks is_null()
 * before it touches a cell. A read by name first turns the name into a position; a missing name
 * becomes -1, which is_null() counts as NULL, so missing columns, missing rows and NULLs all come
 * back as nullopt. The number, boolean and array reads then parse that text and also give nullopt
 * when it does not fit; read_error() works out afterwards which cause applied. The string views
 * point into the libpq result and are valid only while that result lives.
 */
#include "providers/database/postgres/pg_result.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace korvanest::providers::database::postgres {

void PgResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

int PgRows::size() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }
int PgRows::columns() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }

int PgRows::column_index(std::string_view name) const {
  if (!result_) return -1;
  // PQfnumber folds unquoted names to lower case; compare exactly instead.
  const int n = PQnfields(result_.get());
  // When two columns share a name, the leftmost one is found.
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(result_.get(), i)) return i;
  }
  return -1;
}

bool PgRows::is_null(int row, int col) const {
  return !result_ || row >= size() || col < 0 || col >= columns() || PQgetisnull(result_.get(), row, col);
}

std::optional<std::string_view> PgRows::text(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}

std::optional<std::string_view> PgRows::text(int row, std::string_view name) const {
  return text(row, column_index(name));
}

namespace {
template <class T>
std::optional<T> parse_int(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  T v{};
  // from_chars accepts no leading space or plus sign and reports overflow, and the check below
  // rejects leftovers: "12a" stops at the 'a' and fails, and "40000" read as int16 is out of range
  // and fails.
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> PgRows::i64(int row, std::string_view name) const {
  return parse_int<std::int64_t>(text(row, name));
}
std::optional<std::int64_t> PgRows::i64(int row, int col) const { return parse_int<std::int64_t>(text(row, col)); }
std::optional<std::int16_t> PgRows::i16(int row, std::string_view name) const {
  return parse_int<std::int16_t>(text(row, name));
}
std::optional<std::int32_t> PgRows::i32(int row, int col) const { return parse_int<std::int32_t>(text(row, col)); }

std::optional<bool> PgRows::boolean(int row, std::string_view name) const {
  auto t = text(row, name);
  if (!t) return std::nullopt;
  if (*t == "t" || *t == "true") return true;
  if (*t == "f" || *t == "false") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> PgRows::text_array(int row, std::string_view name) const {
  auto t = text(row, name);
  if (!t) return std::nullopt;
  auto items = parse_flat_array_literal(*t);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// Call this after a read has failed: it does not parse the value again, so a readable cell would
// also get the "value is not" message. The column is checked before the row, so a missing name on
// an empty result is reported as a missing column.
PgError PgRows::read_error(int row, std::string_view name, std::string_view wanted) const {
  int col = column_index(name);
  std::string n(name);
  if (col < 0) return PgError(PgErrorKind::Decode, "no column found for name: " + n);
  if (row >= size()) return PgError(PgErrorKind::NoRow, "no rows returned by a query that expected to return at least one row");
  if (is_null(row, col)) {
    return PgError(PgErrorKind::Decode, "error occurred while decoding column \"" + n + "\": unexpected null");
  }
  return PgError(PgErrorKind::Decode,
                 "error occurred while decoding column \"" + n + "\": value is not " + std::string(wanted));
}

// An empty string in the cell is a value and is returned as such; the fallback is used only when
// text() gives nullopt.
std::string PgRows::text_or(int row, std::string_view name, std::string_view fallback) const {
  auto t = text(row, name);
  return std::string(t ? *t : fallback);
}

std::optional<std::string> PgRows::opt_text(int row, std::string_view name) const {
  auto t = text(row, name);
  if (!t) return std::nullopt;
  return std::string(*t);
}

std::optional<std::vector<std::optional<std::string>>> parse_flat_array_literal(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::vector<std::optional<std::string>> out;
  std::size_t i = 1;
  // Index of the closing brace, which ends the last element just as a comma ends the others.
  const std::size_t end = text.size() - 1;
  if (i == end) return out;
  while (i <= end) {
    std::string item;
    bool quoted = false;
    if (text[i] == '{') return std::nullopt;  // nested: not flat
    if (text[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && text[i] != '"') {
        // Drops the backslash so that the next character is taken literally: "a\"b" in quotes
        // yields a"b without ending the element.
        if (text[i] == '\\' && i + 1 < end) ++i;
        item += text[i++];
      }
      if (i >= end) return std::nullopt;
      ++i;  // closing quote
    } else {
      while (i < end && text[i] != ',') item += text[i++];
    }
    // Only the bare word is NULL; a quoted "NULL" is the four-letter string.
    if (!quoted && item == "NULL") out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(item));
    if (i == end) break;
    // Reached with something else only after a closing quote, as in {"a"b}.
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}

}  // namespace korvanest::providers::database::postgres
