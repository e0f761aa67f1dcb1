/*
 * Turns pages of rows into batched INSERT statements, optionally preceded by a DROP and the
 * table's DDL. The writer passes each page to the batcher, which builds text in its own buffer and
 * hands it to the output file in chunks. A statement can stay open from one page to the next, so
 * the batcher must be closed before the file is committed.
 */
#include "services/export/sql_writer.hpp"

#include <cctype>

#include "sql/called_functions.hpp"
#include "sql/sql_quote.hpp"
#include "services/export/export_writer.hpp"

namespace korvanest::services::export_ {
namespace {

namespace sql = korvanest::sql;

constexpr std::size_t kChunk = 64 * 1024;

bool is_bytes_column(const domain::ColumnInfo& c) {
  if (c.kind && *c.kind == domain::ColumnValueKind::Bytes) return true;
  // MySQL hands a geometry over as the bytes of its stored form, which a
  // binary literal restores.
  return c.type == "GEOMETRY";
}

// bytea[] as the results name it ("BYTEA[]") or as the catalogue does ("_bytea").
bool is_bytea_array_type(std::string_view type) {
  const std::string t = sql::ascii_lower_name(type);
  return t == "bytea[]" || t == "_bytea";
}

bool starts_with_bit(std::string_view type) {
  return type.size() >= 3 && std::tolower(static_cast<unsigned char>(type[0])) == 'b' &&
         std::tolower(static_cast<unsigned char>(type[1])) == 'i' &&
         std::tolower(static_cast<unsigned char>(type[2])) == 't';
}

// MySQL's BIT takes a number; PostgreSQL's bit strings stay quoted texts.
bool is_exact_number_column(const domain::ColumnInfo& c, SqlDialect dialect) {
  // Tested before the kind, so the dialect alone decides for bit columns: "BIT(8)" is a number for
  // MySQL and not for the others.
  if (starts_with_bit(c.type) || (c.native_type_name && starts_with_bit(*c.native_type_name))) {
    return dialect == SqlDialect::Mysql;
  }
  return c.kind && (*c.kind == domain::ColumnValueKind::Int32 || *c.kind == domain::ColumnValueKind::Int64 ||
                    *c.kind == domain::ColumnValueKind::Decimal);
}

bool same_names(const std::vector<std::string>& names, const std::vector<domain::ColumnInfo>& columns) {
  // Order counts: (a, b) and (b, a) differ, because values are written by position under the
  // column list.
  if (names.size() != columns.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != columns[i].name) return false;
  }
  return true;
}

class SqlWriter final : public ExportWriter {
 public:
  explicit SqlWriter(const WriterSettings& s)
      : file_(s.path), batcher_(file_, sql::quote_identifier(s.dialect, s.table_name), s.dialect) {
    // Goes straight to the file, ahead of anything the batcher later hands over.
    if (s.ddl) file_.write(schema_preamble("TABLE", sql::quote_identifier(s.dialect, s.table_name), *s.ddl));
  }

  void write_page(const std::vector<ColumnInfo>& columns, const std::vector<ResultRow>& rows,
                  const std::atomic<bool>& cancelled) override {
    batcher_.add_page(columns, rows, cancelled);
  }

  void finish() override {
    // Ends the open statement while the file still accepts bytes; commit closes the descriptor.
    batcher_.close();
    file_.commit();
  }

 private:
  OutputFile file_;
  InsertBatcher batcher_;
};

}  // namespace

void InsertBatcher::start_statement(const std::vector<domain::ColumnInfo>& columns) {
  // The column list and hints are kept between statements and rebuilt only when the names change;
  // an empty head marks the first use.
  if (!same_names(names_, columns) || head_.empty()) {
    names_.clear();
    hints_.clear();
    head_ = "INSERT INTO " + target_ + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) head_ += ", ";
      head_ += sql::quote_identifier(dialect_, columns[i].name);
      names_.push_back(columns[i].name);
      const bool array = is_pg_array_column(columns[i]);
      hints_.push_back({array, is_bytes_column(columns[i]), is_exact_number_column(columns[i], dialect_),
                        array && is_bytea_array_type(columns[i].type)});
    }
    head_ += ") VALUES";
  }
  out_ += head_;
}

bool InsertBatcher::add_page(const std::vector<domain::ColumnInfo>& columns,
                             const std::vector<domain::ResultRow>& rows, const std::atomic<bool>& cancelled) {
  if (rows.empty()) return true;
  // One INSERT has one column list, so a page with other columns ends the open statement early.
  if (in_batch_ > 0 && !same_names(names_, columns)) close();
  for (const auto& row : rows) {
    if (cancelled.load(std::memory_order_relaxed)) {
      // Rows already built still go to the file, and the statement stays open until close.
      file_.write(out_);
      out_.clear();
      return false;
    }
    if (in_batch_ == 0) start_statement(columns);
    out_ += in_batch_ == 0 ? "\n(" : ",\n(";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out_ += ", ";
      // A cell beyond the known columns gets a default hint instead of reading past the end.
      out_ += sql_literal(row[i], dialect_, i < hints_.size() ? hints_[i] : SqlColumnHint{});
    }
    out_ += ')';
    // A first page of 2500 rows gives two full statements and leaves one open with 500 rows, which
    // the next page continues.
    if (++in_batch_ == kInsertBatchRows) {
      out_ += ";\n";
      in_batch_ = 0;
    }
    // Bounds the memory held for a large page; the statement itself goes on across the chunk.
    if (out_.size() >= kChunk) {
      file_.write(out_);
      out_.clear();
    }
  }
  file_.write(out_);
  out_.clear();
  return true;
}

void InsertBatcher::close() {
  if (in_batch_ > 0) out_ += ";\n";
  in_batch_ = 0;
  file_.write(out_);
  out_.clear();
}

std::string schema_preamble(std::string_view kind, std::string_view target, std::string_view ddl) {
  // Some engines end their DDL with ";" and a line end; one ";" closes it
  // here. Line ends not after a ";" stay, in case the text ends in a comment.
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  // Only a found ";" shortens ddl, the trimming in between being on a copy: "x; ;\n" becomes "x; "
  // and then "x", while "x\n" keeps its line end.
  for (std::string_view t = ddl;;) {
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    if (t.empty() || t.back() != ';') break;
    t.remove_suffix(1);
    ddl = t;
  }
  std::string out = "DROP " + std::string(kind) + " IF EXISTS " + std::string(target) + ";\n";
  out += ddl;
  out += ";\n\n";
  return out;
}

std::unique_ptr<ExportWriter> open_sql_writer(const WriterSettings& settings) {
  return std::make_unique<SqlWriter>(settings);
}

}  // namespace korvanest::services::export_
