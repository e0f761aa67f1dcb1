/*
 * Lists the functions, names, fields and operators that a statement's text uses, working from
 * tokens alone without a parse tree. read_items turns the text into a flat list of resolved names
 * and punctuation, and called_names, mentioned_names and attribute_names decide by looking at the
 * neighbours of each name in it. used_operators reads the raw tokens instead, because it must know
 * which characters touch. The results keep no duplicates, and the literal functions at the end
 * quote text for use in SQL.
 */
#include "sql/called_functions.hpp"

#include <algorithm>
#include <array>

#include "sql/sql_lexer.hpp"

namespace korvanest::sql {
namespace called_impl {

namespace sql = korvanest::sql;

// Expects a code point up to 0x10FFFF, which decode_unicode_escapes checks first. The lead byte's
// high bits give the length and each further byte carries six bits: 0x20AC becomes E2 82 AC.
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
  const char close = raw.front() == '[' ? ']' : raw.front();
  std::string out;
  // The pair test stops short of the final quote, so that the closing quote is not taken for half
  // of a pair. The name "a""b" comes out as a"b.
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    out.push_back(raw[i]);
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
    // Tested before the digits, as a doubled escape stands for the character itself and has no
    // code after it.
    if (i + 1 < body.size() && body[i + 1] == escape) {
      out.push_back(escape);
      ++i;
      continue;
    }
    // Four digits by default, six after a plus sign: \0061 and \+000061 both give the letter a.
    std::size_t digits = 4;
    std::size_t at = i + 1;
    if (at < body.size() && body[at] == '+') {
      digits = 6;
      ++at;
    }
    if (at + digits > body.size()) return std::nullopt;
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int v = cf_hex_value(body[at + k]);
      if (v < 0) return std::nullopt;
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    // Six digits can spell up to 0xFFFFFF, beyond the last Unicode code point.
    if (cp > 0x10FFFF) return std::nullopt;
    cf_append_utf8(out, cp);
    // Left on the last digit, because the loop's own increment steps past it.
    i = at + digits - 1;
  }
  return out;
}

// The tokens of a statement with every name read as the server reads it.
using Item = NameToken;

std::vector<Item> read_items(std::string_view text, ParserDialect dialect) {
  const auto& rules = sql::sql_dialect_rules(dialect);
  const auto tokens = sql::tokenize(text, rules, false);
  const bool folds_lower = dialect == ParserDialect::Postgresql;
  // MySQL, SQLite and SQL Server compare function and table names without
  // regard to case; lower-casing every name keeps the checks simple there.
  const bool lower_all = !folds_lower;
  std::vector<Item> items;
  // In PostgreSQL the U, the & and the quoted name form one name only when they touch; with blanks
  // between them, & is an operator between two names.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    const std::string_view raw = sql::token_text(text, t);
    // U&"name" [UESCAPE 'c']
    if (dialect == ParserDialect::Postgresql && t.kind == sql::TokenKind::Word && (raw == "U" || raw == "u") &&
        i + 2 < tokens.size() && tokens[i + 1].kind == sql::TokenKind::Punct && text[tokens[i + 1].begin] == '&' &&
        tokens[i + 1].begin == t.end && tokens[i + 2].kind == sql::TokenKind::QuotedIdentifier &&
        tokens[i + 2].begin == tokens[i + 1].end) {
      char escape = '\\';
      std::size_t last = i + 2;
      if (i + 4 < tokens.size() && tokens[i + 3].kind == sql::TokenKind::Word &&
          sql::equals_ignore_case(sql::token_text(text, tokens[i + 3]), "UESCAPE") &&
          tokens[i + 4].kind == sql::TokenKind::String) {
        const std::string_view lit = sql::token_text(text, tokens[i + 4]);
        // The literal still has its quotes, so '!' is three bytes and the escape is the middle
        // one. Any other length leaves the backslash in force.
        if (lit.size() == 3) escape = lit[1];
        last = i + 4;
      }
      auto decoded = decode_unicode_escapes(cf_unquote(sql::token_text(text, tokens[i + 2])), escape);
      // An undecodable name stands as itself: it matches no function.
      items.push_back({Item::Kind::Name, decoded ? *decoded : std::string(sql::token_text(text, tokens[i + 2]))});
      // Skips the tokens already used, or UESCAPE would be listed as a name of its own.
      i = last;
      continue;
    }
    switch (t.kind) {
      case sql::TokenKind::Word:
        // Only this branch sets word, so a quoted "select" can be told from the keyword.
        items.push_back({Item::Kind::Name, ascii_lower_name(raw), true});
        break;
      case sql::TokenKind::QuotedIdentifier:
        items.push_back({Item::Kind::Name, lower_all ? ascii_lower_name(cf_unquote(raw)) : cf_unquote(raw)});
        break;
      case sql::TokenKind::Punct:
        items.push_back({Item::Kind::Punct, std::string(raw)});
        break;
      default:
        items.push_back({Item::Kind::Other, std::string(raw)});
        break;
    }
  }
  return items;
}

// An index past the end is simply no match, which lets callers ask about the next item without a
// check.
bool cf_is_punct(const std::vector<Item>& items, std::size_t i, char c) {
  return i < items.size() && items[i].kind == Item::Kind::Punct && items[i].text.size() == 1 && items[i].text[0] == c;
}

// The schema before items[i] ("schema . name"), or empty.
std::string qualifier_of(const std::vector<Item>& items, std::size_t i) {
  // Takes just the nearest qualifier: for f in db.dbo.f the result is dbo.
  if (i >= 2 && cf_is_punct(items, i - 1, '.') && items[i - 2].kind == Item::Kind::Name) return items[i - 2].text;
  return {};
}

void add_unique(std::vector<CalledName>& out, CalledName name) {
  for (const auto& n : out) {
    if (n.name == name.name && n.schema == name.schema) return;
  }
  out.push_back(std::move(name));
}

}  // namespace called_impl
using namespace called_impl;

std::vector<NameToken> read_name_tokens(std::string_view text, ParserDialect dialect) { return read_items(text, dialect); }

std::vector<CalledName> called_names(std::string_view statement, ParserDialect dialect) {
  const auto items = read_items(statement, dialect);
  std::vector<CalledName> out;
  // The last item can have no bracket after it, so the loop ends before it. Writing the bound as i
  // + 1 also keeps an empty list from wrapping below zero.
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
    // A qualifier is listed in its own right too: s.t gives s without a schema, then t with schema
    // s.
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
    // Each sign cut off counts as an operator of its own: "*+-" gives "-", "+" and "*", while "@-"
    // stays whole. The size test keeps a lone "-" from being emptied.
    while (run.size() > 1 && (run.back() == '+' || run.back() == '-')) {
      std::string tail(1, run.back());
      run.pop_back();
      if (std::find(out.begin(), out.end(), tail) == out.end()) out.push_back(tail);
    }
  }
  if (!run.empty() && std::find(out.begin(), out.end(), run) == out.end()) out.push_back(std::move(run));
}
}  // namespace called_impl

std::vector<std::string> used_operators(std::string_view statement) {
  const auto& rules = sql::sql_dialect_rules(ParserDialect::Postgresql);
  const auto tokens = sql::tokenize(statement, rules, true);
  std::vector<std::string> out;
  std::string run;
  std::size_t run_end = 0;
  for (const auto& t : tokens) {
    const std::string_view raw = sql::token_text(statement, t);
    // PostgreSQL has operators written with "?", so a bare "?" counts as one even when the lexer
    // reports it as a parameter.
    const bool op = (t.kind == sql::TokenKind::Punct || (t.kind == sql::TokenKind::Parameter && raw == "?")) &&
                    is_operator_char(raw[0]);
    // Only touching characters join: "a = -1" gives two runs, while "a=-1" gives the single run
    // "=-", which add_operator then splits.
    if (op && (run.empty() || t.begin == run_end)) {
      run += raw;
      run_end = t.end;
      continue;
    }
    if (!run.empty()) add_operator(out, std::move(run));
    // The string has been moved from, so it is cleared to be surely empty before the next run.
    run.clear();
    if (op) {
      run = std::string(raw);
      run_end = t.end;
    }
  }
  // A run that ends the statement has no later token to close it.
  if (!run.empty()) add_operator(out, std::move(run));
  return out;
}

std::vector<std::string> attribute_names(std::string_view statement) {
  const auto items = read_items(statement, ParserDialect::Postgresql);
  std::vector<std::string> out;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].kind != Item::Kind::Name || !cf_is_punct(items, i - 1, '.')) continue;
    // A name before "(" is left to called_names, and one before a further dot is only a qualifier,
    // so a.b.c gives just c.
    if (cf_is_punct(items, i + 1, '(') || cf_is_punct(items, i + 1, '.')) continue;
    if (std::find(out.begin(), out.end(), items[i].text) == out.end()) out.push_back(items[i].text);
  }
  return out;
}

std::string pg_text_literal(std::string_view text) {
  std::string out = "E'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string my_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'' || c == '\\') out.push_back(c == '\'' ? '\'' : '\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string ascii_lower_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // A plain range test does not depend on the C locale as tolower does, and it leaves the bytes
    // of UTF-8 letters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvanest::sql
