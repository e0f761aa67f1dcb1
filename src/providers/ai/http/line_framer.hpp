// Cuts a streamed body into lines. Bytes are decoded as UTF-8 (invalid
// sequences become U+FFFD), but a character split between two chunks is
// carried over and decoded whole once its remaining bytes arrive. Each line is
// handed over without its line feed and trimmed of Unicode white space at both
// ends, so "\r\n" endings lose their carriage return.
#pragma once

#include <string>
#include <string_view>

namespace korvanest::providers::ai::http {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

class LineFramer {
 public:
  // Calls on_line(std::string_view) for every complete line, in order. The
  // handler returns false to stop; the rest of this chunk is then dropped.
  // Returns false once a handler has stopped.
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    append_decoded(bytes);
    std::size_t start = 0;
    bool go_on = true;
    for (;;) {
      const std::size_t nl = buffer_.find('\n', scan_from_);
      if (nl == std::string::npos) break;
      const std::string_view line = trim_unicode_space(std::string_view(buffer_).substr(start, nl - start));
      start = nl + 1;
      scan_from_ = start;
      if (!on_line(line)) {
        go_on = false;
        break;
      }
    }
    buffer_.erase(0, start);
    scan_from_ = buffer_.size();
    if (!go_on) scan_from_ = 0;
    return go_on;
  }

  // The decoded text after the last line feed (with an incomplete trailing
  // character as U+FFFD), for a reader that handles an unterminated last line.
  std::string rest() const;

 private:
  void append_decoded(std::string_view bytes);
  std::string buffer_;
  std::size_t scan_from_ = 0;
  std::string carry_;  // the first bytes of a character cut by the chunk end
};

}  // namespace korvanest::providers::ai::http
