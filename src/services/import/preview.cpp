/*
 * Builds the JSON a user is shown about an import file before anything is imported. preview_file
 * picks the reader by format: preview_csv and preview_json take the columns from the head of the
 * file, collect rows up to the limit, then read on to the end for the total, so a small limit
 * still costs a full read. CSV is opened twice for this, JSON is counted in the same pass.
 * preview_sql_file stands apart and reads just the first bytes.
 */
#include "services/import/preview.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "services/import/csv_reader.hpp"
#include "services/import/encoding.hpp"
#include "services/import/json_items.hpp"
#include "support/app_error.hpp"
#include "support/utf8.hpp"

namespace korvanest::services::import {
namespace {

[[noreturn]] void sql_read_error(const std::string& detail) {
  throw AppError::from_message(ErrorCode::IMPORT_002, "Failed to read SQL file: " + detail);
}

// The length of the longest prefix that does not end inside a character:
// an incomplete sequence at the very end is dropped.
std::size_t whole_characters(std::string_view text) {
  // Counts the continuation bytes (10xxxxxx) at the end; the byte before them is the lead, whose
  // high bits give the length needed. For 61 E2 82, back is 1 and the lead E2 needs 3 bytes where
  // 2 are there, so the result is 1.
  std::size_t back = 0;
  while (back < 4 && back < text.size() &&
         (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back < text.size()) {
    const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
    std::size_t need = 1;
    if (lead >= 0xF0) {
      need = 4;
    } else if (lead >= 0xE0) {
      need = 3;
    } else if (lead >= 0xC0) {
      need = 2;
    }
    if (need > 1 && need > back + 1) return text.size() - 1 - back;
  }
  return text.size();
}

}  // namespace

json preview_sql_file(const std::string& path, std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t limit = max_bytes.value_or(65536);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) sql_read_error(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) sql_read_error(std::strerror(errno));
  // The smaller of limit and file size, so a huge max_bytes allocates no more than the file holds.
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(limit, size)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) sql_read_error(std::strerror(errno));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const bool truncated = limit < size;
  // Has to come before the UTF-8 check, which would otherwise refuse a good file because the cut
  // fell inside a character.
  if (truncated) text.resize(whole_characters(text));
  if (!is_valid_utf8(text)) sql_read_error("stream did not contain valid UTF-8");
  if (truncated) {
    // The line feed itself goes too. A head without any line feed stays as long as the character
    // cut left it.
    const auto lf = text.rfind('\n');
    if (lf != std::string::npos) text.resize(lf);
  }
  // Taken from the kept text before that is moved into the result; for a truncated file it covers
  // the head, while totalBytes gives the whole size.
  std::uint64_t statements = 0;
  for (const char c : text) statements += c == ';' ? 1 : 0;
  json out;
  out["content"] = std::move(text);
  out["truncated"] = truncated;
  out["totalBytes"] = static_cast<std::uint64_t>(size);
  out["statementCount"] = statements;
  return out;
}

namespace {

json preview_csv(const std::string& path, const CsvPreviewOptions& options, std::uint64_t limit) {
  const CsvSettings settings{csv_delimiter(options.delimiter), csv_quote(options.quote_char)};
  // The reader pulls its text through a reference to the file, so the DecodedFile has to outlive
  // it.
  auto reader_over = [&](DecodedFile& file) {
    return CsvReader([&file](std::string& piece) { return file.read(piece); }, settings);
  };
  DecodedFile file(path, options.encoding);
  CsvReader reader = reader_over(file);
  CsvRecord record;
  json columns = json::array();
  std::vector<std::string> names;
  if (reader.next(record)) {
    if (record.error) {
      throw AppError::from_message(ErrorCode::IMPORT_003, "Failed to read CSV headers: " + *record.error);
    }
    names = record.fields;
    for (const auto& n : names) columns.push_back(n);
  }
  json rows = json::array();
  // The same records by position: a header that names a column twice shows
  // each of its values, which the rows (by name) cannot hold.
  json records = json::array();
  std::uint64_t taken = 0;
  while (taken < limit && reader.next(record)) {
    // Counted before the error check: a faulty record uses up a place without giving a row, so a
    // limit of 5 with one such record shows 4 rows.
    ++taken;
    if (record.error) continue;
    json row = json::object();
    json fields = json::array();
    // Stops at the shorter side: with columns a, b and c, a record of two fields gives a row
    // without c, and a fourth field is dropped.
    for (std::size_t j = 0; j < record.fields.size() && j < names.size(); ++j) {
      row[names[j]] = record.fields[j];
      fields.push_back(record.fields[j]);
    }
    rows.push_back(std::move(row));
    records.push_back(std::move(fields));
  }
  // The count: a second pass over the file, every record after the header.
  DecodedFile counting_file(path, options.encoding);
  // Starts again from the top because the first pass stops at the limit. The outer call takes the
  // header, so an empty file and a header alone both give 0; faulty records are counted here.
  CsvReader counter = reader_over(counting_file);
  std::uint64_t total = 0;
  if (counter.next(record)) {
    while (counter.next(record)) ++total;
  }
  json out;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["records"] = std::move(records);
  out["totalRows"] = total;
  out["format"] = "csv";
  // The encoding the text was read as: the user's label, else the one the
  // byte-order mark names (what the page shows in its Encoding control).
  std::string encoding = options.encoding ? *options.encoding : "utf-8";
  if (!options.encoding && file.marked()) {
    encoding = file.marked()->name;
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  out["encoding"] = std::move(encoding);
  return out;
}

json preview_json(const std::string& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw AppError::from_message(ErrorCode::IMPORT_002, std::string("Failed to read JSON file: ") + std::strerror(errno));
  }
  // Hands over pieces of up to 65536 bytes, the last one cut to what was read; an empty piece
  // returns false and ends the input.
  auto source = [&in](std::string& piece) {
    piece.resize(1 << 16);
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(in.gcount()));
    return !piece.empty();
  };
  JsonItemReader reader(source);
  json columns = json::array();
  json rows = json::array();
  json item;
  // The columns come from the first item, whatever the limit.
  if (reader.next(item)) {
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) columns.push_back(key);
    }
    // The first item is read even for a limit of 0, so the limit is tested again here. The move
    // comes after the keys were copied out.
    if (limit > 0 && item.is_object()) rows.push_back(std::move(item));
  }
  while (reader.items_read() < limit && reader.next(item)) {
    if (item.is_object()) rows.push_back(std::move(item));
  }
  // Runs to the end so that items_read becomes the total. Skipped items are still checked, so
  // broken JSON past the limit fails the preview too.
  while (reader.skip()) {
  }
  json out;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["totalRows"] = reader.items_read();
  out["format"] = "json";
  return out;
}

}  // namespace

json preview_file(const std::string& path, const CsvPreviewOptions& options, ImportFormat format,
                  std::uint64_t limit) {
  switch (format) {
    case ImportFormat::Excel:
      throw AppError::from_message(ErrorCode::RES_003, "Excel file preview not supported");
    case ImportFormat::Sql:
      throw AppError::from_message(ErrorCode::RES_003, "SQL file preview not supported");
    case ImportFormat::Csv:
      return preview_csv(path, options, limit);
    case ImportFormat::Json:
      return preview_json(path, limit);
  }
  return nullptr;
}

}  // namespace korvanest::services::import
