// What an export is asked to do: the format, the request records of the
// three kinds of export, and the lenient reading of a command's `options`
// object into them (a member of the wrong type counts as absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/execute_options.hpp"

namespace korvanest::services::export_ {

using json = nlohmann::ordered_json;

enum class ExportFormat : std::uint8_t { Csv = 0, Json = 1, Sql = 2, Excel = 3 };

// "csv", "json", "sql", "excel", compared after lower-casing; "xlsx" is not a name.
std::optional<ExportFormat> parse_export_format(std::string_view name);
// Throws VALID_008 "Unsupported export format".
ExportFormat require_export_format(std::string_view name);
std::string_view default_extension(ExportFormat format);

struct CsvExportOptions {
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> line_break;
  std::optional<bool> include_headers;
  // Text cells starting with =, +, -, @, TAB or CR get a leading "'" so that
  // a spreadsheet does not run them as formulas. Off by default: it changes values.
  std::optional<bool> escape_formulas;
};

// None when the value is not an object or a member has the wrong type.
std::optional<CsvExportOptions> read_csv_options(const json* value);

struct TableExportRequest {
  std::string connection_id;
  std::string database_name;
  std::string table;
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<std::vector<domain::FilterCondition>> filters;
  std::optional<CsvExportOptions> csv_options;
  bool include_schema = false;
  std::optional<std::vector<std::string>> selected_columns;  // never empty
  std::optional<std::string> job_id;  // "jobId": the name exports_cancel may cancel it by
};

struct DatabaseExportRequest {
  std::string connection_id;
  std::string database_name;
  std::string file_path;
  std::optional<std::vector<std::string>> include_tables;
  std::vector<std::string> exclude_tables;
  bool include_data = true;
  bool include_schema = true;
  std::optional<std::string> job_id;
};

struct QueryExportRequest {
  std::string connection_id;
  std::string query;
  std::string database_name;
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<CsvExportOptions> csv_options;
  std::optional<std::string> sql_table_name;
  std::optional<std::string> job_id;
  // The query tab's session: the statement is read where the tab's
  // statements run (its open transaction, its SET and USE).
  std::optional<std::string> session_id;
  // The kept answer the tab shows: for a statement that may change data,
  // its rows are written as the core holds them instead of running it.
  std::optional<std::string> result_id;
};

// `options` may be null (every default). Throws VALID_008 for an unknown format.
TableExportRequest build_table_export_request(std::string connection_id, std::string database_name,
                                              std::string table, std::string_view format, const json& options);
DatabaseExportRequest build_database_export_request(std::string connection_id, std::string database_name,
                                                    const json& options);
QueryExportRequest build_query_export_request(std::string connection_id, std::string query,
                                              std::string database_name, std::string_view format,
                                              const json& options);

// Checks and prepares the output path: EXPORT_001 when a directory stands
// there; missing parent folders are created (0777 narrowed by the umask),
// EXPORT_001 "Cannot create output directory {parent}: {error}" otherwise.
// An existing file is left alone: it is replaced only when the export succeeds.
void prepare_output_path(const std::string& file_path);

}  // namespace korvanest::services::export_
