/*
 * Downloads a database's command line tools, checks the archive's SHA-256 digest, unpacks it in a
 * temporary folder and puts the tools in place. ToolDownloader::download chooses between a
 * manifest toolset and the configured MongoDB release; both paths fill an ArchiveSource and an
 * install callback and meet in install_verified_archive. That runs stream_tool_archive,
 * extract_archive and the callback in this order, since each works on what the one before left on
 * disk. Manifest toolsets are built in a staging folder and swapped in by rename, while the
 * MongoDB tools are replaced file by file. download_status only describes what could be
 * downloaded.
 */
#include "providers/backup_restore/utils/tool_downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>

#include "domain/database_type.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
namespace http = ai::http;

[[noreturn]] void fail10(std::string m) { throw AppError(ErrorCode::BACKUP_010, std::move(m)); }
[[noreturn]] void fail01(std::string m) { throw AppError(ErrorCode::BACKUP_001, std::move(m)); }

std::string os_error(int err) { return std::strerror(err); }

// A new folder `parent/prefix` + 6 random letters or digits, made with `mode`.
std::string create_unique_dir(const std::string& parent, const std::string& prefix, mode_t mode) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 65536; ++attempt) {
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes available");
    std::string name = prefix;
    // Each random byte picks one of the 62 characters by its remainder: 200 % 62 is 14, which
    // gives 'O'.
    for (unsigned char b : raw) name.push_back(kChars[b % 62]);
    std::string path = parent + "/" + name;
    if (::mkdir(path.c_str(), mode) == 0) {
      ::chmod(path.c_str(), mode);  // the umask may have narrowed it
      return path;
    }
    // mkdir is itself the test for a free name, so no other process can take the name between a
    // check and the creation. Only a name already in use is worth another try; any other error
    // would come back on each attempt.
    if (errno != EEXIST) throw std::runtime_error(os_error(errno));
  }
  throw std::runtime_error("too many temporary files exist");
}

// Errors are dropped because this runs in a destructor and on paths that are already reporting
// another failure. A symlink inside the tree is removed as a link, and its target is left alone.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A temporary folder removed with everything in it when the download ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvanest-tools-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place and makes the folder accessible to its
    // owner only.
    if (!::mkdtemp(tmpl.data())) fail10("Failed to create temp directory: " + os_error(errno));
    path_ = tmpl;
  }
  ~TempDir() { remove_tree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether `path` is `root` or below it, comparing whole components of the
// two (already canonical) paths: /a/bc is not inside /a/b.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Running SHA-256 over bytes given in order. The context has no lock, so calls must not overlap;
// stream_tool_archive ensures that by updating it from a single strand. hex() finalizes the
// context, so it is called once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::string& bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    std::string text;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
      // Two digits with a leading zero for each byte, so 0x0a becomes "0a" and the 32 bytes give
      // 64 characters.
      std::snprintf(buf, sizeof buf, "%02x", out[i]);
      text += buf;
    }
    return text;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Compares two hex digests without regard to ASCII letter case, because the expected one comes
// from settings or a manifest while Sha256::hex writes lower case. An empty or shortened expected
// value fails on its length.
bool digest_matches(const std::string& expected, const std::string& actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(expected[i]) != lower(actual[i])) return false;
  }
  return true;
}

void emit(const DownloadProgressCallback& cb, std::string phase, float percent, std::uint64_t done,
          std::optional<std::uint64_t> total, std::string message) {
  if (!cb) return;
  try {
    cb(ToolDownloadProgress{std::move(phase), percent, done, total, std::move(message)});
  } catch (...) {
    // A lost progress event must not fail the download.
  }
}

std::optional<std::uint64_t> announced_length(const http::HttpResponse& r) {
  auto v = r.header("content-length");
  // With a content encoding the header counts encoded bytes, which need not be the number of bytes
  // the chunks add up to. Such a response is treated as having no known total.
  if (!v || v->empty() || r.header("content-encoding")) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    // Anything but plain digits, such as "12, 12" or "-1", makes the total unknown instead of
    // giving a partly parsed number.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

// Events for the body are coalesced to about 20 a second; the last chunk's
// event is always sent. curl reads up to kReceiveBuffer bytes at a time (its
// default of 16 KiB costs a call per read), and the client hands the reads
// over gathered into runs of about kBatchBytes, so the reader wakes once per
// run and not once per read. The runs of about kBatchBytes make a batch,
// handed as they are (not copied together) to two
// strands of the blocking pool: one digests the batches in order, the other
// writes them in order, so neither waits for the other and the reader goes
// on receiving meanwhile. Once both are done with a batch its runs' buffers
// go back to the client for later runs: fresh memory for each run would
// fault in every page of a large download.
namespace {
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr std::size_t kBatchBytes = 1u << 20;
// Bounds memory when the disk or the digest is slower than the network: four batches of about 1
// MiB may wait, besides the one being gathered.
constexpr std::size_t kBatchesInFlight = 4;

// Writes every run of `runs` in order, as few system calls as it takes.
void write_runs(int fd, const std::vector<std::string>& runs) {
  // 64 pieces a call stay well below the 1024 that Linux accepts in one writev.
  constexpr std::size_t kMaxIov = 64;
  std::size_t run = 0, offset = 0;  // the first byte not yet written
  while (run < runs.size()) {
    iovec iov[kMaxIov];
    int count = 0;
    for (std::size_t r = run; r < runs.size() && count < static_cast<int>(kMaxIov); ++r) {
      const std::size_t skip = r == run ? offset : 0;
      // Empty runs, and a run already written to its end, take no slot. If no slot is filled,
      // nothing but empty runs is left and the loop can end.
      if (runs[r].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(runs[r].data() + skip);
      iov[count].iov_len = runs[r].size() - skip;
      ++count;
    }
    if (count == 0) break;
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail10("Failed to write to archive: " + os_error(errno));
    auto left = static_cast<std::size_t>(n);
    // writev may stop anywhere, so whole runs are passed over first and the rest becomes the
    // offset into the next. With runs of 3 and 5 bytes and 4 written, run 0 is finished, left
    // drops to 1, and writing resumes at byte 1 of run 1.
    while (run < runs.size() && left >= runs[run].size() - offset) {
      left -= runs[run].size() - offset;
      offset = 0;
      ++run;
    }
    offset += left;
  }
}
}  // namespace

// Turns an announced size in MiB into the most bytes the download may have. 100 gives 104857600 +
// 5242880 + 1048576 bytes, which is 106 MiB. An absent, non-finite, zero or negative size, or one
// of 2048 and more, gives 2048 MiB. These cases are sorted out before the cast, which is undefined
// for values that do not fit the integer.
std::uint64_t archive_size_limit(std::optional<double> size_mb) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kLargest = 2048 * kMiB;
  if (!size_mb || !std::isfinite(*size_mb) || *size_mb <= 0 || *size_mb * kMiB >= kLargest) return kLargest;
  // The announced size is rounded: 5% and a megabyte over it are still that archive.
  const auto announced = static_cast<std::uint64_t>(*size_mb * kMiB);
  return announced + announced / 20 + kMiB;
}

// Streams `url` into `file` and answers the byte count, the announced total and the digest,
// computed from the same buffers that are written. The coroutine only receives and queues; hashing
// and writing run on the blocking pool, and their errors come back through futures. The failures
// raised here carry `code`, so each caller keeps its own error code.
Task<Downloaded> stream_tool_archive(const http::HttpTimeouts& timeouts, const std::string& url, const std::string& file,
                                 const DownloadProgressCallback& progress, ErrorCode code, std::uint64_t max_bytes) {
  auto failc = [code](std::string m) { throw AppError(code, std::move(m)); };
  if (!is_allowed_download_address(url)) failc("Download failed: refusing a non-https address: " + url);
  http::HttpClient client(timeouts);
  std::optional<http::HttpResponse> response;
  try {
    response.emplace(
        co_await client.send(client.request(http::Method::Get, url).streaming().receive_buffer(kReceiveBuffer).coalesce(kBatchBytes)));
  } catch (const http::HttpFailure& e) {
    failc(std::string("Download failed: ") + e.what());
  }
  if (!response->is_success()) failc("Download failed with status: " + http::status_text(response->status()));
  Downloaded out;
  out.total = announced_length(*response);
  auto too_large = [&] {
    failc("Download refused: the archive is larger than the " + format_byte_size(max_bytes) +
          " it may be; nothing was installed");
  };
  // An announced length over the limit is refused before the file is created. The check on each
  // chunk below still matters, since the header may be absent.
  if (out.total && *out.total > max_bytes) too_large();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) failc("Failed to create archive file: " + os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 digest;
  // Order matters to both strands: the digest depends on byte order, and writev appends at the
  // descriptor's current position. Two separate strands keep each sequence in order while the two
  // can run side by side.
  auto hasher = asio::make_strand(Runtime::global().blocking_pool().get_executor());
  auto writer = asio::make_strand(Runtime::global().blocking_pool().get_executor());
  using Runs = std::vector<std::string>;
  // One batch handed to both strands. The buffers may be recycled only when both futures are
  // ready, because until then a task may still be reading them.
  struct InFlight {
    std::shared_future<void> hashed;
    std::shared_future<void> written;
    std::shared_ptr<Runs> runs;
  };
  Runs pending;
  std::size_t pending_bytes = 0;
  // Emptied vectors kept for their capacity, so a new batch need not grow its list of runs from
  // nothing.
  std::vector<Runs> spare_batches;
  std::deque<InFlight> inflight;
  // Dated one second back so that the first chunk passes the 50 ms test and is reported at once.
  auto last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Declared after the digest, the file closer and the queue, so it is destroyed before them on
  // every way out, a thrown error included. It calls wait and not get: get would rethrow a task's
  // error out of a destructor.
  struct Drain {
    std::deque<InFlight>& jobs;
    ~Drain() {
      // The file is closed, and the digest freed, only after their last use.
      for (auto& job : jobs) {
        job.hashed.wait();
        job.written.wait();
      }
    }
  } drain{inflight};
  auto ready = [](const std::shared_future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // Takes back the oldest batch, waiting for it when `wait`; a write failure
  // surfaces here.
  auto reap = [&](bool wait) -> Task<bool> {
    if (inflight.empty()) co_return false;
    InFlight& front = inflight.front();
    if (!ready(front.hashed) || !ready(front.written)) {
      if (!wait) co_return false;
      // The wait blocks a thread, so it is moved to the blocking pool while this coroutine is
      // suspended. The futures are captured by copy, so the pool's work does not depend on the
      // queue entry.
      auto wait_done = [h = front.hashed, w = front.written] {
        h.wait();
        w.wait();
      };
      co_await run_blocking(std::move(wait_done));
    }
    // Taken out of the queue before get, which may throw. Both tasks have ended by now, so Drain
    // has no need to know this batch any more.
    InFlight job = std::move(inflight.front());
    inflight.pop_front();
    job.hashed.get();
    job.written.get();
    // Its runs' buffers take later runs.
    for (auto& run : *job.runs) response->recycle(std::move(run));
    job.runs->clear();
    spare_batches.push_back(std::move(*job.runs));
    co_return true;
  };
  auto flush = [&]() -> Task<void> {
    // Collects finished batches without waiting, and waits only while four are in flight. With
    // four queued it waits for the oldest; with three left it takes those already done and stops
    // at the first unfinished one. At most three remain, so the batch added below is at most the
    // fourth.
    while (co_await reap(inflight.size() >= kBatchesInFlight)) {
    }
    auto batch = std::make_shared<Runs>(std::move(pending));
    // A moved-from vector has no promised content, so it is cleared before being filled again.
    pending.clear();
    pending_bytes = 0;
    if (!spare_batches.empty()) {
      pending = std::move(spare_batches.back());
      spare_batches.pop_back();
    }
    // packaged_task stores an exception in its future instead of letting it escape on a pool
    // thread; reap rethrows it in the coroutine. Each task holds the batch through its own shared
    // pointer.
    std::packaged_task<void()> hash([&digest, batch] {
      for (const auto& run : *batch) digest.update(run);
    });
    std::packaged_task<void()> write([fd, batch] { write_runs(fd, *batch); });
    // Queued before either task is posted, so Drain waits for both even if something below throws.
    inflight.push_back({hash.get_future().share(), write.get_future().share(), batch});
    asio::post(hasher, std::move(hash));
    asio::post(writer, std::move(write));
  };
  auto finish = [&]() -> Task<void> {
    while (co_await reap(true)) {
    }
  };
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await response->next_chunk();
    } catch (const http::HttpFailure& e) {
      failc(std::string("Download stream error: ") + e.what());
    }
    const bool end = !chunk;
    if (chunk) {
      // Written as a subtraction so the sum cannot overflow. out.bytes never exceeds max_bytes
      // here, because each earlier chunk passed this same test: with a limit of 100 and 90
      // received, 10 more bytes pass and 11 are refused.
      if (chunk->size() > max_bytes - out.bytes) too_large();
      out.bytes += chunk->size();
      pending_bytes += chunk->size();
      pending.push_back(std::move(*chunk));
    }
    // A batch goes out once it holds about 1 MiB; at the end of the stream a smaller remainder
    // goes out too. An empty body queues nothing and leaves an empty file.
    if (pending_bytes >= kBatchBytes || (end && !pending.empty())) co_await flush();
    if (end) co_await finish();
    const auto now = std::chrono::steady_clock::now();
    // Reaching the announced total skips the 50 ms gap, so the full count is shown even right
    // after another event.
    if (!end && (now - last_event >= std::chrono::milliseconds(50) || (out.total && out.bytes >= *out.total))) {
      last_event = now;
      float percent = 0;
      // The download fills the first 70 percent of the bar and install_verified_archive reports
      // 75, 90 and 100 for the later steps. Half of a known total gives 35; without a total the
      // value stays 0.
      if (out.total && *out.total > 0)
        percent = static_cast<float>(out.bytes) / static_cast<float>(*out.total) * 70.0f;
      emit(progress, "downloading", percent, out.bytes, out.total,
           "Downloading... " + format_download_amount(out.bytes, out.total));
    }
    if (end) break;
  }
  // Only valid after finish has collected every batch, since the digest is updated on pool
  // threads.
  out.sha256 = digest.hex();
  co_return out;
}

namespace {

// A name that passes libarchive's secure checks when kept relative: not
// absolute and without a ".." component.
bool is_safe_entry_name(const char* name) {
  if (!name || !*name) return false;
  if (name[0] == '/') return false;
  // Whole components are compared, so "a/../b" is refused while "a..b" is an ordinary name.
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// Copies the data of one entry block by block. Each block carries its offset, so gaps in a sparse
// file stay gaps. A failed write is returned as ARCHIVE_FATAL, which the caller's comparison with
// ARCHIVE_WARN treats as an error.
int copy_data(archive* in, archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    if (r < ARCHIVE_OK) return r;
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK) return ARCHIVE_FATAL;
  }
}

// Accepts a single file name only, because the manifest's names are joined to the staging folder.
// Separators of either kind and a colon are refused, and so is ".." anywhere, which makes this
// stricter than the check on archive entries: "a..b" fails here.
bool is_safe_tool_file_name(const std::string& n) {
  return !n.empty() && n != "." && n.find_first_of("/\\:") == std::string::npos && n.find("..") == std::string::npos;
}

}  // namespace

json tool_download_progress_json(const ToolDownloadProgress& p) {
  json j;
  j["phase"] = p.phase;
  // JSON has no NaN or infinity, so such a percentage is sent as null. Unknown byte counts are
  // left out altogether.
  if (std::isfinite(p.percent)) j["percent"] = p.percent;
  else j["percent"] = nullptr;
  if (p.bytes_downloaded) j["bytesDownloaded"] = *p.bytes_downloaded;
  if (p.bytes_total) j["bytesTotal"] = *p.bytes_total;
  j["message"] = p.message;
  return j;
}

// Units are steps of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
// There is no larger unit, so 2 GiB reads "2048.0 MB".
std::string format_byte_size(std::uint64_t n) {
  char buf[64];
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  return buf;
}

std::string format_download_amount(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return format_byte_size(done);
  return format_byte_size(done) + " / " + format_byte_size(*total);
}

bool is_known_tool_database_type(const std::string& t) { return domain::database_type_from_wire_name(t).has_value(); }

// One folder per type and major version, so several majors can be installed side by side:
// "postgresql" and 16 give <app data>/tools/postgresql-16.
std::string tools_install_dir(const std::string& app_data_dir, const std::string& type, std::uint32_t major) {
  return (fs::path(app_data_dir) / "tools" / (type + "-" + std::to_string(major))).string();
}

void extract_archive(ToolArchiveFormat format, const std::string& archive_path, const std::string& dest) {
  const bool zip = format == ToolArchiveFormat::Zip;
  const std::string kind = zip ? "zip" : "tgz";
  std::error_code ec;
  // `dest` must already exist, as canonical fails otherwise. Resolving it first also keeps a link
  // in the temporary folder's own path from being refused by SECURE_SYMLINKS, which looks at the
  // whole joined path.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) fail01("Failed to extract " + kind + " archive: " + ec.message());

  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  if (zip) {
    archive_read_support_format_zip(in.get());
    archive_read_support_filter_none(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // The entry's own name is checked as libarchive's NOABSOLUTEPATHS and
  // NODOTDOT would, before it is joined to the extraction folder; the joined
  // path is then absolute by design, so that flag cannot be passed itself.
  // SECURE_SYMLINKS refuses to write through a link an earlier entry made.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    fail01("Failed to open archive: " + std::string(archive_error_string(in.get()) ? archive_error_string(in.get())
                                                                                   : "unreadable"));
  }
  const std::string extract_fail = "Failed to extract " + kind + " archive: ";
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(in.get());
      fail01((zip ? "Failed to read zip archive: " : extract_fail) + (why ? why : "unreadable entry"));
    }
    const char* name = archive_entry_pathname(entry);
    if (!is_safe_entry_name(name)) fail01(extract_fail + "entry outside the extraction folder: " + (name ? name : ""));
    // A hard link names another entry of the same archive, so its target gets the same check and
    // is moved under the same root. Symlinks are unpacked as they are; the manifest installer
    // later refuses them and the MongoDB one passes over them.
    const char* hard = archive_entry_hardlink(entry);
    if (hard && !is_safe_entry_name(hard))
      fail01(extract_fail + "link outside the extraction folder: " + std::string(hard));
    archive_entry_set_pathname(entry, (root / name).c_str());
    if (hard) archive_entry_set_hardlink(entry, (root / hard).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN || copy_data(in.get(), out.get()) < ARCHIVE_WARN ||
        archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      // A failure may come from either side, so the writer's message is preferred and the reader's
      // is used when the writer has none.
      const char* why = archive_error_string(out.get());
      if (!why) why = archive_error_string(in.get());
      fail01(extract_fail + (why ? why : "write failed"));
    }
  }
  // Closing is part of the extraction: libarchive sets deferred attributes such as folder times
  // only here, so an error at this point still counts.
  if (archive_write_close(out.get()) != ARCHIVE_OK) fail01(extract_fail + "could not finish writing");
}

// Copies a folder's content into `target`, calling itself for each subfolder. `target` moves down
// with the recursion while `limit` stays the resolved staging folder, against which every created
// path is checked. Anything but a folder or a regular file ends the installation; the caller then
// removes what was copied.
void install_bundle_dir(const std::string& source, const std::string& target, const std::string& limit) {
  std::error_code ec;
  fs::directory_iterator it(source, ec), end;
  if (ec) fail10("Failed to read the bundle directory: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) fail10("Failed to read a bundle entry: " + ec.message());
    // symlink_status describes the link itself. status would follow it and report a linked file or
    // folder as an ordinary one.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) fail10("Failed to inspect a bundle entry: " + ec.message());
    if (fs::is_symlink(st)) fail10("Refusing to install a symlink from the bundle: " + it->path().string());
    const fs::path dest = fs::path(target) / it->path().filename();
    if (fs::is_directory(st)) {
      fs::create_directories(dest, ec);
      if (ec) fail10("Failed to create " + dest.string() + ": " + ec.message());
      ::chmod(dest.c_str(), 0755);
      // canonical needs an existing path, so the folder is made first and checked before anything
      // is copied into it.
      fs::path resolved = fs::canonical(dest, ec);
      if (ec) fail10("Failed to resolve " + dest.string() + ": " + ec.message());
      if (!is_within(resolved, limit)) fail10("Bundle entry escapes the install directory: " + dest.string());
      install_bundle_dir(it->path().string(), dest.string(), limit);
      continue;
    }
    if (!fs::is_regular_file(st)) fail10("Refusing to install a special file from the bundle: " + it->path().string());
    fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
    if (ec) fail10("Failed to copy " + dest.string() + ": " + ec.message());
    fs::path resolved = fs::canonical(dest, ec);
    if (ec) fail10("Failed to resolve " + dest.string() + ": " + ec.message());
    if (!is_within(resolved, limit)) fail10("Bundle entry escapes the install directory: " + dest.string());
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops without
  // running its own check and the error is seen here.
  if (ec) fail10("Failed to read a bundle entry: " + ec.message());
}

// Builds the complete toolset in a staging folder and then swaps it in for `install_dir`. Until
// the swap an existing install is untouched, so a bad bundle costs nothing but the staging folder.
// Answers the number of binaries the manifest lists, each of which was found and made executable.
std::size_t install_tools_from_manifest(const std::string& install_dir, const std::string& extraction_dir,
                                        const std::vector<std::string>& binaries) {
  if (binaries.empty()) fail10("No binaries listed in the manifest for this toolset");
  const fs::path install(install_dir);
  // A path ending in a separator has an empty file name and is refused, because the renames below
  // need the install folder's own name and its parent.
  if (!install.has_parent_path() || install.filename().empty()) fail10("Invalid install directory");
  const std::string tools = install.parent_path().string();
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) fail10("Failed to create tools directory: " + ec.message());
  for (const auto& b : binaries) {
    if (!is_safe_tool_file_name(b)) fail10("Unsafe binary name in manifest: '" + b + "'");
  }
  std::vector<fs::path> entries;
  fs::directory_iterator it(extraction_dir, ec), end;
  if (ec) fail10("Failed to read the extracted archive: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) fail10("Failed to read an extracted archive entry: " + ec.message());
    entries.push_back(it->path());
  }
  if (ec) fail10("Failed to read an extracted archive entry: " + ec.message());
  fs::path root = extraction_dir;
  // Many archives wrap everything in one top folder. If the only entry is a real folder, that
  // folder is the bundle root; otherwise the extraction folder itself is. An archive holding just
  // "bundle/" is installed from inside it, so its files land directly in the install folder.
  if (entries.size() == 1) {
    const fs::file_status st = fs::symlink_status(entries[0], ec);
    if (ec) fail10("Failed to inspect the extracted entry " + entries[0].string() + ": " + ec.message());
    if (fs::is_directory(st)) root = entries[0];
  }
  const fs::path extraction = fs::canonical(extraction_dir, ec);
  if (ec) fail10("Failed to resolve the extraction directory: " + ec.message());
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) fail10("Failed to resolve the bundle root " + root.string() + ": " + ec.message());
  if (!is_within(resolved_root, extraction)) fail10("Bundle root escapes the extraction directory: " + root.string());

  std::string staging;
  try {
    // Made beside the install folder and not in the temporary one, so the final rename stays
    // inside one parent folder and never has to copy between file systems.
    staging = create_unique_dir(tools, ".staging-", 0755);
  } catch (const std::exception& e) {
    fail10(std::string("Failed to create staging directory: ") + e.what());
  }
  try {
    const fs::path staging_resolved = fs::canonical(staging, ec);
    if (ec) fail10("Failed to resolve the staging directory: " + ec.message());
    install_bundle_dir(resolved_root.string(), staging, staging_resolved.string());
    for (const auto& b : binaries) {
      const fs::path bin = fs::path(staging) / b;
      // Each binary must sit directly in the bundle root; one in a subfolder such as bin/ is
      // copied but does not satisfy this check.
      if (!fs::is_regular_file(bin, ec)) fail10("Binary '" + b + "' missing from the top level of the downloaded bundle");
      if (::chmod(bin.c_str(), 0755) != 0) fail10("Failed to set permissions for " + b + ": " + os_error(errno));
    }
  } catch (...) {
    remove_tree(staging);
    throw;
  }

  std::optional<std::string> set_aside;
  // rename cannot replace a folder that has content, so an existing install is first moved to a
  // backup name next to it.
  if (fs::exists(install, ec)) {
    std::string slot;
    try {
      slot = create_unique_dir(tools, ".bak-", 0700);
    } catch (const std::exception& e) {
      remove_tree(staging);
      fail10(std::string("Failed to reserve a backup slot: ") + e.what());
    }
    ::rmdir(slot.c_str());
    if (::rename(install.c_str(), slot.c_str()) != 0) {
      // errno is saved first, because the cleanup makes system calls of its own that may overwrite
      // it.
      const int err = errno;
      remove_tree(staging);
      remove_tree(slot);
      fail10("Failed to set aside the existing install: " + os_error(err));
    }
    set_aside = slot;
  }
  if (::rename(staging.c_str(), install.c_str()) != 0) {
    const int err = errno;
    remove_tree(staging);
    // Puts the previous install back under its name when the new one could not take its place.
    if (set_aside) ::rename(set_aside->c_str(), install.c_str());
    fail10("Failed to install toolset: " + os_error(err));
  }
  // The old install is deleted only now, when the new one is in place.
  if (set_aside) remove_tree(*set_aside);
  return binaries.size();
}

ToolDownloader::ToolDownloader(ToolServiceSettings settings, std::shared_ptr<CliToolManager> tools)
    : settings_(std::move(settings)), tools_(std::move(tools)) {}

// Installs the tools for `type`. Without a `major` the latest release found for the type is used,
// and having none is an error; for MongoDB `major` is ignored. The type is checked first, since it
// later becomes part of a folder name.
Task<void> ToolDownloader::download(std::string type, std::optional<std::uint32_t> major,
                                    DownloadProgressCallback progress) {
  if (!is_known_tool_database_type(type)) {
    throw AppError(ErrorCode::VALID_002, "Unknown database type: " + type);
  }
  // MongoDB always installs its configured release, whatever the manifest lists.
  if (type == "mongodb") {
    co_await download_mongodb_tools(type, progress);
    co_return;
  }
  if (!major) {
    auto latest = co_await find_latest_release(settings_, type);
    if (!latest) fail01("Automatic download is not available for " + type);
    major = latest->first;
  }
  co_await download_from_manifest(type, *major, progress);
}

namespace {

// Where an archive comes from, what it must digest to, and what a failure
// of its download is reported as.
struct ArchiveSource {
  // `code` is used for download, digest and extraction folder failures, while extract_archive and
  // the installers throw their own codes. `max_bytes` is 2048 MiB unless the source announces a
  // size.
  std::string url;
  std::string sha256;
  ToolArchiveFormat format = ToolArchiveFormat::Tgz;
  ErrorCode code = ErrorCode::BACKUP_010;
  std::string subject;  // "<subject> failed sha256 verification …"
  std::uint64_t max_bytes = archive_size_limit(std::nullopt);
};

// Puts the unpacked archive in place; answers how many tools it installed.
using InstallFromFolder = std::function<std::size_t(const std::string& extracted)>;

// The road every download takes: the archive streamed into a private
// temporary folder, its digest checked before anything is unpacked,
// unpacked there, installed from there, the lookup cache emptied.
Task<void> install_verified_archive(ai::http::HttpTimeouts timeouts, std::shared_ptr<CliToolManager> tools,
                                    ArchiveSource source, InstallFromFolder install,
                                    DownloadProgressCallback progress) {
  emit(progress, "downloading", 0, 0, std::nullopt, "Starting download...");
  // Lives in the coroutine's frame, so the archive and everything unpacked are removed on success
  // and on any error alike.
  TempDir temp;
  const bool tgz = source.format == ToolArchiveFormat::Tgz;
  const std::string archive_path = temp.path() + (tgz ? "/tools.tgz" : "/tools.zip");
  const Downloaded got =
      co_await stream_tool_archive(timeouts, source.url, archive_path, progress, source.code, source.max_bytes);
  if (!digest_matches(source.sha256, got.sha256)) {
    throw AppError(source.code, source.subject + " failed sha256 verification (expected " + source.sha256 +
                                    ", got " + got.sha256 + "); refusing to install");
  }
  emit(progress, "extracting", 75, got.bytes, got.total, "Extracting archive...");
  const std::string extracted = temp.path() + "/extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) throw AppError(source.code, "Failed to create extraction directory: " + ec.message());
  // Unpacking and installing block on the disk, so both run on the blocking pool. The closures own
  // copies of the paths they use.
  auto unpack = [format = source.format, archive_path, extracted] { extract_archive(format, archive_path, extracted); };
  co_await run_blocking(std::move(unpack));
  emit(progress, "installing", 90, got.bytes, got.total, "Installing tools...");
  auto installing = [install = std::move(install), extracted] { return install(extracted); };
  const std::size_t count = co_await run_blocking(std::move(installing));
  tools->clear_cache();
  emit(progress, "done", 100, got.bytes, got.total, "Installed " + std::to_string(count) + " tool(s) successfully");
}

// The MongoDB tools are installed flat into the tools folder: each found
// anywhere in the archive as a regular file (a link is never followed),
// copied beside its target and renamed over it, so a running copy of the
// old tool is never overwritten in place.
std::size_t install_mongodb_tools(const std::string& tools, const std::string& extracted) {
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) fail01("Failed to create tools directory: " + ec.message());
  std::size_t copied = 0;
  for (const std::string name : {"mongodump", "mongorestore"}) {
    std::optional<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(extracted, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      if (it->path().filename() == name) {
        found = it->path();
        break;
      }
    }
    ec.clear();
    if (!found) continue;
    const fs::path dest = fs::path(tools) / name;
    const fs::path part = fs::path(tools) / ("." + name + ".partial");
    fs::copy_file(*found, part, fs::copy_options::overwrite_existing, ec);
    if (ec) fail01("Failed to copy " + name + ": " + ec.message());
    // The mode is set before the rename, so the tool never appears under its final name without
    // being executable.
    if (::chmod(part.c_str(), 0755) != 0) fail01("Failed to set permissions for " + name + ": " + os_error(errno));
    if (::rename(part.c_str(), dest.c_str()) != 0) fail01("Failed to copy " + name + ": " + os_error(errno));
    ++copied;
  }
  // One of the two tools is enough: an archive with only mongodump installs it and answers 1.
  if (copied == 0) fail01("No MongoDB tools binaries found in the downloaded archive");
  return copied;
}

}  // namespace

// Looks up the release for exactly this major and hands its address, digest and size limit to the
// common path. There is no fallback to a neighbouring major: a missing one is reported together
// with the platform's label.
Task<void> ToolDownloader::download_from_manifest(const std::string& type, std::uint32_t major,
                                                  DownloadProgressCallback progress) {
  ToolManifestSource manifest_source(settings_);
  const ToolManifest manifest = co_await manifest_source.fetch();
  const auto release = find_release_for_major(manifest, type, major);
  if (!release) {
    fail10("No downloadable " + type + " " + std::to_string(major) + " toolset for this platform (" +
           std::string(tool_platform_label()) + ")");
  }
  ArchiveSource source{release->url, release->sha256, release->format, ErrorCode::BACKUP_010,
                       "Downloaded " + type + " " + std::to_string(major) + " archive",
                       archive_size_limit(release->size_mb)};
  // tools_install_dir adds "tools" itself, so it is given the parent of the tools folder:
  // /data/tools becomes /data and then /data/tools/postgresql-16.
  const std::string install_dir = tools_install_dir(fs::path(tools_->tools_dir()).parent_path().string(), type, major);
  auto install = [install_dir, bins = release->binaries](const std::string& extracted) {
    return install_tools_from_manifest(install_dir, extracted, bins);
  };
  co_await install_verified_archive(settings_.download_timeouts, tools_, std::move(source), std::move(install),
                                    std::move(progress));
}

Task<void> ToolDownloader::download_mongodb_tools(const std::string& type, DownloadProgressCallback progress) {
  // 64 is the length of a SHA-256 digest in hex. With no address or a digest of another length the
  // download is refused before any request is made.
  if (type != "mongodb" || settings_.mongodb_url.empty() || settings_.mongodb_sha256.size() != 64) {
    fail01("Automatic download is not available for " + type);
  }
  const std::string& url = settings_.mongodb_url;
  // The length is tested first, as size() - 4 would wrap around for a shorter address. Any ending
  // other than ".zip" is read as a gzipped tar.
  const bool zip = url.size() >= 4 && url.compare(url.size() - 4, 4, ".zip") == 0;
  ArchiveSource source{url, settings_.mongodb_sha256, zip ? ToolArchiveFormat::Zip : ToolArchiveFormat::Tgz,
                       ErrorCode::BACKUP_001, "MongoDB tools"};
  auto install = [tools = tools_->tools_dir()](const std::string& extracted) {
    return install_mongodb_tools(tools, extracted);
  };
  co_await install_verified_archive(settings_.download_timeouts, tools_, std::move(source), std::move(install),
                                    std::move(progress));
}

// Types other than these three get no text, and tool_catalogue_entry then leaves the field out or,
// for MongoDB, uses its own.
std::string tool_install_hint(const std::string& t) {
  if (t == "postgresql")
    return "Install via apt:\n  sudo apt install postgresql-client\nThis includes pg_dump, pg_restore, and psql.";
  if (t == "mysql")
    return "Install via apt:\n  sudo apt install default-mysql-client\nThis includes mysqldump and mysql CLI.";
  if (t == "mariadb")
    return "Install via apt:\n  sudo apt install mariadb-client\nThis includes mariadb-dump and the mariadb CLI.";
  return {};
}

// Describes a type without a manifest release. Only MongoDB can be downloadable here, and only
// when its release is configured; types without a command line tool are named "native".
json tool_catalogue_entry(const std::string& t, bool mongodb_downloadable) {
  json j;
  std::string tool = "native";
  if (t == "mongodb") tool = "mongodump";
  else if (t == "postgresql") tool = "pg_dump";
  else if (t == "mysql") tool = "mysqldump";
  else if (t == "mariadb") tool = "mariadb-dump";
  const bool mongo = t == "mongodb" && mongodb_downloadable;
  j["downloadable"] = mongo;
  j["databaseType"] = t;
  j["toolName"] = tool;
  j["version"] = mongo ? "100.9.5" : "";
  if (mongo) j["downloadSizeMb"] = 70.0;
  if (std::string hint = tool_install_hint(t); !hint.empty()) j["installInstructions"] = hint;
  else if (t == "mongodb" && !mongo)
    j["installInstructions"] =
        "Automatic download of the MongoDB Database Tools is not configured in this build.\n"
        "Install them from the vendor's Linux package and set the path to mongodump.";
  return j;
}

// Describes what download would install for `type`. With a server major, only that major's release
// will do; without one, the latest is taken. If nothing is found, the catalogue entry answers, so
// the interface still gets a tool name and any install hint.
Task<json> ToolDownloader::download_status(std::string type, std::optional<std::uint32_t> server_major) {
  const bool mongo_ok = !settings_.mongodb_url.empty() && settings_.mongodb_sha256.size() == 64;
  // MongoDB always installs its configured release, whatever the manifest
  // lists, so only that release is described and the manifest is not asked.
  if (type == "mongodb") co_return tool_catalogue_entry(type, mongo_ok);
  std::optional<std::pair<std::uint32_t, ToolRelease>> found;
  if (!server_major) {
    found = co_await find_latest_release(settings_, type);
  } else {
    try {
      ToolManifestSource source(settings_);
      const ToolManifest manifest = co_await source.fetch();
      if (auto r = find_release_for_major(manifest, type, *server_major)) found.emplace(*server_major, *r);
    } catch (const AppError&) {
      // No manifest: the catalogue answers.
    }
  }
  if (!found) co_return tool_catalogue_entry(type, mongo_ok);
  json j;
  j["downloadable"] = true;
  j["databaseType"] = type;
  // Taken from the catalogue entry, so a type has the same tool name whether or not a release was
  // found.
  j["toolName"] = tool_catalogue_entry(type, mongo_ok)["toolName"];
  j["version"] = std::to_string(found->first);
  if (std::isfinite(found->second.size_mb)) j["downloadSizeMb"] = found->second.size_mb;
  else j["downloadSizeMb"] = nullptr;
  j["serverMajor"] = found->first;
  co_return j;
}

}  // namespace korvanest::providers::backup_restore
