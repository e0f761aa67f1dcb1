// A streaming reader of the items of a JSON import file: the elements of a
// top-level array one at a time, or a top-level object as the one item.
// Only one item's text is held at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "services/import/import_types.hpp"

namespace korvanest::services::import {

class JsonItemReader {
 public:
  using Source = std::function<bool(std::string&)>;
  // Reads up to the first item. IMPORT_003 "JSON must be an array of
  // objects or a single object" for another top-level value, "Failed to
  // parse JSON: ..." for text that is no JSON.
  explicit JsonItemReader(Source source);

  // The next item parsed; false after the last. Failures as above; text that
  // is not UTF-8 fails with IMPORT_002 "Failed to read JSON file: ...".
  bool next(json& item);
  // The item's members whose number a double does not write back as the
  // file has it (more digits than a double holds, trailing zeros, an
  // exponent): member name and the number's text, in the file's order. The
  // item holds the nearest double there; an exact column can take the text.
  const std::vector<std::pair<std::string, std::string>>& number_texts() const { return number_texts_; }
  // The item's members holding an array or object with such a number inside,
  // with the member's value as the file writes it, for a JSON column to
  // take as it stands.
  const std::vector<std::pair<std::string, std::string>>& document_texts() const { return document_texts_; }
  // The same without building the value (the counting pass); the item is
  // still checked.
  bool skip();
  std::uint64_t items_read() const { return count_; }

 private:
  int peek();
  int get();
  void skip_space();
  bool next_text(std::string& text);
  [[noreturn]] void syntax(const std::string& what) const;

  Source source_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool done_ = false;
  bool array_ = false;
  bool finished_ = false;
  bool first_ = true;
  std::uint64_t count_ = 0;
  std::uint64_t offset_ = 0;  // bytes consumed, for messages
  std::vector<std::pair<std::string, std::string>> number_texts_;
  std::vector<std::pair<std::string, std::string>> document_texts_;
};

}  // namespace korvanest::services::import
