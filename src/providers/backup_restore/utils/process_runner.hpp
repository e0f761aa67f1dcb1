// Runs a backup tool as a child process.
//
// The child gets an argument vector (never a shell), a session of its own (a
// process group without a controlling terminal, so no tool can stop to ask
// for a password), standard input from /dev/null unless input is given, and
// no descriptor of ours besides 0, 1 and 2. Both output pipes are drained to
// their end; standard-error lines are decoded lossily, masked with
// redact_secrets and handed to the line callback. A stop request (cancel, or
// the caller abandoning the run) SIGKILLs the whole group and reaps the
// child. Exit codes are not judged here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/ports.hpp"
#include "domain/backup_restore/url.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::backup_restore {

using domain::backup_restore::CancelFlag;
using domain::backup_restore::ToolEnv;

// The user's cancel flag and the run's own "abandoned" flag: either stops it.
struct StopToken {
  CancelFlag cancel;
  CancelFlag abandoned;
  bool requested() const {
    return (cancel && cancel->load(std::memory_order_relaxed)) ||
           (abandoned && abandoned->load(std::memory_order_relaxed));
  }
};

// Where the child's standard input comes from.
struct ToolInput {
  std::optional<std::string> bytes;      // written, then closed
  std::optional<std::string> file_path;  // streamed, then closed
  bool gunzip = false;                   // file_path is gzip: decode as it streams
  // Written in order, then closed; the caller keeps the memory for the run.
  std::vector<std::string_view> pieces;
  // Called once the child has read the first byte of its input, before any
  // more is written (a tool that reads its input only once it has logged
  // in has then logged in); at the latest when the run ends.
  std::function<void()> after_first_byte;
};

struct ToolRunRequest {
  std::string program;
  std::vector<std::string> arguments;
  ToolEnv environment;  // added to (or replacing) the inherited environment
  std::vector<std::string> unset_environment;  // names removed from the inherited environment
  ToolInput input;
  std::function<void(const std::string&)> line_callback;  // masked, trimmed stderr lines
  StopToken stop;
  // A run still going after this long is killed and answered with timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ToolRunOutput {
  std::string stdout_text;  // as written, invalid UTF-8 replaced
  std::string stderr_text;  // masked lines, each with its line feed
  int exit_code = 0;        // -1 when ended by a signal
  bool timed_out = false;
};

// Blocking. Throws AppError BACKUP_008 (cannot start, input failure, wait
// failure) or BACKUP_005 (stop requested).
ToolRunOutput run_tool_process_blocking(const ToolRunRequest& request);

// On the blocking pool; if the awaiting task goes away first, the child's
// group is killed.
Task<ToolRunOutput> run_tool_process(ToolRunRequest request);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace korvanest::providers::backup_restore
