// The file an export writes, made so that a failed or cancelled export
// never damages what stood at the path before.
//
// The bytes go to a fresh temporary file in the same folder, created with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666 narrowed by the umask, so a link
// planted at its name is refused and never followed. commit() flushes,
// closes and renames it over the path (an atomic replace on one file
// system); abandon(), or destruction before commit(), removes it and leaves
// the old file as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvanest::services::export_ {

class OutputFile {
 public:
  // Creates the temporary file beside `path`; EXPORT_001 with the system's
  // text when that fails.
  explicit OutputFile(std::filesystem::path path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Buffered; EXPORT_001 "Write error: ..." on a failed write.
  void write(std::string_view bytes);
  void commit();
  void abandon() noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  void flush();

  std::filesystem::path path_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool done_ = false;
  std::string buffer_;
};

// A private folder (mode 0700) beside `path` for a library that writes its
// file by name itself: nobody else can plant anything inside it. commit()
// renames the named file inside over `path`; the folder goes in every case.
class OutputFolder {
 public:
  explicit OutputFolder(std::filesystem::path path);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / "export.part"; }
  void commit();
  void abandon() noexcept;

 private:
  std::filesystem::path path_;
  std::filesystem::path dir_;
  bool done_ = false;
};

}  // namespace korvanest::services::export_
