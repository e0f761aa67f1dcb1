// The records that cross the import commands: the request, its options, the
// summary every import answers and the progress record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::services::import {

using json = nlohmann::ordered_json;

enum class ImportFormat { Csv, Json, Sql, Excel };
enum class ImportConflictMode { Ignore, Replace, Update, Error };

const char* format_name(ImportFormat format);

// A request member that cannot be read; its text is the reader's reason.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ImportOptions {
  bool has_header = true;
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> escape_char;  // accepted, not used
  std::optional<std::string> null_string;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> batch_size;
  std::optional<ImportConflictMode> on_conflict;  // only Error (the default) is built; others are refused
  bool skip_errors = false;

  std::size_t effective_batch_size() const {
    if (!batch_size) return 1000;
    return *batch_size == 0 ? 1 : static_cast<std::size_t>(*batch_size);
  }
};

struct ImportConfig {
  std::string connection_id;
  std::string table_name;
  std::string file_path;
  ImportFormat format = ImportFormat::Csv;
  ImportOptions options;
  std::optional<std::string> database;
  std::optional<std::map<std::string, std::string>> column_mapping;
};

ImportFormat read_import_format(const json& value);
ImportOptions read_import_options(const json& value);
ImportConfig read_import_config(const json& value);

struct ImportRowError {
  std::uint64_t row = 0;
  std::optional<std::string> column;
  std::string error;
};

struct ImportSummary {
  bool success = false;
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_skipped = 0;
  std::vector<ImportRowError> errors;
  std::uint64_t duration_ms = 0;
  bool was_cancelled = false;
};

json summary_json(const ImportSummary& summary);

struct ImportProgress {
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_failed = 0;
  std::optional<std::uint64_t> total_rows;
  std::optional<std::uint64_t> statements_executed;
};

json progress_json(const ImportProgress& progress);

}  // namespace korvanest::services::import
