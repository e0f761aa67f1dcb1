#include "services/import/csv_reader.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.hpp"

namespace korvanest::services::import {
namespace {

// The first of up to four bytes from `p` on, or `end`: sixteen bytes a step
// where the machine compares them so. `d` may repeat one of the others.
const char* find_any(const char* p, const char* end, char a, char b, char c, char d) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  const __m128i vd = _mm_set1_epi8(d);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, vd)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b && *p != c && *p != d) ++p;
  return p;
}

const char* find_any3(const char* p, const char* end, char a, char b, char c) { return find_any(p, end, a, b, c, c); }

// Which of the sixteen bytes from `p` on (all of them readable) are `a`,
// `b` or `c`: bit i for p[i].
unsigned stops16(const char* p, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i ab = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(a)), _mm_cmpeq_epi8(x, _mm_set1_epi8(b)));
  const __m128i hit = _mm_or_si128(ab, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) {
    if (p[i] == a || p[i] == b || p[i] == c) mask |= 1u << i;
  }
  return mask;
#endif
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
    if (keep_) {
      keep_->append(buffer_, keep_from_, buffer_.size() - keep_from_);
      keep_from_ = 0;
    }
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
    // Sixteen bytes a step, each step's stops taken from one mask, while the
    // byte after a stop lies in the piece; the piece's last bytes go the
    // byte-wise way below, which reads on into the next piece.
    const char* at = begin;  // the first byte not yet looked at
    const char* block = begin;
    for (; end - block > 16; block += 16) {
      unsigned mask = stops16(block, quote, '\n', '\r');
      if (at > block) mask &= ~0u << (at - block);
      while (mask != 0) {
        const char* p = block + __builtin_ctz(mask);
        mask &= mask - 1;
        if (p < at) continue;
        const char c = *p;
        at = p + 1;
        if (in_quotes) {
          if (c == quote) {
            if (p[1] == quote) ++at;
            else in_quotes = false;
          } else {
            if (c == '\r' && p[1] == '\n') ++at;
            ++line_;
          }
          continue;
        }
        if (c == quote) {
          const char previous = p > begin ? p[-1] : before;
          in_quotes = previous == delimiter || previous == '\n' || previous == '\r';
          continue;
        }
        if (c == '\r' && p[1] == '\n') ++at;
        ++line_;
        pos_ = static_cast<std::size_t>(at - buffer_.data());
        return true;
      }
    }
    // No stop lies between `at` and `block`.
    if (at < block) at = block;
    if (at > begin) {
      before = at[-1];
      pos_ = static_cast<std::size_t>(at - buffer_.data());
      if (at == end) continue;
      begin = at;
    }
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

std::string_view PackedRecord::field(std::size_t i) const {
  const std::string_view text = raw_field(i);
  if (!quoted(i)) return text;
  if (as_written(i) && !has_quote(i)) return text.substr(1, text.size() - 2);
  // Doubled quotes, or text after the closing quote: as next() reads it.
  scratch_.clear();
  bool in_quotes = true;
  for (std::size_t at = 1; at < text.size();) {
    const char c = text[at];
    if (in_quotes && c == quote) {
      if (at + 1 < text.size() && text[at + 1] == quote) {
        scratch_.push_back(quote);
        at += 2;
      } else {
        in_quotes = false;
        ++at;
      }
      continue;
    }
    scratch_.push_back(c);
    ++at;
  }
  return scratch_;
}

bool PackedRecord::all_as_written() const {
  for (const Field& f : fields) {
    if ((f.flags & kAsWritten) == 0) return false;
  }
  return true;
}

bool CsvReader::next(CsvRecord& record) {
  const bool got = next_packed(packed_);
  // Each field's text goes into the room the record's string already has,
  // so that reading a record costs no allocation once its fields have their
  // size; a large room is given back rather than kept for the records after.
  constexpr std::size_t kKeptRoom = 1 << 16;
  record.fields.resize(packed_.size());
  record.quoted.clear();
  record.error = std::move(packed_.error);
  record.line = packed_.line;
  for (std::size_t i = 0; i < packed_.size(); ++i) {
    const std::string_view text = packed_.field(i);
    std::string& field = record.fields[i];
    if (field.capacity() > kKeptRoom && text.size() <= kKeptRoom) field = std::string(text);
    else field.assign(text);
    record.quoted.push_back(packed_.quoted(i));
  }
  return got;
}

bool CsvReader::next_packed(PackedRecord& record) {
  for (;;) {
    // Blank lines between records are skipped.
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
  record.own.clear();
  record.fields.clear();
  record.error.reset();
  record.line = line_;
  record.quote = settings_.quote;

  // The record's bytes stay in the buffer unless the buffer is refilled
  // before its end: fill() then keeps what was read of it in `own`.
  keep_ = &record.own;
  keep_from_ = pos_;
  const auto offset = [&] { return record.own.size() + (pos_ - keep_from_); };
  const char quote = settings_.quote;
  const char delimiter = settings_.delimiter;
  PackedRecord::Field field{offset(), 0, 0};
  bool at_start = true;  // nothing of the current field read yet
  bool in_quotes = false;
  std::size_t closed_at = std::string::npos;  // where a quoted field's closing quote ended
  const auto end_field = [&](std::size_t at) {
    // A quoted field with nothing after its closing quote reads as it is written.
    const bool written = (field.flags & PackedRecord::kQuoted) ? closed_at == at
                                                                : (field.flags & PackedRecord::kHasQuote) == 0;
    if (written) field.flags |= PackedRecord::kAsWritten;
    field.end = at;
    record.fields.push_back(field);
  };
  std::size_t record_end = 0;
  for (;;) {
    if (pos_ >= buffer_.size() && !fill()) {
      if (in_quotes && !record.error) {
        record.error = "line " + std::to_string(record.line) + ": a quoted field is not closed";
      }
      record_end = offset();
      break;
    }
    const char* data = buffer_.data();
    const char* p = data + pos_;
    const char* end = data + buffer_.size();
    if (in_quotes) {
      // Within quotes only the quote and line breaks (counted) matter.
      const char* q = find_any3(p, end, quote, '\n', '\r');
      pos_ = static_cast<std::size_t>(q - data);
      if (q == end) continue;
      ++pos_;
      if (*q == quote) {
        if (peek() == static_cast<unsigned char>(quote)) {
          get();
          field.flags |= PackedRecord::kHasQuote;
        } else {
          in_quotes = false;
          closed_at = offset();
        }
        continue;
      }
      if (*q == '\r' && peek() == '\n') get();
      ++line_;
      continue;
    }
    if (at_start && *p == quote) {
      ++pos_;
      in_quotes = true;
      at_start = false;
      field.flags |= PackedRecord::kQuoted;
      continue;
    }
    // Outside quotes: up to the delimiter or the record's end; a quote byte
    // here is the field's own text.
    const char* q = find_any(p, end, delimiter, '\n', '\r', quote);
    if (q > p) at_start = false;
    pos_ = static_cast<std::size_t>(q - data);
    if (q == end) continue;
    if (*q == quote && quote != delimiter) {
      ++pos_;
      field.flags |= PackedRecord::kHasQuote;
      at_start = false;
      continue;
    }
    if (*q == delimiter) {
      end_field(offset());
      ++pos_;
      field = PackedRecord::Field{offset(), 0, 0};
      at_start = true;
      closed_at = std::string::npos;
      continue;
    }
    record_end = offset();
    break;
  }
  end_field(record_end);
  // The record's bytes: still in the buffer, or what fill() kept and the rest.
  if (record.own.empty()) {
    record.raw = std::string_view(buffer_).substr(keep_from_, record_end);
  } else {
    record.own.append(buffer_, keep_from_, std::min(buffer_.size(), keep_from_ + (record_end - record.own.size())) - keep_from_);
    record.raw = record.own;
  }
  keep_ = nullptr;
  // The line break that ends it; a CR at the buffer's end may need the next
  // piece to tell a CRLF, which must not take the view's bytes away.
  if (pos_ < buffer_.size()) {
    const char c = buffer_[pos_++];
    if (c == '\r') {
      if (pos_ >= buffer_.size() && record.own.empty()) {
        record.own.assign(record.raw);
        record.raw = record.own;
      }
      if (peek() == '\n') get();
    }
    ++line_;
  }

  if (!record.error) {
    // Valid as a whole with an ASCII delimiter and quote: so is each field's
    // text, which drops only ASCII bytes from it. Else each text is checked.
    const bool ascii = static_cast<unsigned char>(quote) < 0x80 && static_cast<unsigned char>(delimiter) < 0x80;
    const bool valid = ascii && is_valid_utf8(record.raw);
    for (std::size_t i = 0; !valid && i < record.size(); ++i) {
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
