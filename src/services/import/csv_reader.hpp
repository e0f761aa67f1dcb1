// A streaming CSV reader: one record at a time, never the whole file.
//
// Fields are separated by one delimiter byte and may be enclosed in the quote
// byte, a doubled quote inside standing for one. Records end at CR, LF or
// CRLF (inside quotes these are part of the field). Blank lines are skipped.
// Spaces are kept. Every record must have as many fields as the first one
// (the header when there is one); a record that does not, or whose text is
// not valid UTF-8, is an error of that record only, and reading goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanest::services::import {

struct CsvSettings {
  char delimiter = ',';
  char quote = '"';
};

// The delimiter rule of the import options: absent or empty keeps the comma;
// "\t" (backslash and t) or a tab gives the tab; otherwise the first byte.
char csv_delimiter(const std::optional<std::string>& option);
char csv_quote(const std::optional<std::string>& option);

struct CsvRecord {
  std::vector<std::string> fields;
  std::vector<bool> quoted;  // per field: it was enclosed in quotes
  std::uint64_t line = 0;    // line of the file on which the record begins, from 1
  std::optional<std::string> error;  // set when the record is refused
};

// A record with its fields' texts back to back in one string (no string
// per field): what a writer that passes the fields on as they stand reads.
struct PackedRecord {
  static constexpr std::uint8_t kQuoted = 1;     // the field stood in quotes
  static constexpr std::uint8_t kHasQuote = 2;   // its text holds the quote byte
  std::string text;
  std::vector<std::size_t> ends;  // where each field's text ends in `text`
  std::vector<std::uint8_t> flags;
  std::uint64_t line = 0;
  std::optional<std::string> error;

  std::size_t size() const { return ends.size(); }
  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  bool quoted(std::size_t i) const { return (flags[i] & kQuoted) != 0; }
  bool has_quote(std::size_t i) const { return (flags[i] & kHasQuote) != 0; }
};

class CsvReader {
 public:
  // `source` fills its argument with the next piece of text and answers
  // false at the end.
  using Source = std::function<bool(std::string&)>;
  CsvReader(Source source, CsvSettings settings);

  // The next record; false at the end of the input.
  bool next(CsvRecord& record);
  // The same record packed (see PackedRecord), with the same checks.
  bool next_packed(PackedRecord& record);
  // Passes over the next record without making its fields (a counting
  // pass); false at the end of the input. The same records as next().
  bool skip();
  // The number of fields every later record must have (set from the first
  // record read when not given).
  void expect_fields(std::size_t n) { expected_ = n; }

 private:
  bool fill();
  int peek();
  int get();

  Source source_;
  CsvSettings settings_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::uint64_t line_ = 1;
  std::optional<std::size_t> expected_;
  std::string scratch_;  // next()'s packed text, kept for its room
};

}  // namespace korvanest::services::import
