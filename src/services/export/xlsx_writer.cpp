// The spreadsheet format: one worksheet written row by row in libxlsxwriter's
// constant-memory mode (each finished row goes to a temporary file, so
// memory does not grow with the export). Cells are written only as text,
// number or boolean: never as a formula.
#include <xlsxwriter.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "services/export/export_writer.hpp"
#include "services/export/output_file.hpp"
#include "support/app_error.hpp"
#include "support/os_error.hpp"

namespace korvanest::services::export_ {
namespace {

constexpr std::int64_t kMaxExactInteger = 9007199254740992;  // 2^53
constexpr int kMaxExactDigits = 15;                       // a double keeps any decimal of 15 digits

// The library names its own failure ("Zip generic error ZIP_ERRNO ..."); a
// failed write or close leaves the system's reason in errno, which is what
// the user can act on (a full disk), so it comes first.
[[noreturn]] void xlsx_fail(lxw_error e, int err = 0) {
  if (err == 0) throw AppError(ErrorCode::EXPORT_001, lxw_strerror(e));
  throw AppError(ErrorCode::EXPORT_001,
                 "Failed to write the xlsx file: " + os_error_text(err) + " (" + lxw_strerror(e) + ")");
}

// Runs one call of the library with errno cleared first, so that a failure
// reports the reason of this call and not an older one.
template <class Call>
void check(Call&& call) {
  errno = 0;
  const lxw_error e = call();
  if (e != LXW_NO_ERROR) xlsx_fail(e, errno);
}

// The scale of a plain decimal text ("-12.3400" gives 4), or -1 when the
// text is not one or a double cannot hold it exactly.
int exact_decimal_scale(const std::string& text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  int digits = 0;
  int scale = -1;
  bool leading = true;
  if (i >= text.size()) return -1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (scale >= 0) return -1;
      scale = 0;
      continue;
    }
    if (c < '0' || c > '9') return -1;
    if (scale >= 0) ++scale;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  if (digits > kMaxExactDigits || text.back() == '.') return -1;
  return scale < 0 ? 0 : scale;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Spreadsheet programs read "_xHHHH_" in a cell as the character it names
// (the library writes control characters that way). A text holding that form
// itself would come back changed ("_x0041_" as "A"), so its leading
// underscore is written escaped: "_x005F_x0041_" reads back as "_x0041_".
// Returns `text` itself when it holds no such form, else `scratch`.
const std::string& with_literal_escapes_kept(const std::string& text, std::string& scratch) {
  std::size_t at = text.find("_x");
  bool changed = false;
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find("_x", at + 1)) {
    if (at + 7 > text.size() || text[at + 6] != '_' || !is_hex(text[at + 2]) || !is_hex(text[at + 3]) ||
        !is_hex(text[at + 4]) || !is_hex(text[at + 5])) {
      continue;
    }
    if (!changed) {
      scratch.clear();
      changed = true;
    }
    scratch.append(text, from, at - from);
    scratch += "_x005F";
    from = at;
  }
  if (!changed) return text;
  scratch.append(text, from, std::string::npos);
  return scratch;
}

class XlsxWriter final : public ExportWriter {
 public:
  XlsxWriter(const WriterSettings& s, const std::vector<ColumnInfo>& columns)
      : folder_(s.path), header_(column_names(columns)) {
    const std::string file = folder_.file().string();
    const std::string tmpdir = folder_.dir().string();
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = const_cast<char*>(tmpdir.c_str());
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(file.c_str(), &options);
    if (!book_) throw AppError::from_message(ErrorCode::EXPORT_001, "Failed to create the workbook");
    sheet_ = workbook_add_worksheet(book_, nullptr);
    if (!sheet_) throw AppError::from_message(ErrorCode::EXPORT_001, "Failed to add the worksheet");
    for (std::size_t j = 0; j < header_.names().size(); ++j) {
      const std::string& name = header_.names()[j];
      if (j >= LXW_COL_MAX) xlsx_fail(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
      if (!name.empty()) {
        const std::string& kept = with_literal_escapes_kept(name, scratch_);
        check([&] { return worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(j), kept.c_str(), nullptr); });
      }
    }
  }

  ~XlsxWriter() override {
    if (book_) lxw_workbook_free(book_);
  }

  void write_page(const std::vector<ColumnInfo>& columns, const std::vector<ResultRow>& rows,
                  const std::atomic<bool>& cancelled) override {
    const std::vector<int> at = header_.match(columns);
    for (const ResultRow& row : rows) {
      if (cancelled.load(std::memory_order_relaxed)) return;
      if (next_row_ >= kXlsxMaxRows) {
        throw AppError::from_message(ErrorCode::EXPORT_001,
                                     "Excel sheet limit (1,048,576 rows) exceeded — use CSV/JSON for larger exports");
      }
      for (std::size_t j = 0; j < at.size(); ++j) {
        const int i = at[j];
        if (i < 0 || static_cast<std::size_t>(i) >= row.size()) continue;
        write_cell(static_cast<lxw_col_t>(j), row[static_cast<std::size_t>(i)], columns[static_cast<std::size_t>(i)]);
      }
      ++next_row_;
    }
  }

  void finish() override {
    lxw_workbook* book = book_;
    book_ = nullptr;
    check([&] { return workbook_close(book); });  // frees the workbook in every case
    folder_.commit();
  }

 private:
  void write_text(lxw_col_t col, const std::string& text) {
    if (text.empty()) return;
    const std::string& kept = with_literal_escapes_kept(text, scratch_);
    check([&] { return worksheet_write_string(sheet_, next_row_, col, kept.c_str(), nullptr); });
  }

  lxw_format* scale_format(int scale) {
    if (scale <= 0) return nullptr;
    auto it = formats_.find(scale);
    if (it != formats_.end()) return it->second;
    lxw_format* f = workbook_add_format(book_);
    const std::string pattern = "0." + std::string(static_cast<std::size_t>(scale), '0');
    format_set_num_format(f, pattern.c_str());
    formats_.emplace(scale, f);
    return f;
  }

  void write_cell(lxw_col_t col, const json& v, const ColumnInfo& column) {
    switch (v.type()) {
      case json::value_t::null: return;
      case json::value_t::boolean: check([&] { return worksheet_write_boolean(sheet_, next_row_, col, v.get<bool>(), nullptr); }); return;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned: {
        // Integers a double would round are kept exactly, as text.
        const bool exact = v.is_number_unsigned()
                               ? v.get<std::uint64_t>() <= kMaxExactInteger
                               : v.get<std::int64_t>() >= -kMaxExactInteger && v.get<std::int64_t>() <= kMaxExactInteger;
        if (!exact) return write_text(col, v.dump());
        check([&] { return worksheet_write_number(sheet_, next_row_, col, v.get<double>(), nullptr); });
        return;
      }
      case json::value_t::number_float: {
        // The library writes a number with 16 significant digits: a double
        // that needs 17 would read back as another number (the largest one
        // as infinity), so it is kept exactly, as text.
        const double d = v.get<double>();
        std::array<char, 40> digits{};
        std::snprintf(digits.data(), digits.size(), "%.16G", d);
        if (std::strtod(digits.data(), nullptr) != d) return write_text(col, v.dump());
        check([&] { return worksheet_write_number(sheet_, next_row_, col, d, nullptr); });
        return;
      }
      case json::value_t::string: {
        const auto& text = v.get_ref<const std::string&>();
        if (column.kind == domain::ColumnValueKind::Decimal && !text.empty()) {
          const int scale = exact_decimal_scale(text);
          if (scale >= 0) {
            check([&] { return worksheet_write_number(sheet_, next_row_, col, std::strtod(text.c_str(), nullptr), scale_format(scale)); });
            return;
          }
        }
        return write_text(col, text);
      }
      // A SQLite BLOB: its bytes' Base64, as in a binary column.
      case json::value_t::binary: return write_text(col, cell_text(v));
      default: return write_text(col, v.dump());
    }
  }

  OutputFolder folder_;
  HeaderMatch header_;
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_row_t next_row_ = 1;
  std::map<int, lxw_format*> formats_;
  std::string scratch_;  // a text with its literal escape forms escaped
};

}  // namespace

std::unique_ptr<ExportWriter> open_xlsx_writer(const WriterSettings& settings, const std::vector<ColumnInfo>& columns) {
  return std::make_unique<XlsxWriter>(settings, columns);
}

}  // namespace korvanest::services::export_
