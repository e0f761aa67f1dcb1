// Large answers kept out of the page: the rows of a streamed result are
// written to a file of our own (one JSON row per line) and the grid reads the
// window it shows. The file has no name from the start (O_TMPFILE, or a
// 0600 file unlinked as soon as it is open), so closing the result, the
// program's exit or a crash all give its space back and nothing is left in
// the cache folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/ports/text_stream.hpp"
#include "domain/query_result.hpp"

namespace korvanest::services::database {

class StoredResult {
 public:
  // Rows between two entries of the in-memory index: the index stays a few
  // hundred kilobytes at ten million rows, and a read scans at most this
  // many lines before its first row.
  static constexpr std::uint64_t kIndexStride = 256;
  // The most rows one read answers; the caller asks again for the rest.
  static constexpr std::uint64_t kMaxReadRows = 50'000;

  StoredResult(std::string id, int fd);
  ~StoredResult();
  StoredResult(const StoredResult&) = delete;
  StoredResult& operator=(const StoredResult&) = delete;

  const std::string& id() const { return id_; }

  // Adds rows behind the buffer; SYS_001 when the file cannot be written
  // (a full disk), the rows before staying readable.
  void append(const std::vector<domain::ResultRow>& rows);
  // The same for rows as texts: the lines are those append writes for the
  // values the cells stand for (see execute_read_streaming_grid_text).
  void append(const domain::ports::TextPage& page);
  // Writes what is buffered: the rows appended so far become readable.
  void flush();
  std::uint64_t readable_rows() const;
  std::uint64_t bytes_written() const;

  // The columns the page was told, kept for an export of the rows.
  void set_columns(std::vector<domain::ResultColumn> columns);
  std::optional<std::vector<domain::ResultColumn>> columns() const;
  // Every row of the statement is in the file: its stream ended without a
  // stop or a failure.
  void mark_complete();
  bool complete() const;

  // {"rows":[...],"offset":N,"total":N} with up to `count` rows from
  // `offset` (fewer at the end, none past it). Safe beside append/flush.
  std::string rows_json(std::uint64_t offset, std::uint64_t count) const;

 private:
  void write_all(const char* data, std::size_t size);
  // After a row's line went into the buffer.
  void row_appended();

  const std::string id_;
  const int fd_;
  mutable std::mutex mutex_;
  std::string buffer_;              // encoded lines not yet written
  std::uint64_t buffered_rows_ = 0;
  std::uint64_t rows_ = 0;          // rows written to the file
  std::uint64_t file_bytes_ = 0;
  std::uint64_t appended_ = 0;      // rows appended (written or buffered)
  std::vector<std::uint64_t> index_;  // byte offset of every kIndexStride-th row
  std::optional<std::vector<domain::ResultColumn>> columns_;
  bool complete_ = false;
};

class ResultStore {
 public:
  // `dir` is created (0700) at the first result.
  explicit ResultStore(std::filesystem::path dir);
  ~ResultStore();

  // A new, empty result with an id of its own.
  std::shared_ptr<StoredResult> create();
  std::shared_ptr<StoredResult> find(const std::string& id) const;
  // Lets go of a result; its file goes with its last holder. False when unknown.
  bool close(const std::string& id);
  std::size_t open_results() const;
  const std::filesystem::path& dir() const { return dir_; }

  // $XDG_CACHE_HOME (or ~/.cache) / <identifier> / results.
  static std::filesystem::path default_dir(const std::string& identifier);

 private:
  int open_file();

  const std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StoredResult>> results_;
};

}  // namespace korvanest::services::database
