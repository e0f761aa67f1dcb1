// Downloads and installs command-line tools into the application's tools
// folder: a release of the signed manifest into tools/<type>-<major>, or the
// one configured MongoDB release flat into tools/. The archive is digested
// while it streams to a temporary file, checked against the expected SHA-256
// before anything is unpacked, unpacked by libarchive inside a private
// temporary folder, copied into a staging folder beside the install folder
// (symbolic links refused, every path kept inside by whole components) and
// swapped in by renames, so the old install stays until the new one is in
// place. The tool lookup's cache is emptied after every install.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/backup_restore/utils/cli_manager.hpp"
#include "providers/backup_restore/utils/tool_manifest.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::backup_restore {

struct ToolDownloadProgress {
  std::string phase;  // "downloading", "extracting", "installing", "done"
  float percent = 0;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::string message;
};
json tool_download_progress_json(const ToolDownloadProgress& p);
using DownloadProgressCallback = std::function<void(const ToolDownloadProgress&)>;

// "512 B", "1.5 KB", "5120.0 MB".
std::string format_byte_size(std::uint64_t n);
// "1.5 KB" or, with a total, "1.5 KB / 2.0 MB".
std::string format_download_amount(std::uint64_t done, std::optional<std::uint64_t> total);

struct Downloaded {
  std::string sha256;  // 64 lowercase hexadecimal characters
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;  // when the server announced an exact length
};
// Streams `url` into `file` (created 0600), digesting as it goes; never holds
// the archive in memory. Plain http only to a loopback host. Throws `code`
// with "Download failed: …", "Download failed with status: …",
// "Failed to create archive file: …", "Download stream error: …" or
// "Failed to write to archive: …".
// `max_bytes`: the most the archive may hold (its announced size and a
// margin); a server that announces or sends more is stopped there.
Task<Downloaded> stream_tool_archive(const ai::http::HttpTimeouts& timeouts, const std::string& url,
                                     const std::string& file, const DownloadProgressCallback& progress,
                                     ErrorCode code, std::uint64_t max_bytes);
// The bound for an archive announced at `size_mb` (none: the largest tool
// archive we take).
std::uint64_t archive_size_limit(std::optional<double> size_mb);

// The database type names the tool commands accept: they become parts of
// folder names, so only the program's own wire names pass.
bool is_known_tool_database_type(const std::string& database_type);

// tools/<type>-<major> below the application data folder.
std::string tools_install_dir(const std::string& app_data_dir, const std::string& database_type, std::uint32_t major);

// Unpack into `dest` (which must exist). Throws BACKUP_001 with
// "Failed to open archive: …", "Failed to read zip archive: …",
// "Failed to extract zip archive: …" or "Failed to extract tgz archive: …".
void extract_archive(ToolArchiveFormat format, const std::string& archive, const std::string& dest);

// Copies the tree of `source` into `target`; every created path must resolve
// inside `limit`. Throws BACKUP_010 (a symbolic link anywhere is refused).
void install_bundle_dir(const std::string& source, const std::string& target, const std::string& limit);

// Stages the unpacked bundle and swaps it into `install_dir`; answers the
// number of binaries. Throws BACKUP_010.
std::size_t install_tools_from_manifest(const std::string& install_dir, const std::string& extraction_dir,
                                        const std::vector<std::string>& binaries);

class ToolDownloader {
 public:
  ToolDownloader(ToolServiceSettings settings, std::shared_ptr<CliToolManager> tools);

  // The whole command: newest release when `major` is absent; MongoDB takes
  // the configured release. Progress goes to `progress` (may be empty).
  Task<void> download(std::string database_type, std::optional<std::uint32_t> major,
                      DownloadProgressCallback progress);
  // Whether and what a download would install, else the catalogue answer.
  Task<json> download_status(std::string database_type, std::optional<std::uint32_t> server_major);

  const ToolServiceSettings& settings() const { return settings_; }

 private:
  Task<void> download_from_manifest(const std::string& type, std::uint32_t major, DownloadProgressCallback progress);
  Task<void> download_mongodb_tools(const std::string& type, DownloadProgressCallback progress);

  ToolServiceSettings settings_;
  std::shared_ptr<CliToolManager> tools_;
};

// The catalogue answer of a database type ("native" for types without tools).
json tool_catalogue_entry(const std::string& database_type, bool mongodb_downloadable);
// The apt hint of postgresql, mysql and mariadb; empty otherwise.
std::string tool_install_hint(const std::string& database_type);

}  // namespace korvanest::providers::backup_restore
