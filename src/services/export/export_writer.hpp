// The open output of one table or query export. A writer is opened with the
// first page's columns (or none, for a result that delivered no page), takes
// every page in turn and is finished once; only finish() puts the file at
// its path, so a writer dropped after a failure or a cancel leaves whatever
// stood there before untouched.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/query_result.hpp"
#include "services/export/cell_text.hpp"
#include "services/export/export_request.hpp"

namespace korvanest::services::export_ {

using domain::ColumnInfo;
using domain::ResultRow;

struct WriterSettings {
  ExportFormat format = ExportFormat::Csv;
  std::string path;
  std::optional<CsvExportOptions> csv_options;
  std::string table_name;  // the INSERT target of the SQL format
  SqlDialect dialect = SqlDialect::Generic;
  std::optional<std::string> ddl;  // SQL format: DROP + CREATE ahead of the rows
};

class ExportWriter {
 public:
  virtual ~ExportWriter() = default;
  // Writes the page's rows; returns early, without failing, once `cancelled`
  // reads true (the job then reports the cancel). EXPORT_001 on a failure.
  virtual void write_page(const std::vector<ColumnInfo>& columns, const std::vector<ResultRow>& rows,
                          const std::atomic<bool>& cancelled) = 0;
  // The same from a page of texts; only writers that take_text_pages().
  virtual void write_text_page(const domain::ports::TextPage& page, const std::atomic<bool>& cancelled) {
    (void)page;
    (void)cancelled;
  }
  virtual bool takes_text_pages() const { return false; }
  // Completes the file and moves it to the path.
  virtual void finish() = 0;
};

// EXPORT_001 when the temporary file cannot be created.
std::unique_ptr<ExportWriter> open_export_writer(const WriterSettings& settings,
                                                 const std::vector<ColumnInfo>& columns);

// Where each header column is found in a page: by position when the page
// lists the same names in the same order (two columns of one name stay
// apart), else the n-th column of a name matches the n-th header column of
// that name. A page column that matches no header column fails with
// EXPORT_001, so no column is ever dropped silently.
class HeaderMatch {
 public:
  explicit HeaderMatch(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& names() const { return names_; }
  // For each header column, the page's column index or -1.
  std::vector<int> match(const std::vector<ColumnInfo>& columns) const;

 private:
  std::vector<std::string> names_;
};

std::vector<std::string> column_names(const std::vector<ColumnInfo>& columns);

// A PostgreSQL array column: of the array kind, of a type named "elem[]", or
// of an array type named as the catalogue names it ("_mood", "_pair"): the
// arrays of enums, composites and domains.
bool is_pg_array_column(const ColumnInfo& c);

// The data row limit of one worksheet (row 0 is the header).
inline constexpr std::uint32_t kXlsxMaxRows = 1048576;

std::unique_ptr<ExportWriter> open_xlsx_writer(const WriterSettings& settings, const std::vector<ColumnInfo>& columns);
std::unique_ptr<ExportWriter> open_sql_writer(const WriterSettings& settings);

}  // namespace korvanest::services::export_
