// Reading a kept answer's file: one compact JSON array per row, one row per
// line, as StoredResult writes them. The reader walks rows and cells by
// their bytes without building values, so that a row holding a value of a
// hundred megabytes costs a read of it only where its text is wanted: the
// grid's reads get a preview of such a cell and its size, and the whole of
// it is read in pieces on demand.
//
// Cells of at least kLongCellBytes of JSON text are listed by the writer
// (their offset, length and the size of the value): the reader passes over
// them without reading them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvanest::services::database {

// A cell whose text the writer noted, by its offset in the file.
struct LongCell {
  std::uint64_t length = 0;  // bytes of its JSON text
  std::uint64_t bytes = 0;   // bytes of the value's own text (a string's UTF-8, else its JSON)
  bool string = false;
};
using LongCells = std::map<std::uint64_t, LongCell>;

// What the grid is told of a cell answered as a preview.
struct CutCell {
  std::uint64_t row = 0;
  std::size_t column = 0;
  std::uint64_t bytes = 0;  // the whole value's size (see LongCell::bytes)
  bool string = true;       // a text cut short; else the start of a value's JSON text
};

// The characters of a cell the grid is given at most.
inline constexpr std::size_t kPreviewChars = 256;
// JSON text from which the writer notes a cell for the reader to pass over.
inline constexpr std::uint64_t kLongCellBytes = std::uint64_t{64} << 10;

// Reads the file by pread in pieces, at most up to `end` (bytes written
// before that point never change). Throws SYS_001 on a read failure.
class ResultFileReader {
 public:
  ResultFileReader(int fd, std::uint64_t at, std::uint64_t end, const LongCells& long_cells);

  std::uint64_t offset() const { return at_ + pos_; }
  // The next byte, or -1 at `end`.
  int peek();
  void advance(std::size_t n = 1) { pos_ += n; }

  // Passes over the rest of the current line and its line break.
  void skip_line();
  // Appends one row (from its '[' to its ']', the line break read too) to
  // `out`, every cell longer than kPreviewChars as its preview, noted in `cuts`.
  void copy_row_with_previews(std::string& out, std::uint64_t row, std::vector<CutCell>& cuts);
  // Moves to cell `column` of the row that starts here; false when the row
  // has fewer cells.
  bool seek_cell(std::size_t column);
  // The cell that starts here, its JSON text whole (a value that is not
  // long), the reader left after it.
  std::string read_cell_text();
  // What the cell that starts here is, without moving: its JSON length
  // and value size when long, none otherwise.
  std::optional<LongCell> long_cell_here() const;

 private:
  bool fill();
  // Passes over one cell; appends its text to `out` when given.
  void pass_cell(std::string* out);
  void pass_string(std::string* out);
  // One cell as its preview.
  void copy_cell_preview(std::string& out, std::uint64_t row, std::size_t column, std::vector<CutCell>& cuts);

  int fd_;
  std::uint64_t at_;
  std::uint64_t end_;
  const LongCells& long_cells_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// A piece of a cell's value: the cell's JSON text from byte `from` on, at
// most about `most` bytes of it, cut where no escape or character is split.
// For a text the piece is decoded (the characters themselves), for any other
// value it is that much of its JSON text.
struct CellPiece {
  std::string text;
  std::optional<std::uint64_t> next;  // where the next piece starts; none at the end
};
CellPiece read_cell_piece(int fd, std::uint64_t cell_offset, std::uint64_t cell_length, bool string,
                          std::uint64_t from, std::uint64_t most);

// The JSON text of a string cell up to `chars` characters, closed: a
// preview. `text` may end anywhere (a piece of a longer cell).
std::string string_preview(std::string_view json_text, std::size_t chars);
// The bytes of the value a string cell's JSON text stands for.
std::uint64_t decoded_string_bytes(std::string_view json_text);

}  // namespace korvanest::services::database
