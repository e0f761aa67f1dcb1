/*
 * Extracts the function, relation, attribute and operator names a SQL statement uses, and writes
 * the catalogue queries that look such names up. read_items turns the tokens into normalized names
 * and punctuation, on which called_names, mentioned_names and attribute_names apply their
 * neighbour tests; used_operators works on the raw tokens instead, because it needs their
 * positions. The lookup builders only return SQL text and run nothing. pg_function_may_change_data
 * judges one catalogue entry by its volatility and a list of known readers. The matching is
 * lexical, so keywords can appear among the names.
 */
#include "providers/database/utils/sql/called_functions.hpp"

#include <algorithm>
#include <array>

#include "providers/database/utils/sql/sql_lexer.hpp"

namespace korvanest::providers::database::utils::sql {
namespace called_impl {

namespace sql = providers::database::utils::sql;

// The caller has already limited cp to 0x10FFFF, so four bytes are enough. U+00E9, for example,
// becomes C3 A9.
void cf_append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int cf_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of a quoted name, its doubled closing quote undone.
std::string cf_unquote(std::string_view raw) {
  if (raw.size() < 2) return std::string(raw);
  // Only the closing character is doubled inside a name: [a]]b] gives a]b, and "a""b" gives a"b.
  const char close = raw.front() == '[' ? ']' : raw.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    out.push_back(raw[i]);
    // Skips the second half of a doubled quote. The i + 2 test keeps the final closing quote from
    // being taken for that second half.
    if (raw[i] == close && i + 2 < raw.size() && raw[i + 1] == close) ++i;
  }
  return out;
}

// A U&"..." body with its escapes (\XXXX, \+XXXXXX, and the escape doubled)
// decoded; nothing when an escape is malformed (the server refuses it too).
std::optional<std::string> decode_unicode_escapes(std::string_view body, char escape) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != escape) {
      out.push_back(body[i]);
      continue;
    }
    // Must come before the digit parsing, which would reject the second escape character as a bad
    // hex digit.
    if (i + 1 < body.size() && body[i + 1] == escape) {
      out.push_back(escape);
      ++i;
      continue;
    }
    std::size_t digits = 4;
    std::size_t at = i + 1;
    if (at < body.size() && body[at] == '+') {
      digits = 6;
      ++at;
    }
    // Checked before the loop so that body[at + k] stays in range when the name ends in the middle
    // of an escape.
    if (at + digits > body.size()) return std::nullopt;
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int v = cf_hex_value(body[at + k]);
      if (v < 0) return std::nullopt;
      // At most six hex digits are read, so cp cannot exceed 0xFFFFFF and does not overflow before
      // the range check.
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    if (cp > 0x10FFFF) return std::nullopt;
    cf_append_utf8(out, cp);
    // Leaves i on the last digit and the loop's ++i steps past it: in \0073leep i becomes 4, the
    // next character read is l, and the result is sleep.
    i = at + digits - 1;
  }
  return out;
}

// The tokens of a statement with every name read as the server reads it.
struct Item {
  enum class Kind { Name, Punct, Other } kind = Kind::Other;
  std::string text;  // Name: resolved; Punct: the byte
};

// Unquoted words are lower-cased in every dialect, and keywords come out as Name items too. The
// callers compare texts exactly, so they depend on this normalization.
std::vector<Item> read_items(std::string_view text, ParserDialect dialect) {
  const auto& rules = sql::sql_dialect_rules(dialect);
  const auto tokens = sql::tokenize(text, rules, false);
  const bool folds_lower = dialect == ParserDialect::Postgresql;
  // MySQL, SQLite and SQL Server compare function and table names without
  // regard to case; lower-casing every name keeps the checks simple there.
  const bool lower_all = !folds_lower;
  std::vector<Item> items;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    const std::string_view raw = sql::token_text(text, t);
    // U&"name" [UESCAPE 'c']
    if (dialect == ParserDialect::Postgresql && t.kind == sql::TokenKind::Word && (raw == "U" || raw == "u") &&
        i + 2 < tokens.size() && tokens[i + 1].kind == sql::TokenKind::Punct && text[tokens[i + 1].begin] == '&' &&
        tokens[i + 1].begin == t.end && tokens[i + 2].kind == sql::TokenKind::QuotedIdentifier &&
        tokens[i + 2].begin == tokens[i + 1].end) {
      // Reached only when U, & and the quoted name touch. With a space between them they are a
      // column, the operator & and another column.
      char escape = '\\';
      std::size_t last = i + 2;
      if (i + 4 < tokens.size() && tokens[i + 3].kind == sql::TokenKind::Word &&
          sql::equals_ignore_case(sql::token_text(text, tokens[i + 3]), "UESCAPE") &&
          tokens[i + 4].kind == sql::TokenKind::String) {
        const std::string_view lit = sql::token_text(text, tokens[i + 4]);
        // Three bytes means one character between two quotes; a literal of any other length leaves
        // the backslash in force.
        if (lit.size() == 3) escape = lit[1];
        last = i + 4;
      }
      auto decoded = decode_unicode_escapes(cf_unquote(sql::token_text(text, tokens[i + 2])), escape);
      // An undecodable name stands as itself: it matches no function.
      items.push_back({Item::Kind::Name, decoded ? *decoded : std::string(sql::token_text(text, tokens[i + 2]))});
      // Skips the tokens already used, the UESCAPE clause included, so they do not show up again
      // as names.
      i = last;
      continue;
    }
    switch (t.kind) {
      case sql::TokenKind::Word:
        items.push_back({Item::Kind::Name, ascii_lower_name(raw)});
        break;
      case sql::TokenKind::QuotedIdentifier:
        // PostgreSQL keeps the case of quoted names, so "Foo" stays Foo and differs from the
        // unquoted Foo, which is read as foo.
        items.push_back({Item::Kind::Name, lower_all ? ascii_lower_name(cf_unquote(raw)) : cf_unquote(raw)});
        break;
      case sql::TokenKind::Punct:
        items.push_back({Item::Kind::Punct, std::string(raw)});
        break;
      default:
        // Kept as a placeholder, so that the items on either side of a literal do not look
        // adjacent to the neighbour tests.
        items.push_back({Item::Kind::Other, std::string(raw)});
        break;
    }
  }
  return items;
}

// An index past the end is simply false, so callers may ask about i + 1 on the last item.
bool cf_is_punct(const std::vector<Item>& items, std::size_t i, char c) {
  return i < items.size() && items[i].kind == Item::Kind::Punct && items[i].text.size() == 1 && items[i].text[0] == c;
}

// The schema before items[i] ("schema . name"), or empty.
std::string qualifier_of(const std::vector<Item>& items, std::size_t i) {
  // Takes just the nearest qualifier: for a.b.f it returns b.
  if (i >= 2 && cf_is_punct(items, i - 1, '.') && items[i - 2].kind == Item::Kind::Name) return items[i - 2].text;
  return {};
}

// Keeps the order of first appearance. Name and schema both count, so f and s.f remain two
// entries.
void add_unique(std::vector<CalledName>& out, CalledName name) {
  for (const auto& n : out) {
    if (n.name == name.name && n.schema == name.schema) return;
  }
  out.push_back(std::move(name));
}

// Built-ins that pg_function_may_change_data accepts as readers although the catalogue marks them
// volatile. The comparison is exact, so write entries in lower case, and keep the array size equal
// to their number: a spare element would be an empty name.
constexpr std::array<std::string_view, 33> kReadingVolatile{
    // The sleeps only wait (the assistant blocks them on other grounds).
    "pg_sleep", "pg_sleep_for", "pg_sleep_until",
    "random", "clock_timestamp", "timeofday", "gen_random_uuid", "currval", "lastval", "pg_backend_pid",
    "pg_blocking_pids", "pg_safe_snapshot_blocking_pids", "pg_is_in_recovery", "pg_current_wal_lsn",
    "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn", "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn",
    "pg_relation_size", "pg_total_relation_size", "pg_table_size", "pg_indexes_size", "pg_database_size",
    "pg_tablespace_size", "pg_xact_commit_timestamp", "pg_last_committed_xact", "pg_jit_available",
    "pg_notification_queue_usage", "pg_stat_get_activity", "pg_stat_get_progress_info", "pg_get_keywords",
    "pg_postmaster_start_time", "pg_conf_load_time"};

}  // namespace called_impl
using namespace called_impl;

// A call is a name directly followed by "(": SELECT s.f(1), count(x) gives f with schema s, and
// count without one. Keywords such as IN before "(" are returned as well, so the result can hold
// more than functions.
std::vector<CalledName> called_names(std::string_view statement, ParserDialect dialect) {
  const auto items = read_items(statement, dialect);
  std::vector<CalledName> out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].kind != Item::Kind::Name || !cf_is_punct(items, i + 1, '(')) continue;
    add_unique(out, CalledName{items[i].text, qualifier_of(items, i)});
  }
  return out;
}

std::vector<CalledName> mentioned_names(std::string_view statement, ParserDialect dialect) {
  const auto items = read_items(statement, dialect);
  std::vector<CalledName> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Item::Kind::Name) add_unique(out, CalledName{items[i].text, qualifier_of(items, i)});
  }
  return out;
}

namespace called_impl {
bool is_operator_char(char c) {
  return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos;
}
// PostgreSQL's own rule: a run ending in + or - is cut there unless it holds
// one of ~ ! @ # % ^ & | ` ? (so "*-" is "*" and a prefix "-").
void add_operator(std::vector<std::string>& out, std::string run) {
  if (run.find_first_of("~!@#%^&|`?") == std::string::npos) {
    // "<+-" contains none of the special characters, so "-" and "+" are split off and "<" remains.
    // "@-" is kept whole, and the size test preserves a lone "-".
    while (run.size() > 1 && (run.back() == '+' || run.back() == '-')) {
      std::string tail(1, run.back());
      run.pop_back();
      if (std::find(out.begin(), out.end(), tail) == out.end()) out.push_back(tail);
    }
  }
  if (!run.empty() && std::find(out.begin(), out.end(), run) == out.end()) out.push_back(std::move(run));
}
}  // namespace called_impl

// Collects touching operator characters into runs and lets add_operator split and deduplicate
// them: a||b gives "||". The statement is always read by PostgreSQL's rules.
std::vector<std::string> used_operators(std::string_view statement) {
  const auto& rules = sql::sql_dialect_rules(ParserDialect::Postgresql);
  const auto tokens = sql::tokenize(statement, rules, true);
  std::vector<std::string> out;
  std::string run;
  std::size_t run_end = 0;
  for (const auto& t : tokens) {
    const std::string_view raw = sql::token_text(statement, t);
    // A bare ? can be tokenized as a parameter, but in PostgreSQL it is also an operator
    // character, so it is accepted here.
    const bool op = (t.kind == sql::TokenKind::Punct || (t.kind == sql::TokenKind::Parameter && raw == "?")) &&
                    is_operator_char(raw[0]);
    // Characters join a run only when they touch, so "< -" is two operators from the start while
    // "<-" is one run for add_operator to split.
    if (op && (run.empty() || t.begin == run_end)) {
      run += raw;
      run_end = t.end;
      continue;
    }
    if (!run.empty()) add_operator(out, std::move(run));
    // The string may just have been moved from; clear() gives it a known empty state before reuse.
    run.clear();
    if (op) {
      run = std::string(raw);
      run_end = t.end;
    }
  }
  // A statement ending in an operator character has no later token to close its run.
  if (!run.empty()) add_operator(out, std::move(run));
  return out;
}

std::span<const std::string_view> reading_volatile_builtins() { return kReadingVolatile; }

// Only volatility 'v' can give true. The reader list counts for built-ins alone, so a user's
// volatile function named random is still reported as one that may change data.
bool pg_function_may_change_data(const PgFunctionEntry& e) {
  const bool known_reader = e.built_in && (std::find(kReadingVolatile.begin(), kReadingVolatile.end(), e.name) !=
                                               kReadingVolatile.end() ||
                                           e.name.starts_with("pg_stat_get_"));
  return e.volatility == 'v' && !known_reader;
}

// Finds names that may be functions called in the row.f form, which PostgreSQL accepts for f(row).
// In a.b.c, t.d(1) only c qualifies: b is followed by a dot and d by a parenthesis.
std::vector<std::string> attribute_names(std::string_view statement) {
  const auto items = read_items(statement, ParserDialect::Postgresql);
  std::vector<std::string> out;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].kind != Item::Kind::Name || !cf_is_punct(items, i - 1, '.')) continue;
    if (cf_is_punct(items, i + 1, '(') || cf_is_punct(items, i + 1, '.')) continue;
    if (std::find(out.begin(), out.end(), items[i].text) == out.end()) out.push_back(items[i].text);
  }
  return out;
}

namespace called_impl {
// E'...' with the quote and the backslash escaped: the same text whether
// standard_conforming_strings is on or off.
std::string pg_literal(std::string_view text) {
  std::string out = "E'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back(c);
    // PostgreSQL text cannot contain a NUL byte, so it is dropped instead of breaking the query.
    if (c == '\0') continue;
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}
std::string my_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'' || c == '\\') out.push_back(c == '\'' ? '\'' : '\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}
// An empty list yields an empty string, and IN () is a syntax error in PostgreSQL and MySQL.
// pg_catalogue_lookup_sql leaves out empty lists itself; the builders that take a single list need
// at least one name.
template <class Quote>
std::string literal_list(const std::vector<std::string>& names, Quote quote) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote(n);
  return out;
}
}  // namespace called_impl
using namespace called_impl;

// Matches by name in all schemas, so overloads and namesakes each give a row, and the caller has
// to tell them apart by the schema column.
std::string pg_function_lookup_sql(const std::vector<std::string>& names) {
  return "SELECT p.proname::text, n.nspname::text, p.provolatile::text, (p.oid < 16384) AS built_in, "
         "l.lanname::text, p.prosrc FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
         "JOIN pg_catalog.pg_language l ON l.oid = p.prolang WHERE p.proname::text IN (" +
         literal_list(names, pg_literal) + ")";
}

// Each part selects the same seven columns, as UNION ALL requires; the first is 'f' for a function
// or 'v' for a view. Change the column list in every part together.
std::string pg_catalogue_lookup_sql(const PgLookup& q) {
  const std::string columns =
      "p.proname::text, n.nspname::text, p.provolatile::text, (p.oid < 16384), l.lanname::text, p.prosrc";
  const std::string from =
      " FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
      "JOIN pg_catalog.pg_language l ON l.oid = p.prolang";
  std::vector<std::string> parts;
  if (!q.functions.empty()) {
    parts.push_back("SELECT 'f'::text, " + columns + from + " WHERE p.proname::text IN (" +
                    literal_list(q.functions, pg_literal) + ")");
  }
  if (!q.operators.empty()) {
    // Goes from the operator to the function that implements it through oprcode, so the row
    // carries the function's name, not the operator's.
    parts.push_back("SELECT 'f'::text, " + columns + from +
                    " JOIN pg_catalog.pg_operator o ON o.oprcode = p.oid WHERE o.oprname::text IN (" +
                    literal_list(q.operators, pg_literal) + ")");
  }
  if (!q.attributes.empty()) {
    // f(row) written as row.f: one argument, of a row type or a pseudo-type
    // that a row can be (not "internal", which SQL cannot pass).
    parts.push_back("SELECT 'f'::text, " + columns + from +
                    " JOIN pg_catalog.pg_type t ON t.oid = p.proargtypes[0] WHERE p.pronargs = 1 AND "
                    "t.typtype IN ('c', 'p') AND t.typname <> 'internal' AND p.proname::text IN (" +
                    literal_list(q.attributes, pg_literal) + ")");
  }
  if (!q.relations.empty()) {
    // Views have no volatility, origin flag or language, so typed NULLs fill those places and the
    // view's definition takes the place of the function source. Materialized views have another
    // relkind and are not matched.
    parts.push_back(
        "SELECT 'v'::text, c.relname::text, n.nspname::text, NULL::text, NULL::bool, NULL::text, "
        "pg_catalog.pg_get_viewdef(c.oid) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
        "n.oid = c.relnamespace WHERE c.relkind = 'v' AND c.oid >= 16384 AND c.relname::text IN (" +
        literal_list(q.relations, pg_literal) + ")");
  }
  // With all four lists empty the result is an empty string, not a query. UNION ALL removes no
  // duplicates, so a function found by two parts is returned twice.
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " UNION ALL ") + part;
  return out;
}

// The column is lower-cased but the names are not, so they must arrive in lower case, as
// read_items delivers them for MySQL. The same holds for the other two MySQL builders.
std::string my_loadable_function_lookup_sql(const std::vector<std::string>& names) {
  return "SELECT name FROM mysql.func WHERE LOWER(name) IN (" + literal_list(names, my_literal) + ")";
}

std::string my_builtin_function_list_sql(const std::vector<std::string>& names) {
  // Keywords too: a word such as IN or VALUES also stands before "(".
  const std::string list = literal_list(names, my_literal);
  // UNION, unlike UNION ALL, returns a word present in both tables once.
  return "SELECT LOWER(FUNCTION) FROM information_schema.SQL_FUNCTIONS WHERE LOWER(FUNCTION) IN (" + list +
         ") UNION SELECT LOWER(WORD) FROM information_schema.KEYWORDS WHERE LOWER(WORD) IN (" + list + ")";
}

std::string my_function_lookup_sql(const std::vector<std::string>& names) {
  return "SELECT ROUTINE_SCHEMA, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND "
         "LOWER(ROUTINE_NAME) IN (" +
         literal_list(names, my_literal) + ")";
}

// Changes only the bytes A to Z, so multi-byte UTF-8 characters in a name stay intact whatever the
// locale.
std::string ascii_lower_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvanest::providers::database::utils::sql
