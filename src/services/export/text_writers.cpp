// The CSV and JSON writers and the choice of writer by format.
#include <unordered_map>

#include "services/export/export_writer.hpp"
#include "services/export/output_file.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::export_ {
namespace {

// Rows are appended here and handed to the file in pieces of this size.
constexpr std::size_t kWriterChunk = 64 * 1024;

// Turns rows into CSV text in buffer_, which goes to the file when it reaches the chunk size and
// at the end of each page. The columns given at construction fix the header for the whole export,
// and later pages are mapped onto it by name. The file is committed only in finish().
class CsvWriter final : public ExportWriter {
 public:
  CsvWriter(const WriterSettings& s, const std::vector<ColumnInfo>& columns)
      : file_(s.path), dialect_(csv_dialect_from(s.csv_options)), header_(column_names(columns)) {
    // The per-column flags here and below are pushed in header order, so a flag's index is the
    // output column, not the position the column may have in a later page.
    if (s.dialect == SqlDialect::Postgresql) {
      for (const auto& c : columns) dialect_.pg_arrays.push_back(is_pg_array_column(c));
    }
    for (const auto& c : columns) dialect_.bytes_columns.push_back(c.kind == domain::ColumnValueKind::Bytes);
    dialect_.quote_number_texts = s.dialect == SqlDialect::Sqlite;
    // Written at construction, so that an export without a single page still has its header line.
    if (dialect_.header) {
      append_csv_header(buffer_, dialect_, header_.names());
      drain();
    }
  }

  void write_page(const std::vector<ColumnInfo>& columns, const std::vector<ResultRow>& rows,
                  const std::atomic<bool>& cancelled) override {
    // Worked out once per page, as the column order can change between pages but not between the
    // rows of one.
    const std::vector<int> at = header_.match(columns);
    std::vector<const json*> cells(at.size());
    for (const ResultRow& row : rows) {
      if (cancelled.load(std::memory_order_relaxed)) return;
      for (std::size_t j = 0; j < at.size(); ++j) {
        const int i = at[j];
        // A null pointer marks a cell the page does not supply: its column is missing (-1) or the
        // row is too short. With `at` {1, -1} and a row of two cells, the record is {&row[1],
        // nullptr}.
        cells[j] = (i >= 0 && static_cast<std::size_t>(i) < row.size()) ? &row[static_cast<std::size_t>(i)] : nullptr;
      }
      append_csv_record(buffer_, dialect_, cells);
      // Tested only after a whole record, so a piece can exceed the chunk size by part of one
      // record.
      if (buffer_.size() >= kWriterChunk) drain();
    }
    drain();
  }

  bool takes_text_pages() const override { return true; }

  void write_text_page(const domain::ports::TextPage& page, const std::atomic<bool>& cancelled) override {
    const std::vector<int> at = header_.match(page.columns);
    for (std::size_t row = 0; row < page.rows; ++row) {
      if (cancelled.load(std::memory_order_relaxed)) return;
      append_csv_text_record(buffer_, dialect_, page, row, at);
      if (buffer_.size() >= kWriterChunk) drain();
    }
    drain();
  }

  // Draining comes before the commit because a cancelled page returns early and can leave finished
  // records in buffer_.
  void finish() override {
    drain();
    file_.commit();
  }

 private:
  void drain() {
    file_.write(buffer_);
    buffer_.clear();
  }

  OutputFile file_;
  CsvDialect dialect_;
  HeaderMatch header_;
  std::string buffer_;
};

// Writes one JSON array: the constructor opens it and finish() closes it, so an export without
// rows is "[", a line break and "]". written_ counts rows over all pages, which keeps the commas
// right where one page ends and the next begins.
class JsonWriter final : public ExportWriter {
 public:
  explicit JsonWriter(const WriterSettings& s) : file_(s.path) { file_.write("["); }

  void write_page(const std::vector<ColumnInfo>& columns, const std::vector<ResultRow>& rows,
                  const std::atomic<bool>& cancelled) override {
    const std::vector<std::string> names = unique_member_names(column_names(columns));
    // A json column's cell is its document, or (a string) the document's
    // text, which the file holds as a string: a JSON null, a JSON string
    // and long numbers stay apart from SQL NULL, from text and from doubles.
    std::vector<bool> numeric;
    std::vector<bool> bytes;
    for (const auto& c : columns) {
      using K = domain::ColumnValueKind;
      // A column without a known kind gets false in both lists.
      numeric.push_back(c.kind == K::Int32 || c.kind == K::Int64 || c.kind == K::Decimal);
      bytes.push_back(c.kind == K::Bytes);
    }
    std::string buffer;
    for (const ResultRow& source : rows) {
      // Leaves the loop instead of returning, so that rows already counted in written_ still reach
      // the file below.
      if (cancelled.load(std::memory_order_relaxed)) break;
      const ResultRow* row = &source;
      // The separator goes before the row, so the last one needs no trailing comma: two rows give
      // one "\n" and one ",\n".
      buffer += written_ ? ",\n" : "\n";
      try {
        append_json_row(buffer, names, *row, numeric, bytes);
      } catch (const json::exception& e) {
        throw AppError(ErrorCode::EXPORT_001, e.what());
      }
      ++written_;
      if (buffer.size() >= kWriterChunk) {
        file_.write(buffer);
        buffer.clear();
      }
    }
    file_.write(buffer);
  }

  void finish() override {
    file_.write("\n]");
    file_.commit();
  }

 private:
  OutputFile file_;
  std::uint64_t written_ = 0;
};

}  // namespace

// Goes by the column's kind or else by its type name: "int4[]" and "_int4" both count as arrays,
// while a bare "[]" or "_" does not.
bool is_pg_array_column(const ColumnInfo& c) {
  if (c.kind && *c.kind == domain::ColumnValueKind::Array) return true;
  if (c.type.size() > 2 && c.type.compare(c.type.size() - 2, 2, "[]") == 0) return true;
  return c.type.size() > 1 && c.type.front() == '_';
}

std::vector<std::string> column_names(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

// Gives, for each header column, the index of the page's column with that name, or -1 when the
// page lacks it.
std::vector<int> HeaderMatch::match(const std::vector<ColumnInfo>& columns) const {
  std::vector<int> at(names_.size(), -1);
  bool same = columns.size() == names_.size();
  for (std::size_t i = 0; same && i < columns.size(); ++i) same = columns[i].name == names_[i];
  if (same) {
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = static_cast<int>(i);
    return at;
  }
  // Each page column is paired at most once, so repeated names are matched in order: header {id,
  // name, id} against page {id, id, name} gives {0, 2, 1}.
  std::vector<bool> used(columns.size(), false);
  for (std::size_t j = 0; j < names_.size(); ++j) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!used[i] && columns[i].name == names_[j]) {
        used[i] = true;
        at[j] = static_cast<int>(i);
        break;
      }
    }
  }
  // A header column may be missing from a page, but a page column without a place in the header
  // would lose its data, so it ends the export.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!used[i]) {
      throw AppError(ErrorCode::EXPORT_001, "The result's columns changed during the export: column '" +
                                                columns[i].name + "' was not in the first page");
    }
  }
  return at;
}

std::unique_ptr<ExportWriter> open_export_writer(const WriterSettings& settings,
                                                 const std::vector<ColumnInfo>& columns) {
  switch (settings.format) {
    case ExportFormat::Csv: return std::make_unique<CsvWriter>(settings, columns);
    case ExportFormat::Json: return std::make_unique<JsonWriter>(settings);
    case ExportFormat::Sql: return open_sql_writer(settings);
    case ExportFormat::Excel: return open_xlsx_writer(settings, columns);
  }
  throw AppError::from_message(ErrorCode::VALID_008, "Unsupported export format");
}

}  // namespace korvanest::services::export_
