/*
 * Collects export bytes in a hidden temporary sibling of the target and renames it over the target
 * on commit. Writes pass through a memory buffer to the descriptor, and commit drains and syncs it
 * before the rename. The folder variant does the same for one file inside a temporary directory.
 * Both destructors call abandon, which does nothing after a successful commit.
 */
#include "services/export/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "support/app_error.hpp"
#include "support/os_error.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::export_ {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

[[noreturn]] void fail(std::string_view what, int err) {
  throw AppError(ErrorCode::EXPORT_001, std::string(what) + os_error_text(err));
}

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path dir = path.parent_path();
  // For "rows.csv" this gives a name like ".rows.csv.1a2b3c4d.part"; a fresh UUID part makes each
  // retry try another name.
  std::string name = "." + path.filename().string() + "." + new_uuid_string().substr(0, 8) + std::string(suffix);
  return dir.empty() ? std::filesystem::path(name) : dir / name;
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Failed to replace " + to.string() + ": ", errno);
}

}  // namespace

OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    temp_ = sibling(path_, ".part");
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) fail("Failed to create file: ", errno);
  }
  if (fd_ < 0) fail("Failed to create file: ", EEXIST);
  buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::write(std::string_view bytes) {
  // Earlier bytes must leave first to keep the order: with 60 KiB held, a 10 KiB write flushes the
  // 60 and then holds 10.
  if (buffer_.size() + bytes.size() > kBufferSize) flush();
  if (bytes.size() >= kBufferSize) {
    buffer_.assign(bytes);
    flush();
    return;
  }
  buffer_.append(bytes);
}

void OutputFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // The system may take only part of the bytes, so the loop resumes at done.
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Write error: ", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::commit() {
  flush();
  if (::fsync(fd_) != 0) fail("Write error: ", errno);
  const int fd = fd_;
  // Cleared before the close, so that after a failed close abandon removes the temporary file
  // without closing the descriptor twice.
  fd_ = -1;
  if (::close(fd) != 0) fail("Write error: ", errno);
  rename_over(temp_, path_);
  done_ = true;
}

void OutputFile::abandon() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    ::unlink(temp_.c_str());
    done_ = true;
  }
}

OutputFolder::OutputFolder(std::filesystem::path path) : path_(std::move(path)) {
  std::string tmpl = sibling(path_, ".XXXXXX").string();
  // mkdtemp replaces the six X's in place, so they must end the string.
  if (!::mkdtemp(tmpl.data())) fail("Failed to create file: ", errno);
  dir_ = tmpl;
}

OutputFolder::~OutputFolder() { abandon(); }

void OutputFolder::commit() {
  rename_over(file(), path_);
  abandon();
}

void OutputFolder::abandon() noexcept {
  if (done_) return;
  done_ = true;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace korvanest::services::export_
