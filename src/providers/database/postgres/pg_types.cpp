/*
 * Answers what a type OID or type name means for reading, showing and editing values. Built-in
 * types come from a compiled-in list that is expanded once, on first use, into two lookup maps
 * that do not change afterwards and so are read without a lock. Types of one database are added at
 * run time to PgTypeCache, whose maps share one reader-writer lock. Lookups by OID try the
 * built-in table first, so a learned entry cannot override a built-in type.
 */
#include "providers/database/postgres/pg_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace korvanest::providers::database::postgres {

using domain::ColumnEditability;
using domain::ColumnValueKind;

namespace {

struct RawType {
  Oid32 oid;
  const char* name;
  Oid32 element;
  char typtype;
  char category;
};

// Each line of the included list expands to one initializer, so the macro's argument order must
// match the field order of RawType.
constexpr RawType kRawTypes[] = {
#define PG_BUILTIN_TYPE(oid, name, element, typtype, category) {oid, name, element, typtype, category},
#include "providers/database/postgres/pg_builtin_types.inc"
#undef PG_BUILTIN_TYPE
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Scans the raw list instead of calling builtins(), because display_name() uses it while that
// table is still being constructed, and entering the same static's initialization again would be
// undefined.
const RawType* raw_by_oid(Oid32 oid) {
  for (const auto& t : kRawTypes) {
    if (t.oid == oid) return &t;
  }
  return nullptr;
}

// These have an element type but no braces in their text form, so they must not reach the array
// conversion; they stay Text.
bool is_vector_type(Oid32 oid) { return oid == 22 || oid == 30; }  // int2vector, oidvector: space separated

CellKind builtin_cell_kind(const RawType& t) {
  switch (t.oid) {
    case 16: return CellKind::Bool;
    case 21:
    case 23: return CellKind::Int;
    case 20: return CellKind::Int8;
    case 700:
    case 701: return CellKind::Float;
    case 1700: return CellKind::Numeric;
    // A json value is the text as it was stored (spacing, key order,
    // repeated keys): it stays that text. jsonb is a document.
    case 3802: return CellKind::Json;
    case 17: return CellKind::Bytea;
    default: break;
  }
  if (t.category == 'A' && t.element != 0 && !is_vector_type(t.oid)) return CellKind::Array;
  return CellKind::Text;
}

std::string display_name(const RawType& t) {
  std::string_view n = t.name;
  if (n == "bpchar") return "CHAR";
  if (n == "char") return "\"CHAR\"";
  // Names an array after its element by recursion, so an array of int4 becomes "INT4[]" and one of
  // bpchar "CHAR[]". If the element is not in the list, the array's own name is upper-cased
  // instead.
  if (t.category == 'A' && t.element != 0 && !is_vector_type(t.oid)) {
    if (const RawType* e = raw_by_oid(t.element)) return display_name(*e) + "[]";
  }
  return upper(n);
}

struct BuiltinTable {
  std::unordered_map<Oid32, PgTypeInfo> by_oid;
  std::unordered_map<std::string, Oid32> by_name;
  BuiltinTable() {
    for (const auto& t : kRawTypes) {
      PgTypeInfo info;
      info.oid = t.oid;
      info.name = display_name(t);
      info.typtype = t.typtype;
      info.category = t.category;
      // Cleared for the vector types so that code looking at element does not take them for
      // arrays.
      info.element = is_vector_type(t.oid) ? 0 : t.element;
      info.delimiter = t.element == 603 ? ';' : ',';  // box uses ';'
      info.cell = builtin_cell_kind(t);
      info.builtin = true;
      by_oid.emplace(t.oid, std::move(info));
      by_name.emplace(t.name, t.oid);
    }
  }
};

const BuiltinTable& builtins() {
  // Built on the first call, with thread-safe initialization, and never modified, so the pointers
  // that builtin_type() hands out stay valid until program exit.
  static const BuiltinTable table;
  return table;
}

}  // namespace

const PgTypeInfo* builtin_type(Oid32 oid) {
  const auto& t = builtins().by_oid;
  auto it = t.find(oid);
  return it == t.end() ? nullptr : &it->second;
}

Oid32 builtin_oid_by_name(std::string_view typname) {
  const auto& t = builtins().by_name;
  auto it = t.find(std::string(typname));
  return it == t.end() ? 0 : it->second;
}

std::string builtin_display_name(Oid32 oid) {
  const auto* t = builtin_type(oid);
  return t ? t->name : std::string();
}

// typtype has no influence: a user type is an Array when its category is 'A' and it has an
// element, and Text otherwise, so an enum is shown as its label.
CellKind cell_kind_for(char typtype, char category, Oid32 element, Oid32 oid) {
  if (const auto* b = builtin_type(oid)) return b->cell;
  (void)typtype;
  if (category == 'A' && element != 0) return CellKind::Array;
  return CellKind::Text;
}

std::optional<ColumnValueKind> mapped_value_kind(Oid32 oid) {
  switch (oid) {
    case 16: return ColumnValueKind::Bool;
    case 21:
    case 23: return ColumnValueKind::Int32;
    case 20: return ColumnValueKind::Int64;
    case 700: return ColumnValueKind::Float32;
    case 701: return ColumnValueKind::Float64;
    case 1700: return ColumnValueKind::Decimal;
    case 25:
    case 1043:
    case 1042:
    case 19: return ColumnValueKind::String;
    case 17: return ColumnValueKind::Bytes;
    case 2950: return ColumnValueKind::Uuid;
    case 1114:
    case 1184: return ColumnValueKind::Datetime;
    case 1082: return ColumnValueKind::Date;
    case 1083: return ColumnValueKind::Time;
    default: return std::nullopt;
  }
}

// json and jsonb have no mapped kind, so they are added here by OID; column_kind_for() reaches the
// same answer for them through their names.
bool natively_editable(Oid32 oid) {
  constexpr Oid32 kJson = 114;
  constexpr Oid32 kJsonb = 3802;
  return oid == kJson || oid == kJsonb || mapped_value_kind(oid).has_value();
}

// The OID decides first and the name only for unmapped types: "jsonb" matches JSONB and gives an
// editable String, while an enum "mood" matches nothing and gives a read-only String.
ColumnKind column_kind_for(Oid32 oid, std::string_view reported_name) {
  if (auto kind = mapped_value_kind(oid)) return {kind, ColumnEditability::Native};
  static constexpr std::array<std::string_view, 20> kKnownNames = {
      "BOOL",   "INT2",   "INT4",    "INT8",    "REAL",     "TEXT",     "CHAR",      "JSON",
      "JSONB",  "BIGINT", "FLOAT4",  "FLOAT8",  "BOOLEAN",  "INTEGER",  "NUMERIC",   "DECIMAL",
      "VARCHAR", "SMALLINT", "CHARACTER", "DOUBLE PRECISION"};
  const std::string name = upper(reported_name);
  const bool known = std::find(kKnownNames.begin(), kKnownNames.end(), name) != kKnownNames.end();
  return {ColumnValueKind::String, known ? ColumnEditability::Native : ColumnEditability::Readonly};
}

// Returns a copy, because learn() may overwrite the stored entry once the lock is released.
std::optional<PgTypeInfo> PgTypeCache::find(Oid32 oid) const {
  if (const auto* b = builtin_type(oid)) return *b;
  std::shared_lock lock(mutex_);
  auto it = learned_.find(oid);
  if (it == learned_.end()) return std::nullopt;
  return it->second;
}

std::vector<Oid32> PgTypeCache::unknown(const std::vector<Oid32>& oids) const {
  std::vector<Oid32> out;
  std::shared_lock lock(mutex_);
  for (Oid32 oid : oids) {
    // OID 0 names no type, so there is nothing to look up for it.
    if (oid == 0 || builtin_type(oid) || learned_.count(oid)) continue;
    // Lists each OID once, in order of first appearance: with 16400 not yet learned, {16400, 23,
    // 16400} gives {16400}.
    if (std::find(out.begin(), out.end(), oid) == out.end()) out.push_back(oid);
  }
  return out;
}

void PgTypeCache::learn(PgTypeInfo info) {
  std::unique_lock lock(mutex_);
  // std::move is only a cast here; info.oid is read before the assignment empties info.
  learned_[info.oid] = std::move(info);
}

void PgTypeCache::remember_name(const std::string& typname, NamedType type) {
  std::unique_lock lock(mutex_);
  // emplace keeps the first entry, so seeing the same OID again changes nothing. A different OID
  // marks the name for good, since no method removes the mark, and by_name() then gives nullopt.
  auto [it, inserted] = names_.emplace(typname, type);
  // Two types of the same name in different schemas cannot be told apart
  // by name: declare neither.
  if (!inserted && it->second.oid != type.oid) ambiguous_[typname] = true;
}

std::optional<PgTypeCache::NamedType> PgTypeCache::by_name(const std::string& typname) const {
  std::shared_lock lock(mutex_);
  if (ambiguous_.count(typname)) return std::nullopt;
  auto it = names_.find(typname);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvanest::providers::database::postgres
