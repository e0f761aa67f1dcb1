/*
 * Finds the inline scripts of an HTML page with a small forward scanner, and turns bytes into the
 * quoted SHA-256 source that a content security policy lists. The scan normalises line breaks
 * first, then moves from "<" to "<": it skips comments, reads the opening tag of a script and
 * jumps to where that script closes. The two public functions do not call each other, so hashing
 * the returned texts is left to the caller. The helpers share no state; they take the text and a
 * position.
 */
#include "csp_digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvanest::tools::asset_packer {
namespace {

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be lower case, since only the text is folded. The first test keeps the subtraction
// from wrapping when `at` lies past the end.
bool matches_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// A tag name ends at white space, "/" or ">" (so "<scripts>" is not a script).
bool tag_name_ends(std::string_view text, std::size_t at) {
  return at >= text.size() || is_html_space(text[at]) || text[at] == '/' || text[at] == '>';
}

// CR LF and lone CR become LF, as in the parser's input preprocessing.
std::string normalize_newlines(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
    } else {
      out.push_back(html[i]);
    }
  }
  return out;
}

// `end` stays npos when the text runs out before the tag closes, and the caller then stops
// scanning.
struct OpenTag {
  std::size_t end = std::string_view::npos;  // position of the closing ">"
  bool has_src = false;
};

// Reads the attributes of an opening tag from just after its name; quoted
// values may hold ">".
OpenTag read_open_tag(std::string_view text, std::size_t at) {
  OpenTag tag;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '>') {
      tag.end = at;
      return tag;
    }
    if (is_html_space(c) || c == '/') {
      ++at;
      continue;
    }
    const std::size_t name_start = at;
    while (at < text.size() && !is_html_space(text[at]) && text[at] != '/' && text[at] != '>' && text[at] != '=') ++at;
    // The length test is needed because matches_nocase compares a prefix only: "srcset" would
    // match too.
    if (at - name_start == 3 && matches_nocase(text, name_start, "src")) tag.has_src = true;
    while (at < text.size() && is_html_space(text[at])) ++at;
    if (at >= text.size() || text[at] != '=') continue;
    ++at;
    while (at < text.size() && is_html_space(text[at])) ++at;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      const std::size_t close = text.find(text[at], at + 1);
      if (close == std::string_view::npos) return tag;
      at = close + 1;
    } else {
      while (at < text.size() && !is_html_space(text[at]) && text[at] != '>') ++at;
    }
  }
  return tag;
}

// Start of the "</script" that ends script data beginning at `at`, or the end
// of the text when the element is never closed.
std::size_t find_script_close(std::string_view text, std::size_t at) {
  for (;;) {
    const std::size_t lt = text.find("</", at);
    if (lt == std::string_view::npos) return text.size();
    // The name starts 2 characters after "<" and ends at 8, so "</scripts>" inside a string does
    // not end the script.
    if (matches_nocase(text, lt + 2, "script") && tag_name_ends(text, lt + 8)) return lt;
    at = lt + 2;
  }
}

}  // namespace

std::string csp_sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // Base64 writes 4 characters for each 3 bytes or part of them, and EVP_EncodeBlock adds a NUL.
  // The 32 digest bytes give 44 characters; the 9 around them make 53.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

std::vector<std::string> inline_script_texts(std::string_view html) {
  const std::string text = normalize_newlines(html);
  const std::string_view view = text;
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = view.find('<', pos)) != std::string_view::npos) {
    if (view.substr(pos, 4) == "<!--") {
      const std::size_t end = view.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (!matches_nocase(view, pos + 1, "script") || !tag_name_ends(view, pos + 7)) {
      ++pos;
      continue;
    }
    const OpenTag tag = read_open_tag(view, pos + 7);
    if (tag.end == std::string_view::npos) break;
    const std::size_t content = tag.end + 1;
    const std::size_t close = find_script_close(view, content);
    // A script with src is left out of the result, but its body is still jumped over so that no
    // markup in it is scanned.
    if (!tag.has_src) scripts.emplace_back(view.substr(content, close - content));
    // This is the "<" of "</script", which the next round steps over, or the end of the text,
    // where the search stops.
    pos = close;
  }
  return scripts;
}

}  // namespace korvanest::tools::asset_packer
