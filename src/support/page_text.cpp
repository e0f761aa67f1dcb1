/*
 * Shortens text over a byte limit and writes the whole of it to stderr, labelled with its source
 * and size.
 */
#include "support/page_text.hpp"

#include <cstdio>

namespace korvanest {

std::string page_text(std::string_view text, std::string_view source, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut moves forward past UTF-8 continuation bytes so that no character is split: in three
  // 3-byte characters a limit of 4 becomes 6.
  std::size_t cut = limit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  // Written as bytes: a server's text may hold a NUL.
  std::fprintf(stderr, "korvanest: %.*s (%zu bytes, cut in the window): ", static_cast<int>(source.size()),
               source.data(), text.size());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6[truncated, " + std::to_string(cut) + " of " + std::to_string(text.size()) +
         " bytes; the whole text is in the program's log]";
  return out;
}

}  // namespace korvanest
