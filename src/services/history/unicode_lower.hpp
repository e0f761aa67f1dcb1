// Case-insensitive substring tests by full Unicode lower-casing (ICU, root
// locale), the rule of the history search.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace korvanest::services::history {

// The full lower-case form of UTF-8 text; invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// True when lower(haystack) contains `lowered_needle` (already lower-cased).
// An empty needle is contained in everything.
bool lower_contains(std::string_view haystack, std::string_view lowered_needle);

// True when every character of the text lower-cases to exactly one
// character and the text has at least three: then a case-folded trigram
// index finds every row that the exact test accepts.
bool trigram_searchable(std::string_view text);

// Registers the SQL function korvanest_lower_contains(text, term) on the
// connection: 1 when lower(text) contains lower(term), else 0; NULL text
// gives 0. Idempotent. Throws std::runtime_error when SQLite refuses it.
void register_lower_contains(sqlite3* db);

}  // namespace korvanest::services::history
