// A restore script read once, into storage only this process can reach.
//
// The file is opened once (a FIFO is not waited on: its open does not
// block) and must be a regular file. Its bytes, decoded first when they are
// gzip, are copied into an unnamed temporary file and mapped from there, so
// what is checked is what the tool is given: nobody can change, replace or
// feed the copy afterwards, and the user's path is never opened again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanest::providers::backup_restore {

class ScriptCopy {
 public:
  // Throws AppError BACKUP_002: not a regular file, unreadable, invalid
  // gzip data, no room for the copy.
  explicit ScriptCopy(const std::string& path);
  ~ScriptCopy();
  ScriptCopy(const ScriptCopy&) = delete;
  ScriptCopy& operator=(const ScriptCopy&) = delete;

  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
  // Whether the file was gzip.
  bool was_gzip() const { return gzip_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool gzip_ = false;
};

}  // namespace korvanest::providers::backup_restore
