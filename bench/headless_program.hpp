// The program behind the headless shell, in a throw-away data folder, with
// one saved PostgreSQL connection "pg" to `target` (benchmarks of commands).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "repositories/store/storage.hpp"
#include "shell/headless/headless_shell.hpp"

namespace korvanest::bench {

// The destructor body runs before the members are destroyed, so the shell is stopped while `app`,
// whose hooks it was started with, still exists.
struct HeadlessProgram {
  std::filesystem::path dir;
  std::unique_ptr<app::Application> app;
  shell::HeadlessShell shell;

  explicit HeadlessProgram(const std::string& target) {
    char tmpl[] = "/tmp/korvanest-bench-XXXXXX";
    // mkdtemp writes the unique name over the XXXXXX in place, so `tmpl` has to be a writable
    // array.
    dir = ::mkdtemp(tmpl);
    app::SetupOptions options;
    options.app_data_dir = dir / "data";
    app = std::make_unique<app::Application>(options);
    shell.start(app->hooks());
    auto services = app->services();
    // This row's config names only the type; the address goes into the pool manager's entry below,
    // under the same id.
    services->store->with_connection([](repositories::store::Database& db) {
      db.execute(
          "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES ('pg', 'bench', "
          "'postgresql', '{\"type\":\"postgresql\"}', '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
    });
    providers::database::StoredConnectionEntry entry;
    entry.target = target;
    entry.config = domain::default_connection_config();
    services->pool_manager->insert_stored_connection("pg", std::move(entry));
  }
  ~HeadlessProgram() {
    shell.stop();
    // With an error_code, remove_all reports a file it can't delete instead of throwing, which in
    // a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;
};

}  // namespace korvanest::bench
