// A large answer's envelope, {"ok":true,"value":<text>}, written once and
// ASCII-safe (as the reply road writes it) into a sealed memory file and
// ended by a NUL (the web view's process reads it as a C string): its
// descriptor can go to that process, and the same bytes stay readable here
// should the answer have to take the reply road after all. Row keys that
// count on may be left out of it, their list empty: the page writes them
// from the first key and their count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/bridge_script.hpp"

namespace korvanest::shell::gtk {

class AnswerFile {
 public:
  // The keys left out: where in text() their empty list's brackets meet,
  // the first key and their count.
  struct LeftKeys {
    std::size_t at = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };

  // Null when the system gives no sealable memory file or mapping. The
  // items of json_text in [keys->begin, keys->end), counted row keys, are
  // left out when given.
  static std::unique_ptr<AnswerFile> write_envelope(std::string_view json_text,
                                                    const std::optional<CountedKeys>& keys = std::nullopt);
  ~AnswerFile();
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;

  // Owned here; sealed against writes, shrinking and growing. The file
  // holds text() and one NUL after it.
  int fd() const { return fd_; }
  std::string_view text() const { return {data_, size_}; }
  const std::optional<LeftKeys>& left_keys() const { return left_keys_; }
  // The reply road's envelope: text() with any keys left out written back.
  std::string whole_text() const;

 private:
  AnswerFile(int fd, char* data, std::size_t size, std::optional<LeftKeys> left_keys)
      : fd_(fd), data_(data), size_(size), left_keys_(left_keys) {}
  int fd_;
  char* data_;
  std::size_t size_;
  std::optional<LeftKeys> left_keys_;
};

}  // namespace korvanest::shell::gtk
