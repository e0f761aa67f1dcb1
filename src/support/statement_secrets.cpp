/*
 * Replaces secrets in a statement's text and error with kRedactionMarker, and lists the passwords
 * a connection string holds. The text is scanned twice, for SQL literals and line by line as Redis
 * commands, and both scans give byte offsets into that same text. mask_statement_secrets cuts
 * these spans out by position, remembers what stood there, then searches text and error for
 * further copies of those strings and of the caller's known ones. connection_string_secrets works
 * apart from this and returns a list of the type `known` takes.
 */
#include "support/statement_secrets.hpp"

#include <algorithm>
#include <utility>

#include "support/redact.hpp"

namespace korvanest {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool same_command_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One argument of a command line as redis-cli splits it; `inner` is what
// lies inside its quotes (the whole argument when unquoted).
struct Arg {
  std::string_view text;
  Span inner;
};

// `base` is the line's offset in the whole text and goes into `inner`, while `text` stays a view
// of the line. For AUTH "p w" at base 0, the second argument keeps its quotes in `text` and has
// inner {6, 9}.
std::vector<Arg> split_arguments(std::string_view line, std::size_t base) {
  std::vector<Arg> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    const std::size_t begin = i;
    if (line[i] == '"' || line[i] == '\'') {
      // A backslash hides the next byte inside double quotes but is an ordinary byte inside single
      // ones. Without a closing quote the argument runs to the end of the line.
      const char q = line[i++];
      while (i < line.size() && line[i] != q) i += (line[i] == '\\' && q == '"' && i + 1 < line.size()) ? 2 : 1;
      const std::size_t inner_end = std::min(i, line.size());
      if (i < line.size()) ++i;
      args.push_back({line.substr(begin, i - begin), {base + begin + 1, base + inner_end}});
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      args.push_back({line.substr(begin, i - begin), {base + begin, base + i}});
    }
  }
  return args;
}

// An index past the end gives false, so callers can test positions without checking the count
// first.
bool is(const std::vector<Arg>& a, std::size_t i, std::string_view word) {
  return i < a.size() && same_command_word(a[i].text, word);
}

void redis_line_spans(std::string_view line, std::size_t base, std::vector<Span>& out) {
  const auto a = split_arguments(line, base);
  if (a.empty()) return;
  // An index past the end is ignored, so a command cut short, such as a lone AUTH, adds no span.
  auto secret = [&](std::size_t i, std::size_t skip = 0) {
    if (i < a.size()) out.push_back({a[i].inner.first + skip, a[i].inner.second});
  };
  if (is(a, 0, "AUTH")) {
    secret(a.size() >= 3 ? 2 : 1);  // AUTH pw, AUTH user pw
  } else if (is(a, 0, "HELLO")) {
    // In HELLO 3 AUTH user pw, AUTH is argument 2 and the password argument 4.
    for (std::size_t i = 1; i + 2 < a.size() + 1; ++i) {
      if (is(a, i, "AUTH")) secret(i + 2);
    }
  } else if (is(a, 0, "MIGRATE")) {
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (is(a, i, "AUTH")) secret(i + 1);
      if (is(a, i, "AUTH2")) secret(i + 2);
    }
  } else if (is(a, 0, "ACL") && is(a, 1, "SETUSER")) {
    for (std::size_t i = 3; i < a.size(); ++i) {
      // Offsets in `inner` count from the start of the whole text, so `base` comes off before
      // indexing the line.
      const std::string_view rule = line.substr(a[i].inner.first - base, a[i].inner.second - a[i].inner.first);
      if (!rule.empty() && (rule[0] == '>' || rule[0] == '<' || rule[0] == '#' || rule[0] == '!')) secret(i, 1);
    }
  } else if (is(a, 0, "CONFIG") && is(a, 1, "SET")) {
    // Names and values alternate: in CONFIG SET maxmemory 1 requirepass pw, the name at 4 marks
    // argument 5. A last name without a value ends the loop.
    for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
      for (std::string_view name : {"masterauth", "requirepass", "tls-key-file-pass", "tls-client-key-file-pass"}) {
        if (is(a, i, name)) secret(i + 1);
      }
    }
  }
}

std::vector<Span> redis_command_spans(std::string_view text) {
  std::vector<Span> out;
  std::size_t start = 0;
  // The <= admits the empty line after a final newline, which yields no spans.
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    redis_line_spans(text.substr(start, end - start), start, out);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

bool secret_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Every occurrence of `secret` that is not part of a longer word (a
// password "abc" is not masked inside "xabcx", but is as 'abc' or abc).
std::string mask_occurrences(std::string text, std::string_view secret) {
  if (secret.empty() || secret == kRedactionMarker) return text;
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    // A neighbour blocks the match only when the secret's own edge is a word byte too: "!abc" is
    // masked inside "x!abc".
    const bool before = at > 0 && secret_word_byte(text[at - 1]) && secret_word_byte(secret.front());
    const std::size_t end = at + secret.size();
    const bool after = end < text.size() && secret_word_byte(text[end]) && secret_word_byte(secret.back());
    if (before || after) {
      // One byte on, not a whole length, since matches can overlap: in "xa-a-a" the secret "a-a"
      // is refused at 1 but masked at 3.
      ++at;
      continue;
    }
    text.replace(at, secret.size(), kRedactionMarker);
    // Resuming after the marker keeps a secret like "*" from matching inside what was just
    // written, which would loop forever.
    at += kRedactionMarker.size();
  }
  return text;
}

}  // namespace

MaskedStatement mask_statement_secrets(std::string_view text, std::string_view error,
                                       const std::vector<std::string>& known) {
  std::vector<Span> spans = sql_secret_literal_spans(text, true);
  for (const Span& s : redis_command_spans(text)) spans.push_back(s);
  // The cutting loop copies the text from left to right, so it needs the spans of both scans in
  // order of their start.
  std::sort(spans.begin(), spans.end());
  std::vector<std::string> secrets;
  MaskedStatement out;
  std::size_t last = 0;
  for (const auto& [b, e] : spans) {
    if (b >= e || e > text.size()) continue;
    // Recorded before the overlap test, so a span that is not cut still has its string searched
    // for below.
    secrets.emplace_back(text.substr(b, e - b));
    if (b < last) continue;
    out.text.append(text.substr(last, b - last));
    out.text += kRedactionMarker;
    last = e;
  }
  out.text.append(text.substr(std::min(last, text.size())));
  for (const auto& k : known) {
    if (!k.empty()) secrets.push_back(k);
  }
  // Longest first, so that a secret holding a shorter one goes whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  // The error has no spans of its own; after redact_secrets it is searched for the strings
  // collected from the text and `known`.
  out.error = redact_secrets(error);
  for (const auto& s : secrets) {
    out.text = mask_occurrences(std::move(out.text), s);
    out.error = mask_occurrences(std::move(out.error), s);
  }
  return out;
}

std::vector<std::string> connection_string_secrets(std::string_view target) {
  std::vector<std::string> out;
  for (const UrlCredential& c : find_url_credentials(target)) {
    const auto colon = c.userinfo.find(':');
    std::string_view pw;
    // Splits at the first colon, so "user:a:b" gives the password "a:b".
    if (colon != std::string_view::npos) pw = c.userinfo.substr(colon + 1);
    else if (userinfo_is_password_only(c.scheme)) pw = c.userinfo;
    if (pw.empty()) continue;
    out.emplace_back(pw);
    std::string decoded;
    for (std::size_t i = 0; i < pw.size(); ++i) {
      auto hex = [](char h) {
        return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      };
      // Decodes p%40ss to p@ss; a % without two hex digits after it is kept as it stands.
      if (pw[i] == '%' && i + 2 < pw.size() + 0 && hex(pw[i + 1]) >= 0 && hex(pw[i + 2]) >= 0) {
        decoded += static_cast<char>(hex(pw[i + 1]) * 16 + hex(pw[i + 2]));
        i += 2;
      } else {
        decoded += pw[i];
      }
    }
    if (decoded != pw) out.push_back(std::move(decoded));
  }
  for (const KeyValueSecret& kv : find_key_value_secrets(target)) {
    if (!kv.value.empty()) out.emplace_back(kv.value);
  }
  return out;
}

}  // namespace korvanest
