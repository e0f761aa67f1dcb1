// The program's side of the shell: command dispatch, the setup step, run and
// menu events. One Application exists per process (or per headless test).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "domain/events.hpp"
#include "shell/shell.hpp"
#include "state/services.hpp"
#include "support/runtime.hpp"

namespace korvanest::repositories::store {
class CredentialCipher;
}

namespace korvanest::app {

// Event emitter over the shell: checks names, writes payloads, never throws.
// After detach() (the shell's run has ended) it emits nothing.
class ShellEmitter : public domain::EventEmitter {
 public:
  virtual void detach() = 0;
};

inline constexpr const char* kAppIdentifier = "com.korvanest.desktop";
inline constexpr const char* kProductName = "korvanest";

struct SetupOptions {
  // Overrides the resolved data folder (tests); empty means resolve it.
  std::filesystem::path app_data_dir;
  // Bound on closing every live connection at exit.
  std::chrono::milliseconds exit_close_bound{5000};
  // Delay before the pool heartbeat starts after the ready event.
  std::chrono::milliseconds heartbeat_start_delay{100};
  // How long an SSH host-key prompt waits for the user's answer.
  std::chrono::milliseconds host_key_prompt_timeout{90000};
  // Overrides the resource directory (tests); empty means the executable's folder.
  std::filesystem::path resource_dir;
};

class Application {
 public:
  explicit Application(SetupOptions options = {});
  ~Application();

  // The invoke handler: true when the name is in the command table.
  bool dispatch_command(shell::Call&& call);
  // The setup step; throws (AppError or std::exception) to end the program.
  void setup_application(shell::Shell& shell);
  void on_run_event(shell::Shell& shell, shell::RunEvent event);
  void on_menu_event(shell::Shell& shell, std::string_view item_id);

  shell::AppHooks hooks();
  std::shared_ptr<state::Services> services() const { return std::atomic_load(&services_); }
  std::shared_ptr<domain::EventEmitter> emitter() const { return emitter_; }

 private:
  void manage(std::shared_ptr<state::Services> services) { std::atomic_store(&services_, std::move(services)); }

  // The data folder and the store's cipher, made on a thread of their own from
  // hooks() on, while the shell builds its window; setup takes them.
  struct StoreStart {
    std::filesystem::path dir;
    std::shared_ptr<const repositories::store::CredentialCipher> cipher;
  };
  static StoreStart prepare_store(const SetupOptions& options);

  // The window's place: noted on the main thread, written off it (and at
  // exit on it), always the latest one noted.
  void note_window_geometry(const shell::WindowGeometry& geometry);
  void write_window_geometry();
  std::mutex geometry_mutex_;
  std::optional<shell::WindowGeometry> latest_geometry_;
  std::mutex geometry_write_mutex_;

  SetupOptions options_;
  std::future<StoreStart> store_start_;
  std::shared_ptr<state::Services> services_;
  std::shared_ptr<ShellEmitter> emitter_;
};

// The application menu: product submenu with "Preferences…", File, Edit, View, Window.
std::vector<shell::Submenu> build_app_menu();

// The emitter the application hands its services.
std::shared_ptr<ShellEmitter> make_shell_event_emitter(shell::Shell& shell);

}  // namespace korvanest::app
