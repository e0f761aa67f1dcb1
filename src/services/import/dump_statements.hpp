// An SQL dump's statements, read from the file one at a time: decoded by its
// encoding label, checked as UTF-8 and split as the engine's client splits
// them, holding only the statement being read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/script_splitter.hpp"
#include "services/import/encoding.hpp"

namespace korvanest::services::import {

// A dump file's statements, read, decoded and split piece by piece: only the
// statement being read is held, never the file. The text must be UTF-8
// after decoding (a leading byte-order mark is dropped); the first bad byte
// fails the read with IMPORT_002.
class DumpStatements {
 public:
  DumpStatements(const std::string& path, const std::optional<std::string>& label,
                 korvanest::sql::SqlDialect dialect);

  std::optional<std::string> next();

  std::uint64_t bytes_read() const { return file_.bytes_read(); }
  // The line of the file on which the statement next() gave last begins.
  std::uint64_t line() const { return stream_.line(); }

 private:
  [[noreturn]] static void not_utf8();

  // Checks the text and hands it to the splitter; a character cut at the end
  // of a piece waits for the rest.
  void take(std::string_view piece, bool last);

  // Whether the bytes are the start of a well-formed sequence cut short.
  static bool is_valid_utf8_prefix(std::string_view bytes);

  DecodedFile file_;
  korvanest::sql::SqlStatementStream stream_;
  std::string piece_;
  std::string carry_;
  bool head_checked_ = false;
  bool ended_ = false;
};

}  // namespace korvanest::services::import
