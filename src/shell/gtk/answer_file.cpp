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
// ends before an ASCII byte, which never lies inside a UTF-8 sequence.
bool write_envelope_to(int fd, std::string_view json_text) {
  std::string piece;
  piece.reserve(kPiece + kPiece / 4);
  piece.append(kHead);
  std::size_t at = 0;
  while (at < json_text.size()) {
    std::size_t end = std::min(json_text.size(), at + kPiece);
    while (end < json_text.size() && static_cast<unsigned char>(json_text[end]) >= 0x80) ++end;
    append_script_json_text(piece, json_text.substr(at, end - at));
    at = end;
    if (at == json_text.size()) piece.append(kTail).push_back('\0');
    if (!write_all(fd, piece)) return false;
    piece.clear();
  }
  if (json_text.empty()) piece.append(kTail).push_back('\0');
  return write_all(fd, piece);
}

}  // namespace

std::unique_ptr<AnswerFile> AnswerFile::write_envelope(std::string_view json_text) {
  const int fd = ::memfd_create("korvanest-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  const off_t size = write_envelope_to(fd, json_text) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  // text() leaves out the NUL that ends the file.
  void* at = size > 0 ? ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  if (at == MAP_FAILED || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    if (at != MAP_FAILED) ::munmap(at, static_cast<std::size_t>(size));
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<AnswerFile>(new AnswerFile(fd, static_cast<char*>(at), static_cast<std::size_t>(size) - 1));
}

AnswerFile::~AnswerFile() {
  ::munmap(data_, size_ + 1);
  ::close(fd_);
}

}  // namespace korvanest::shell::gtk
