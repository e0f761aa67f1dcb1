// A large answer's envelope, {"ok":true,"value":<text>}, written once and
// ASCII-safe (as the reply road writes it) into a sealed memory file and
// ended by a NUL (the web view's process reads it as a C string): its
// descriptor can go to that process, and the same bytes stay readable here
// should the answer have to take the reply road after all.
#pragma once

#include <memory>
#include <string_view>

namespace korvanest::shell::gtk {

class AnswerFile {
 public:
  // Null when the system gives no sealable memory file or mapping.
  static std::unique_ptr<AnswerFile> write_envelope(std::string_view json_text);
  ~AnswerFile();
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;

  // Owned here; sealed against writes, shrinking and growing. The file
  // holds text() and one NUL after it.
  int fd() const { return fd_; }
  std::string_view text() const { return {data_, size_}; }

 private:
  AnswerFile(int fd, char* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  char* data_;
  std::size_t size_;
};

}  // namespace korvanest::shell::gtk
