// The CSV reader on arbitrary files: no crash, no hang, and:
// - next() and skip() see the same records, whatever size the pieces of
//   text come in;
// - a record that is not refused has valid UTF-8 fields, one quoted flag
//   per field, as many fields as the first record, and reads back the same
//   after being written out again (every field quoted).
// The first input byte picks the delimiter and quote, the second the size of
// the pieces the text is handed over in; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/import/csv_reader.hpp"
#include "support/utf8.hpp"

namespace import = korvanest::services::import;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

import::CsvReader::Source pieces(std::string_view text, std::size_t size) {
  return [text, size, at = std::size_t{0}](std::string& out) mutable {
    if (at >= text.size()) return false;
    out.assign(text.substr(at, size));
    at += size;
    return true;
  };
}

std::string written(const std::vector<std::string>& fields, const import::CsvSettings& settings) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += settings.delimiter;
    out += settings.quote;
    for (const char c : fields[i]) {
      out += c;
      if (c == settings.quote) out += c;
    }
    out += settings.quote;
  }
  return out + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char kDelimiters[] = {',', ';', '\t', '|'};
  import::CsvSettings settings;
  settings.delimiter = kDelimiters[data[0] & 3];
  settings.quote = (data[0] & 4) ? '\'' : '"';
  const std::size_t piece = 1 + data[1] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  import::CsvReader reader(pieces(text, piece), settings);
  import::CsvRecord record;
  std::size_t records = 0;
  std::optional<std::size_t> width;
  while (reader.next(record)) {
    ++records;
    if (record.quoted.size() != record.fields.size()) fault("a quoted flag per field");
    if (!width) width = record.fields.size();
    if (record.error) continue;
    if (record.fields.size() != *width) fault("a record of another width was not refused");
    for (const auto& f : record.fields) {
      if (!korvanest::is_valid_utf8(f)) fault("a field that is not UTF-8 was not refused");
    }
    // A record made of one empty field is a blank line once written out.
    if (record.fields.size() == 1 && record.fields[0].empty()) continue;
    const std::string again = written(record.fields, settings);
    import::CsvReader back(pieces(again, again.size()), settings);
    import::CsvRecord copy;
    if (!back.next(copy) || copy.fields != record.fields || copy.error) fault("a record does not read back the same");
  }
  import::CsvReader counting(pieces(text, 64 - piece + 1), settings);
  std::size_t skipped = 0;
  while (counting.skip()) ++skipped;
  if (skipped != records) fault("skip() and next() disagree");
  return 0;
}
