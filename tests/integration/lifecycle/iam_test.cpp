// The IAM token used end to end: a PostgreSQL role whose password is the
// token that the connect path signs for a frozen clock.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "../postgres/pg_test_support.hpp"
#include "lifecycle_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/lifecycle/iam_token.hpp"
#include "services/lifecycle/lifecycle_service.hpp"
#include "support/clock.hpp"
#include "support/uuid.hpp"

using namespace korvanest::testing::lifecycle;
namespace pg = korvanest::testing::pg;
namespace lc = korvanest::services::lifecycle;

// The token is made twice: here directly, to become the role's password, and again inside connect.
// Login succeeds only if both are the same text, so host, port, role, region, keys and time must
// all agree.
TEST(IamAuthentication, TheSignedTokenIsThePasswordOverVerifiedTls) {
  LifecycleApp app;
  const auto& server = pg::server();
  // Roles belong to the whole server, so a random suffix keeps runs from colliding.
  const std::string role = "iam_" + korvanest::new_uuid_string().substr(0, 8);
  const auto frozen = *korvanest::parse_rfc3339("2024-03-15T12:30:45Z");
  const lc::IamTokenRequest request{server.host, static_cast<std::uint16_t>(std::stoi(server.port)), role, "eu-west-1",
                                    lc::IamAccessKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}}};
  const std::string token = lc::generate_rds_iam_token(request, frozen);
  pg::psql(server.database, "CREATE ROLE " + role + " LOGIN PASSWORD '" + token + "'");

  // No password is passed, and the auth block is then replaced as a whole.
  json config = pg_config(std::nullopt);
  config["auth"] = {{"type", "iam"},
                    {"username", role},
                    {"region", "eu-west-1"},
                    {"accessKeyId", "AKIDEXAMPLE"},
                    {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}};
  // Saved without TLS and with the CA: the token still only goes over TLS
  // that verifies the server.
  config["ssl"] = {{"mode", "disable"}, {"caCert", server.ca_file}};
  const std::string id = app.save("iam", config);

  auto s = app.services();
  lc::LifecycleSettings settings;
  settings.clock = std::make_shared<korvanest::ManualClock>(frozen);
  // A second service over the app's own store, pool and connection service, differing in its
  // clock. What it connects is therefore visible to the app's commands below.
  lc::LifecycleService frozen_lifecycle({*s->store, s->pool_manager, s->connection_service, nullptr, settings});
  auto connecting = frozen_lifecycle.connect(id, std::nullopt);
  // Runs the coroutine on the shared runtime and blocks for its end; get rethrows a failure, which
  // fails the test.
  asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), std::move(connecting), asio::use_future)
      .get();
  EXPECT_EQ(app.ok("connections_runtime_state", {{"connectionId", id}}), "connected");
  const json ssl = app.ok("db_queries_execute",
                          {{"connectionId", id},
                           {"query", "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"},
                           {"options", {{"queryId", "q1"}}}});
  // The cast yields the word "true", so searching the dumped answer is enough. It shows that the
  // saved "disable" was not followed.
  EXPECT_NE(ssl.dump().find("true"), std::string::npos) << ssl.dump();

  // The system clock signs another token, which the server refuses.
  app.ok("connections_disconnect", {{"id", id}});
  EXPECT_EQ(code_of(app.rejected("connections_connect", {{"id", id}})), "CONN_012");
  app.ok("connections_disconnect", {{"id", id}});
  // The role would outlive the temporary data directory, so it is dropped by hand.
  pg::psql(server.database, "DROP ROLE " + role);
}
