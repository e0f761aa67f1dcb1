/*
 * Finds passwords in free text and SQL and replaces them with the marker. One scanner looks for
 * URL user-infos, one for key=value pairs, and a small SQL tokenizer feeds keyword rules; they
 * report byte offsets, so a caller can cut and splice without parsing again. redact_secrets chains
 * them, each pass reading the output of the one before, and connect_error_to_app_error sends its
 * messages through it. connection_target uses the URL and key scanners to read where a string
 * points. The scanners' views point into the caller's text, which must outlive them.
 */
#include "support/redact.hpp"

#include <algorithm>

namespace korvanest {
namespace {

// Byte length of the Unicode white-space character at i, or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches none of the bytes tested below, so a sequence cut off
  // at the end of the text counts as no white space.
  const auto b = [&](std::size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned char d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
         c == '-';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "%" belongs to a key: URL query keys are percent-decoded by the drivers.
bool is_key_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '%';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the "%", both hex digits; a broken one is copied as it
    // stands. "p%61ssword" becomes "password", "100%" stays "100%".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Folds ASCII letters only, whatever the locale; the bytes of multi-byte characters pass unchanged
// and the length stays the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The suffix test lets prefixed keys such as "db.password" match, while "password_file" does not.
bool is_secret_key(std::string_view key) {
  const std::string k = lower(percent_decode(key));
  for (std::string_view suffix : {"password", "passwd", "pwd", "secret", "token"}) {
    if (ends_with(k, suffix)) return true;
  }
  return false;
}

// Offsets are into the scanned text. For a quoted value they enclose what lies between the quotes;
// `quote` is 0 for a bare value.
struct KeyValue {
  std::string_view key;
  std::size_t value_begin;
  std::size_t value_end;  // exclusive
  char quote;
};

// Every key=value pair (spaces allowed around "="), in order, without overlap.
// A key is a run of letters, digits, "_", "." and "-"; the value runs to white
// space (to ";" as well when `semicolon_ends` is set, and to "&" or "#" inside
// a URL query), or is quoted.
template <class Accept>
std::vector<KeyValue> scan_key_values(std::string_view s, Accept&& accept, bool semicolon_ends) {
  std::vector<KeyValue> out;
  std::size_t pos = 0;
  // Each round takes the next "=" and walks back from it to find the key. `pos` bounds that walk,
  // so a key never reaches into text already dealt with.
  while (pos < s.size()) {
    const std::size_t eq = s.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::size_t key_end = eq;
    while (key_end > pos && (s[key_end - 1] == ' ' || s[key_end - 1] == '\t')) --key_end;
    std::size_t key_begin = key_end;
    while (key_begin > pos && is_key_char(s[key_begin - 1])) --key_begin;
    // Two-word keys of some drivers ("Data Source", "User Id").
    if (key_begin > pos + 1 && s[key_begin - 1] == ' ') {
      std::size_t first = key_begin - 1;
      while (first > pos && is_key_char(s[first - 1])) --first;
      // `key_end` stays put while the start moves: for "User Id=bob" `key_begin` is 5, `first`
      // lands on 0 and the key becomes "User Id". Any other pair of words keeps just its last word
      // as the key.
      const std::string two = lower(s.substr(first, key_end - first));
      if (two == "data source" || two == "user id") key_begin = first;
    }
    const std::string_view key = s.substr(key_begin, key_end - key_begin);
    if (key.empty() || !accept(key)) {
      // Resuming right after a refused "=" lets a pair inside the refused value be found: in
      // "a=password=x" the key "a" is refused and "password" is taken in the next round.
      pos = eq + 1;
      continue;
    }
    std::size_t v = eq + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
    KeyValue kv{key, v, v, 0};
    if (v < s.size() && (s[v] == '\'' || s[v] == '"')) {
      // A quoted value ends at its unescaped closing quote, as the drivers
      // read it (a backslash escapes the next character).
      kv.quote = s[v];
      kv.value_begin = v + 1;
      std::size_t close = v + 1;
      while (close < s.size() && s[close] != kv.quote) close += s[close] == '\\' ? 2 : 1;
      // A backslash as the last character steps one past the end; without the clamp the value
      // would reach outside the text.
      if (close > s.size()) close = s.size();
      kv.value_end = close;
      // With no closing quote the rest of the text is the value and the scan ends.
      pos = close >= s.size() ? s.size() : close + 1;
    } else {
      // In a URL query only "&" and "#" end a value (white space is part of
      // it there); elsewhere white space ends it and "&", "#" may belong to it.
      // A backslash escapes the next character, white space included.
      const bool query = key_begin > 0 && (s[key_begin - 1] == '?' || s[key_begin - 1] == '&');
      std::size_t e = v;
      while (e < s.size()) {
        if (query ? (s[e] == '&' || s[e] == '#') : space_len(s, e) != 0) break;
        if (semicolon_ends && s[e] == ';') break;
        e += s[e] == '\\' ? 2 : 1;
      }
      if (e > s.size()) e = s.size();
      kv.value_end = e;
      pos = std::max(e, eq + 1);
    }
    out.push_back(kv);
  }
  return out;
}

}  // namespace

bool userinfo_is_password_only(std::string_view scheme) {
  const std::string s = lower(scheme);
  return s == "redis" || s == "rediss";
}

std::string redact_userinfo(std::string_view scheme, std::string_view userinfo) {
  // The first ":" splits, so a password may hold more of them: "u:p:q" becomes "u:***".
  const auto colon = userinfo.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    return std::string(userinfo.substr(0, colon)) + ":" + std::string(kRedactionMarker);
  }
  if (colon == 0) return std::string(kRedactionMarker);
  if (!userinfo.empty() && userinfo_is_password_only(scheme)) return std::string(kRedactionMarker);
  return std::string(userinfo);
}

std::vector<UrlCredential> find_url_credentials(std::string_view s) {
  std::vector<UrlCredential> out;
  // `prev_end` is one past the "@" of the last match, `pos` is where the search for "://" resumes.
  // They part when a candidate is refused: `pos` moves on, while the walk back for a scheme may
  // still go as far as `prev_end`.
  std::size_t prev_end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t p = s.find("://", pos);
    if (p == std::string_view::npos) break;
    std::size_t b = p;
    while (b > prev_end && is_scheme_char(s[b - 1])) --b;
    // The scheme must start the text or follow a character that cannot be
    // part of it, and that character must not belong to the previous match.
    const bool lead_ok = b == 0 || b > prev_end;
    if (b == p || !is_alpha(s[b]) || !lead_ok) {
      pos = p + 1;
      continue;
    }
    // The authority runs to the first "/", "?" or "#"; its user-info to
    // the last "@" inside it, white space and all (a password may hold it).
    const std::size_t u = p + 3;
    std::size_t last_at = std::string_view::npos;
    for (std::size_t i = u; i < s.size(); ++i) {
      if (s[i] == '/' || s[i] == '?' || s[i] == '#') break;
      if (s[i] == '@') last_at = i;
    }
    if (last_at == std::string_view::npos) {
      pos = p + 1;
      continue;
    }
    std::size_t h = last_at + 1;
    while (h < s.size() && s[h] != '/' && s[h] != '?' && s[h] != '#' && space_len(s, h) == 0) ++h;
    out.push_back(UrlCredential{b, s.substr(b, p - b), u, s.substr(u, last_at - u),
                                s.substr(last_at + 1, h - last_at - 1)});
    prev_end = last_at + 1;
    pos = prev_end;
  }
  return out;
}

std::vector<KeyValueSecret> find_key_value_secrets(std::string_view s) {
  std::vector<KeyValueSecret> out;
  // ";" does not end a value here, so a password holding one is hidden whole, at the price of
  // hiding pairs that follow without white space: in "password=a;user=b" the value is "a;user=b".
  for (const KeyValue& kv : scan_key_values(s, is_secret_key, false)) {
    out.push_back(KeyValueSecret{kv.key, kv.value_begin, s.substr(kv.value_begin, kv.value_end - kv.value_begin),
                                 kv.quote});
  }
  return out;
}

namespace {

// Bytes from 0x80 up count as word bytes, so a name in UTF-8 stays one token.
bool sql_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Offsets count from the start of the whole SQL text, not of the statement. The inner range is set
// for Literal tokens only and stays 0 for the others.
struct SqlToken {
  enum Kind { Word, Literal, QuotedName, Punct } kind;
  std::size_t begin;          // the whole token
  std::size_t end;
  std::size_t inner_begin = 0;  // a literal's content
  std::size_t inner_end = 0;
};

// Past a quoted run that began at `pos` (the quote): doubled quotes and
// backslash escapes both stay inside, so an ambiguous secret is hidden whole.
std::size_t quoted_end(std::string_view t, std::size_t pos, char q, bool backslash) {
  std::size_t i = pos + 1;
  while (i < t.size()) {
    if (backslash && t[i] == '\\') {
      i += 2;
      continue;
    }
    if (t[i] == q) {
      // A doubled quote is stepped over as one unit: for 'a''b' starting at 0 the quotes at 2 and
      // 3 are skipped and the result is 6, one past the last quote.
      if (i + 1 < t.size() && t[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  // Without a closing quote the run takes the rest of the text. `i` itself would not do as the
  // result, since a trailing backslash can leave it one past the end.
  return t.size();
}

// The statement's tokens; comments and white space are dropped. Stops after
// a top-level ";" (returned as its last token) or at the end.
std::vector<SqlToken> next_sql_statement(std::string_view t, std::size_t& pos) {
  std::vector<SqlToken> out;
  while (pos < t.size()) {
    const char c = t[pos];
    // '\0' stands for "no next character", so the two-character tests below need no bounds check
    // of their own.
    const char d = pos + 1 < t.size() ? t[pos + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++pos;
    } else if (c == '-' && d == '-') {
      const std::size_t lf = t.find('\n', pos);
      pos = lf == std::string_view::npos ? t.size() : lf;
    } else if (c == '/' && d == '*') {
      std::size_t depth = 1, i = pos + 2;
      while (i < t.size() && depth > 0) {
        if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      pos = i;
    } else if (c == '\'' || c == '"') {
      // Double quotes make a literal as well, as MySQL reads them by default, so a password
      // written in them is found too.
      const std::size_t end = quoted_end(t, pos, c, true);
      // A quote that is the last character of the text gets an empty content, begin and end both
      // pos + 1; sql_secret_literal_spans drops such spans.
      const std::size_t inner_end = end > pos + 1 && end <= t.size() && t[end - 1] == c ? end - 1 : end;
      out.push_back({SqlToken::Literal, pos, end, pos + 1, std::max(pos + 1, inner_end)});
      pos = end;
    } else if (c == '`' || c == '[') {
      // Names keep a kind of their own, so a column written `password` or [password] matches no
      // keyword. Backslash is an ordinary character in them.
      const std::size_t end = quoted_end(t, pos, c == '[' ? ']' : '`', false);
      out.push_back({SqlToken::QuotedName, pos, end});
      pos = end;
    } else if (c == '$' && (d == '$' || ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '_'))) {
      std::size_t i = pos + 1;
      while (i < t.size() && t[i] != '$' && sql_word_byte(t[i])) ++i;
      if (i < t.size() && t[i] == '$') {
        // The opening tag, both "$" included, must come back exactly to close the literal. For
        // $x$pw$x$ the tag is "$x$", the content runs from 3 to 5 and the token ends at 8.
        const std::string_view tag = t.substr(pos, i + 1 - pos);
        const std::size_t close = t.find(tag, i + 1);
        const std::size_t inner_end = close == std::string_view::npos ? t.size() : close;
        const std::size_t end = close == std::string_view::npos ? t.size() : close + tag.size();
        out.push_back({SqlToken::Literal, pos, end, i + 1, inner_end});
        pos = end;
      } else {
        out.push_back({SqlToken::Punct, pos, pos + 1});
        ++pos;
      }
    } else if (sql_word_byte(c)) {
      std::size_t i = pos;
      while (i < t.size() && sql_word_byte(t[i])) ++i;
      // A prefix glued to a literal (N'…', E'…', _utf8mb4'…') is part of it.
      const std::string_view w = t.substr(pos, i - pos);
      const bool prefix = same_word(w, "N") || same_word(w, "E") || same_word(w, "X") || same_word(w, "B") ||
                          same_word(w, "U") || w.front() == '_';
      if (prefix && i < t.size() && (t[i] == '\'' || (t[i] == '&' && i + 1 < t.size() && t[i + 1] == '\''))) {
        // `q` is the index of the quote itself, one further on for the U&'…' form. The prefix
        // belongs to the token but not to its content: N'pw' at 0 gives the token 0 to 5 and the
        // content 2 to 4.
        const std::size_t q = t[i] == '&' ? i + 1 : i;
        const std::size_t end = quoted_end(t, q, '\'', true);
        const std::size_t inner_end = end > q + 1 && t[end - 1] == '\'' ? end - 1 : end;
        out.push_back({SqlToken::Literal, pos, end, q + 1, std::max(q + 1, inner_end)});
        pos = end;
      } else {
        out.push_back({SqlToken::Word, pos, i});
        pos = i;
      }
    } else {
      out.push_back({SqlToken::Punct, pos, pos + 1});
      ++pos;
      // `pos` is already past the ";", so the next call starts with the next statement.
      if (c == ';') return out;
    }
  }
  return out;
}

// Whether the statement sets or names a password by its first words.
bool about_credentials(std::string_view t, const std::vector<SqlToken>& tok) {
  std::vector<std::string_view> words;
  for (const auto& k : tok) {
    // Six words leave room for OR REPLACE or IF NOT EXISTS between the verb and the object kind.
    // Literals, quoted names and punctuation are not counted.
    if (words.size() == 6) break;
    if (k.kind == SqlToken::Word) words.push_back(t.substr(k.begin, k.end - k.begin));
  }
  if (words.empty()) return false;
  if (same_word(words[0], "GRANT")) return true;
  if (same_word(words[0], "SET")) return words.size() > 1 && same_word(words[1], "PASSWORD");
  if (!same_word(words[0], "CREATE") && !same_word(words[0], "ALTER")) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto w = words[i];
    if (same_word(w, "OR") || same_word(w, "REPLACE") || same_word(w, "IF") || same_word(w, "NOT") ||
        same_word(w, "EXISTS")) {
      continue;
    }
    // The first word that is no filler decides: CREATE TABLE is refused at TABLE, whatever follows
    // it.
    return same_word(w, "USER") || same_word(w, "ROLE") || same_word(w, "GROUP") || same_word(w, "LOGIN");
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> sql_secret_literal_spans(std::string_view sql, bool inside_literals) {
  std::vector<std::pair<std::size_t, std::size_t>> secrets;  // literal contents
  std::size_t pos = 0;
  while (pos < sql.size()) {
    // The rules work on one statement at a time: `masked` and `identified` start afresh below, so
    // a keyword in one statement has no effect on the next. The call moves `pos` forward, which is
    // what ends this loop.
    const std::vector<SqlToken> tok = next_sql_statement(sql, pos);
    const bool credentials = about_credentials(sql, tok);
    auto word_is = [&](std::size_t i, std::string_view w) {
      // An index past the last token answers false, here and in punct_is, so the rules can look
      // ahead with i + 1 unchecked. Looking back needs its own test for i > 0.
      return i < tok.size() && tok[i].kind == SqlToken::Word && same_word(sql.substr(tok[i].begin, tok[i].end - tok[i].begin), w);
    };
    auto punct_is = [&](std::size_t i, char c) {
      return i < tok.size() && tok[i].kind == SqlToken::Punct && sql[tok[i].begin] == c;
    };
    bool masked = false;
    // Records one token at most: the literal behind any "=" and "(", or with `bare_word` an
    // unquoted word. PASSWORD and OLD_PASSWORD are excepted because in IDENTIFIED BY PASSWORD '…'
    // they are keywords, and taking them would mask the wrong token.
    auto mask_from = [&](std::size_t i, bool bare_word = false) {
      while (punct_is(i, '=') || punct_is(i, '(')) ++i;
      if (i < tok.size() && tok[i].kind == SqlToken::Literal) {
        secrets.emplace_back(tok[i].inner_begin, tok[i].inner_end);
        masked = true;
      } else if (bare_word && i < tok.size() && tok[i].kind == SqlToken::Word && !word_is(i, "PASSWORD") &&
                 !word_is(i, "OLD_PASSWORD")) {
        // IDENTIFIED BY pw without quotes: not valid SQL, but typed, and
        // the server's error repeats it.
        secrets.emplace_back(tok[i].begin, tok[i].end);
        masked = true;
      }
    };
    bool identified = false;
    for (std::size_t i = 0; i < tok.size(); ++i) {
      if (word_is(i, "IDENTIFIED")) identified = true;
      // `identified` stays set to the end of the statement because other words may stand between
      // it and BY, as in IDENTIFIED WITH plugin BY '…'.
      if (identified && (word_is(i, "BY") || word_is(i, "AS") || word_is(i, "USING"))) mask_from(i + 1, true);
      // CHANGE MASTER TO MASTER_PASSWORD = '…', CHANGE REPLICATION SOURCE TO SOURCE_PASSWORD = '…'.
      if (word_is(i, "MASTER_PASSWORD") || word_is(i, "SOURCE_PASSWORD")) mask_from(i + 1, true);
      // In SET PASSWORD = PASSWORD('x') the first PASSWORD finds a word behind "=" and records
      // nothing; the second records x here and once more under the rule below.
      // mask_sql_secret_literals skips the repeat.
      if ((word_is(i, "PASSWORD") || word_is(i, "OLD_PASSWORD")) && punct_is(i + 1, '(')) mask_from(i + 1);
      if (word_is(i, "PASSWORD") || word_is(i, "OLD_PASSWORD")) {
        const bool after_keyword = i > 0 && (word_is(i - 1, "BY") || word_is(i - 1, "WITH") ||
                                             word_is(i - 1, "ENCRYPTED") || word_is(i - 1, "UNENCRYPTED"));
        if (credentials || after_keyword) {
          std::size_t j = i + 1;
          if (word_is(j, "FOR")) {  // SET PASSWORD FOR 'user'@'host' = '…'
            while (j < tok.size() && !punct_is(j, '=')) ++j;
          }
          // When FOR is followed by no "=", `j` equals the token count and nothing is recorded.
          mask_from(j);
        }
      }
      // REPLACE introduces the old password only once a password has been recorded; in CREATE OR
      // REPLACE USER the word comes before any and is passed over.
      if (credentials && masked && word_is(i, "REPLACE")) mask_from(i + 1);
      // START SLAVE|REPLICA … PASSWORD = '…'
      if (word_is(i, "PASSWORD") && word_is(0, "START") && (word_is(1, "SLAVE") || word_is(1, "REPLICA"))) {
        mask_from(i + 1, true);
      }
      // Connection strings and URLs inside any string: dblink('… password=…'),
      // 'postgresql://u:pw@h/db'.
      if (inside_literals && tok[i].kind == SqlToken::Literal) {
        // The scanners count from the start of the literal's content; adding `base` turns their
        // offsets into offsets of the whole SQL text.
        const std::size_t base = tok[i].inner_begin;
        const std::string_view inner = sql.substr(base, tok[i].inner_end - base);
        for (const UrlCredential& c : find_url_credentials(inner)) {
          const auto colon = c.userinfo.find(':');
          if (colon != std::string_view::npos) {
            secrets.emplace_back(base + c.userinfo_begin + colon + 1, base + c.userinfo_begin + c.userinfo.size());
          } else if (userinfo_is_password_only(c.scheme)) {
            secrets.emplace_back(base + c.userinfo_begin, base + c.userinfo_begin + c.userinfo.size());
          }
        }
        for (const KeyValueSecret& kv : find_key_value_secrets(inner)) {
          secrets.emplace_back(base + kv.value_begin, base + kv.value_begin + kv.value.size());
        }
      }
    }
  }
  // The rules overlap and do not record in offset order, while callers splice from front to back.
  // Empty spans go, so a literal '' gets no marker.
  std::sort(secrets.begin(), secrets.end());
  std::erase_if(secrets, [](const auto& span) { return span.first >= span.second; });
  return secrets;
}

std::string mask_sql_secret_literals(std::string_view sql) {
  const auto secrets = sql_secret_literal_spans(sql, false);
  std::string out;
  out.reserve(sql.size());
  std::size_t last = 0;
  for (const auto& [b, e] : secrets) {
    // With `inside_literals` off a span is the content of one token, so two spans are either equal
    // or apart. An equal one is skipped here; otherwise b - last would wrap around.
    if (b < last) continue;
    out.append(sql.substr(last, b - last));
    out += kRedactionMarker;
    last = e;
  }
  out.append(sql.substr(last));
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string first;
  first.reserve(text.size());
  std::size_t last = 0;
  for (const UrlCredential& c : find_url_credentials(text)) {
    first.append(text.substr(last, c.userinfo_begin - last));
    first += redact_userinfo(c.scheme, c.userinfo);
    last = c.userinfo_begin + c.userinfo.size();
  }
  first.append(text.substr(last));

  std::string out;
  out.reserve(first.size());
  last = 0;
  // These offsets belong to `first`, not to `text`: the URL pass may have changed the length.
  for (const KeyValueSecret& kv : find_key_value_secrets(first)) {
    out.append(first, last, kv.value_begin - last);
    // An empty value gets the marker too: "password=" becomes "password=***".
    out += kRedactionMarker;
    last = kv.value_begin + kv.value.size();
  }
  out.append(first, last, std::string::npos);
  // For PASSWORD = 'x' the key pass has already written '***' inside the quotes, and this pass
  // replaces the marker by itself. Forms without "=", such as IDENTIFIED BY 'x', are left for it
  // to find.
  return mask_sql_secret_literals(out);
}

std::vector<std::string> connection_target(std::string_view text) {
  std::vector<std::string> out;
  for (const UrlCredential& c : find_url_credentials(text)) {
    const auto colon = c.userinfo.find(':');
    // Of the user-info only the part before ":" is used, and a Redis one without ":" gives an
    // empty user, so the password stays out of the result.
    std::string_view user = colon != std::string_view::npos  ? c.userinfo.substr(0, colon)
                            : userinfo_is_password_only(c.scheme) ? std::string_view()
                                                                  : c.userinfo;
    out.push_back("url " + lower(c.scheme) + " " + std::string(user) + " " + lower(c.host));
  }
  static constexpr std::string_view kHostKeys[] = {"host", "hostaddr", "server", "address", "addr",
                                                   "data source", "port"};
  static constexpr std::string_view kUserKeys[] = {"user", "username", "user id", "uid"};
  // Keys must match whole here, unlike in is_secret_key: "proxyhost" is no target.
  const auto is_target = [](std::string_view key) {
    const std::string k = lower(key);
    for (auto t : kHostKeys) {
      if (k == t) return true;
    }
    for (auto t : kUserKeys) {
      if (k == t) return true;
    }
    return false;
  };
  // ";" ends a value here, so "Server=db;User Id=bob" gives "key server=db" and "key user id=bob".
  for (const KeyValue& kv : scan_key_values(text, is_target, true)) {
    const std::string k = lower(kv.key);
    const std::string_view v = text.substr(kv.value_begin, kv.value_end - kv.value_begin);
    const bool user_key = std::find(std::begin(kUserKeys), std::end(kUserKeys), k) != std::end(kUserKeys);
    out.push_back("key " + k + "=" + (user_key ? std::string(v) : lower(v)));
  }
  return out;
}

AppError connect_error_to_app_error(std::string_view context, const ConnectFailure& failure) {
  std::string message = std::string(context) + ": " + failure.display_text;
  ErrorCode code = ErrorCode::CONN_001;
  if (failure.kind == ConnectFailure::Kind::Tls) {
    message += kTlsHint;
  } else if (failure.kind == ConnectFailure::Kind::Server && failure.sqlstate && failure.sqlstate->size() >= 2 &&
             failure.sqlstate->compare(0, 2, "28") == 0) {
    // The first two characters of an SQLSTATE are its class, so 28000 and 28P01 both match.
    code = ErrorCode::CONN_012;
  }
  // Masking comes last, over the joined message, so a secret in `context` is covered as well as
  // one in the driver's text.
  return AppError(code, redact_secrets(message));
}

}  // namespace korvanest
