/*
 * Rows are encoded as JSON lines into a buffer, written to an unnamed file, and read back by row
 * number through a sparse index of line offsets. Appends run under `mutex_`; a read takes the row
 * count, start offset and end offset under that lock, then reads the file without it. Rows count
 * as readable only once their bytes are written, so a writer has to flush after its last append.
 * Long cells are noted by offset as they are written, under a second lock, and windows and single
 * cells use those notes. The store maps ids to shared results and drops them singly or by page.
 */
#include "services/database/result_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/app_error.hpp"
#include "services/database/result_file_reader.hpp"
#include "support/base64.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::database {
namespace {

// Rows are encoded in memory up to this size before one write.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

[[noreturn]] void io_failure(const std::string& what, int error) {
  throw AppError(ErrorCode::SYS_001, "result file " + what + ": " + std::strerror(error));
}

}  // namespace

// Takes over `fd`: the destructor closes it, and since the file has no name by then, that close
// gives its space back.
StoredResult::StoredResult(std::string id, int fd) : id_(std::move(id)), fd_(fd) {}

StoredResult::~StoredResult() { ::close(fd_); }

// `file_bytes_` moves with each partial write, so the next pwrite continues where the last one
// stopped. `rows_` is left to the callers, who raise it only after everything went out; a throw
// here therefore never makes a half-written row readable.
void StoredResult::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(file_bytes_));
    if (n < 0) {
      if (errno == EINTR) continue;
      io_failure("write", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    file_bytes_ += static_cast<std::uint64_t>(n);
  }
}

// Moving bytes from buffer to file leaves `write_offset()` unchanged, so a cell's start taken
// before this call stays right after it. Only finished rows are counted: with three whole rows and
// half of a fourth in the buffer, `rows_` grows by 3 and the fourth is counted after its line
// break.
void StoredResult::write_if_full() {
  if (buffer_.size() < kWriteBytes) return;
  write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  rows_ += buffered_rows_;
  buffered_rows_ = 0;
}

void StoredResult::row_appended() {
  buffer_ += '\n';
  ++appended_;
  ++buffered_rows_;
  write_if_full();
}

// Must be called right after the cell's last byte, since the length is the distance from `start`
// to the current write offset. A text of 65,534 plain bytes plus two quotes makes 65,536 and is
// noted; one byte less is not. The caller already holds `mutex_`, and the lock order is `mutex_`
// first, then `cells_mutex_`.
void StoredResult::note_cell(std::uint64_t start, std::uint64_t bytes, bool string) {
  const std::uint64_t length = write_offset() - start;
  if (length < kLongCellBytes) return;
  std::unique_lock cells(cells_mutex_);
  long_cells_[start] = LongCell{length, bytes, string};
}

void StoredResult::append_text_cell(std::string_view text) {
  const std::uint64_t start = write_offset();
  if (text.size() < kWriteBytes) {
    domain::append_json_string(buffer_, text);
  } else {
    // In pieces cut between characters, each escaped as the whole would be,
    // straight into the buffer: the value is never copied whole.
    buffer_ += '"';
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.size(), at + kWriteBytes);
      // Steps back while the byte at `end` is a UTF-8 continuation byte (10xxxxxx), so the next
      // piece starts on a character. If byte 1,048,576 is the third of its character, `end`
      // becomes 1,048,574 and the whole character goes to the next piece. Three steps are enough
      // for the longest UTF-8 character.
      for (int back = 0; end < text.size() && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
           ++back) {
        --end;
      }
      if (end == at) end = std::min(text.size(), at + kWriteBytes);
      domain::append_json_string_body(buffer_, text.substr(at, end - at));
      write_if_full();
      at = end;
    }
    buffer_ += '"';
  }
  // The size noted is that of the unescaped value, while `note_cell` measures the JSON text with
  // its quotes and escapes.
  note_cell(start, text.size(), true);
}

// The text goes in as it is, so it must be valid JSON without a raw line break, or the row would
// no longer be one line. A text of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB with a write
// check after the first two; the last piece waits for the check in `row_appended`.
void StoredResult::append_raw_cell(std::string_view json) {
  const std::uint64_t start = write_offset();
  for (std::size_t at = 0; at < json.size(); at += kWriteBytes) {
    buffer_.append(json.substr(at, kWriteBytes));
    if (at + kWriteBytes < json.size()) write_if_full();
  }
  note_cell(start, json.size(), false);
}

void StoredResult::append(const std::vector<domain::ResultRow>& rows) {
  std::lock_guard lock(mutex_);
  std::string value;
  for (const auto& row : rows) {
    // Taken before the '[' so that the entry points at the start of the line. It goes by
    // `appended_`, not `rows_`, because earlier rows may still be in the buffer.
    if (appended_ % kIndexStride == 0) index_.push_back(write_offset());
    // JSON text escapes every line break, so one row is one line.
    buffer_ += '[';
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) buffer_ += ',';
      const auto& cell = row[c];
      if (cell.is_string()) {
        append_text_cell(cell.get_ref<const std::string&>());
      } else if (cell.is_array() || cell.is_object()) {
        // Rendered apart first, so that `append_raw_cell` can pass it on in pieces and note its
        // length.
        value.clear();
        domain::append_json_value(value, cell);
        append_raw_cell(value);
      } else {
        domain::append_json_value(buffer_, cell);
      }
    }
    buffer_ += ']';
    row_appended();
  }
}

void StoredResult::append(const domain::ports::TextPage& page) {
  using Kind = domain::ports::TextCell::Kind;
  const std::size_t width = page.columns.size();
  std::lock_guard lock(mutex_);
  // Runs on across rows, as the page's cells lie row after row: with three columns, row 2 column 1
  // is `cells[7]`.
  std::size_t at = 0;
  for (std::size_t r = 0; r < page.rows; ++r) {
    if (appended_ % kIndexStride == 0) index_.push_back(write_offset());
    buffer_ += '[';
    for (std::size_t c = 0; c < width; ++c, ++at) {
      if (c) buffer_ += ',';
      const auto& cell = page.cells[at];
      switch (cell.kind) {
        case Kind::Null: buffer_ += "null"; break;
        case Kind::Text: append_text_cell(page.text(cell)); break;
        case Kind::Rendered: append_raw_cell(page.text(cell)); break;
        // Bytes are kept as a base64 string, so the size noted for a long one is that of the
        // base64 text.
        case Kind::Bytes: append_text_cell(base64_encode(page.text(cell))); break;
      }
    }
    buffer_ += ']';
    row_appended();
  }
}

void StoredResult::flush() {
  std::lock_guard lock(mutex_);
  if (buffer_.empty()) return;
  write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  rows_ += buffered_rows_;
  buffered_rows_ = 0;
}

std::uint64_t StoredResult::readable_rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

// Leaves out what is still in the buffer.
std::uint64_t StoredResult::bytes_written() const {
  std::lock_guard lock(mutex_);
  return file_bytes_;
}

void StoredResult::set_columns(std::vector<domain::ResultColumn> columns) {
  std::lock_guard lock(mutex_);
  columns_ = std::move(columns);
}

std::optional<std::vector<domain::ResultColumn>> StoredResult::columns() const {
  std::lock_guard lock(mutex_);
  return columns_;
}

// Sets the flag only; rows still in the buffer need a `flush` to become readable.
void StoredResult::mark_complete() {
  std::lock_guard lock(mutex_);
  complete_ = true;
}

bool StoredResult::complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

// Gives the start of the row's index block, not of the row itself, so callers pass over `row %
// kIndexStride` lines after it. Row 600 gives `index_[2]`, the line of row 512, with 88 lines to
// pass. The caller holds `mutex_`, as an append may grow the index, and has checked the row
// against `rows_`.
std::uint64_t StoredResult::row_start_locked(std::uint64_t row) const { return index_[row / kIndexStride]; }

namespace {

void append_cuts(std::string& out, const std::vector<CutCell>& cuts) {
  out += '[';
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (i) out += ',';
    out += "{\"row\":" + std::to_string(cuts[i].row) + ",\"column\":" + std::to_string(cuts[i].column) +
           ",\"bytes\":" + std::to_string(cuts[i].bytes) + ",\"text\":" + (cuts[i].string ? "true" : "false") + "}";
  }
  out += ']';
}

}  // namespace

StoredResult::Window StoredResult::rows_window(std::uint64_t offset, std::uint64_t count) const {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Window out;
  {
    // Row count, start and end are taken together so that they agree. The lock is let go before
    // `cells_mutex_` is taken: a reader never waits for `mutex_` while holding the lock a writer
    // may want.
    std::lock_guard lock(mutex_);
    out.total = rows_;
    if (offset < out.total) {
      start = row_start_locked(offset);
      end = file_bytes_;
    }
  }
  count = std::min(count, kMaxReadRows);
  out.rows = "[";
  std::vector<CutCell> cuts;
  if (offset < out.total) {
    // Held for the whole read, because the reader keeps a reference to `long_cells_` and an append
    // may insert into it.
    std::shared_lock cells(cells_mutex_);
    ResultFileReader reader(fd_, start, end, long_cells_);
    for (std::uint64_t skip = offset % kIndexStride; skip > 0; --skip) reader.skip_line();
    // The check above keeps this subtraction from wrapping below zero.
    const std::uint64_t want = std::min(count, out.total - offset);
    for (std::uint64_t i = 0; i < want; ++i) {
      if (i) out.rows += ',';
      reader.copy_row_with_previews(out.rows, offset + i, cuts);
    }
  }
  out.rows += ']';
  if (!cuts.empty()) append_cuts(out.cut, cuts);
  return out;
}

std::string StoredResult::rows_json(std::uint64_t offset, std::uint64_t count, bool previews) const {
  if (previews) {
    const Window window = rows_window(offset, count);
    std::string out = "{\"rows\":" + window.rows + ",\"offset\":" + std::to_string(offset) +
                      ",\"total\":" + std::to_string(window.total);
    if (!window.cut.empty()) out += ",\"cut\":" + window.cut;
    out += '}';
    return out;
  }
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  {
    std::lock_guard lock(mutex_);
    total = rows_;
    if (offset < total) {
      start = index_[offset / kIndexStride];
      end = file_bytes_;
    }
  }
  count = std::min(count, kMaxReadRows);
  std::string out = "{\"rows\":[";
  std::uint64_t skip = offset < total ? offset % kIndexStride : 0;
  std::uint64_t want = offset < total ? std::min(count, total - offset) : 0;
  std::uint64_t taken = 0;
  std::string chunk;
  std::uint64_t at = start;
  // Only bytes below `end` are read: they were written before the lock was
  // let go and never change after.
  while (taken < want && at < end) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 256 * 1024));
    const std::size_t kept = chunk.size();
    chunk.resize(kept + size);
    const ssize_t n = ::pread(fd_, chunk.data() + kept, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) {
        // Drops the room made for the failed read, or its zero bytes would be taken for row text.
        chunk.resize(kept);
        continue;
      }
      io_failure("read", errno);
    }
    // Every byte below `end` was written, so an early end of file is an error; without this the
    // loop would never finish.
    if (n == 0) io_failure("read", EIO);
    chunk.resize(kept + static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    std::size_t line = 0;
    for (;;) {
      const std::size_t nl = chunk.find('\n', line);
      if (nl == std::string::npos) break;
      if (skip > 0) {
        --skip;
      } else {
        if (taken) out += ',';
        out.append(chunk, line, nl - line);
        if (++taken == want) break;
      }
      line = nl + 1;
    }
    // Keeps the unfinished line at the front, where the next read completes it.
    chunk.erase(0, line);
  }
  out += "],\"offset\":" + std::to_string(offset) + ",\"total\":" + std::to_string(total) + "}";
  return out;
}

// Finds the cell by passing over lines and cells, then answers by its size. Callers read a long
// value by passing each answer's `next` as the following `from`, until it is null.
std::string StoredResult::cell_json(std::uint64_t row, std::uint64_t column, std::uint64_t from,
                                    std::uint64_t most) const {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  {
    std::lock_guard lock(mutex_);
    if (row >= rows_) throw AppError(ErrorCode::RES_001, "The kept result has no row " + std::to_string(row));
    start = row_start_locked(row);
    end = file_bytes_;
  }
  std::shared_lock cells(cells_mutex_);
  ResultFileReader reader(fd_, start, end, long_cells_);
  for (std::uint64_t skip = row % kIndexStride; skip > 0; --skip) reader.skip_line();
  if (!reader.seek_cell(static_cast<std::size_t>(column))) {
    throw AppError(ErrorCode::RES_001, "The kept result has no column " + std::to_string(column));
  }
  const std::uint64_t at = reader.offset();
  // A noted cell has its length and size in the map, so nothing of it is read before the piece
  // asked for.
  std::optional<LongCell> cell = reader.long_cell_here();
  std::string text;
  if (!cell) {
    text = reader.read_cell_text();
    const bool string = !text.empty() && text.front() == '"';
    const std::uint64_t bytes = string ? decoded_string_bytes(std::string_view(text).substr(1)) : text.size();
    // A cell the grid is given whole is answered whole.
    if ((string ? text.size() - 2 : text.size()) <= kPreviewChars) return "{\"value\":" + text + "}";
    cell = LongCell{text.size(), bytes, string};
  }
  const CellPiece piece = read_cell_piece(fd_, at, cell->length, cell->string, from, most);
  std::string out = "{\"text\":";
  domain::append_json_string(out, piece.text);
  out += ",\"next\":" + (piece.next ? std::to_string(*piece.next) : std::string("null"));
  out += ",\"bytes\":" + std::to_string(cell->bytes) + ",\"string\":" + (cell->string ? "true" : "false") + "}";
  return out;
}

ResultStore::ResultStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

ResultStore::~ResultStore() = default;

// A relative XDG_CACHE_HOME is passed over, as is an empty HOME; the system's temporary folder is
// the last resort.
std::filesystem::path ResultStore::default_dir(const std::string& identifier) {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') cache = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) cache = std::filesystem::path(home) / ".cache";
  else cache = std::filesystem::temp_directory_path();
  return cache / identifier / "results";
}

int ResultStore::open_file() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw AppError(ErrorCode::SYS_001, "result folder " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Not every file system has unnamed files: a named one, gone at once.
#endif
  // mkostemp replaces the six X's in place, so the name has to be a writable string, and unlink
  // then uses the result.
  std::string name = (dir_ / "result-XXXXXX").string();
  const mode_t old_mask = ::umask(077);
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  // Saved at once, since the calls that follow may change errno.
  const int error = errno;
  ::umask(old_mask);
  if (fd < 0) io_failure("create", error);
  ::unlink(name.c_str());
  return fd;
}

// After `close_page(3)`, a result for page 2 is not entered in the map and lives only as long as
// the caller's pointer, while one for page 4 is kept.
std::shared_ptr<StoredResult> ResultStore::create(std::uint64_t page) {
  const int fd = open_file();
  auto result = std::make_shared<StoredResult>(new_uuid_string(), fd);
  std::lock_guard lock(mutex_);
  if (page == 0 || page > ended_pages_) results_[result->id()] = Kept{result, page};
  return result;
}

// The caller shares ownership, so a result closed meanwhile stays readable until the pointer is
// dropped.
std::shared_ptr<StoredResult> ResultStore::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = results_.find(id);
  return it == results_.end() ? nullptr : it->second.result;
}

bool ResultStore::close(const std::string& id) {
  // Declared before the lock so that it is destroyed after it: if this was the last holder, the
  // file is closed with the store unlocked.
  std::shared_ptr<StoredResult> gone;
  std::lock_guard lock(mutex_);
  auto it = results_.find(id);
  if (it == results_.end()) return false;
  gone = std::move(it->second.result);
  results_.erase(it);
  return true;
}

std::size_t ResultStore::close_page(std::uint64_t page) {
  // Freed after the lock is let go: a large result's file takes a while to give back.
  std::vector<std::shared_ptr<StoredResult>> gone;
  std::lock_guard lock(mutex_);
  // Never moves back: `close_page(3)` after `close_page(5)` leaves it at 5, so a late `create` for
  // page 4 is still not kept.
  ended_pages_ = std::max(ended_pages_, page);
  for (auto it = results_.begin(); it != results_.end();) {
    if (it->second.page != 0 && it->second.page <= ended_pages_) {
      gone.push_back(std::move(it->second.result));
      it = results_.erase(it);
    } else {
      ++it;
    }
  }
  return gone.size();
}

std::size_t ResultStore::open_results() const {
  std::lock_guard lock(mutex_);
  return results_.size();
}

}  // namespace korvanest::services::database
