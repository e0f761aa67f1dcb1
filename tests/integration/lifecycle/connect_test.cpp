/*
 * Runs the connection commands of the real application against the test PostgreSQL and compares
 * the command's answer with the status events, the stored row and the pool. Each test builds its
 * own LifecycleApp, so no connection, event or password carries over to the next one. Inside a
 * test the order matters: event counts, attempt counts and passwords build on the commands above,
 * so moving or adding a command changes what is expected below it. Commands that should succeed go
 * through ok, expected failures through rejected.
 */
#include <gtest/gtest.h>

#include "../postgres/pg_test_support.hpp"
#include "lifecycle_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"

using namespace korvanest::testing::lifecycle;
namespace pg = korvanest::testing::pg;

TEST(Connect, OpensOnceRecordsTheTimeAndShowsEveryStateChange) {
  LifecycleApp app;
  EXPECT_EQ(app.ok("connections_list_runtime_info").dump(), "{}");
  const std::string id = app.save("main", pg_config(pg::server().password));
  // column answers nullopt both for a null and for a missing row; the row was saved just above, so
  // this means null.
  EXPECT_FALSE(app.column(id, "last_connected"));

  app.ok("connections_connect", {{"id", id}});
  EXPECT_EQ(app.states_of(id), (std::vector<std::string>{"connecting", "connected"}));
  const auto stamped = app.column(id, "last_connected");
  ASSERT_TRUE(stamped);
  EXPECT_EQ(app.ok("connections_is_healthy", {{"connectionId", id}}), true);
  EXPECT_EQ(app.ok("connections_runtime_state", {{"connectionId", id}}), "connected");
  const json info = app.ok("connections_runtime_info", {{"connectionId", id}});
  EXPECT_EQ(info["connectionId"], id);
  EXPECT_EQ(info["attemptCount"], 1);
  EXPECT_TRUE(info.contains("leaseExpiry"));
  // Fields with nothing to report are left out of the object, not set to null, so these checks ask
  // for the key itself.
  EXPECT_FALSE(info.contains("errorMessage"));
  EXPECT_FALSE(info.contains("nextRetryAt"));
  EXPECT_EQ(app.ok("connections_list_runtime_info").size(), 1u);

  // Already connected: no event, no store write, no new attempt.
  const std::string row_before = app.row_text(id);
  app.ok("connections_connect", {{"id", id}});
  // states_of counts from the start of the app, so 2 is still the pair from the first connect.
  EXPECT_EQ(app.states_of(id).size(), 2u);
  EXPECT_EQ(app.row_text(id), row_before);
  EXPECT_EQ(app.ok("connections_runtime_info", {{"connectionId", id}})["attemptCount"], 1);

  // Switch, deactivate (closes nothing), activate, disconnect.
  EXPECT_EQ(app.ok("connections_current_database", {{"connectionId", id}}), pg::server().database);
  app.ok("connections_switch_database", {{"connectionId", id}, {"databaseName", "postgres"}});
  EXPECT_EQ(app.ok("connections_current_database", {{"connectionId", id}}), "postgres");
  const json refused = app.rejected("connections_switch_database", {{"connectionId", id}, {"databaseName", "no_such_db_x"}});
  // Only the presence of a code is checked here, not which one.
  EXPECT_FALSE(code_of(refused).empty());
  // A refused switch must leave the pool's entry on the last database that worked, not on the name
  // that failed.
  EXPECT_EQ(app.services()->pool_manager->stored_connection(id)->database, "postgres");

  // The status column and the live connection are separate: deactivating changes the stored word,
  // and the health check after it still answers true.
  app.ok("connections_deactivate", {{"id", id}});
  EXPECT_EQ(app.column(id, "status"), "inactive");
  EXPECT_EQ(app.ok("connections_is_healthy", {{"connectionId", id}}), true);
  app.ok("connections_activate", {{"id", id}});
  EXPECT_EQ(app.column(id, "status"), "active");
  // Activating an id that is not stored is accepted quietly; ok would fail the test on a
  // rejection.
  app.ok("connections_activate", {{"id", "not-stored"}});

  app.ok("connections_disconnect", {{"id", id}});
  EXPECT_EQ(app.states_of(id).back(), "disconnected");
  EXPECT_EQ(app.ok("connections_is_healthy", {{"connectionId", id}}), false);
  // Still the value written by activate above: disconnecting changes the runtime state and leaves
  // the stored status alone.
  EXPECT_EQ(app.column(id, "status"), "active");
  // Without a live connection this query is an error, whereas the health check simply answers
  // false.
  EXPECT_EQ(app.rejected("connections_current_database", {{"connectionId", id}})["code"], "CONN_008");
}

// Commands that need the stored connection reject an unknown id with RES_001, while questions
// about runtime state give a neutral answer: false, "idle" or null.
TEST(Connect, UnknownIdsAndStateQueriesOfNeverSeenConnections) {
  LifecycleApp app;
  const json missing = app.rejected("connections_connect", {{"id", "nope"}, {"password", "typed"}});
  EXPECT_EQ(code_of(missing), "RES_001");
  EXPECT_EQ(message_of(missing), "Resource not found");
  EXPECT_TRUE(app.has_runtime_password("nope"));  // kept for the run even so
  EXPECT_EQ(code_of(app.rejected("connections_reconnect", {{"id", "nope"}})), "RES_001");

  EXPECT_EQ(app.ok("connections_is_healthy", {{"connectionId", "nope"}}), false);
  EXPECT_EQ(app.ok("connections_runtime_state", {{"connectionId", "nope"}}), "idle");
  EXPECT_TRUE(app.ok("connections_runtime_info", {{"connectionId", "nope"}}).is_null());
  // Leaving the argument out is rejected, unlike an unknown id. The plain call is enough because
  // only the outcome flag matters.
  EXPECT_FALSE(app.call("connections_runtime_state", json::object()).ok);
  EXPECT_TRUE(app.ok("connections_server_version", {{"connectionId", "nope"}}).is_null());
}

// The saved password is right throughout, so the failures below come from the typed one, which
// takes precedence over it for as long as it is held.
TEST(Connect, AWrongRuntimePasswordFailsUntilClearedAndDisconnectWipesIt) {
  LifecycleApp app;
  const std::string id = app.save("main", pg_config(pg::server().password));
  const json failed = app.rejected("connections_connect", {{"id", id}, {"password", "wrong-password"}});
  // The engine's code is the answer's code; the text keeps the whole story.
  EXPECT_EQ(code_of(failed), "CONN_012");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // answer carries the code inside its text, while the runtime record checked below puts the code
  // in front.
  EXPECT_EQ(message_of(failed).rfind("Failed to create provider: [CONN_012] ", 0), 0u) << message_of(failed);
  EXPECT_EQ(app.states_of(id), (std::vector<std::string>{"connecting", "error"}));
  const json info = app.ok("connections_runtime_info", {{"connectionId", id}});
  EXPECT_EQ(info["state"], "error");
  EXPECT_EQ(info["errorMessage"].get<std::string>().rfind("[CONN_012] Failed to create provider: ", 0), 0u);
  // The error text is kept in the runtime record and shown to the user, so the typed password must
  // not appear in it.
  EXPECT_EQ(info["errorMessage"].get<std::string>().find("wrong-password"), std::string::npos);
  // The time is stamped only by a connect that succeeds.
  EXPECT_FALSE(app.column(id, "last_connected"));

  // The typed password stays in use until it is cleared.
  EXPECT_EQ(code_of(app.rejected("connections_connect", {{"id", id}})), "CONN_012");
  EXPECT_EQ(code_of(app.rejected("connections_reconnect", {{"id", id}})), "CONN_012");
  // A JSON null clears the typed password, so the next connect falls back on the saved one and
  // succeeds.
  app.ok("connections_set_runtime_password", {{"id", id}, {"password", nullptr}});
  EXPECT_FALSE(app.has_runtime_password(id));
  app.ok("connections_connect", {{"id", id}});
  EXPECT_EQ(app.ok("connections_runtime_state", {{"connectionId", id}}), "connected");

  // Reconnect rebuilds from the pool's entry and stamps the time again.
  app.ok("connections_reconnect", {{"id", id}});
  EXPECT_EQ(app.ok("connections_runtime_info", {{"connectionId", id}})["retryCount"], 0);

  app.ok("connections_set_runtime_password", {{"id", id}, {"password", "typed"}});
  EXPECT_TRUE(app.has_runtime_password(id));
  app.ok("connections_disconnect", {{"id", id}});
  EXPECT_FALSE(app.has_runtime_password(id));
  // Disconnecting an id that was never connected is no error.
  app.ok("connections_disconnect", {{"id", "never-connected"}});
}

// Asking for the version must work without a connect and without side effects. The test therefore
// sets up state that a careless probe would disturb, then checks that it is unchanged.
TEST(ServerVersion, ProbesAClosedConnectionPrivatelyAndLeavesALiveOneOpen) {
  LifecycleApp app;
  const std::string id = app.save("main", pg_config(pg::server().password));
  // The same password as the saved one, set only so that there is something to lose: a disconnect
  // under the connection's own id would wipe it.
  app.ok("connections_set_runtime_password", {{"id", id}, {"password", pg::server().password}});
  const json version = app.ok("connections_server_version", {{"connectionId", id}});
  // Stops here on a null answer, because get<std::string> on the next line would throw.
  ASSERT_TRUE(version.is_string()) << version.dump();
  EXPECT_EQ(version.get<std::string>().rfind("PostgreSQL ", 0), 0u);
  // The probe touched neither the runtime password nor the connection's own
  // runtime record, and left nothing under its private key.
  EXPECT_TRUE(app.has_runtime_password(id));
  EXPECT_FALSE(app.services()->pool_manager->runtime_record(id));
  EXPECT_EQ(app.ok("connections_list_runtime_info").dump(), "{}");
  EXPECT_FALSE(app.column(id, "last_connected"));

  // The same probe with the major version from the server's own number.
  const json info = app.ok("connections_server_version_info", {{"connectionId", id}});
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(info.at("version"), version);
  const std::string number = pg::psql(pg::server().database, "SHOW server_version_num");
  // The number is the major version times 10000 plus the minor one, so 160003 / 10000 gives 16.
  // stoul stops at the first character that is not a digit, so a trailing newline does no harm.
  EXPECT_EQ(info.at("major"), std::stoul(number) / 10000) << number;
  EXPECT_TRUE(app.has_runtime_password(id));
  EXPECT_FALSE(app.services()->pool_manager->runtime_record(id));

  app.ok("connections_connect", {{"id", id}});
  EXPECT_TRUE(app.ok("connections_server_version", {{"connectionId", id}}).is_string());
  // With a live connection the version query must leave it open, so the health check follows it.
  EXPECT_EQ(app.ok("connections_is_healthy", {{"connectionId", id}}), true);

  const std::string lite = app.save("lite", {{"type", "sqlite"}, {"filePath", (app.dir / "x.db").string()}});
  // For SQLite both version commands answer null instead of failing, and the attempt leaves no
  // runtime record.
  EXPECT_TRUE(app.ok("connections_server_version", {{"connectionId", lite}}).is_null());
  EXPECT_TRUE(app.ok("connections_server_version_info", {{"connectionId", lite}}).is_null());
  EXPECT_FALSE(app.services()->pool_manager->runtime_record(lite));
}

// Two connections to the same server, one with verified TLS and one without, are live together, so
// each answer has to come from the connection that was asked about.
TEST(TlsInfo, ShowsWhatTheLiveConnectionNegotiated) {
  LifecycleApp app;
  json verified = pg_config(pg::server().password);
  verified["ssl"] = {{"mode", "verify-full"}, {"caCert", pg::server().ca_file}};
  json plain = pg_config(pg::server().password);
  const std::string tls_id = app.save("tls", verified);
  const std::string plain_id = app.save("plain", plain);
  // Not live: nothing to tell.
  EXPECT_TRUE(app.ok("connections_tls_info", {{"connectionId", tls_id}}).is_null());

  app.ok("connections_connect", {{"id", tls_id}});
  app.ok("connections_connect", {{"id", plain_id}});
  const json tls = app.ok("connections_tls_info", {{"connectionId", tls_id}});
  EXPECT_EQ(tls["mode"], "verify-full");
  EXPECT_EQ(tls["encrypted"], true);
  ASSERT_TRUE(tls["protocol"].is_string()) << tls.dump();
  // The prefix accepts TLSv1.2 as well as TLSv1.3, since the two sides negotiate the version.
  EXPECT_EQ(tls["protocol"].get<std::string>().rfind("TLSv1.", 0), 0u) << tls.dump();
  EXPECT_TRUE(tls["cipher"].is_string()) << tls.dump();
  // The server's own view of the same session.
  const json ssl = app.ok("db_queries_execute",
                          {{"connectionId", tls_id}, {"query", "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"}});
  // pg_stat_ssl has a row for each server process; filtering by pg_backend_pid leaves the one
  // serving this query. The value arrives as a JSON boolean, not as text.
  EXPECT_EQ(ssl["rows"][0][0], true) << ssl.dump();

  // The whole object is compared: an unencrypted connection still has the protocol and cipher
  // keys, set to null.
  EXPECT_EQ(app.ok("connections_tls_info", {{"connectionId", plain_id}}),
            json({{"mode", "disable"}, {"encrypted", false}, {"protocol", nullptr}, {"cipher", nullptr}}));
  app.ok("connections_disconnect", {{"id", tls_id}});
  // The details belong to the live session, so they are gone after the disconnect.
  EXPECT_TRUE(app.ok("connections_tls_info", {{"connectionId", tls_id}}).is_null());
}
