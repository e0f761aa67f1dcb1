// What the user sees of a file before importing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/import/import_types.hpp"

namespace korvanest::services::import {

struct CsvPreviewOptions {
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> encoding;
};

// The head of an SQL file: at most `max_bytes` (65536 when none) are read.
// A cut is moved back to the last whole character, then to the last line
// feed. IMPORT_002 "Failed to read SQL file: ..." when the file cannot be
// read or what was read is not UTF-8.
json preview_sql_file(const std::string& path, std::optional<std::uint64_t> max_bytes);

// Columns, the first `limit` rows and the number of rows of a CSV or JSON
// file; RES_003 for SQL and Excel.
json preview_file(const std::string& path, const CsvPreviewOptions& options, ImportFormat format, std::uint64_t limit);

}  // namespace korvanest::services::import
