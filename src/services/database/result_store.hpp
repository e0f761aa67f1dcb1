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
#include <shared_mutex>
#include <string>
#include <vector>

#include "domain/ports/text_stream.hpp"
#include "domain/query_result.hpp"
#include "services/database/result_file_reader.hpp"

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
  // With `previews` a cell longer than kPreviewChars is its start, and the
  // answer lists such cells: "cut":[{"row":R,"column":C,"bytes":N,"text":B}]
  // (R counted from the first row of the result; `text` false for a value
  // that is no text, whose preview is the start of its JSON text).
  std::string rows_json(std::uint64_t offset, std::uint64_t count, bool previews = false) const;
  // The same rows with previews, apart: `rows` a JSON array, `cut` the cut
  // list's JSON array or empty.
  struct Window {
    std::string rows;
    std::string cut;
    std::uint64_t total = 0;
  };
  Window rows_window(std::uint64_t offset, std::uint64_t count) const;

  // A piece of one cell's value, read on demand (the whole of a cell the
  // grid was given as a preview): {"text":..,"next":N|null,"bytes":N,
  // "string":B} from byte `from` of the cell's JSON text, about `most`
  // bytes of it; a cell that was not cut answers {"value":..} whole.
  // RES_001 for a row or column the result does not have.
  std::string cell_json(std::uint64_t row, std::uint64_t column, std::uint64_t from, std::uint64_t most) const;

 private:
  void write_all(const char* data, std::size_t size);
  // After a row's line went into the buffer.
  void row_appended();
  // Writes the buffer when it has grown past a write's size, rows not yet
  // whole included (they become readable with their line break).
  void write_if_full();
  // A text cell; a long one is escaped and written in pieces, so that a
  // value of any size costs the buffer a write's size.
  void append_text_cell(std::string_view text);
  // A cell already written as JSON (a rendered value).
  void append_raw_cell(std::string_view json);
  // Notes the cell that began at `start` when its text is long.
  void note_cell(std::uint64_t start, std::uint64_t bytes, bool string);
  std::uint64_t write_offset() const { return file_bytes_ + buffer_.size(); }
  // The file offset of the row's line (the row exists).
  std::uint64_t row_start_locked(std::uint64_t row) const;

  const std::string id_;
  const int fd_;
  mutable std::mutex mutex_;
  std::string buffer_;              // encoded lines not yet written
  std::uint64_t buffered_rows_ = 0;
  std::uint64_t rows_ = 0;          // rows written to the file
  std::uint64_t file_bytes_ = 0;
  std::uint64_t appended_ = 0;      // rows appended (written or buffered)
  std::vector<std::uint64_t> index_;  // byte offset of every kIndexStride-th row
  // Cells of at least kLongCellBytes, by offset: written under `mutex_` and
  // `cells_mutex_`, read under either.
  LongCells long_cells_;
  mutable std::shared_mutex cells_mutex_;
  std::optional<std::vector<domain::ResultColumn>> columns_;
  bool complete_ = false;
};

class ResultStore {
 public:
  // `dir` is created (0700) at the first result.
  explicit ResultStore(std::filesystem::path dir);
  ~ResultStore();

  // A new, empty result with an id of its own, kept for the page that
  // asked for it (`page`: the window's page generation; 0 for a caller that
  // is no page, whose results stay until closed). A page that has already
  // ended gets a result that is not kept: its stream may still write it,
  // and it goes with the stream.
  std::shared_ptr<StoredResult> create(std::uint64_t page = 0);
  std::shared_ptr<StoredResult> find(const std::string& id) const;
  // Lets go of a result; its file goes with its last holder. False when unknown.
  bool close(const std::string& id);
  // The page `page` is gone (a new document, or its process ended), and
  // every page before it: their results are let go, since no page can ask
  // for them any more. Answers how many were.
  std::size_t close_page(std::uint64_t page);
  std::size_t open_results() const;
  const std::filesystem::path& dir() const { return dir_; }

  // $XDG_CACHE_HOME (or ~/.cache) / <identifier> / results.
  static std::filesystem::path default_dir(const std::string& identifier);

 private:
  int open_file();

  const std::filesystem::path dir_;
  struct Kept {
    std::shared_ptr<StoredResult> result;
    std::uint64_t page = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Kept> results_;
  std::uint64_t ended_pages_ = 0;  // every page up to this one is gone
};

}  // namespace korvanest::services::database
