/*
 * Turns the arguments and loosely typed JSON options of an export command into typed request
 * records, and gets the output path ready. Small readers fetch one member each and fall back to a
 * default when it is absent or has the wrong type; filters are the exception and throw, since
 * dropping them would widen the export. The builders combine these readers and move each string
 * argument into the record only after its last use in a default file name. They never touch the
 * disk: that is left to prepare_output_path, a separate step that the export runs before it opens
 * its writer.
 */
#include "services/export/export_request.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "domain/execute_options.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::export_ {
namespace {

// A missing key, an explicit null and a parent that is not an object all give the same shared
// null, so callers need a single test. The result is a reference into `object` and must not
// outlive it.
const json& member_or_null(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json& v = member_or_null(object, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool bool_member(const json& object, std::string_view key, bool fallback) {
  const json& v = member_or_null(object, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

// The string elements of an array, others skipped; none when not an array.
std::optional<std::vector<std::string>> string_elements(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  // An empty array gives an empty list, not nullopt, so a caller can still tell "no tables named"
  // from "not given".
  return out;
}

// A filter that cannot be read is refused: exporting every row in its
// place would hand over more than was asked for. The rows must meet every
// filter; filters joined by OR are refused for the same reason.
std::optional<std::vector<domain::FilterCondition>> read_filters(const json& value) {
  // Only null or absent means unfiltered; any other value that is not a list, such as {}, throws
  // below.
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw AppError::from_message(ErrorCode::VALID_001, "The export's filters must be a list");
  std::vector<domain::FilterCondition> out;
  for (const json& item : value) {
    try {
      out.push_back(domain::read_filter_condition(item));
    } catch (const std::exception& e) {
      throw AppError::from_message(ErrorCode::VALID_001, std::string("An export filter cannot be read: ") + e.what());
    }
    // A lone filter has nothing to be joined to, so its operator is ignored. With two or more, an
    // operator on any of them counts, and the comparison is exact: "and" is refused like "OR",
    // while a missing operator passes this check.
    if (value.size() > 1 && item.is_object()) {
      const auto logic = item.find("logicalOperator");
      if (logic != item.end() && logic->is_string() && logic->get<std::string>() != "AND") {
        throw AppError::from_message(ErrorCode::VALID_001,
                                     "Export with filters joins them with AND; filters joined by " +
                                         logic->get<std::string>() + " cannot be exported");
      }
    }
  }
  return out;
}

// Unlike string_elements, one bad element discards the whole selection: ["id", 5] gives nullopt,
// not {"id"}. An empty list also becomes nullopt, which keeps the record's promise that a
// selection is never empty.
std::optional<std::vector<std::string>> read_selected_columns(const json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads one optional member of the CSV options; false when its type is wrong.
template <class T>
bool read_optional(const json& object, std::string_view key, std::optional<T>& out) {
  const json& v = member_or_null(object, key);
  // Absent is not an error: `out` stays unset and the reading goes on.
  if (v.is_null()) return true;
  // Every T other than bool is checked as a string, so another type needs its own branch here
  // before get<T>() can work.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
  } else {
    if (!v.is_string()) return false;
  }
  out = v.get<T>();
  return true;
}

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  std::string lower(name);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes; hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "csv") return ExportFormat::Csv;
  if (lower == "json") return ExportFormat::Json;
  if (lower == "sql") return ExportFormat::Sql;
  if (lower == "excel") return ExportFormat::Excel;
  return std::nullopt;
}

ExportFormat require_export_format(std::string_view name) {
  auto format = parse_export_format(name);
  if (!format) throw AppError::from_message(ErrorCode::VALID_008, "Unsupported export format");
  return *format;
}

std::string_view default_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Csv: return "csv";
    case ExportFormat::Json: return "json";
    case ExportFormat::Sql: return "sql";
    case ExportFormat::Excel: return "xlsx";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "csv";
}

std::optional<CsvExportOptions> read_csv_options(const json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  CsvExportOptions out;
  // The first member of the wrong type stops the chain and voids the rest: {"delimiter": ";",
  // "includeHeaders": "yes"} gives nullopt, and the valid delimiter is lost with it.
  const bool ok = read_optional(*value, "delimiter", out.delimiter) &&
                  read_optional(*value, "quoteChar", out.quote_char) &&
                  read_optional(*value, "lineBreak", out.line_break) &&
                  read_optional(*value, "includeHeaders", out.include_headers) &&
                  read_optional(*value, "escapeFormulas", out.escape_formulas);
  if (!ok) return std::nullopt;
  return out;
}

TableExportRequest build_table_export_request(std::string connection_id, std::string database_name,
                                              std::string table, std::string_view format, const json& options) {
  TableExportRequest r;
  // Must come before the file path, whose default takes its extension from r.format.
  r.format = require_export_format(format);
  r.connection_id = std::move(connection_id);
  r.database_name = std::move(database_name);
  r.filters = read_filters(member_or_null(options, "filters"));
  // Table "users" exported as Excel defaults to "users.xlsx". An empty filePath is still a string,
  // so it is kept here and refused later by prepare_output_path.
  r.file_path = string_member(options, "filePath").value_or(table + "." + std::string(default_extension(r.format)));
  r.job_id = string_member(options, "jobId");
  const json& csv = member_or_null(options, "csvOptions");
  r.csv_options = read_csv_options(&csv);
  r.include_schema = bool_member(options, "includeSchema", false);
  r.selected_columns = read_selected_columns(member_or_null(options, "selectedColumns"));
  // Moved last because the default path above still reads `table`.
  r.table = std::move(table);
  return r;
}

DatabaseExportRequest build_database_export_request(std::string connection_id, std::string database_name,
                                                    const json& options) {
  DatabaseExportRequest r;
  r.include_tables = string_elements(member_or_null(options, "includeTables"));
  // Absent and empty mean the same for exclusions, so both collapse to an empty list;
  // include_tables keeps them apart.
  r.exclude_tables = string_elements(member_or_null(options, "excludeTables")).value_or(std::vector<std::string>{});
  r.include_data = bool_member(options, "includeData", true);
  // Defaults to true here, whereas a single table's export leaves the schema out unless asked.
  r.include_schema = bool_member(options, "includeSchema", true);
  // Reads database_name, so it has to stay above the move below: "shop" gives "shop_dump.sql".
  r.file_path = string_member(options, "filePath").value_or(database_name + "_dump.sql");
  r.job_id = string_member(options, "jobId");
  r.connection_id = std::move(connection_id);
  r.database_name = std::move(database_name);
  return r;
}

QueryExportRequest build_query_export_request(std::string connection_id, std::string query,
                                              std::string database_name, std::string_view format,
                                              const json& options) {
  QueryExportRequest r;
  r.format = require_export_format(format);
  r.file_path = string_member(options, "filePath").value_or("query_export." + std::string(default_extension(r.format)));
  r.job_id = string_member(options, "jobId");
  const json& csv = member_or_null(options, "csvOptions");
  r.csv_options = read_csv_options(&csv);
  r.sql_table_name = string_member(options, "sqlTableName");
  r.session_id = string_member(options, "sessionId");
  r.result_id = string_member(options, "resultId");
  r.connection_id = std::move(connection_id);
  r.query = std::move(query);
  r.database_name = std::move(database_name);
  return r;
}

void prepare_output_path(const std::string& file_path) {
  namespace fs = std::filesystem;
  if (file_path.empty()) throw AppError::from_message(ErrorCode::EXPORT_001, "The output path is empty");
  std::error_code ec;
  // With an error_code a failed lookup does not throw; it reads as "not a directory", so a path
  // that does not exist yet passes.
  if (fs::is_directory(fs::path(file_path), ec)) {
    throw AppError(ErrorCode::EXPORT_001, "The output path " + file_path + " is a directory");
  }
  const fs::path parent = fs::path(file_path).parent_path();
  // A bare name such as "users.csv" has no parent folder to create.
  if (parent.empty()) return;
  ec.clear();
  if (fs::is_directory(parent, ec)) return;
  // Looking up a missing parent may have set ec; it is cleared so that the test below sees only
  // the outcome of the creation.
  ec.clear();
  fs::create_directories(parent, ec);  // 0777 narrowed by the umask
  if (ec) {
    throw AppError(ErrorCode::EXPORT_001, "Cannot create output directory " + parent.string() + ": " + ec.message());
  }
}

}  // namespace korvanest::services::export_
