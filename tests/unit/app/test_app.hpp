// A headless program for tests: the real command table behind the headless
// shell, with its data folder in a fresh temporary directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/application.hpp"
#include "shell/headless/headless_shell.hpp"
#include "runtime_quiesce.hpp"

namespace korvanest::testing {

inline std::filesystem::path make_temp_dir(const std::string& prefix = "korvanest-test") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

struct TestApp {
  std::filesystem::path dir = make_temp_dir();
  std::unique_ptr<app::Application> app;
  shell::HeadlessShell shell;

  explicit TestApp(bool start = true) : TestApp(std::filesystem::path(), start) {}
  // The program on a data folder of the caller's, which outlives it (a
  // restart on the same folder); empty: one inside the test's folder.
  explicit TestApp(std::filesystem::path data, bool start = true) {
    app::SetupOptions options;
    options.app_data_dir = data.empty() ? dir / "data" : std::move(data);
    app = std::make_unique<app::Application>(options);
    if (start) shell.start(app->hooks());
  }
  ~TestApp() {
    shell.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace korvanest::testing
