#include "shell/gtk/answer_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/gtk/bridge_script.hpp"

namespace korvanest::shell::gtk {
namespace {

constexpr std::string_view kHead = R"({"ok":true,"value":)";
constexpr std::string_view kTail = "}";
constexpr std::size_t kPiece = std::size_t{1} << 20;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Written a piece at a time through one small buffer: the file's pages are
// filled by the kernel, not faulted in one by one through a mapping. A piece
// of text ends before an ASCII byte, which never lies inside a UTF-8 sequence.
class EnvelopeWriter {
 public:
  explicit EnvelopeWriter(int fd) : fd_(fd) { piece_.reserve(kPiece + kPiece / 4); }
  void add_raw(std::string_view bytes) { piece_.append(bytes); }
  // Adds JSON text made ASCII-safe.
  bool add(std::string_view json_text) {
    std::size_t at = 0;
    while (at < json_text.size()) {
      std::size_t end = std::min(json_text.size(), at + kPiece);
      while (end < json_text.size() && static_cast<unsigned char>(json_text[end]) >= 0x80) ++end;
      append_script_json_text(piece_, json_text.substr(at, end - at));
      at = end;
      if (piece_.size() >= kPiece && !flush()) return false;
    }
    return true;
  }
  std::size_t written() const { return flushed_ + piece_.size(); }
  bool flush() {
    const bool ok = write_all(fd_, piece_);
    flushed_ += piece_.size();
    piece_.clear();
    return ok;
  }

 private:
  int fd_;
  std::string piece_;
  std::size_t flushed_ = 0;
};

// The envelope, without the counted keys when given; where their list is.
bool write_envelope_to(int fd, std::string_view json_text, const std::optional<CountedKeys>& keys,
                       std::optional<AnswerFile::LeftKeys>& left) {
  EnvelopeWriter out(fd);
  out.add_raw(kHead);
  if (keys) {
    if (!out.add(json_text.substr(0, keys->begin))) return false;
    left = AnswerFile::LeftKeys{out.written(), keys->first, keys->count};
    if (!out.add(json_text.substr(keys->end))) return false;
  } else if (!out.add(json_text)) {
    return false;
  }
  out.add_raw(kTail);
  out.add_raw(std::string_view("", 1));
  return out.flush();
}

}  // namespace

std::unique_ptr<AnswerFile> AnswerFile::write_envelope(std::string_view json_text,
                                                       const std::optional<CountedKeys>& keys) {
  if (keys && (keys->begin > keys->end || keys->end > json_text.size())) return nullptr;
  const int fd = ::memfd_create("korvanest-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::optional<LeftKeys> left;
  const off_t size = write_envelope_to(fd, json_text, keys, left) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  // text() leaves out the NUL that ends the file.
  void* at = size > 0 ? ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  if (at == MAP_FAILED || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    if (at != MAP_FAILED) ::munmap(at, static_cast<std::size_t>(size));
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<AnswerFile>(
      new AnswerFile(fd, static_cast<char*>(at), static_cast<std::size_t>(size) - 1, left));
}

std::string AnswerFile::whole_text() const {
  const std::string_view held = text();
  if (!left_keys_) return std::string(held);
  std::string out;
  out.reserve(held.size() + left_keys_->count * 10);
  out.append(held.substr(0, left_keys_->at));
  append_counted_keys(out, left_keys_->first, left_keys_->count);
  out.append(held.substr(left_keys_->at));
  return out;
}

AnswerFile::~AnswerFile() {
  ::munmap(data_, size_ + 1);
  ::close(fd_);
}

}  // namespace korvanest::shell::gtk
