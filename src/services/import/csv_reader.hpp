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

// A record as the file holds it (no string per field): its bytes without
// the line break, each field's span in them, and what the reader found in
// each field. What a writer that passes fields on as they stand reads. The
// bytes are a view of the reader's buffer where the record lay in one piece
// of the input (valid until the reader's next call), else of `own`.
struct PackedRecord {
  static constexpr std::uint8_t kQuoted = 1;    // the field stood in quotes
  static constexpr std::uint8_t kHasQuote = 2;  // its text holds the quote byte
  // Its bytes read, in CSV with the same delimiter and quote, as its text:
  // not quoted and no quote byte in it, or quoted with the closing quote last.
  static constexpr std::uint8_t kAsWritten = 4;
  struct Field {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint8_t flags = 0;
  };
  std::string_view raw;
  std::string own;
  std::vector<Field> fields;
  std::uint64_t line = 0;
  std::optional<std::string> error;
  char quote = '"';

  std::size_t size() const { return fields.size(); }
  std::string_view raw_field(std::size_t i) const { return raw.substr(fields[i].begin, fields[i].end - fields[i].begin); }
  // The field's text as next() gives it; a view of the record's bytes where
  // they are the text, else of a copy made here (valid until the next call).
  std::string_view field(std::size_t i) const;
  bool quoted(std::size_t i) const { return (fields[i].flags & kQuoted) != 0; }
  bool has_quote(std::size_t i) const { return (fields[i].flags & kHasQuote) != 0; }
  bool as_written(std::size_t i) const { return (fields[i].flags & kAsWritten) != 0; }
  // Every field as written: the record's bytes read in CSV as its fields.
  bool all_as_written() const;

 private:
  mutable std::string scratch_;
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
  // While a record is read: where its bytes not yet kept begin in the
  // buffer, kept in *keep_ before the buffer is refilled.
  std::string* keep_ = nullptr;
  std::size_t keep_from_ = 0;
  PackedRecord packed_;  // next()'s record, kept for its room
};

}  // namespace korvanest::services::import
