/*
 * Turns request JSON into the import structs, and turns summaries and progress records back into
 * JSON. The readers check a member's JSON type before taking its value and throw ConfigError on a
 * mismatch, so a caller gets a whole config or an exception. read_import_config drives the other
 * readers, and every option passes through read_option, whose index ties a name to its field.
 */
#include "services/import/import_types.hpp"

namespace korvanest::services::import {
namespace {

// Integers and floats alike fall to the default, so the messages call both "a number".
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a number";
  }
}

// Being [[noreturn]], it lets read_conflict end without a return statement after calling it.
[[noreturn]] void wrong(const std::string& member, const json& v, const std::string& expected) {
  throw ConfigError("`" + member + "`: invalid type: " + kind_of(v) + ", expected " + expected);
}

std::optional<std::string> opt_text(const json& v, const std::string& member) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) wrong(member, v, "a string");
  return v.get<std::string>();
}

// Unlike opt_text it refuses null, since the two flags it reads have no unset state to fall back
// to.
bool boolean(const json& v, const std::string& member) {
  if (!v.is_boolean()) wrong(member, v, "a boolean");
  return v.get<bool>();
}

ImportConflictMode read_conflict(const json& v) {
  auto from_text = [](const std::string& s) {
    if (s == "ignore") return ImportConflictMode::Ignore;
    if (s == "replace") return ImportConflictMode::Replace;
    if (s == "update") return ImportConflictMode::Update;
    if (s == "error") return ImportConflictMode::Error;
    throw ConfigError("`onConflict`: unknown variant `" + s + "`, expected one of `ignore`, `replace`, `update`, `error`");
  };
  if (v.is_string()) return from_text(v.get<std::string>());
  // An object with a single null member names the mode by its key, so {"ignore": null} reads the
  // same as "ignore".
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from_text(v.begin().key());
  wrong("onConflict", v, "a string");
}

// The order is a contract: a name's position is both its case number in read_option and its place
// in the array form of the options.
const char* kOptionNames[] = {"hasHeader", "delimiter", "quoteChar", "escapeChar", "nullString",
                              "encoding",  "batchSize", "onConflict", "skipErrors"};

void read_option(ImportOptions& o, std::size_t index, const json& v) {
  const std::string name = kOptionNames[index];
  switch (index) {
    case 0: o.has_header = boolean(v, name); break;
    case 1: o.delimiter = opt_text(v, name); break;
    case 2: o.quote_char = opt_text(v, name); break;
    case 3: o.escape_char = opt_text(v, name); break;
    case 4: o.null_string = opt_text(v, name); break;
    case 5: o.encoding = opt_text(v, name); break;
    // Null clears the size, which leaves effective_batch_size to supply 1000. A signed integer
    // passes when it is not negative; -1 is refused, and so is 10.0, which is held as a float.
    case 6:
      if (v.is_null()) {
        o.batch_size.reset();
      } else if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        o.batch_size = v.get<std::uint64_t>();
      } else {
        wrong(name, v, "a non-negative whole number");
      }
      break;
    case 7:
      if (v.is_null()) {
        o.on_conflict.reset();
      } else {
        o.on_conflict = read_conflict(v);
      }
      break;
    case 8: o.skip_errors = boolean(v, name); break;
    default: break;
  }
}

}  // namespace

const char* format_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::Csv: return "csv";
    case ImportFormat::Json: return "json";
    case ImportFormat::Sql: return "sql";
    case ImportFormat::Excel: return "excel";
  }
  // Reached when the value matches no enumerator, as after a cast from some other integer.
  return "csv";
}

ImportFormat read_import_format(const json& v) {
  if (!v.is_string()) wrong("format", v, "a string");
  const std::string s = v.get<std::string>();
  if (s == "csv") return ImportFormat::Csv;
  if (s == "json") return ImportFormat::Json;
  if (s == "sql") return ImportFormat::Sql;
  if (s == "excel") return ImportFormat::Excel;
  throw ConfigError("`format`: unknown variant `" + s + "`, expected one of `csv`, `json`, `sql`, `excel`");
}

// The array form needs all nine entries in kOptionNames order. In the object form an absent name
// keeps the struct's default and an unknown name is ignored, so {} gives has_header true and
// skip_errors false.
ImportOptions read_import_options(const json& v) {
  ImportOptions o;
  if (v.is_array()) {
    if (v.size() != 9) throw ConfigError("`options`: invalid length " + std::to_string(v.size()) + ", expected 9");
    for (std::size_t i = 0; i < 9; ++i) read_option(o, i, v[i]);
    return o;
  }
  if (!v.is_object()) wrong("options", v, "a map");
  for (std::size_t i = 0; i < 9; ++i) {
    const auto it = v.find(kOptionNames[i]);
    if (it != v.end()) read_option(o, i, *it);
  }
  return o;
}

ImportConfig read_import_config(const json& v) {
  if (!v.is_object()) wrong("config", v, "a map");
  auto required = [&](const char* name) -> const json& {
    const auto it = v.find(name);
    if (it == v.end()) throw ConfigError(std::string("missing field `") + name + "`");
    return *it;
  };
  auto text = [&](const char* name) {
    const json& m = required(name);
    if (!m.is_string()) wrong(name, m, "a string");
    return m.get<std::string>();
  };
  ImportConfig c;
  // Members are read in this order, so when several are bad the exception names the one reached
  // first.
  c.connection_id = text("connectionId");
  c.table_name = text("tableName");
  c.file_path = text("filePath");
  c.format = read_import_format(required("format"));
  c.options = read_import_options(required("options"));
  if (const auto it = v.find("database"); it != v.end()) c.database = opt_text(*it, "database");
  // An absent or null mapping leaves column_mapping unset, whereas {} sets it to an empty map;
  // code that tests the optional sees the difference.
  if (const auto it = v.find("columnMapping"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) wrong("columnMapping", *it, "a map");
    std::map<std::string, std::string> mapping;
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) wrong("columnMapping", value, "a string");
      mapping[key] = value.get<std::string>();
    }
    c.column_mapping = std::move(mapping);
  }
  return c;
}

json summary_json(const ImportSummary& s) {
  json errors = json::array();
  for (const ImportRowError& e : s.errors) {
    json item;
    item["row"] = e.row;
    if (e.column) item["column"] = *e.column;
    item["error"] = e.error;
    errors.push_back(std::move(item));
  }
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the output.
  json out;
  out["success"] = s.success;
  out["rowsImported"] = s.rows_imported;
  out["rowsSkipped"] = s.rows_skipped;
  out["errors"] = std::move(errors);
  out["duration"] = s.duration_ms;
  out["wasCancelled"] = s.was_cancelled;
  return out;
}

json progress_json(const ImportProgress& p) {
  json out;
  out["rowsImported"] = p.rows_imported;
  out["rowsFailed"] = p.rows_failed;
  // An unknown total is written as null, while an unset statement count leaves its member out.
  // Both branches are wrapped in json because the conditional needs one type.
  out["totalRows"] = p.total_rows ? json(*p.total_rows) : json(nullptr);
  if (p.statements_executed) out["statementsExecuted"] = *p.statements_executed;
  return out;
}

}  // namespace korvanest::services::import
