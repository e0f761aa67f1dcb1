/*
 * Opens three connections, stops the shell and checks what is left. The provider handles and the
 * services pointer are taken before the stop, so the closed providers and the emptied pool can
 * still be examined after it.
 */
#include <gtest/gtest.h>

#include "../postgres/pg_test_support.hpp"
#include "lifecycle_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"

using namespace korvanest::testing::lifecycle;
namespace pg = korvanest::testing::pg;

TEST(Exit, ClosesEveryLiveConnectionWipesPasswordsAndKeepsRecordsAndStatus) {
  LifecycleApp app;
  std::vector<std::string> ids;
  std::vector<korvanest::providers::database::ProviderHandle> handles;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(app.save("c" + std::to_string(i), pg_config(pg::server().password)));
    app.ok("connections_activate", {{"id", ids.back()}});
    app.ok("connections_connect", {{"id", ids.back()}, {"password", pg::server().password}});
    handles.push_back(*app.services()->pool_manager->find_provider(ids.back()));
  }
  // A password held for an id without a connection shows that the wipe covers more than the live
  // ones.
  app.ok("connections_set_runtime_password", {{"id", "never-connected"}, {"password", "p"}});
  auto services = app.services();

  app.stop();

  auto& pool = *services->pool_manager;
  EXPECT_EQ(pool.providers().size(), 0u);
  EXPECT_EQ(pool.tunnels().size(), 0u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(handles[i]->closing()) << ids[i];
    // The record still says Connected although the provider is closing: exit does not rewrite it
    // as a disconnect would.
    EXPECT_EQ(pool.runtime_record(ids[i])->state, korvanest::domain::ConnectionRuntimeState::Connected);
    EXPECT_EQ(app.column(ids[i], "status"), "active");
    EXPECT_FALSE(app.has_runtime_password(ids[i]));
  }
  EXPECT_FALSE(app.has_runtime_password("never-connected"));
}
