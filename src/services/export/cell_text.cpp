/*
 * Turns result cells into the text of export files: CSV fields and records, JSON rows and SQL
 * literals. The CSV functions take a CsvDialect, normally built once from the options, and append
 * to the caller's string, either from JSON values or from the cells of a text page; both paths end
 * in the same field writers, so quoting agrees. JSON rows and SQL literals choose their form from
 * the value's type plus per-column hints. Nothing here keeps state between calls apart from one
 * constant null value.
 */
#include "services/export/cell_text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "sql/import_rows.hpp"
#include "support/base64.hpp"

namespace korvanest::services::export_ {

namespace sql = korvanest::sql;

namespace {

// A static null, so that a missing cell can be bound to a reference that stays valid.
const json& null_json() {
  static const json value;
  return value;
}

// Besides the delimiter and the quote, a CR or LF forces quotes, since a bare one would end the
// record early for a reader.
bool needs_quotes(std::string_view text, const CsvDialect& d) {
  for (const char c : text) {
    if (c == d.delimiter || c == d.quote || c == '\r' || c == '\n') return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (const char c : text) {
    out.push_back(c);
    // A quote inside the text is doubled: a"b becomes "a""b".
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
}

// Looks at the first character alone, so "1=2" doesn't count, while "=A1", "+1" and a leading tab
// do.
bool starts_like_formula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

// A text value's field: the empty text as two quotes (NULL is nothing),
// the formula guard when asked for, quoted when needed (and always when it
// reads like a binary value's \x field).
void append_text_field(std::string& out, const CsvDialect& d, std::string_view text) {
  if (text.empty()) {
    out.push_back(d.quote);
    out.push_back(d.quote);
    return;
  }
  // Decided before the formula guard, so a text that takes this branch is quoted but gets no
  // apostrophe.
  if (sql::is_hex_bytes_field(text) || (d.quote_number_texts && sql::is_number_literal(text))) {
    append_quoted(out, text, d.quote);
    return;
  }
  // "=A1" becomes '=A1. The quoting test runs on the guarded text because the apostrophe may
  // itself be the quote character; the field is then '''=A1'.
  if (d.escape_formulas && starts_like_formula(text)) {
    const std::string guarded = "'" + std::string(text);
    if (needs_quotes(guarded, d)) append_quoted(out, guarded, d.quote);
    else out += guarded;
    return;
  }
  if (needs_quotes(text, d)) append_quoted(out, text, d.quote);
  else out += text;
}

// A number's, a boolean's or a document's field: its text, quoted when needed.
void append_rendered_field(std::string& out, const CsvDialect& d, std::string_view text) {
  if (needs_quotes(text, d)) append_quoted(out, text, d.quote);
  else out += text;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (const char c : bytes) {
    // The cast keeps the index in 0 to 15; a negative char would shift to a negative index. The
    // bytes 0A FF give \x0aff.
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// A binary value's field: Base64 in a binary column, \x and hex elsewhere.
void append_bytes_field(std::string& out, const CsvDialect& d, std::string_view bytes, bool bytes_column) {
  // Empty bytes stay distinct from NULL in both forms: two quotes in a binary column, a bare \x
  // elsewhere.
  if (bytes_column) append_text_field(out, d, base64_encode(bytes));
  else out += hex_text(bytes);
}

// The view borrows the value's bytes, so the value must outlive it. The caller checks the type
// first, as get_binary throws for any other.
std::string_view bytes_of(const json& value) {
  const auto& b = value.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

void append_field(std::string& out, const CsvDialect& d, const json& value) {
  // NULL is a field with nothing in it, and an empty text is two quotes, so a reader can tell them
  // apart.
  if (value.is_null()) return;
  if (value.is_string()) {
    append_text_field(out, d, value.get_ref<const std::string&>());
    return;
  }
  if (value.is_number_integer()) {
    // The common numeric cell, written without building a string for it.
    char buf[24];
    // The longest 64-bit integers take 20 characters, so the buffer can't run out. Unsigned values
    // need their own branch: one above the int64 maximum would come out negative through the
    // signed read.
    const std::to_chars_result written = value.is_number_unsigned()
                                             ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                                             : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
    append_rendered_field(out, d, std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)));
    return;
  }
  append_rendered_field(out, d, cell_text(value));
}

// A dump of a nested value re-indented to sit at member depth.
void append_indented(std::string& out, const json& value) {
  // Scalars and empty containers fit on one line, such as [] or {}, and need no indenting.
  if (!value.is_structured() || value.empty()) {
    out += value.dump(-1, ' ', false, json::error_handler_t::strict);
    return;
  }
  const std::string text = value.dump(2, ' ', false, json::error_handler_t::strict);
  for (const char c : text) {
    out.push_back(c);
    // The dump escapes line breaks inside strings, so each real one belongs to the layout and
    // shifting it changes no data.
    if (c == '\n') out += "  ";
  }
}

void append_pg_array_element(std::string& out, const json& value);

// Writes the PostgreSQL array form: [1,[2,null]] becomes {1,{2,NULL}} and an empty array becomes
// {}. It and the element writer call each other for nested arrays, hence the declaration above.
void append_pg_array(std::string& out, const json& array) {
  out.push_back('{');
  bool first = true;
  for (const json& item : array) {
    if (!first) out.push_back(',');
    first = false;
    append_pg_array_element(out, item);
  }
  out.push_back('}');
}

void append_pg_array_element(std::string& out, const json& value) {
  if (value.is_null()) {
    out += "NULL";
    return;
  }
  if (value.is_array()) {
    append_pg_array(out, value);
    return;
  }
  if (value.is_number() || value.is_boolean()) {
    out += cell_text(value);
    return;
  }
  // Quoted always, so that empty texts, blanks, commas, braces and the word
  // NULL keep their meaning; backslash and quote escaped for the array parser.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  out.push_back('"');
  for (const char c : text) {
    // The text a"b becomes "a\"b". This is only the array parser's escaping; CSV or SQL quoting is
    // applied on top by the caller.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string quote_text(std::string_view text, SqlDialect dialect) {
  std::string out;
  // The three extra characters are the two quotes and the N prefix; doubled or escaped characters
  // may still make the string grow.
  out.reserve(text.size() + 3);
  if (dialect == SqlDialect::Mssql) out.push_back('N');
  out.push_back('\'');
  const bool mysql = dialect == SqlDialect::Mysql;
  for (const char c : text) {
    // MySQL: line breaks, NUL and Ctrl-Z escaped (as mysqldump writes them),
    // so that a client reading the file line by line keeps a CR.
    if (mysql && (c == '\r' || c == '\n' || c == '\0' || c == '\x1A')) {
      out.push_back('\\');
      out.push_back(c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\0' ? '0' : 'Z');
      continue;
    }
    out.push_back(c);
    // O'Brien becomes 'O''Brien', or N'O''Brien' for Mssql. A backslash is doubled for MySQL only,
    // where it starts an escape; in the other dialects it is written as it stands.
    if (c == '\'') out.push_back('\'');
    else if (c == '\\' && mysql) out.push_back('\\');
  }
  out.push_back('\'');
  return out;
}

// The hex digits of the bytes that Base64 text holds; none when the text is
// not Base64.
std::optional<std::string> hex_of_base64(const std::string& base64, bool upper) {
  std::string bytes;
  try {
    bytes = base64_decode(base64);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
  }
  return hex;
}

// The binary literal of Base64 text; empty when the text is not Base64.
std::string binary_literal(const std::string& base64, SqlDialect dialect) {
  const auto hex = hex_of_base64(base64, true);
  // An empty result can't be mistaken for empty bytes, whose literal still has its prefix, such as
  // 0x or X''.
  if (!hex) return {};
  switch (dialect) {
    case SqlDialect::Postgresql: return "'\\x" + *hex + "'::bytea";
    case SqlDialect::Mssql: return "0x" + *hex;
    default: return "X'" + *hex + "'";
  }
}

}  // namespace

// Options that are missing or empty keep the CsvDialect defaults. Only the first byte of a
// delimiter or quote setting counts, so ";;" gives a semicolon.
CsvDialect csv_dialect_from(const std::optional<CsvExportOptions>& options) {
  CsvDialect d;
  if (!options) return d;
  if (options->delimiter && !options->delimiter->empty()) {
    const std::string& t = *options->delimiter;
    // Accepts both a real tab and the two characters backslash and t.
    d.delimiter = (t == "\\t" || t == "\t") ? '\t' : t.front();
  }
  if (options->quote_char && !options->quote_char->empty()) d.quote = options->quote_char->front();
  // The setting holds the escape as typed, a backslash and a letter, not a real line break. Any
  // other value leaves the default terminator.
  if (options->line_break) {
    if (*options->line_break == "\\n") d.terminator = "\n";
    else if (*options->line_break == "\\r") d.terminator = "\r";
  }
  d.header = options->include_headers.value_or(true);
  d.escape_formulas = options->escape_formulas.value_or(false);
  return d;
}

// Null and the empty text both give an empty string here, so a caller that must keep them apart
// has to test for null first, as append_field does. The strict handler makes the dump throw on
// invalid UTF-8 instead of replacing it.
std::string cell_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return {};
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::binary: return base64_encode(bytes_of(value));
    default: return value.dump(-1, ' ', false, json::error_handler_t::strict);
  }
}

std::string pg_array_text(const json& array) {
  std::string out;
  append_pg_array(out, array);
  return out;
}

void append_csv_record(std::string& out, const CsvDialect& d, const std::vector<const json*>& cells) {
  // A record without columns is written as an empty quoted field, so that the row doesn't become a
  // blank line.
  if (cells.empty()) {
    out.push_back(d.quote);
    out.push_back(d.quote);
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(d.delimiter);
    // The cells are borrowed pointers, and a null pointer stands for NULL.
    const json& value = cells[i] ? *cells[i] : null_json();
    if (value.is_binary()) {
      // The column flags may be shorter than the record; a column beyond their end counts as not
      // set.
      append_bytes_field(out, d, bytes_of(value), i < d.bytes_columns.size() && d.bytes_columns[i]);
      continue;
    }
    // Must come before append_field, which would write the array as JSON text.
    if (value.is_array() && i < d.pg_arrays.size() && d.pg_arrays[i]) {
      append_rendered_field(out, d, pg_array_text(value));
      continue;
    }
    append_field(out, d, value);
  }
  out += d.terminator;
}

// Writes one row of a text page. Each entry of at names the page column that goes to that output
// position, so columns can be reordered or left out. The caller must pass a row that lies within
// the page, as it isn't checked here.
void append_csv_text_record(std::string& out, const CsvDialect& d, const domain::ports::TextPage& page,
                            std::size_t row, const std::vector<int>& at) {
  if (at.empty()) {
    out.push_back(d.quote);
    out.push_back(d.quote);
  }
  const std::size_t width = page.columns.size();
  for (std::size_t j = 0; j < at.size(); ++j) {
    if (j) out.push_back(d.delimiter);
    const int i = at[j];
    // A negative or too large index marks an output column the page doesn't have; its delimiter is
    // already written, so the field stays empty and later fields keep their place.
    if (i < 0 || static_cast<std::size_t>(i) >= width) continue;
    // Cells lie row after row: with 3 columns, row 2 and column 1 is cell 7.
    const auto& cell = page.cells[row * width + static_cast<std::size_t>(i)];
    using Kind = domain::ports::TextCell::Kind;
    // A cell of any other kind than the three below writes nothing, like a NULL. The binary flags
    // are looked up by output position j, not by page column i.
    if (cell.kind == Kind::Text) append_text_field(out, d, page.text(cell));
    else if (cell.kind == Kind::Rendered) append_rendered_field(out, d, page.text(cell));
    else if (cell.kind == Kind::Bytes) append_bytes_field(out, d, page.text(cell), j < d.bytes_columns.size() && d.bytes_columns[j]);
  }
  out += d.terminator;
}

// Names pass through the same path as text cells, so they are quoted and guarded alike. Whether a
// header is wanted is for the caller to decide, since d.header isn't read here.
void append_csv_header(std::string& out, const CsvDialect& d, const std::vector<std::string>& names) {
  std::vector<json> values;
  values.reserve(names.size());
  for (const auto& n : names) values.emplace_back(n);
  std::vector<const json*> cells;
  // Pointers are taken only once the vector is complete, so no reallocation can leave them
  // dangling.
  for (const auto& v : values) cells.push_back(&v);
  append_csv_record(out, d, cells);
}

// Makes repeated column names distinct and keeps their order. The first use of a name stays as it
// is; later ones get the lowest free number from 2 up. The names a, a, a_2 become a, a_3, a_2: a_2
// is skipped because it is a real column further on.
std::vector<std::string> unique_member_names(const std::vector<std::string>& names) {
  std::unordered_set<std::string> taken(names.begin(), names.end());
  std::unordered_set<std::string> used;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (used.insert(name).second) {
      out.push_back(name);
      continue;
    }
    for (int n = 2;; ++n) {
      std::string candidate = name + "_" + std::to_string(n);
      // The first test avoids names from the input, the second avoids names already given out, so
      // a, a, a becomes a, a_2, a_3.
      if (!taken.count(candidate) && used.insert(candidate).second) {
        out.push_back(std::move(candidate));
        break;
      }
    }
  }
  return out;
}

// Accepts an optional minus, digits and an optional fraction, but no exponent. "-0.50" passes;
// "007", ".5", "1." and "1e5" don't. Texts that pass are written unquoted into JSON and SQL, so
// loosening this changes both outputs.
bool is_json_number_text(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const std::size_t int_len = i - int_start;
  // A zero may stand alone before the point but may not lead other digits.
  if (int_len == 0 || (int_len > 1 && t[int_start] == '0')) return false;
  if (i < t.size() && t[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == frac_start) return false;
  }
  return i == t.size();
}

// Wraps bytes in an object that marks them as binary, so they can't be confused with ordinary
// text. The bytes 01 02 give {"$binary":{"base64":"AQI=","subType":"00"}}.
json marked_binary(const json::binary_t& bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return json{{"$binary", {{"base64", base64_encode(view)}, {"subType", "00"}}}};
}

// Writes one object with a member per line and no separator after the closing brace. Names are
// written as given, so the caller must make them unique first. A row shorter than the names is
// filled up with null.
void append_json_row(std::string& out, const std::vector<std::string>& names, const std::vector<json>& row,
                     const std::vector<bool>& numeric, const std::vector<bool>& bytes) {
  if (names.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += "  ";
    out += json(names[i]).dump(-1, ' ', false, json::error_handler_t::strict);
    out += ": ";
    const json& value = i < row.size() ? row[i] : null_json();
    // A number that arrived as text goes out digit for digit without quotes; parsing it first
    // could round a long decimal. Text that isn't a plain number stays a JSON string.
    if (value.is_string() && i < numeric.size() && numeric[i] && is_json_number_text(value.get_ref<const std::string&>())) {
      out += value.get_ref<const std::string&>();
    } else if (value.is_binary()) {
      if (i < bytes.size() && bytes[i]) append_indented(out, json(base64_encode(bytes_of(value))));
      else append_indented(out, marked_binary(value.get_binary()));
    } else {
      append_indented(out, value);
    }
    // JSON allows no comma after the last member.
    out += i + 1 < names.size() ? ",\n" : "\n";
  }
  out += "}";
}

namespace {
// A bytea[] value with each Base64 element written as the \x and hex
// digits the bytea input reads; an element that is no Base64 stays.
json hex_byte_elements(const json& array) {
  json out = json::array();
  for (const json& item : array) {
    // Inner arrays are converted the same way, so the nesting is kept.
    if (item.is_array()) {
      out.push_back(hex_byte_elements(item));
      continue;
    }
    if (!item.is_string()) {
      out.push_back(item);
      continue;
    }
    const auto hex = hex_of_base64(item.get_ref<const std::string&>(), false);
    // "AQI=" becomes \x0102. append_pg_array later doubles the backslash, and the array parser
    // takes it back to one.
    out.push_back(hex ? json("\\x" + *hex) : item);
  }
  return out;
}
}  // namespace

// The value's type picks the form, and the hint refines it for strings and arrays only. A result
// is a complete literal, with its quotes where it needs them, ready to stand in a statement.
std::string sql_literal(const json& value, SqlDialect dialect, SqlColumnHint hint) {
  switch (value.type()) {
    case json::value_t::null: return "NULL";
    case json::value_t::boolean: {
      const bool b = value.get<bool>();
      // These two dialects get their booleans as 1 and 0.
      if (dialect == SqlDialect::Mysql || dialect == SqlDialect::Mssql) return b ? "1" : "0";
      return b ? "TRUE" : "FALSE";
    }
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (hint.is_bytes) {
        std::string literal = binary_literal(text, dialect);
        // A text that isn't Base64 falls through and is written like any other text, so the cell
        // isn't lost.
        if (!literal.empty()) return literal;
      }
      if (hint.is_exact_number && is_json_number_text(text)) return text;
      return quote_text(text, dialect);
    }
    case json::value_t::array:
      // With the array hint, [1,null] becomes '{1,NULL}' for PostgreSQL. In other cases the array
      // is written as quoted JSON text.
      if (hint.is_array && dialect == SqlDialect::Postgresql) {
        std::string text;
        append_pg_array(text, hint.bytes_elements ? hex_byte_elements(value) : value);
        return quote_text(text, dialect);
      }
      return quote_text(value.dump(-1, ' ', false, json::error_handler_t::strict), dialect);
    case json::value_t::object:
      return quote_text(value.dump(-1, ' ', false, json::error_handler_t::strict), dialect);
    case json::value_t::binary: {
      // The cell is bytes, whatever its column is declared as.
      std::string literal = binary_literal(base64_encode(bytes_of(value)), dialect);
      return literal.empty() ? "X''" : literal;
    }
    default:
      // A negative zero as a float literal: "-0.0" would be the decimal 0
      // negated, which has no sign.
      if (value.is_number_float() && value.get<double>() == 0 && std::signbit(value.get<double>())) {
        return dialect == SqlDialect::Postgresql ? "'-0'" : "-0e0";
      }
      // Numbers are written as JSON writes them. A NaN or an infinity has no JSON form and is
      // dumped as null, which SQL reads as NULL.
      return value.dump();
  }
}

}  // namespace korvanest::services::export_
