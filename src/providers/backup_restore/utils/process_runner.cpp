/*
 * Runs a tool as a child process, feeds its standard input and collects its output until it ends,
 * is stopped or exceeds its time limit. One poll loop does the work: it drains stdout and stderr,
 * writes what InputSource supplies, and lets StderrLines mask each stderr line before the callback
 * or the result sees it. ChildGroup owns the process, so an exception anywhere after the start
 * still kills and reaps it. run_tool_process wraps this blocking function for coroutines and
 * raises a shared flag when its own frame ends.
 */
#include "providers/backup_restore/utils/process_runner.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "support/redact.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace korvanest::providers::backup_restore {
namespace {

using Clock = std::chrono::steady_clock;
// The longest a single poll sleeps, so a stop request or an expired limit is noticed within about
// 200 ms even when the child is silent.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr std::size_t kChunk = 8192;

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void fail8(std::string message) { throw AppError(ErrorCode::BACKUP_008, std::move(message)); }

// Owns one descriptor. The value -1 means closed, and the poll loop relies on it to see which
// streams are finished.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec is set at creation, so a process started by another thread cannot inherit an end
  // and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail8("Failed to start process: " + errno_text(errno));
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> child_environment(const ToolEnv& extra, const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Removal comes before the additions, so a name in both lists ends up with the value from
  // `extra`.
  for (const auto& name : unset) merged.erase(name);
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// The child's process group: killed with SIGKILL and reaped unless it was
// reaped normally first.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() {
    if (!reaped_) kill_and_reap();
  }
  // The pid doubles as the group id because spawn_child starts the child in a new session, so the
  // negative pid also reaches descendants still in that group. The status is not kept here, so
  // exit_code() means something only after poll_exit() did the reaping.
  void kill_and_reap() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // From here on the system may reuse the pid, so the flag must keep later calls from signalling
    // or waiting on it.
    reaped_ = true;
  }
  void kill_group() { ::kill(-pid_, SIGKILL); }
  // True once the child has ended; its status is kept.
  bool poll_exit() {
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return true;
    }
    if (r < 0 && errno != EINTR) fail8("Failed to wait for process: " + errno_text(errno));
    return false;
  }
  // A child ended by a signal has no exit code and gives -1.
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// Produces the bytes of the child's standard input, decoding gzip on the way.
class InputSource {
 public:
  // Keeps a reference, so the input must outlive this object. A file path takes precedence over
  // bytes, and bytes over pieces.
  explicit InputSource(const ToolInput& input) : input_(input) {
    if (input.file_path) {
      file_.fd = ::open(input.file_path->c_str(), O_RDONLY | O_CLOEXEC);
      if (file_.fd < 0) fail8("Failed to read input file: " + errno_text(errno));
      if (input.gunzip) {
        // Zeroing selects zlib's default allocators and leaves avail_in at 0, which makes
        // inflate_more() start with a read.
        std::memset(&zs_, 0, sizeof zs_);
        // 15 is the largest window size, and adding 32 lets zlib detect a gzip or zlib header by
        // itself.
        if (inflateInit2(&zs_, 15 + 32) != Z_OK) fail8("Failed to read input file: gzip decoder");
        zinit_ = true;
      }
    } else if (input.bytes) {
      pending_ = *input.bytes;
    }
  }
  // Whether the input is given as pieces of the caller's memory.
  bool by_pieces() const { return !input_.file_path && !input_.bytes; }
  ~InputSource() {
    if (zinit_) inflateEnd(&zs_);
  }
  // Fills `pending()` when empty; false at the end of the input.
  bool refill() {
    if (by_pieces()) {
      // Steps over used-up and empty pieces, so a true result means that pending() has at least
      // one byte.
      while (piece_ < input_.pieces.size() && piece_offset_ >= input_.pieces[piece_].size()) {
        ++piece_;
        piece_offset_ = 0;
      }
      return piece_ < input_.pieces.size();
    }
    if (offset_ < pending_.size()) return true;
    pending_.clear();
    offset_ = 0;
    if (file_.fd < 0 || done_) return false;
    if (!input_.gunzip) {
      pending_.resize(64 * 1024);
      ssize_t n;
      do n = ::read(file_.fd, pending_.data(), pending_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) fail8("Failed to read input file: " + errno_text(errno));
      pending_.resize(static_cast<std::size_t>(n));
      if (n == 0) done_ = true;
      return n > 0;
    }
    return inflate_more();
  }
  // Valid only after refill() returned true; past the last piece the index would be out of range.
  std::string_view pending() const {
    if (by_pieces()) return input_.pieces[piece_].substr(piece_offset_);
    return std::string_view(pending_).substr(offset_);
  }
  void consumed(std::size_t n) {
    if (by_pieces()) piece_offset_ += n;
    else offset_ += n;
  }

 private:
  bool inflate_more() {
    pending_.resize(64 * 1024);
    while (true) {
      if (zs_.avail_in == 0) {
        ssize_t n;
        do n = ::read(file_.fd, raw_, sizeof raw_);
        while (n < 0 && errno == EINTR);
        if (n < 0) fail8("Failed to read input file: " + errno_text(errno));
        if (n == 0) {
          // The file may end only at the end of a gzip member. A truncated file fails here, and so
          // does an empty one.
          if (!stream_end_) fail8("Failed to read input file: gzip data ends early");
          done_ = true;
          pending_.clear();
          return false;
        }
        zs_.next_in = raw_;
        zs_.avail_in = static_cast<uInt>(n);
      }
      if (stream_end_) {  // another gzip member follows
        // The reset leaves next_in and avail_in alone, so bytes of the next member that were
        // already read are not lost.
        inflateReset(&zs_);
        stream_end_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(pending_.data());
      zs_.avail_out = static_cast<uInt>(pending_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) stream_end_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) fail8("Failed to read input file: invalid gzip data");
      std::size_t produced = pending_.size() - zs_.avail_out;
      // A round may consume only header bytes and produce nothing. Returning then would hand out
      // an empty chunk, so the loop goes on.
      if (produced > 0) {
        pending_.resize(produced);
        return true;
      }
    }
  }

  const ToolInput& input_;
  Fd file_;
  std::string pending_;
  std::size_t offset_ = 0;
  std::size_t piece_ = 0;
  std::size_t piece_offset_ = 0;
  bool done_ = false;
  z_stream zs_;
  bool zinit_ = false;
  bool stream_end_ = false;
  Bytef raw_[64 * 1024];
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

class StderrLines {
 public:
  StderrLines(const ToolRunRequest& req, std::string& out) : req_(req), out_(out) {}
  void feed(std::string_view bytes) {
    // Only the new bytes are searched, so one long line costs linear time.
    std::size_t scan = buf_.size();
    buf_.append(bytes);
    std::size_t start = 0;
    while (true) {
      // `start` marks where the line begins and `scan` where the search begins. After "ab",
      // feeding "c\nd" searches from index 2, finds the break at 3, emits "abc" and keeps "d".
      auto nl = buf_.find('\n', scan);
      if (nl == std::string::npos) break;
      emit(std::string_view(buf_).substr(start, nl - start));
      start = scan = nl + 1;
    }
    buf_.erase(0, start);
  }
  // Emits a last line that had no line break; call it once after the stream has ended.
  void finish() {
    if (!buf_.empty()) emit(buf_);
    buf_.clear();
  }

 private:
  void emit(std::string_view raw) {
    // Works on whole lines, so a secret split between two reads is still seen in one piece by the
    // masking.
    std::string masked = redact_secrets(decode_lossy(raw));
    if (req_.line_callback) req_.line_callback(std::string(trim(masked)));
    out_ += masked;
    out_ += '\n';
  }
  const ToolRunRequest& req_;
  std::string& out_;
  std::string buf_;
};

pid_t spawn_child(const ToolRunRequest& req, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies, so exactly these three streams survive into the tool.
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // Descriptors other threads opened without close-on-exec must not leak.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // This process ignores SIGPIPE, and an ignored signal stays ignored across exec, so the tool
  // gets the default back.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // SETSID gives the child its own process group, which ChildGroup needs for killing, and detaches
  // it from the controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = child_environment(req.environment, req.unset_environment);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(req.program);
  args.insert(args.end(), req.arguments.begin(), req.arguments.end());
  // Pointers are taken only once `args` is complete, because a growing vector would move the
  // strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool by_name = req.program.find('/') == std::string::npos;
  int rc = by_name ? ::posix_spawnp(&pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) fail8("Failed to start process '" + req.program + "': " + errno_text(rc));
  return pid;
}

}  // namespace

// Each byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the next
// byte, so the text around it survives.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

ToolRunOutput run_tool_process_blocking(const ToolRunRequest& req) {
  // A child that closes its input early must give EPIPE here, not kill us.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  const bool has_input = req.input.bytes || req.input.file_path || !req.input.pieces.empty();
  // Opened before the child is started, so an unreadable input file fails without a process to
  // clean up.
  std::optional<InputSource> source;
  if (has_input) source.emplace(req.input);

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (has_input) {
    make_pipe(in_read, in_write);
  } else {
    // Without input the tool sees end of file at once and does not read this process's own
    // standard input.
    in_read.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_read.fd < 0) fail8("Failed to start process '" + req.program + "': " + errno_text(errno));
  }
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  ChildGroup child(spawn_child(req, in_read.fd, out_write.fd, err_write.fd));
  // The parent must drop its copies of the child's ends. Otherwise the output pipes would never
  // reach end of file, and a tool that closed its input would go unnoticed.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  // Affects only the parent's ends; the tool still sees ordinary blocking pipes.
  set_nonblocking(out_read.fd);
  set_nonblocking(err_read.fd);
  if (has_input) set_nonblocking(in_write.fd);

  ToolRunOutput output;
  std::string raw_stdout;
  StderrLines lines(req, output.stderr_text);
  bool input_broken = false;
  // The first byte of the input is written alone, and the rest only once
  // the child has read it (the pipe is empty again).
  struct FirstByteHook {
    const std::function<void()>* hook;
    bool holding = false;
    // Makes the hook run on every way out, even when no byte was written.
    ~FirstByteHook() { fire(); }
    void fire() {
      if (!hook || !*hook) return;
      auto h = hook;
      // Cleared before the call, so the hook runs at most once. Its exceptions are swallowed
      // because the destructor may run while another one is unwinding.
      hook = nullptr;
      holding = false;
      try {
        (*h)();
      } catch (...) {
      }
    }
    bool pending() const { return hook && *hook; }
  } first_byte{has_input ? &req.input.after_first_byte : nullptr};
  const auto started = Clock::now();
  std::optional<Clock::time_point> exited_at;
  char buf[kChunk];

  // A stop request throws BACKUP_005, whereas an expired limit returns normally with timed_out set
  // and exit code -1, so callers must look at that flag.
  auto stop_check = [&] {
    if (req.stop.requested()) {
      child.kill_and_reap();
      throw AppError::from_code(ErrorCode::BACKUP_005);
    }
    if (req.time_limit && Clock::now() - started > *req.time_limit) {
      child.kill_and_reap();
      output.timed_out = true;
      output.exit_code = -1;
      return true;
    }
    return false;
  };

  while (out_read.fd >= 0 || err_read.fd >= 0 || in_write.fd >= 0) {
    if (stop_check()) return output;
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_read.fd >= 0) { idx_out = n; fds[n++] = {out_read.fd, POLLIN, 0}; }
    if (err_read.fd >= 0) { idx_err = n; fds[n++] = {err_read.fd, POLLIN, 0}; }
    // While the first byte is held back the input is left out of the poll: the pipe has room, so
    // poll would return at once and spin. The shorter 5 ms wait paces the check for the byte
    // instead.
    if (in_write.fd >= 0 && !first_byte.holding) { idx_in = n; fds[n++] = {in_write.fd, POLLOUT, 0}; }
    const int wait_ms = first_byte.holding ? 5 : static_cast<int>(kTick.count());
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno != EINTR) fail8("Failed to wait for process: " + errno_text(errno));

    // Reads until the pipe is empty, which relies on the descriptor being non-blocking.
    auto drain = [&](Fd& fd, auto&& sink) {
      while (true) {
        ssize_t got = ::read(fd.fd, buf, sizeof buf);
        if (got > 0) { sink(std::string_view(buf, static_cast<std::size_t>(got))); continue; }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        fd.reset();  // end of stream, or a read error: nothing more will come
        return;
      }
    };
    // Tests for any event, not just POLLIN, because a hang-up can arrive alone and must lead to
    // the read that closes the stream.
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_read, [&](std::string_view s) { raw_stdout.append(s); });
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_read, [&](std::string_view s) { lines.feed(s); });
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        input_broken = true;
        in_write.reset();
      } else {
        // Write what the pipe takes now; never block on it.
        while (in_write.fd >= 0) {
          // Closing the pipe is how the tool learns that its input is complete.
          if (!source->refill()) { in_write.reset(); break; }
          auto chunk = source->pending();
          if (first_byte.pending()) chunk = chunk.substr(0, 1);
          ssize_t put = ::write(in_write.fd, chunk.data(), chunk.size());
          if (put > 0 && first_byte.pending()) {
            source->consumed(static_cast<std::size_t>(put));
            first_byte.holding = true;
            break;
          }
          if (put > 0) { source->consumed(static_cast<std::size_t>(put)); continue; }
          if (put < 0 && errno == EINTR) continue;
          // The pipe is full. What was not consumed stays in `source` and is offered again in the
          // next round.
          if (put < 0 && errno == EAGAIN) break;
          if (put < 0 && errno == EPIPE) { input_broken = true; in_write.reset(); break; }
          fail8("Failed to write to process stdin: " + errno_text(put < 0 ? errno : EIO));
        }
      }
    }
    if (first_byte.holding) {
      int queued = 0;
      // FIONREAD gives the bytes still unread in the pipe. If it cannot be asked, the hook fires
      // anyway so that the input is not held forever.
      if (::ioctl(in_write.fd, FIONREAD, &queued) != 0 || queued == 0) first_byte.fire();
    }
    // A grandchild may keep the pipes open after the tool itself ended.
    if (!exited_at && child.poll_exit()) exited_at = Clock::now();
    if (exited_at && first_byte.holding) {  // it ended without reading its input
      first_byte.fire();
      in_write.reset();
    }
    // Two seconds after the tool's exit the remaining group is killed and the loop left, even if a
    // pipe is still open.
    if (exited_at && Clock::now() - *exited_at > std::chrono::seconds(2)) {
      child.kill_group();
      break;
    }
  }
  lines.finish();
  // A tool may close its streams long before it exits, so stop requests and the time limit still
  // count here.
  while (!child.poll_exit()) {
    if (stop_check()) return output;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  output.exit_code = child.exit_code();
  // Decoded only when complete, so a character split between two reads is not replaced.
  output.stdout_text = decode_lossy(raw_stdout);
  // A tool that stopped reading its input but reports success did not get it all.
  if (input_broken && output.exit_code == 0) fail8("Failed to write to process stdin: Broken pipe");
  return output;
}

Task<ToolRunOutput> run_tool_process(ToolRunRequest request) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Guard {
    CancelFlag flag;
    // Runs when the coroutine frame is destroyed, even in the middle of the await. The job holds
    // its own reference to the flag, which therefore outlives the frame.
    ~Guard() { flag->store(true); }
  } guard{abandoned};
  request.stop.abandoned = abandoned;
  // The job owns the request, because the blocking run keeps references into it and may still be
  // going after this frame is gone.
  auto job = [req = std::move(request)]() { return run_tool_process_blocking(req); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace korvanest::providers::backup_restore
