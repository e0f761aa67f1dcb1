// File access for the page, confined to the paths the user picked in a
// dialog during this run. Work runs on the blocking pool, never on the
// shell's main thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "shell/plugins/plugin_host.hpp"
#include "support/os_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::shell::plugins {
namespace {

namespace fs = std::filesystem;

struct FsRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns one open descriptor and closes it on destruction. It serves as a table entry behind a rid
// and as a local guard, so a throw after open still closes the descriptor.
class FileResource final : public Resource {
 public:
  explicit FileResource(int fd) : fd_(fd) {}
  ~FileResource() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class LineReader final : public Resource {
 public:
  explicit LineReader(const std::string& path) : in_(path, std::ios::binary) {}
  bool ok() const { return static_cast<bool>(in_); }
  // Calls for one reader may overlap on the pool, so the lock covers the whole read and each line
  // goes to one caller. A last line without a newline is still returned, and "a\r\n" yields "a".
  std::optional<std::string> next() {
    std::lock_guard lock(mutex_);
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  std::mutex mutex_;
  std::ifstream in_;
};

// Callers pass errno as an argument so that it is read before the string building here, which
// could change it.
[[noreturn]] void fail_os(std::string_view what, const std::string& path, int err) {
  throw FsRefusal(std::string(what) + " " + path + ": " + os_error_text(err));
}

std::string text_or_fail(std::string text) {
  // A trial dump makes the JSON library check the encoding: its default handler throws type_error
  // on invalid UTF-8.
  try {
    (void)json(text).dump();
  } catch (const json::type_error&) {
    throw FsRefusal("stream did not contain valid UTF-8");
  }
  return text;
}

std::string bytes_arg(const PluginCall& call, std::string_view key) {
  const json* v = call.find(key);
  if (!v || !v->is_array()) call.fail_arg(key, "expected an array of bytes");
  std::string out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    // Reading as int64 also refuses huge unsigned values, which turn negative:
    // 18446744073709551615 becomes -1. A float such as 65.0 is refused too, while [72, 105] gives
    // "Hi".
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      call.fail_arg(key, "expected an array of bytes");
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take less than it was given: of 10 bytes it might take 4, and the next round
    // offers the other 6. A failure part-way leaves the earlier bytes written.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os("failed to write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The mode arrives as a plain JSON number, so 0644 is sent as 420. The process umask still applies
// when open or mkdir uses the result.
mode_t mode_option(const PluginCall& call, mode_t fallback = 0666) {
  const json* v = call.find("mode");
  if (!v || v->is_null()) return fallback;
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 07777)
    call.fail_arg("mode", "expected a file mode");
  return static_cast<mode_t>(v->get<int>());
}

// The operations themselves; shared with the queued work so that a call
// still running when the shell goes away finds them alive.
class FsOperations {
 public:
  FsOperations(std::shared_ptr<AdmittedPaths> admitted, std::shared_ptr<ResourceTable> resources)
      : admitted_(std::move(admitted)), resources_(std::move(resources)) {}

  json run(const PluginCall& call) { return dispatch(call); }

 private:
  std::string admitted_path(const PluginCall& call) const {
    std::string path = call.string_arg("path");
    if (auto refusal = admitted_->check(path)) throw FsRefusal(*refusal);
    return path;
  }

  json dispatch(const PluginCall& call) {
    const auto& op = call.operation();
    // These two take a rid instead of a path, so they come before the path check. The files and
    // readers behind their rids were opened further down, after admitted_path.
    if (op == "write") return write(call);
    if (op == "read_text_file_lines_next") return next_line(call);
    const std::string path = admitted_path(call);
    if (op == "exists") {
      // lstat does not follow links, so a dangling link counts as existing. Any failure, a folder
      // without search permission included, answers false.
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0;
    }
    if (op == "mkdir") return make_dir(call, path);
    if (op == "read_dir") return read_dir(path);
    if (op == "read_file") {
      const std::string bytes = read_whole(path);
      return json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    if (op == "read_text_file") return text_or_fail(read_whole(path));
    if (op == "read_text_file_lines") {
      auto reader = std::make_shared<LineReader>(path);
      if (!reader->ok()) fail_os("failed to open file", path, errno);
      return resources_->add(std::move(reader));
    }
    if (op == "open") return open_file(call, path);
    if (op == "write_text_file") return write_file(call, path, call.string_arg("data"));
    // Reached by elimination as write_file. An operation added to kOps without its own branch
    // above would end up here and write.
    return write_file(call, path, bytes_arg(call, "data"));
  }

  static std::string read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_os("failed to open file", path, errno);
    FileResource guard(fd);
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_os("failed to read file", path, errno);
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  static json make_dir(const PluginCall& call, const std::string& path) {
    std::error_code ec;
    if (call.bool_option("recursive", false)) {
      fs::create_directories(path, ec);
      if (ec) fail_os("failed to create folder", path, ec.value());
    } else if (::mkdir(path.c_str(), mode_option(call, 0777)) != 0) {
      fail_os("failed to create folder", path, errno);
    }
    return nullptr;
  }

  static json read_dir(const std::string& path) {
    std::error_code ec;
    json out = json::array();
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      // This reads the status of the link itself, while is_directory and is_regular_file follow
      // links, so a link to a folder reports both isDirectory and isSymlink.
      const auto status = it->symlink_status(ec);
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", it->is_directory(ec)},
                     {"isFile", it->is_regular_file(ec)},
                     {"isSymlink", fs::is_symlink(status)}});
    }
    if (ec) fail_os("failed to read folder", path, ec.value());
    return out;
  }

  json open_file(const PluginCall& call, const std::string& path) {
    // append implies writing, and reading defaults to on only when neither write nor append is
    // set. With just append set, the flags become O_WRONLY with O_APPEND.
    const bool write = call.bool_option("write", false) || call.bool_option("append", false);
    const bool read = call.bool_option("read", !write);
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (call.bool_option("append", false)) flags |= O_APPEND;
    if (call.bool_option("truncate", false)) flags |= O_TRUNC;
    if (call.bool_option("create", false)) flags |= O_CREAT;
    if (call.bool_option("createNew", false)) flags |= O_CREAT | O_EXCL;
    const int fd = ::open(path.c_str(), flags, mode_option(call));
    if (fd < 0) fail_os("failed to open file", path, errno);
    return resources_->add(std::make_shared<FileResource>(fd));
  }

  json write(const PluginCall& call) {
    const auto rid = call.u64_arg("rid");
    // This shared pointer keeps the descriptor open for the whole write, even if the rid is closed
    // meanwhile.
    auto file = resources_->get<FileResource>(rid);
    if (!file) throw FsRefusal("resource id " + std::to_string(rid) + " is invalid");
    const std::string data = bytes_arg(call, "data");
    write_all(file->fd(), data, "resource " + std::to_string(rid));
    return data.size();
  }

  json next_line(const PluginCall& call) {
    const auto rid = call.u64_arg("rid");
    auto reader = resources_->get<LineReader>(rid);
    if (!reader) throw FsRefusal("resource id " + std::to_string(rid) + " is invalid");
    auto line = reader->next();
    if (!line) {
      // Reaching the end releases the rid, so the page need not close it after the null. The local
      // shared pointer keeps the reader alive until this call returns.
      resources_->close(rid);
      return nullptr;
    }
    // The line is already consumed, so after a refusal for bad UTF-8 the next call goes on with
    // the following line.
    return text_or_fail(std::move(*line));
  }

  static json write_file(const PluginCall& call, const std::string& path, const std::string& data) {
    // Append rules out replacement, since the fresh file would hold just the new bytes. The direct
    // route below changes the file in place, so a failed write can leave it partly written.
    if (call.bool_option("atomic", false) && !call.bool_option("append", false)) {
      replace_file(call, path, data);
      return nullptr;
    }
    int flags = O_WRONLY | O_CLOEXEC;
    flags |= call.bool_option("append", false) ? O_APPEND : O_TRUNC;
    if (call.bool_option("create", true)) flags |= O_CREAT;
    if (call.bool_option("createNew", false)) flags |= O_CREAT | O_EXCL;
    const int fd = ::open(path.c_str(), flags, mode_option(call));
    if (fd < 0) fail_os("failed to open file", path, errno);
    FileResource guard(fd);
    write_all(fd, data, path);
    return nullptr;
  }

  // The whole file or nothing: the bytes go to a fresh file beside the path
  // (O_EXCL|O_NOFOLLOW, so nothing planted at its name is followed), which
  // is renamed over the path only once written and flushed; on a failure it
  // is removed and whatever stood at the path is left as it was.
  static void replace_file(const PluginCall& call, const std::string& path, const std::string& data) {
    const fs::path target(path);
    // The temporary file sits in the target's own folder because rename does not work across file
    // systems. A bare "a.csv" has no parent and uses ".".
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    static std::atomic<std::uint64_t> counter{0};
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      // For /d/a.csv in process 42 the first name is /d/.a.csv.42.0.part. The atomic counter keeps
      // concurrent calls apart and the pid separates processes; a leftover of the same name gives
      // EEXIST and the loop tries the next number.
      temp = (folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                        std::to_string(counter.fetch_add(1)) + ".part"))
                 .string();
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_option(call));
      if (fd < 0 && errno != EEXIST) fail_os("failed to open file", path, errno);
    }
    if (fd < 0) fail_os("failed to open file", path, EEXIST);
    try {
      // The guard's scope ends inside the try, so the descriptor is closed before the rename, and
      // before the unlink when something throws.
      FileResource guard(fd);
      write_all(fd, data, path);
      // Flushing before the rename keeps a crash from leaving the final name on a file whose bytes
      // never reached the disk.
      if (::fsync(fd) != 0) fail_os("failed to write", path, errno);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      // Saved first because unlink may overwrite errno.
      const int err = errno;
      ::unlink(temp.c_str());
      fail_os("failed to write", path, err);
    }
  }

  std::shared_ptr<AdmittedPaths> admitted_;
  std::shared_ptr<ResourceTable> resources_;
};

class FsPlugin final : public Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<FsOperations> ops) : ops_(std::move(ops)) {}

  bool serve(PluginCall& call) override {
    static const std::set<std::string, std::less<>> kOps = {
        "exists",         "mkdir",
        "open",           "read_dir",
        "read_file",      "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next",
        "write",          "write_file",
        "write_text_file"};
    if (!kOps.count(call.operation())) return false;
    // The lambda copies the call and shares the operations, as both must outlive serve. It needs
    // its own catch because its exceptions cannot reach PluginHost::handle. Queued calls may
    // overlap, so writes to one rid keep their order only if the page awaits each answer.
    asio::post(Runtime::global().blocking_pool().get_executor(), [ops = ops_, call]() {
      try {
        call.resolve(ops->run(call));
      } catch (const std::exception& e) {
        call.reject(e.what());
      }
    });
    return true;
  }

 private:
  std::shared_ptr<FsOperations> ops_;
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin(std::shared_ptr<AdmittedPaths> admitted, std::shared_ptr<ResourceTable> resources) {
  return std::make_unique<FsPlugin>(std::make_shared<FsOperations>(std::move(admitted), std::move(resources)));
}

}  // namespace korvanest::shell::plugins
