// Leaving the program closes every live connection at once, and neither a
// close that fails nor a server that never answers holds the exit past its bound.
#include <gtest/gtest.h>

#include <chrono>

#include "../access/fake_provider.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "providers/database/pool/locked_provider.hpp"
#include "state/services.hpp"
#include "test_app.hpp"

namespace korvanest::testing {
namespace {

using namespace std::chrono_literals;

TEST(Exit, AFailingCloseAndAServerThatNeverAnswersDoNotHoldTheExitPastItsBound) {
  const auto dir = make_temp_dir();
  app::SetupOptions options;
  options.app_data_dir = dir / "data";
  options.exit_close_bound = 1500ms;
  auto application = std::make_unique<app::Application>(options);
  shell::HeadlessShell shell;
  shell.start(application->hooks());
  auto services = application->services();
  ASSERT_TRUE(services && services->pool_manager);

  auto healthy = std::make_shared<Script>();
  auto failing = std::make_shared<Script>();
  failing->disconnect_error = AppError(ErrorCode::CONN_001, "the server went away");
  auto silent = std::make_shared<Script>();
  silent->disconnect_hangs = true;
  const std::pair<const char*, std::shared_ptr<Script>> live[] = {
      {"healthy", healthy}, {"failing", failing}, {"silent", silent}};
  for (const auto& [id, script] : live) {
    auto provider = std::make_shared<FakeProvider>(script, domain::default_connection_config());
    services->pool_manager->insert_provider(id, std::make_shared<providers::database::LockedProvider>(provider));
  }

  const auto start = std::chrono::steady_clock::now();
  shell.stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Every close was started, the failing one did not stop the others.
  EXPECT_EQ(healthy->disconnect_calls.load(), 1);
  EXPECT_EQ(failing->disconnect_calls.load(), 1);
  EXPECT_EQ(silent->disconnect_calls.load(), 1);
  EXPECT_TRUE(services->pool_manager->providers().entries().empty());
  // The silent server is given up on at the bound (generous margin for a loaded machine).
  EXPECT_LT(elapsed, options.exit_close_bound + 5s);

  silent->release_hangs.set();
  application.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing
