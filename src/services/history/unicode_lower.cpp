/*
 * Lower-cases UTF-8 text and tests for substrings, both for C++ callers and as an SQL function.
 * ASCII text is lowered byte by byte; other text goes through UTF-16 and ICU and back. The
 * substring test expects a needle that is already lowered, so the SQL function lowers its term
 * once, leaves it with SQLite and then lowers only the text of each row.
 */
#include "services/history/unicode_lower.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <stdexcept>
#include <vector>

namespace korvanest::services::history {
namespace {

std::u16string to_utf16(std::string_view text) {
  // UTF-16 never needs more units than UTF-8 has bytes: a four-byte character takes two units. The
  // extra unit leaves room for the terminator.
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const std::u16string& text) {
  // One UTF-16 unit becomes at most three bytes; a surrogate pair becomes four bytes for its two
  // units.
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
              &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u16string lower16(const std::u16string& text) {
  // Full lower-casing may lengthen the text (İ gives i and a combining dot).
  std::u16string out(text.size() + 8, u'\0');
  // On overflow ICU still reports the length it needs, so the second round fits. Ten İ need 20
  // units but get 18 at first, then 21.
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return text;
}

bool is_ascii(std::string_view text) {
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative and pass as
  // ASCII.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lowered term of the statement's second argument, kept by SQLite while
// the argument stays the same.
const std::string& cached_term(sqlite3_context* ctx, sqlite3_value* term) {
  if (auto* kept = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 1))) return *kept;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(term));
  auto* lowered = new std::string(unicode_lower(std::string_view(bytes ? bytes : "", sqlite3_value_bytes(term))));
  // SQLite owns the string from here and may free it before this call returns, so it is fetched
  // again instead of using `lowered`.
  sqlite3_set_auxdata(ctx, 1, lowered, [](void* p) { delete static_cast<std::string*>(p); });
  if (auto* kept = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 1))) return *kept;
  // SQLite dropped it at once (out of memory): it has already been freed.
  thread_local std::string fallback;
  // Being thread_local, the string outlives the call; the reference holds until this thread next
  // falls back.
  fallback = unicode_lower(std::string_view(bytes ? bytes : "", sqlite3_value_bytes(term)));
  return fallback;
}

void lower_contains_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  // A NULL term is lowered as empty text, so it matches each text that is not NULL.
  const std::string& term = cached_term(ctx, argv[1]);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  sqlite3_result_int(ctx, lower_contains(text, term) ? 1 : 0);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return to_utf8(lower16(to_utf16(text)));
}

bool lower_contains(std::string_view haystack, std::string_view lowered_needle) {
  if (lowered_needle.empty()) return true;
  // Only ASCII text is sure to keep its length when lowered. The two bytes of İ become three, so a
  // shorter haystack may still contain the needle.
  if (haystack.size() < lowered_needle.size() && is_ascii(haystack)) return false;
  return unicode_lower(haystack).find(lowered_needle) != std::string::npos;
}

bool trigram_searchable(std::string_view text) {
  std::size_t count = 0;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    std::u16string single;
    if (c > 0xFFFF) {
      single.push_back(static_cast<char16_t>(U16_LEAD(c)));
      single.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      single.push_back(static_cast<char16_t>(c));
    }
    const std::u16string lowered = lower16(single);
    const UChar32 simple = u_tolower(c);
    const std::size_t units = simple > 0xFFFF ? 2 : 1;
    // Compares the full lowering with the one-character mapping: İ gives two units against one, so
    // a term containing it is turned down.
    if (lowered.size() != units) return false;
    ++count;
  }
  // Characters count, not bytes: "éé" has four bytes but only two characters.
  return count >= 3;
}

void register_lower_contains(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "korvanest_lower_contains", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            lower_contains_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error(std::string("cannot register the search function: ") + sqlite3_errstr(rc));
}

}  // namespace korvanest::services::history
