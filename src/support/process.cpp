/*
 * Starts a program through posix_spawn and hands its pid to a detached thread that does nothing
 * but wait for it, so the caller returns at once and no zombie process stays behind.
 */
#include "support/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace korvanest {

int spawn_detached_process(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return ENOENT;
  if (::access(program.c_str(), X_OK) != 0) return errno;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn reads the array up to the null pointer; the strings belong to `program` and
  // `args`, which outlive the call.
  argv.push_back(nullptr);
  // Once a tool has run the program ignores SIGPIPE (see process_runner);
  // what it starts here gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait with EINTR; only then is it tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace korvanest
