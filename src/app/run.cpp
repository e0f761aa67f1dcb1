// Start-up: the failure report, the application context, the application and
// the window, in that order; then the window's loop owns the main thread.
#include "app/run.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include "app/application.hpp"
#include "korvanest_frontend_assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/os_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::app {
namespace {

constexpr int kPanicExitStatus = 101;
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// "src/app/run.cpp:10:5", relative to the source tree.
std::string location_text(std::string_view file, unsigned line, unsigned column) {
  if (const auto src = file.rfind("/src/"); src != std::string_view::npos) file.remove_prefix(src + 1);
  return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// The report of a failure that ends the program: thread, location, message,
// and a backtrace when KORVANEST_BACKTRACE is set. Any thread may call it.
void write_report(std::string_view location, std::string_view message) {
  char name[32] = "<unnamed>";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "thread '%s' panicked at %.*s:\n%.*s\n", name, static_cast<int>(location.size()),
               location.data(), static_cast<int>(message.size()), message.data());
  const char* trace = std::getenv("KORVANEST_BACKTRACE");
  if (trace && *trace && std::string_view(trace) != "0") {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  } else {
    std::fprintf(stderr, "note: run with `KORVANEST_BACKTRACE=1` environment variable to display a backtrace\n");
  }
  std::fflush(stderr);
}

// The caller's place: std::source_location where the standard library offers
// it, which libstdc++ does only to a compiler with its own builtin for it (GCC;
// not clang 14, the sanitizer build's compiler); there, the compiler's builtins.
#if defined(__cpp_lib_source_location)
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current()) {
  const char* file = where.file_name();
  const unsigned line = where.line();
  const unsigned column = where.column();
#else
[[noreturn]] void panic(std::string_view message, const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE(), unsigned column = __builtin_COLUMN()) {
#endif
  write_report(location_text(file, line, column), message);
  ::_exit(kPanicExitStatus);
}

// An exception that nothing caught, on any thread: reported like a panic. An
// exception carries no source location.
[[noreturn]] void on_terminate() {
  std::string message = "unknown failure";
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "a failure that carries no message";
    }
  }
  write_report("<unknown location>", message);
  ::_exit(kPanicExitStatus);
}

struct ContextJob {
  std::optional<shell::ApplicationContext> context;
  bool failed = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = shell::generated_context(::embedded_assets());
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Built on a thread of its own with a large stack, as the packed tables are.
shell::ApplicationContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("failed to spawn a thread with an 8 MiB stack: " + os_error_text(rc));
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    ::_exit(kPanicExitStatus);
  }
  return std::move(*job.context);
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == flag) return true;
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  // One heap for every thread, before any starts. A worker's own heap grows
  // a page or so at a time, each step a system call that remaps it: building
  // a large answer of millions of values took seconds there, and with one
  // heap it is a fraction of that (the shared heap grows in larger steps).
  mallopt(M_ARENA_MAX, 1);
  shell::gtk::GtkShell::prepare_process_environment();
  std::set_terminate(on_terminate);
  pthread_setname_np(pthread_self(), "main");

  shell::ApplicationContext context = build_context_on_thread();
  Application application;
  shell::gtk::GtkShellOptions options;
  options.automation = has_flag(argc, argv, "--automation");
  options.on_fatal = [](const std::string& message) { panic(message); };

  int status = 0;
  bool restart = false;
  {
    shell::gtk::GtkShell window(std::move(context), std::move(options));
    status = window.run(application.hooks());
    restart = window.restart_requested();
    // Command tasks may still hold the window; stop them before it goes.
    Runtime::global().shutdown();
  }
  if (restart) {
    ::execv("/proc/self/exe", argv);
    panic("failed to restart: " + os_error_text(errno));
  }
  return status;
}

}  // namespace korvanest::app
