/*
 * Turns query results into compact JSON by appending to one string that the caller owns. The three
 * serialize functions each start such a string and reach write_result_json, which puts the members
 * in a fixed order and hands columns, rows and cells to their own writers. A cell goes down
 * recursively through append_json_value_at, and cell strings, column names and messages end in
 * append_json_string_body, which does the escaping. No state outlives a call, so the order of the
 * appends is the order of the output, and an exception leaves the text written so far in the
 * buffer.
 */
#include "domain/query_result.hpp"

#include "support/app_error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvanest::domain {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Unsigned, because a plain char may be signed and the comparisons below would then go wrong for
  // bytes from 0x80 up. Example: E2 82 AC gives len 3 and cp 0x2, then 0x82, then 0x20AC; that is
  // at least 0x800, so the answer is 3.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte (80 to BF) standing first, or a byte from F8 up, starts no sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; testing this first keeps the loop below
  // inside the text.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  static constexpr std::array<std::uint32_t, 5> min_for_len = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by len, which is 2 to 4 here. C0 80 decodes to 0, below the minimum 0x80 for two
  // bytes, so it is refused as overlong.
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_unsigned(std::string& out, std::uint64_t v) {
  // The largest value has 20 digits, so to_chars cannot run out of room and its error code can be
  // dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_double(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // Keep a float recognisable as one: 2.0 stays "2.0", not "2".
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Writes its own leading comma, so it may only follow a member already in the object. An absent
// value leaves no trace, not even a null. T must be a string or an integer type: a floating type
// would take the signed branch and lose its fraction.
template <class T>
void append_optional_key(std::string& out, const char* key, const std::optional<T>& value) {
  if (!value) return;
  out += ',';
  append_json_string(out, key);
  out += ':';
  if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, *value);
  } else if constexpr (std::is_signed_v<T>) {
    append_signed(out, *value);
  } else {
    append_unsigned(out, *value);
  }
}

// Adds no comma; the caller puts one before every key but the first.
void append_key(std::string& out, const char* key) {
  append_json_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::string_view statement_kind_display_name(StatementKind kind) {
  // The position in the table is the enumerator's number, so both lists must keep the same order.
  // A number past the end falls back to "Unknown" instead of reading outside the table.
  static constexpr std::array<std::string_view, 6> names = {"Read", "Write", "DDL", "TCL", "Utility", "Unknown"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : "Unknown";
}

std::string_view statement_kind_json_name(StatementKind kind) {
  static constexpr std::array<std::string_view, 6> names = {"read", "write", "ddl", "tcl", "utility", "unknown"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : "unknown";
}

std::string_view column_editability_name(ColumnEditability value) {
  switch (value) {
    case ColumnEditability::Native:
      return "native";
    case ColumnEditability::Degraded:
      return "degraded";
    // Any other number also reads as readonly, the choice that permits least.
    default:
      return "readonly";
  }
}

std::string_view type_structure_name(TypeStructure value) {
  static constexpr std::array<std::string_view, 6> names = {"base", "enum", "domain", "composite", "range", "pseudo"};
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : "pseudo";
}

std::string_view column_value_kind_name(ColumnValueKind kind) {
  // Eighteen names for Null = 0 to Ejson = 17. A kind added to the enum without a name here would
  // be reported as "null".
  static constexpr std::array<std::string_view, 18> names = {
      "null", "bool", "int32", "int64",    "float32",  "float64", "decimal", "string", "bytes",
      "date", "time", "datetime", "interval", "uuid", "inet",    "array",   "json",   "ejson"};
  const auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : "null";
}

namespace {

// Whether none of the eight bytes needs escaping: each is plain ASCII, not a
// control character, a quote or a backslash.
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte borrows and sets its high bit, while ~v drops bytes that had
  // that bit already. The result is nonzero exactly when some byte of v is zero.
  const auto has_zero = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  if ((w & highs) != 0) return false;
  // The same trick with 0x20: 0x1F - 0x20 leaves 0xFF with its high bit set, 0x20 - 0x20 leaves 0.
  // A borrow into the next byte can only come from a byte that is itself too small, so it never
  // causes a false alarm.
  if (((w - ones * 0x20) & ~w & highs) != 0) return false;  // a byte below 0x20
  // XOR turns a byte equal to the sought character into zero. Only yes or no is asked, so the byte
  // order of the machine does not matter.
  return !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_body(out, text);
  out += '"';
}

void append_json_string_body(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Everything before i has been written. Each pass takes either a plain run, one multi-byte
  // sequence or one escaped character, so i grows every time and the loop ends.
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain ASCII (most of any cell) are copied in one step, eight
    // bytes at a time where they can be.
    std::size_t run = i;
    while (run + 8 <= text.size()) {
      // Copied with memcpy because the text may start at any address, and reading it through a
      // 64-bit pointer would need alignment.
      std::uint64_t w;
      std::memcpy(&w, text.data() + run, 8);
      if (!plain_word(w)) break;
      run += 8;
    }
    // Takes the last bytes, fewer than eight, or the plain ones ahead of the byte that stopped the
    // word loop. In ab"cdefgh the first word fails, this loop stops at 2, "ab" is copied and the
    // next pass escapes the quote.
    while (run < text.size()) {
      const auto p = static_cast<unsigned char>(text[run]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      // Only one byte is skipped, so reading resumes at the very next one. E2 82 followed by A
      // gives two replacement characters and then the A, which is not swallowed.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

namespace {

// Declared ahead because append_json_value starts the recursion before the definition appears.
void append_json_value_at(std::string& out, const json& value, std::size_t depth);

}  // namespace

void append_json_value(std::string& out, const json& value) { append_json_value_at(out, value, 0); }

namespace {

void append_json_value_at(std::string& out, const json& value, std::size_t depth) {
  // Only containers count. The outermost is at depth 0, so 1000 nested arrays pass and the 1001st
  // throws. The opening brackets and earlier items are in the buffer by then, so a caller that
  // catches this must discard or truncate the text.
  if ((value.is_array() || value.is_object()) && depth >= kMaxJsonNesting) {
    throw AppError(ErrorCode::SYS_002,
                   "A value is nested deeper than " + std::to_string(kMaxJsonNesting) + " levels");
  }
  switch (value.type()) {
    // These have no JSON text; null keeps the cell in its place, so later cells still match their
    // columns.
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      return;
    case json::value_t::boolean:
      append_bool(out, value.get<bool>());
      return;
    case json::value_t::number_integer:
      append_signed(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above 9223372036854775807 do not turn
      // negative.
      append_unsigned(out, value.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case json::value_t::string:
      // By reference, so that a long text is not copied before it is escaped.
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json_value_at(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // The ordered json type yields the keys as they were inserted, and they are written in that
      // order.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value_at(out, item, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_result_column_json(std::string& out, const ResultColumn& c) {
  out += '{';
  append_key(out, "name");
  append_json_string(out, c.name);
  out += ',';
  append_key(out, "type");
  append_json_string(out, c.type);
  out += ',';
  append_key(out, "kind");
  if (c.kind) {
    out += R"({"group":"primitive","kind":)";
    append_json_string(out, column_value_kind_name(*c.kind));
    out += '}';
  } else {
    out += R"({"group":"variant"})";
  }
  out += ',';
  append_key(out, "editability");
  append_json_string(out, column_editability_name(c.editability));
  out += ',';
  append_key(out, "nullable");
  append_bool(out, c.nullable);
  out += ',';
  append_key(out, "primaryKey");
  append_bool(out, c.primary_key);
  out += ',';
  append_key(out, "unique");
  append_bool(out, c.unique);
  out += ',';
  append_key(out, "autoIncrement");
  append_bool(out, c.auto_increment);
  // A list that is present but empty is written as [], which differs from an absent list, whose
  // key is left out.
  if (c.enum_values) {
    out += ',';
    append_key(out, "enumValues");
    append_string_array(out, *c.enum_values);
  }
  if (c.type_structure) {
    out += ',';
    append_key(out, "typeStructure");
    append_json_string(out, type_structure_name(*c.type_structure));
  }
  append_optional_key(out, "nativeTypeName", c.native_type_name);
  out += '}';
}

// Writes no braces of its own; the caller must be inside an open object.
void write_result_columns_json(std::string& out, const std::vector<ResultColumn>& columns) {
  append_key(out, "columns");
  out += '[';
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    write_result_column_json(out, columns[i]);
  }
  out += ']';
}

void write_result_rows_json(std::string& out, const std::vector<ResultRow>& rows) {
  // A large answer's text is sized once from its first rows (with an eighth
  // to spare, and the row keys after it): growing by doubling copies
  // everything written so far each time, into memory touched for the first time.
  constexpr std::size_t kSampleRows = 1024;
  append_key(out, "rows");
  out += '[';
  const std::size_t start = out.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Met at most once, and only from 4096 rows up. Example: 10240 rows whose first 1024 took
    // 102400 bytes give per_row 101 and left 9216, so 930816 bytes, an eighth (116352) and 122880
    // for the row keys are reserved. A poor estimate costs only memory or a later regrowth.
    if (r == kSampleRows && rows.size() >= 4 * kSampleRows) {
      const std::size_t per_row = (out.size() - start) / kSampleRows + 1;
      const std::size_t left = rows.size() - r;
      out.reserve(out.size() + left * per_row + left * per_row / 8 + rows.size() * 12);
    }
    if (r) out += ',';
    append_result_row_json(out, rows[r]);
  }
  out += ']';
}

// Writes the cells the row has, in order, without checking them against the number of columns; an
// empty row becomes [].
void append_result_row_json(std::string& out, const ResultRow& row) {
  out += '[';
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    append_json_value(out, row[i]);
  }
  out += ']';
}

namespace {

// `rows_text`, when given, stands for the rows (an answer whose rows are kept).
void write_result_json(std::string& out, const QueryResult& r, bool rows_in_pieces, const std::string_view* rows_text,
                       std::string_view cut_text) {
  out += '{';
  append_key(out, "contractVersion");
  append_unsigned(out, r.contract_version);
  out += ',';
  write_result_columns_json(out, r.columns);
  out += ',';
  // Given text wins over rows_in_pieces and over r.rows. It is copied as it stands, without
  // escaping or checking, so it must already be a complete JSON array.
  if (rows_text) {
    append_key(out, "rows");
    out += *rows_text;
  } else if (rows_in_pieces) {
    append_key(out, "rows");
    out += "{\"pieces\":";
    append_unsigned(out, r.rows.size());
    out += '}';
  } else {
    write_result_rows_json(out, r.rows);
  }
  out += ',';
  append_key(out, "rowKeys");
  append_string_array(out, r.row_keys);
  out += ',';
  // Taken from the record, not counted from r.rows, which may hold fewer rows or none.
  append_key(out, "totalRows");
  append_unsigned(out, r.total_rows);
  out += ',';
  append_key(out, "rowsInPage");
  append_unsigned(out, r.rows_in_page);
  out += ',';
  append_key(out, "page");
  append_unsigned(out, r.page);
  out += ',';
  append_key(out, "pageSize");
  append_unsigned(out, r.page_size);
  // No comma before these calls: each adds its own when its value is present.
  append_optional_key(out, "estimatedCount", r.estimated_count);
  append_optional_key(out, "autoLimitApplied", r.auto_limit_applied);
  append_optional_key(out, "executionTime", r.execution_time);
  append_optional_key(out, "queryPlan", r.query_plan);
  out += ',';
  append_key(out, "warnings");
  append_string_array(out, r.warnings);
  append_optional_key(out, "error", r.error);
  append_optional_key(out, "sessionDatabase", r.session_database);
  append_optional_key(out, "sessionSchema", r.session_schema);
  append_optional_key(out, "info", r.info);
  if (!r.more_results.empty()) {
    out += ',';
    append_key(out, "moreResults");
    out += '[';
    // Further results go through the public writer with its default, so their rows are written in
    // full even when this result's rows went in pieces.
    for (std::size_t i = 0; i < r.more_results.size(); ++i) {
      if (i) out += ',';
      write_query_result_json(out, r.more_results[i]);
    }
    out += ']';
  }
  if (r.kept) {
    out += ',';
    append_key(out, "kept");
    append_json_string(out, *r.kept);
  }
  out += ',';
  append_key(out, "kind");
  append_json_string(out, statement_kind_json_name(r.kind));
  out += ',';
  append_key(out, "isReadOnly");
  append_bool(out, r.is_read_only);
  if (r.kept_result_id) {
    out += ',';
    append_key(out, "resultId");
    append_json_string(out, *r.kept_result_id);
  }
  // Empty means the key is left out. Otherwise the text is copied unescaped, like rows_text.
  if (!cut_text.empty()) {
    out += ',';
    append_key(out, "cut");
    out += cut_text;
  }
  out += '}';
}

}  // namespace

void write_query_result_json(std::string& out, const QueryResult& r, bool rows_in_pieces) {
  write_result_json(out, r, rows_in_pieces, nullptr, {});
}

std::string serialize_kept_query_result(const QueryResult& result, std::string_view rows_text,
                                        std::string_view cut_text) {
  std::string out;
  // The row text usually outweighs the rest, so making room for it first avoids copying it again
  // as the string grows.
  out.reserve(128 + rows_text.size() + cut_text.size());
  write_result_json(out, result, false, &rows_text, cut_text);
  return out;
}

std::string serialize_query_result_to_json(const QueryResult& result) {
  std::string out;
  // Only a starting size; the row writer reserves more once it has seen enough rows.
  out.reserve(128);
  write_query_result_json(out, result);
  return out;
}

std::string serialize_query_result_rows_in_pieces(const QueryResult& result) {
  std::string out;
  out.reserve(128);
  write_query_result_json(out, result, true);
  return out;
}

}  // namespace korvanest::domain
