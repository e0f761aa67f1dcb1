#include "providers/database/postgres/value_conversion.hpp"

#include "support/base64.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvanest::providers::database::postgres {

namespace {

constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

json text_json(std::string_view text) { return json(std::string(text)); }

std::string_view non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Infinity" : "-Infinity";
}

// A decimal number as (sign, significant digits, exponent of the last
// digit), so that "1.50", "15e-1" and "1.5" compare equal.
struct DecimalForm {
  bool negative = false;
  std::string digits;
  long exponent = 0;
  bool operator==(const DecimalForm&) const = default;
};

DecimalForm decimal_form(std::string_view s) {
  DecimalForm out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) out.negative = s[i++] == '-';
  long exponent = 0;
  bool fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
      continue;
    }
    out.digits += s[i];
    if (fraction) --exponent;
  }
  if (i < s.size()) {
    long written = 0;
    std::from_chars(s.data() + i + 1 + (i + 1 < s.size() && s[i + 1] == '+'), s.data() + s.size(), written);
    exponent += written;
  }
  const auto first = out.digits.find_first_not_of('0');
  if (first == std::string::npos) return DecimalForm{};
  out.digits.erase(0, first);
  while (out.digits.back() == '0') {
    out.digits.pop_back();
    ++exponent;
  }
  out.exponent = exponent;
  return out;
}

// Whether the document's number is written back as the server wrote it
// (jsonb keeps a numeric's scale: 1.10 is not written 1.1).
bool exact_float(double value, const std::string& written) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc() || decimal_form(std::string_view(buf, end - buf)) != decimal_form(written)) return false;
  return json(value).dump() == written;
}

// Builds the document in the same pass that looks for numbers whose double
// differs from their text (one lexer pass per cell: the row path of large
// exports spends much of its time here). Stops at the first such number.
class ExactDocument {
 public:
  explicit ExactDocument(json& root) : dom_(root, false) {}
  bool inexact = false;
  bool errored() const { return dom_.is_errored(); }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // The page reads numbers as doubles: an integer beyond 2^53 - 1 would be
  // shown, and written back, as its neighbour.
  bool number_integer(json::number_integer_t v) {
    if (v < -kMaxSafeInteger || v > kMaxSafeInteger) {
      inexact = true;
      return false;
    }
    return dom_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(kMaxSafeInteger)) {
      inexact = true;
      return false;
    }
    return dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& written) {
    if (!exact_float(v, written)) {
      inexact = true;
      return false;
    }
    return dom_.number_float(v, written);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

json convert_scalar(std::string_view text, CellKind kind) {
  switch (kind) {
    case CellKind::Bool:
      if (text == "t") return true;
      if (text == "f") return false;
      return nullptr;
    case CellKind::Int: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return nullptr;
      return v;
    }
    case CellKind::Int8: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return nullptr;
      if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return v;
      return text_json(text);
    }
    case CellKind::Float: {
      double v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return nullptr;
      // JSON has no number for these; the column's type tells the page the text is a number.
      if (!std::isfinite(v)) return text_json(non_finite_text(v));
      return v;
    }
    case CellKind::Numeric:
      return text_json(text);
    case CellKind::Json: {
      json doc;
      ExactDocument builder(doc);
      const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
      // A number a double cannot hold as written would be shown rounded:
      // such a document travels as the server's text. So do a JSON null
      // and a JSON string, so that they stay apart from SQL NULL and from
      // a text: a string cell of a json column is always the document's text.
      if (builder.inexact) return text_json(text);
      if (!parsed || builder.errored()) return nullptr;
      if (doc.is_null() || doc.is_string()) return text_json(text);
      return doc;
    }
    case CellKind::Bytea: {
      std::string bytes;
      if (!decode_bytea_text(text, bytes)) return nullptr;
      return base64_encode(bytes);
    }
    case CellKind::Array:
    case CellKind::Text:
      break;
  }
  return text_json(text);
}

// Recursive reader of the array text form: {a,"b",NULL,{c}}.
class ArrayReader {
 public:
  ArrayReader(std::string_view text, const CellPlan& plan) : text_(text), plan_(plan) {}

  bool read(json& out) {
    if (!expect('{')) return false;
    out = json::array();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (peek() == '{') {
        json inner;
        if (!read(inner)) return false;
        out.push_back(std::move(inner));
      } else if (peek() == '"') {
        std::string item;
        if (!quoted(item)) return false;
        out.push_back(convert_scalar(item, plan_.element));
      } else {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != plan_.delimiter && text_[pos_] != '}') ++pos_;
        std::string_view item = text_.substr(start, pos_ - start);
        if (item.empty()) return false;
        if (item == "NULL") out.push_back(nullptr);
        else out.push_back(convert_scalar(item, plan_.element));
      }
      if (peek() == plan_.delimiter) {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool expect(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool quoted(std::string& item) {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') ++pos_;
      if (pos_ >= text_.size()) return false;
      item += text_[pos_++];
    }
    return expect('"');
  }

  std::string_view text_;
  const CellPlan& plan_;
  std::size_t pos_ = 0;
};

std::string reported_name(Oid32 oid, const PgTypeCache& types, CellPlan& plan) {
  if (auto info = types.find(oid)) {
    plan.cell = info->cell;
    plan.delimiter = info->delimiter;
    if (info->cell == CellKind::Array) {
      auto element = types.find(info->element);
      plan.element = element ? element->cell : CellKind::Text;
      if (plan.element == CellKind::Array) plan.element = CellKind::Text;
    }
    return info->name;
  }
  plan.cell = CellKind::Text;
  return "oid_" + std::to_string(oid);
}

bool is_key_column(const pg_result* r, int col, const PrimaryKeyMap& keys) {
  const Oid32 table = PQftable(r, col);
  if (table == 0) return false;
  auto it = keys.find(table);
  if (it == keys.end()) return false;
  const int attnum = PQftablecol(r, col);
  for (int k : it->second) {
    if (k == attnum) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<Oid32> result_type_oids(const pg_result* result) {
  std::vector<Oid32> out;
  const int n = PQnfields(result);
  for (int i = 0; i < n; ++i) out.push_back(PQftype(result, i));
  return out;
}

std::vector<Oid32> result_table_oids(const pg_result* result) {
  std::vector<Oid32> out;
  const int n = PQnfields(result);
  for (int i = 0; i < n; ++i) {
    Oid32 t = PQftable(result, i);
    if (t != 0 && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

ResultShape describe_result(const pg_result* result, const PgTypeCache& types, const PrimaryKeyMap& keys) {
  ResultShape shape;
  const int n = PQnfields(result);
  shape.columns.reserve(n);
  shape.plans.reserve(n);
  for (int i = 0; i < n; ++i) {
    CellPlan plan;
    const Oid32 oid = PQftype(result, i);
    std::string name = reported_name(oid, types, plan);
    domain::ResultColumn column;
    column.name = PQfname(result, i);
    auto kind = column_kind_for(oid, name);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    column.type = std::move(name);
    column.kind = kind.kind;
    column.editability = kind.editability;
    column.nullable = true;
    column.primary_key = is_key_column(result, i, keys);
    shape.columns.push_back(std::move(column));
    shape.origins.emplace_back(PQftable(result, i), PQftablecol(result, i));
    shape.plans.push_back(plan);
  }
  return shape;
}

json convert_cell(std::string_view text, const CellPlan& plan) {
  if (plan.cell != CellKind::Array) return convert_scalar(text, plan.cell);
  // A decorated literal ("[0:1]={1,2}") keeps its bounds only as text.
  if (text.empty() || text.front() != '{') return text_json(text);
  ArrayReader reader(text, plan);
  json out;
  if (!reader.read(out) || !reader.at_end()) return nullptr;
  return out;
}

void convert_row(const pg_result* result, int row, const ResultShape& shape, std::vector<json>& out) {
  const int n = static_cast<int>(shape.plans.size());
  out.clear();
  out.reserve(n);
  for (int col = 0; col < n; ++col) {
    if (PQgetisnull(result, row, col)) {
      out.emplace_back(nullptr);
      continue;
    }
    std::string_view text(PQgetvalue(result, row, col), static_cast<std::size_t>(PQgetlength(result, row, col)));
    out.push_back(convert_cell(text, shape.plans[col]));
  }
}

namespace {

void append_cell(domain::ports::TextPage& page, std::string_view text, domain::ports::TextCell::Kind kind) {
  page.cells.push_back({page.data.size(), text.size(), kind});
  page.data.append(text);
}

// A text the caller keeps until the page is handed over: a large one is
// referred to where it stands instead of copied.
void append_lasting_cell(domain::ports::TextPage& page, std::string_view text, domain::ports::TextCell::Kind kind,
                         bool lasting) {
  if (!lasting || text.size() < kOutsideCellBytes) return append_cell(page, text, kind);
  page.cells.push_back({page.outside.size(), text.size(), kind, true});
  page.outside.push_back(text);
}

// A jsonb document (an object or an array) as its compact dump, straight
// from the server's text without building it: the whitespace outside
// strings is dropped. Only where the bytes are sure to be the dump's:
// strings without escapes and of ASCII only, integers of at most 15 digits
// (exact as doubles), no other numbers. False, with nothing appended, for
// any other document, which then goes the long way.
// With `max_depth`, a document nested deeper is refused as well.
bool append_compact_document(std::string_view text, domain::ports::TextPage& page,
                             std::size_t max_depth = std::size_t(-1)) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
  std::size_t depth = 0;
  std::string& out = page.data;
  const std::size_t start = out.size();
  out.reserve(start + text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto refuse = [&] {
    out.resize(start);
    return false;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < n) {
        const auto b = static_cast<unsigned char>(text[end]);
        if (b == '"' || b == '\\' || b >= 0x80 || b < 0x20) break;
        ++end;
      }
      if (end >= n || text[end] != '"') return refuse();
      out.append(text.data() + i, end + 1 - i);
      i = end + 1;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t digits = i + (c == '-' ? 1 : 0);
      std::size_t end = digits;
      while (end < n && text[end] >= '0' && text[end] <= '9') ++end;
      const std::size_t count = end - digits;
      if (count == 0 || count > 15 || (count > 1 && text[digits] == '0') || (c == '-' && text[digits] == '0')) {
        return refuse();
      }
      if (end < n && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return refuse();
      out.append(text.data() + i, end - i);
      i = end;
    } else {
      // Brackets, braces, ':' and ',', and the letters of true, false, null.
      if (c == '{' || c == '[') {
        if (++depth > max_depth) return refuse();
      } else if (c == '}' || c == ']') {
        --depth;
      }
      out.push_back(c);
      ++i;
    }
  }
  page.cells.push_back({start, out.size() - start, domain::ports::TextCell::Kind::Rendered});
  return true;
}

// The kinds both text writers take straight from the server's text: texts
// and numerics as they stand, integers as their digits (the server writes
// them canonically, so they are the JSON number's; beyond 2^53 - 1 a text),
// booleans as true and false. False, with nothing appended, for any other
// kind or text, which the caller then writes its own way.
bool append_plain_cell(std::string_view text, CellKind kind, domain::ports::TextPage& page, bool lasting) {
  using Kind = domain::ports::TextCell::Kind;
  switch (kind) {
    case CellKind::Text:
    case CellKind::Numeric:
      append_lasting_cell(page, text, Kind::Text, lasting);
      return true;
    case CellKind::Int:
    case CellKind::Int8: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return false;
      const bool as_text = kind == CellKind::Int8 && (v < -kMaxSafeInteger || v > kMaxSafeInteger);
      append_cell(page, text, as_text ? Kind::Text : Kind::Rendered);
      return true;
    }
    case CellKind::Bool:
      if (text == "t") append_cell(page, "true", Kind::Rendered);
      else if (text == "f") append_cell(page, "false", Kind::Rendered);
      else return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_export_cell(std::string_view text, const CellPlan& plan, domain::ports::TextPage& page, bool lasting) {
  using Kind = domain::ports::TextCell::Kind;
  if (append_plain_cell(text, plan.cell, page, lasting)) return;
  switch (plan.cell) {
    case CellKind::Array:
      // The array's own text ({1,NULL,"a b"}), which the column reads back.
      append_lasting_cell(page, text, Kind::Text, lasting);
      return;
    case CellKind::Json:
      if (append_compact_document(text, page)) return;
      break;
    default:
      break;
  }
  const json value = convert_cell(text, plan);
  switch (value.type()) {
    case json::value_t::null: return append_cell(page, {}, Kind::Null);
    case json::value_t::boolean: return append_cell(page, value.get<bool>() ? "true" : "false", Kind::Rendered);
    case json::value_t::string: return append_cell(page, value.get_ref<const std::string&>(), Kind::Text);
    default: return append_cell(page, value.dump(-1, ' ', false, json::error_handler_t::strict), Kind::Rendered);
  }
}

void append_grid_cell(std::string_view text, const CellPlan& plan, bool jsonb, domain::ports::TextPage& page,
                      bool lasting) {
  using Kind = domain::ports::TextCell::Kind;
  if (append_plain_cell(text, plan.cell, page, lasting)) return;
  // Only jsonb: the server has already dropped the duplicate members a json
  // text may hold, which the document built from it would not keep.
  if (plan.cell == CellKind::Json && jsonb && append_compact_document(text, page, domain::kMaxJsonNesting)) return;
  const json value = convert_cell(text, plan);
  switch (value.type()) {
    case json::value_t::null: return append_cell(page, {}, Kind::Null);
    case json::value_t::string: return append_cell(page, value.get_ref<const std::string&>(), Kind::Text);
    default: {
      const std::size_t start = page.data.size();
      domain::append_json_value(page.data, value);
      page.cells.push_back({start, page.data.size() - start, Kind::Rendered});
      return;
    }
  }
}

namespace detail {

std::size_t unescape_copy_field(const char* field, std::size_t size, char* out) {
  // Every escape is longer than the byte it stands for, so `out` never
  // passes the byte being read: `out` may be `field` itself.
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < size) {
    const void* found = std::memchr(field + i, '\\', size - i);
    const std::size_t run = found ? static_cast<std::size_t>(static_cast<const char*>(found) - (field + i)) : size - i;
    if (out + o != field + i) std::memmove(out + o, field + i, run);
    o += run;
    i += run;
    if (i >= size) break;
    if (i + 1 >= size) {  // a backslash at the very end stays
      out[o++] = '\\';
      break;
    }
    const char next = field[++i];
    char value = next;  // the backslash kept the next byte as it is
    switch (next) {
      case 'b': value = '\b'; break;
      case 'f': value = '\f'; break;
      case 'n': value = '\n'; break;
      case 'r': value = '\r'; break;
      case 't': value = '\t'; break;
      case 'v': value = '\v'; break;
      default:
        if (next >= '0' && next <= '7') {
          int v = next - '0';
          for (int k = 0; k < 2 && i + 1 < size && field[i + 1] >= '0' && field[i + 1] <= '7'; ++k) {
            v = v * 8 + (field[++i] - '0');
          }
          value = static_cast<char>(v);
        } else if (next == 'x' && i + 1 < size && hex_value(field[i + 1]) >= 0) {
          int v = hex_value(field[++i]);
          if (i + 1 < size && hex_value(field[i + 1]) >= 0) v = v * 16 + hex_value(field[++i]);
          value = static_cast<char>(v);
        }
    }
    out[o++] = value;
    ++i;
  }
  return o;
}

void unescape_copy_field(std::string_view field, std::string& out) {
  out.resize(field.size());
  out.resize(unescape_copy_field(field.data(), field.size(), out.data()));
}

}  // namespace detail

bool decode_bytea_text(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    if (text.size() % 2 != 0) return false;
    out.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
      int hi = hex_value(text[i]);
      int lo = hex_value(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>((hi << 4) | lo);
    }
    return true;
  }
  // The escape format: "\\" for a backslash, "\ooo" for other bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    int v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      if (i + k >= text.size()) return false;
      char c = text[i + k];
      if (c < '0' || c > '7') return false;
      v = v * 8 + (c - '0');
    }
    out += static_cast<char>(v);
    i += 3;
  }
  return true;
}

}  // namespace korvanest::providers::database::postgres
