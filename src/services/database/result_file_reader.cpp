/*
 * Reads rows stored one per line as JSON arrays, without loading large cells when only their start
 * or their end is needed. The reader keeps one buffer and a position in it; peek refills the
 * buffer, and the other methods move through it by way of peek. Cells listed in the long-cell map
 * can be jumped over by moving the position past the buffer, which the next peek settles. The free
 * functions work on raw JSON text and cut it only between whole characters or escapes.
 * read_cell_piece needs no reader: it pages through one cell by offset.
 */
#include "services/database/result_file_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "domain/query_result.hpp"
#include "support/app_error.hpp"
#include "support/utf8.hpp"

namespace korvanest::services::database {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

[[noreturn]] void read_failure(int error) {
  throw AppError(ErrorCode::SYS_001, std::string("result file read: ") + std::strerror(error));
}

// Reads up to `size` bytes at `at`; fewer only at the end of the file.
std::size_t read_at(int fd, char* into, std::size_t size, std::uint64_t at) {
  // pread takes its own offset and leaves the descriptor's position alone, so a read of a long
  // cell's head does not disturb the buffered reading. The loop is needed because one call may
  // return fewer bytes than asked.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failure(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the escape that starts at `i` (a backslash), or 0 when the
// text ends inside it.
std::size_t escape_length(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return 0;
  if (text[i + 1] != 'u') return 2;
  if (i + 6 > text.size()) return 0;
  // A surrogate pair stays whole.
  const auto hex4 = [&](std::size_t at) { return std::strtoul(std::string(text.substr(at, 4)).c_str(), nullptr, 16); };
  const unsigned long unit = hex4(i + 2);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // The low half may lie beyond the bytes at hand, so the escape counts as unfinished rather
    // than being split from its partner.
    if (i + 12 > text.size()) return 0;
    if (text[i + 6] == '\\' && text[i + 7] == 'u') return 12;
  }
  return 6;
}

std::size_t utf8_bytes_of(unsigned long code) {
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  if (code < 0x10000) return 3;
  return 4;
}

// Where a piece of a string's JSON text (no opening quote) may end at or
// before `most` bytes: after a whole character or escape, never before the
// closing quote. Also how many characters that is, at most `chars`.
struct SafeEnd {
  std::size_t bytes = 0;
  std::size_t chars = 0;
  bool closed = false;  // the closing quote was reached (not counted in bytes)
};
SafeEnd safe_string_end(std::string_view text, std::size_t most, std::size_t chars) {
  SafeEnd out;
  std::size_t i = 0;
  while (i < text.size() && out.chars < chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c == '"') {
      out.closed = true;
      break;
    }
    if (c == '\\') {
      len = escape_length(text, i);
      if (len == 0) break;
    } else if (c >= 0x80) {
      len = utf8_sequence_length(text, i);
      if (len == 0) {
        // Our writer wrote valid UTF-8; a piece may end inside a character.
        std::size_t j = i + 1;
        while (j < text.size() && j < i + 4 && is_continuation(static_cast<unsigned char>(text[j]))) ++j;
        // At the end of the text the character may only be cut off, so it is left out; elsewhere
        // the odd bytes are stepped over as one character.
        if (j >= text.size()) break;
        len = j - i;
      }
    }
    if (i + len > most) break;
    i += len;
    ++out.chars;
  }
  out.bytes = i;
  return out;
}

// Decodes a string's JSON text (no quotes, whole escapes only) into its bytes.
void decode_string(std::string_view text, std::string& out) {
  // Copies the stretch up to the next backslash in one go, then decodes that escape. The byte
  // after a backslash is read unchecked, which is why the text must hold whole escapes only.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t plain = text.find('\\', i);
    const std::size_t stop = plain == std::string_view::npos ? text.size() : plain;
    out.append(text.data() + i, stop - i);
    i = stop;
    if (i >= text.size()) break;
    const char e = text[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        default: out += e; break;  // " \ /
      }
      i += 2;
      continue;
    }
    unsigned long code = std::strtoul(std::string(text.substr(i + 2, 4)).c_str(), nullptr, 16);
    i += 6;
    if (code >= 0xD800 && code <= 0xDBFF && i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u') {
      const unsigned long low = std::strtoul(std::string(text.substr(i + 2, 4)).c_str(), nullptr, 16);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
}

// The end of a prefix of at most `most` bytes that splits no UTF-8 character.
std::size_t utf8_safe_prefix(std::string_view text, std::size_t most) {
  // If the first byte left out is a continuation byte, the cut moves back to that character's lead
  // byte. For the bytes 61 C3 A9 and most at 2 the result is 1. It can be 0 when the first
  // character alone is longer than most.
  if (text.size() <= most) return text.size();
  std::size_t end = most;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return end;
}

}  // namespace

// The text may be a head cut off at any byte after its opening quote: the copy stops after a whole
// character and gets its own closing quote. An empty text makes substr throw.
std::string string_preview(std::string_view json_text, std::size_t chars) {
  // json_text starts at the opening quote.
  const std::string_view body = json_text.substr(1);
  const SafeEnd end = safe_string_end(body, body.size(), chars);
  std::string out;
  out.reserve(end.bytes + 2);
  out += '"';
  out.append(body.data(), end.bytes);
  out += '"';
  return out;
}

std::uint64_t decoded_string_bytes(std::string_view body) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '"') break;
    if (body[i] != '\\') {
      ++bytes;
      ++i;
      continue;
    }
    const std::size_t len = escape_length(body, i);
    if (len == 0) break;
    if (len == 2) {
      ++bytes;
    } else if (len == 12) {
      bytes += 4;
    } else {
      bytes += utf8_bytes_of(std::strtoul(std::string(body.substr(i + 2, 4)).c_str(), nullptr, 16));
    }
    i += len;
  }
  return bytes;
}

ResultFileReader::ResultFileReader(int fd, std::uint64_t at, std::uint64_t end, const LongCells& long_cells)
    : fd_(fd), at_(at), end_(end), long_cells_(long_cells) {}

// buffer_ holds the file from at_ on, so the reader stands at at_ + pos_. The step forward by the
// buffer's size is right only when pos_ is exactly at its end; peek settles a larger pos_ before
// calling.
bool ResultFileReader::fill() {
  if (pos_ < buffer_.size()) return true;
  at_ += buffer_.size();
  pos_ = 0;
  buffer_.clear();
  if (at_ >= end_) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, end_ - at_));
  buffer_.resize(want);
  const std::size_t got = read_at(fd_, buffer_.data(), want, at_);
  // end_ promises more bytes, so a file that stops short is reported as an error and not as the
  // end of the rows.
  if (got == 0) read_failure(EIO);
  buffer_.resize(got);
  return true;
}

int ResultFileReader::peek() {
  if (pos_ >= buffer_.size()) {
    // A skip may have moved past the buffer: start from where it points.
    if (pos_ > buffer_.size()) {
      // With at_ 0, a buffer of 65536 bytes and pos_ at 1060000 after a jump, reading goes on at
      // offset 1060000 and the bytes between are never read.
      at_ += pos_;
      pos_ = 0;
      buffer_.clear();
    }
    if (!fill()) return -1;
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

// The map is keyed by the file offset of a cell's first byte, so a match needs the reader to stand
// exactly there.
std::optional<LongCell> ResultFileReader::long_cell_here() const {
  if (long_cells_.empty()) return std::nullopt;
  const auto it = long_cells_.find(at_ + pos_);
  if (it == long_cells_.end()) return std::nullopt;
  return it->second;
}

// Copies the raw JSON text, escapes and quotes included; with a null out it only moves past the
// string.
void ResultFileReader::pass_string(std::string* out) {
  // At the opening quote.
  if (out) *out += '"';
  advance();
  for (;;) {
    if (peek() < 0) return;
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + buffer_.size();
    const char* p = begin;
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (out) out->append(begin, static_cast<std::size_t>(p - begin));
    pos_ += static_cast<std::size_t>(p - begin);
    // The buffer ran out inside the string; the next peek refills it.
    if (p == end) continue;
    const char c = *p;
    if (out) *out += c;
    advance();
    if (c == '"') return;
    // The escaped character (a \u escape's digits are plain bytes).
    const int e = peek();
    if (e < 0) return;
    if (out) *out += static_cast<char>(e);
    advance();
  }
}

// Leaves the reader on the separator after the cell. Strings go through pass_string, so brackets
// and commas inside them do not count towards the depth. A long cell is jumped over only when
// nothing is to be copied.
void ResultFileReader::pass_cell(std::string* out) {
  if (const auto cell = long_cell_here(); cell && !out) {
    pos_ += static_cast<std::size_t>(cell->length);
    return;
  }
  int depth = 0;
  for (;;) {
    const int c = peek();
    if (c < 0) return;
    if (c == '"') {
      pass_string(out);
      if (depth == 0) return;
      continue;
    }
    // A number or literal has no end mark of its own; the separator ends it and is left for the
    // caller.
    if ((c == ',' || c == ']' || c == '}') && depth == 0) return;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (out) *out += static_cast<char>(c);
    advance();
    if (depth == 0 && (c == ']' || c == '}')) return;
  }
}

void ResultFileReader::skip_line() {
  for (;;) {
    if (peek() < 0) return;
    // A long cell on the way is passed over, not read.
    if (const auto cell = long_cell_here()) {
      pos_ += static_cast<std::size_t>(cell->length);
      continue;
    }
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + buffer_.size();
    // Only up to the next long cell, which must be seen at its start.
    if (!long_cells_.empty()) {
      // The search starts one byte on, as the current position was just found not to be a long
      // cell. With at_ 1000 and a long cell at 1500, the scan stops at buffer index 500 and the
      // next pass jumps the cell.
      const auto next = long_cells_.lower_bound(at_ + pos_ + 1);
      if (next != long_cells_.end() && next->first < at_ + buffer_.size()) end = buffer_.data() + (next->first - at_);
    }
    const void* nl = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
    if (nl) {
      pos_ += static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1;
      return;
    }
    pos_ += static_cast<std::size_t>(end - begin);
  }
}

// Must be called at the start of a row. True leaves the reader on the cell's first byte; after
// false it stands somewhere inside the row, or at its start if the line is no array.
bool ResultFileReader::seek_cell(std::size_t column) {
  if (peek() != '[') return false;
  advance();
  for (std::size_t c = 0; c < column; ++c) {
    if (peek() == ']') return false;
    pass_cell(nullptr);
    if (peek() != ',') return false;
    advance();
  }
  const int c = peek();
  return c >= 0 && c != ']' && c != '\n';
}

std::string ResultFileReader::read_cell_text() {
  std::string out;
  pass_cell(&out);
  return out;
}

void ResultFileReader::copy_cell_preview(std::string& out, std::uint64_t row, std::size_t column,
                                         std::vector<CutCell>& cuts) {
  if (const auto cell = long_cell_here()) {
    // The writer said how long it is: only its start is read.
    std::string head(std::min<std::uint64_t>(cell->length, kPreviewChars * 12 + 16), '\0');
    head.resize(read_at(fd_, head.data(), head.size(), offset()));
    if (cell->string) {
      out += string_preview(head, kPreviewChars);
    } else {
      domain::append_json_string(out, std::string_view(head).substr(0, utf8_safe_prefix(head, kPreviewChars)));
    }
    cuts.push_back({row, column, cell->bytes, cell->string});
    pos_ += static_cast<std::size_t>(cell->length);
    return;
  }
  const std::size_t start = out.size();
  const bool string = peek() == '"';
  pass_cell(&out);
  const std::string_view text(out.data() + start, out.size() - start);
  if (string) {
    const std::string_view body = text.substr(1, text.size() - 2);
    // A character takes at least one byte, so a body of no more than kPreviewChars bytes needs no
    // cut and no scan.
    if (body.size() <= kPreviewChars) return;
    const SafeEnd end = safe_string_end(body, body.size(), kPreviewChars);
    if (end.closed || end.bytes == body.size()) return;
    // Counted before the resize, while body still views the whole string inside out.
    const std::uint64_t bytes = decoded_string_bytes(body);
    out.resize(start + 1 + end.bytes);
    out += '"';
    cuts.push_back({row, column, bytes, true});
    return;
  }
  if (text.size() <= kPreviewChars) return;
  // Copied because text points into out, which is about to be cut and rewritten. The preview of a
  // number or nested value is its raw text as a JSON string.
  const std::string whole(text);
  out.resize(start);
  domain::append_json_string(out, std::string_view(whole).substr(0, utf8_safe_prefix(whole, kPreviewChars)));
  cuts.push_back({row, column, whole.size(), false});
}

void ResultFileReader::copy_row_with_previews(std::string& out, std::uint64_t row, std::vector<CutCell>& cuts) {
  if (peek() != '[') {
    skip_line();
    return;
  }
  out += '[';
  advance();
  // For [1,"a"] column 0 copies 1, column 1 copies the comma and then "a", and column 2 meets the
  // bracket and ends the loop.
  for (std::size_t column = 0;; ++column) {
    const int c = peek();
    if (c < 0) break;
    if (c == ']') {
      advance();
      break;
    }
    if (c == ',') {
      out += ',';
      advance();
    }
    copy_cell_preview(out, row, column, cuts);
  }
  out += ']';
  skip_line();
}

// Offsets count from the cell's first byte. For "hello world", 13 bytes with its quotes, from 0
// and most 5 give hello and next 6; the call from 6 gives a space and worl, and the one from 11
// gives d and sets no next.
CellPiece read_cell_piece(int fd, std::uint64_t cell_offset, std::uint64_t cell_length, bool string,
                          std::uint64_t from, std::uint64_t most) {
  CellPiece out;
  // A string's text starts after its opening quote and ends before its closing one.
  const std::uint64_t begin = string ? 1 : 0;
  const std::uint64_t stop = string ? cell_length - 1 : cell_length;
  from = std::max(from, begin);
  if (from >= stop) return out;
  std::string raw(static_cast<std::size_t>(std::min<std::uint64_t>(stop - from, most + 12)), '\0');
  raw.resize(read_at(fd, raw.data(), raw.size(), cell_offset + from));
  std::size_t take = 0;
  if (string) {
    take = safe_string_end(raw, static_cast<std::size_t>(std::min<std::uint64_t>(most, raw.size())), SIZE_MAX).bytes;
    // The first character or escape is longer than most. Taking what was read, up to 12 bytes
    // over, lets the caller move forward instead of getting an empty piece again.
    if (take == 0 && !raw.empty()) take = safe_string_end(raw, raw.size(), SIZE_MAX).bytes;
    decode_string(std::string_view(raw).substr(0, take), out.text);
  } else {
    take = utf8_safe_prefix(raw, static_cast<std::size_t>(std::min<std::uint64_t>(most, raw.size())));
    if (take == 0) take = raw.size();
    out.text.assign(raw.data(), take);
  }
  if (from + take < stop) out.next = from + take;
  return out;
}

}  // namespace korvanest::services::database
