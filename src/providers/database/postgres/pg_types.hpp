// What the provider knows of column types: the built-in types of every
// server (fixed OIDs) and the user-defined types of one database, learned
// from its catalogue and kept per pool (OIDs of user types are per database).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/query_result.hpp"
#include "providers/database/postgres/pg_params.hpp"

namespace korvanest::providers::database::postgres {

// How a cell of the type is turned into JSON.
enum class CellKind : std::uint8_t {
  Bool,
  Int,      // int2, int4: a JSON integer
  Int8,     // a JSON integer within 2^53 - 1 of zero, else its decimal text
  Float,    // a JSON number; NaN and infinities become null
  Numeric,  // the server's exact text; NaN and infinities become null
  Json,     // the document itself
  Bytea,    // base64 of the bytes
  Array,    // a JSON array (nested for several dimensions)
  Text,     // the server's text form
};

struct PgTypeInfo {
  Oid32 oid = 0;
  // The type's reported name: upper-case for built-in types ("INT4",
  // "TIMESTAMPTZ", "CHAR" for bpchar, "INT4[]"), the catalogue name for
  // user-defined types ("mood", "_mood").
  std::string name;
  char typtype = 'b';    // b base, c composite, d domain, e enum, p pseudo, r range, m multirange
  char category = 'U';   // pg_type.typcategory
  Oid32 element = 0;     // element type of an array
  Oid32 base = 0;        // base type of a domain
  char delimiter = ',';  // element delimiter of the array's text form
  CellKind cell = CellKind::Text;
  bool builtin = false;
};

// Built-in type by OID; null when the OID is not built in.
const PgTypeInfo* builtin_type(Oid32 oid);
// Built-in OID of a catalogue type name ("int4", "_int4", "timestamptz"); 0 when unknown.
Oid32 builtin_oid_by_name(std::string_view typname);
// Reported name of a built-in type from its catalogue name.
std::string builtin_display_name(Oid32 oid);
// The cell conversion for a type learned from the catalogue.
CellKind cell_kind_for(char typtype, char category, Oid32 element, Oid32 oid);

// The value kind and editability of a result column (by OID and reported
// name): the 17 mapped built-in types are native with their kind; other
// types are strings, native when their upper-cased name is one of the
// well-known SQL type names, read-only otherwise.
struct ColumnKind {
  std::optional<domain::ColumnValueKind> kind;
  domain::ColumnEditability editability = domain::ColumnEditability::Native;
};
ColumnKind column_kind_for(Oid32 oid, std::string_view reported_name);
// The mapped kind of a built-in OID (the 17 types), if any.
std::optional<domain::ColumnValueKind> mapped_value_kind(Oid32 oid);
// Whether a table column of this built-in OID is edited natively: the 17
// mapped types, and json/jsonb, whose cells are edited as their text (the
// server parses it; typed binding sends it with the column's OID).
bool natively_editable(Oid32 oid);

// User-defined types of one database, learned on first sight. Safe for
// concurrent use.
class PgTypeCache {
 public:
  // The type by OID, built-in or learned; nullopt when unknown.
  std::optional<PgTypeInfo> find(Oid32 oid) const;
  // Of these OIDs, the ones neither built in nor learned.
  std::vector<Oid32> unknown(const std::vector<Oid32>& oids) const;
  void learn(PgTypeInfo info);

  // Types by catalogue name, as the column-type resolver read them; used
  // by typed binding to declare a parameter as the column's own type.
  struct NamedType {
    Oid32 oid = 0;
    Oid32 base = 0;
    char typtype = 'b';
  };
  void remember_name(const std::string& typname, NamedType type);
  std::optional<NamedType> by_name(const std::string& typname) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Oid32, PgTypeInfo> learned_;
  std::unordered_map<std::string, NamedType> names_;
  std::unordered_map<std::string, bool> ambiguous_;
};

}  // namespace korvanest::providers::database::postgres
