#include "services/import/csv_reader.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.hpp"

namespace korvanest::services::import {
namespace {

// The first of three bytes from `p` on, or `end`: sixteen bytes a step where
// the machine compares them so.
const char* find_any3(const char* p, const char* end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b && *p != c) ++p;
  return p;
}

}  // namespace

char csv_delimiter(const std::optional<std::string>& option) {
  if (!option || option->empty()) return ',';
  if (*option == "\\t" || *option == "\t") return '\t';
  return option->front();
}

char csv_quote(const std::optional<std::string>& option) {
  if (!option || option->empty()) return '"';
  return option->front();
}

CsvReader::CsvReader(Source source, CsvSettings settings) : source_(std::move(source)), settings_(settings) {}

bool CsvReader::fill() {
  while (pos_ >= buffer_.size()) {
    if (done_) return false;
    buffer_.clear();
    pos_ = 0;
    if (!source_(buffer_)) {
      done_ = true;
      return !buffer_.empty();
    }
  }
  return true;
}

int CsvReader::peek() {
  if (pos_ >= buffer_.size() && !fill()) return -1;
  return static_cast<unsigned char>(buffer_[pos_]);
}

int CsvReader::get() {
  const int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

bool CsvReader::skip() {
  for (;;) {
    const int c = peek();
    if (c < 0) return false;
    if (c == '\n') {
      get();
      ++line_;
      continue;
    }
    if (c == '\r') {
      get();
      if (peek() == '\n') get();
      ++line_;
      continue;
    }
    break;
  }
  // Only line breaks and quotes matter: a quote opens quotes where a field
  // begins (after the delimiter, or at the record's start), and is the
  // field's own byte anywhere else, as next() reads it.
  const char quote = settings_.quote;
  const char delimiter = settings_.delimiter;
  bool in_quotes = false;
  char before = '\n';  // the byte before the one looked at; a line break at the record's start
  for (;;) {
    if (pos_ >= buffer_.size() && !fill()) return true;
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + buffer_.size();
    const char* p = find_any3(begin, end, quote, '\n', '\r');
    if (p == end) {
      before = end[-1];
      pos_ = buffer_.size();
      continue;
    }
    const char c = *p;
    const char previous = p > begin ? p[-1] : before;
    pos_ = static_cast<std::size_t>(p - buffer_.data()) + 1;
    before = c;
    if (in_quotes) {
      if (c == quote) {
        if (peek() == static_cast<unsigned char>(quote)) get();
        else in_quotes = false;
      } else {
        if (c == '\r' && peek() == '\n') get();
        ++line_;
      }
      continue;
    }
    if (c == quote) {
      in_quotes = previous == delimiter || previous == '\n' || previous == '\r';
      continue;
    }
    if (c == '\r' && peek() == '\n') get();
    ++line_;
    return true;
  }
}

bool CsvReader::next(CsvRecord& record) {
  PackedRecord packed;
  std::swap(packed.text, scratch_);
  const bool got = next_packed(packed);
  record.fields.clear();
  record.quoted.clear();
  record.error = std::move(packed.error);
  record.line = packed.line;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    record.fields.emplace_back(packed.field(i));
    record.quoted.push_back(packed.quoted(i));
  }
  std::swap(packed.text, scratch_);
  return got;
}

bool CsvReader::next_packed(PackedRecord& record) {
  const int delimiter = static_cast<unsigned char>(settings_.delimiter);
  const int quote = static_cast<unsigned char>(settings_.quote);
  for (;;) {
    // Blank lines between records are skipped.
    int c = peek();
    if (c < 0) return false;
    if (c == '\n') {
      get();
      ++line_;
      continue;
    }
    if (c == '\r') {
      get();
      if (peek() == '\n') get();
      ++line_;
      continue;
    }
    break;
  }
  record.text.clear();
  record.ends.clear();
  record.flags.clear();
  record.error.reset();
  record.line = line_;

  std::string& field = record.text;
  std::uint8_t flags = 0;
  bool at_start = true;  // nothing of the current field read yet
  bool in_quotes = false;
  bool ended = false;
  const char quote_byte = settings_.quote;
  const char delimiter_byte = settings_.delimiter;
  const auto end_field = [&] {
    record.ends.push_back(field.size());
    record.flags.push_back(flags);
    flags = 0;
  };
  while (!ended) {
    // A run of ordinary bytes is taken whole from the buffer.
    if (pos_ < buffer_.size()) {
      const char* begin = buffer_.data() + pos_;
      const char* end = buffer_.data() + buffer_.size();
      const char* p = begin;
      if (in_quotes) {
        p = find_any3(p, end, quote_byte, '\n', '\r');
      } else if (!at_start || *p != quote_byte) {
        p = find_any3(p, end, delimiter_byte, '\n', '\r');
      }
      if (p > begin) {
        // Outside quotes a quote byte is the field's own text.
        if (!in_quotes && (flags & PackedRecord::kHasQuote) == 0 &&
            std::memchr(begin, quote_byte, static_cast<std::size_t>(p - begin)) != nullptr) {
          flags |= PackedRecord::kHasQuote;
        }
        field.append(begin, static_cast<std::size_t>(p - begin));
        pos_ += static_cast<std::size_t>(p - begin);
        at_start = false;
        continue;
      }
    }
    const int c = get();
    if (c < 0) {
      if (in_quotes && !record.error) {
        record.error = "line " + std::to_string(record.line) + ": a quoted field is not closed";
      }
      ended = true;
      break;
    }
    if (in_quotes) {
      if (c == quote) {
        if (peek() == quote) {
          get();
          field.push_back(static_cast<char>(c));
          flags |= PackedRecord::kHasQuote;
        } else {
          in_quotes = false;
        }
        continue;
      }
      if (c == '\r') {
        if (peek() == '\n') {
          get();
          field.push_back('\r');
          field.push_back('\n');
        } else {
          field.push_back('\r');
        }
        ++line_;
        continue;
      }
      if (c == '\n') ++line_;
      field.push_back(static_cast<char>(c));
      continue;
    }
    if (c == delimiter) {
      end_field();
      at_start = true;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (c == '\r' && peek() == '\n') get();
      ++line_;
      break;
    }
    if (c == quote && at_start) {
      in_quotes = true;
      flags |= PackedRecord::kQuoted;
      at_start = false;
      continue;
    }
    if (c == quote) flags |= PackedRecord::kHasQuote;
    at_start = false;
    field.push_back(static_cast<char>(c));
  }
  end_field();

  if (!record.error) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (!is_valid_utf8(record.field(i))) {
        record.error = "line " + std::to_string(record.line) + ", field " + std::to_string(i + 1) +
                       ": invalid UTF-8 (or a byte the chosen encoding cannot decode)";
        break;
      }
    }
  }
  if (!expected_) {
    expected_ = record.size();
  } else if (!record.error && record.size() != *expected_) {
    record.error = "line " + std::to_string(record.line) + ": found a record with " + std::to_string(record.size()) +
                   " fields, but the first record has " + std::to_string(*expected_);
  }
  return true;
}

}  // namespace korvanest::services::import
