// INSERT statements in batches of at most 1000 rows, shared by the SQL
// format of table and query exports and by the database dump. Rows are
// written as they come; a batch may take rows from several pages (pages of
// a stream start small), so every statement but the last holds 1000 rows.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "domain/query_result.hpp"
#include "services/export/cell_text.hpp"
#include "services/export/output_file.hpp"

namespace korvanest::services::export_ {

inline constexpr std::size_t kInsertBatchRows = 1000;

class InsertBatcher {
 public:
  // `target` is the quoted table reference.
  InsertBatcher(OutputFile& file, std::string target, SqlDialect dialect)
      : file_(file), target_(std::move(target)), dialect_(dialect) {}

  // "INSERT INTO {target} ({columns}) VALUES\n(...),\n(...);\n". The cancel
  // flag is read before every row, so nothing is written past it; false
  // when it stopped the page.
  bool add_page(const std::vector<domain::ColumnInfo>& columns, const std::vector<domain::ResultRow>& rows,
                const std::atomic<bool>& cancelled);
  // Ends the open statement, if any.
  void close();

 private:
  void start_statement(const std::vector<domain::ColumnInfo>& columns);

  OutputFile& file_;
  std::string target_;
  SqlDialect dialect_;
  std::vector<std::string> names_;
  std::vector<SqlColumnHint> hints_;
  std::string head_;
  std::size_t in_batch_ = 0;
  std::string out_;
};

// "DROP {kind} IF EXISTS {target};\n" + the DDL without its
// closing semicolons (and the blank after them) + ";\n\n".
std::string schema_preamble(std::string_view kind, std::string_view target, std::string_view ddl);

}  // namespace korvanest::services::export_
