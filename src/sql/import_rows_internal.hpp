// What the import files share and import_rows.hpp keeps private: the
// readers of a field's text, a declared type's families and COPY's text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/import_rows.hpp"

namespace korvanest::sql::import_detail {

std::string lower(std::string_view text);
std::string_view trim_blanks(std::string_view s);

std::optional<std::int64_t> read_int64(std::string_view s);
std::optional<double> read_finite_double(std::string_view s);
// NaN and the infinities as PostgreSQL writes them (and "inf"), any case.
std::optional<double> read_special_double(std::string_view s);
// Hyphenated, simple (32 digits), braced or urn:uuid: forms.
std::optional<domain::DbUuid> read_uuid(std::string_view s);

// The families of one declared type, read once per column instead of once
// per value.
struct TypeClass {
  bool json = false;
  bool integer = false;
  bool unsigned_integer = false;  // MySQL's UNSIGNED: up to 2^64 - 1
  bool floating = false;
  bool numeric = false;
  bool boolean = false;
  bool uuid = false;
  bool bytes = false;
  // SQLite: the declared type is an affinity, and a text its family does not
  // read goes as SQLite itself would store it; "NaN" (which no REAL holds)
  // stays a text. Truth words and uuid texts still become 1/0 and the uuid's
  // own form, as an import of such a file into SQLite expects.
  bool affinity = false;
  bool plain() const { return !json && !integer && !floating && !numeric && !boolean && !uuid && !bytes; }
};

TypeClass classify(std::string_view type);

// The bytes of a binary column's text: Base64 or \x and hex digits.
std::optional<domain::DbBytes> read_bytes(std::string_view s);
// Bytes in COPY's text form (\\x and hex digits).
void append_copy_bytes(std::string& out, const domain::DbBytes& bytes);

// The value to bind for a column of declared type and families `t`.
std::optional<DbValue> coerce_classified(const json& value, std::optional<std::string_view> declared_type,
                                         const TypeClass& t);

// Text in COPY's text form: backslash, tab, line feed and carriage return escaped.
void append_copy_text(std::string& out, std::string_view text);
std::string uuid_text(const domain::DbUuid& u);
// The text of a bound value, or false for a kind left to the INSERT path.
bool append_copy_value(std::string& out, const DbValue& value);

}  // namespace korvanest::sql::import_detail
