// Edits and deletes of connections that are live in the pool, and the
// disconnect and activity check themselves.
#include <gtest/gtest.h>

#include "../access/fake_provider.hpp"
#include "../access/test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/connections/connection_service.hpp"
#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

// Checks what happens to a connection whose provider sits in the pool when it is disconnected,
// edited or deleted, and what is kept if the close fails. A test creates the row through the
// commands, puts a fake provider into the pool under the same id with go_live, then runs a command
// and looks at the pool, the rows and the script. The script is shared between test and provider:
// it carries the error that a disconnect raises and counts the calls.
class LiveConnections : public StoreFixture {
 protected:
  // Every provider of a test shares this object, so disconnect_calls adds up over repeated go_live
  // calls.
  std::shared_ptr<Script> script = std::make_shared<Script>();

  services::connections::ConnectionService& service() { return *services()->connection_service; }

  // What the connection lifecycle leaves in the pool after a connect.
  void go_live(const std::string& id, bool connected = true) {
    auto provider = std::make_shared<FakeProvider>(script, domain::ProviderConfig{});
    // Without this step the pool holds a provider that never connected, which the activity check
    // has to tell apart.
    if (connected) run_task(provider->connect("fake://target"));
    services()->pool_manager->insert_provider(id, providers::database::make_provider_handle(provider));
  }
  bool active(const std::string& id) { return run_task(service().is_connection_active(id)); }

  void add_backup_history(const std::string& id) {
    // The history id is built from the connection id, so each connection can have one such row.
    // The row refers to the connection and is expected to go when it goes.
    sql("INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
        "VALUES ('h-" + id + "', '" + id + "', 'x', 'postgresql', 'backup', '/tmp/x', 'success')");
  }
};

TEST_F(LiveConnections, DisconnectForgetsThePasswordClosesSubscriptionsThenThePool) {
  const std::string id = create("a")["id"];
  service().set_runtime_password(id, "runtime-secret");
  std::vector<std::shared_ptr<std::atomic<bool>>> mine;
  // Each call returns the flag that is set once the subscription is closed. Three of them show
  // that all subscriptions of the connection are closed, not just the first found.
  for (int i = 0; i < 3; ++i) mine.push_back(service().add_pubsub_subscription("sub-" + std::to_string(i), id));
  // This one belongs to another connection and must survive, which leaves 1 of 4 in the count
  // below.
  auto theirs = service().add_pubsub_subscription("sub-other", "other-connection");
  go_live(id);
  // If the connection were not live at this point, the checks after the disconnect would prove
  // nothing.
  ASSERT_TRUE(active(id));

  run_task(service().disconnect(id));
  EXPECT_EQ(service().runtime_password(id), nullptr);
  for (const auto& closed : mine) EXPECT_TRUE(closed->load());
  EXPECT_FALSE(theirs->load());
  EXPECT_EQ(service().pubsub_subscription_count(), 1u);
  EXPECT_FALSE(active(id));
  EXPECT_EQ(script->disconnect_calls.load(), 1);

  // Nothing live: nothing to do, and no error.
  EXPECT_NO_THROW(run_task(service().disconnect("never-connected")));
}

TEST_F(LiveConnections, AFailedProviderCloseStillForgetsPasswordAndSubscriptions) {
  const std::string id = create("a")["id"];
  service().set_runtime_password(id, "runtime-secret");
  auto closed = service().add_pubsub_subscription("sub", id);
  go_live(id);
  script->disconnect_error = AppError(ErrorCode::CONN_001, "socket gone");
  // The error reaches the caller, yet password and subscriptions are gone, so forgetting them must
  // not depend on a successful close.
  EXPECT_THROW(run_task(service().disconnect(id)), AppError);
  EXPECT_EQ(service().runtime_password(id), nullptr);
  EXPECT_TRUE(closed->load());
}

TEST_F(LiveConnections, ActiveMeansAPooledProviderThatSaysConnected) {
  EXPECT_FALSE(active("nothing"));
  const std::string id = create("a")["id"];
  // The pool has an entry this time, but its provider is not connected: being in the pool is not
  // enough.
  go_live(id, false);
  EXPECT_FALSE(active(id));
}

TEST_F(LiveConnections, SecretTextIsZeroedInPlace) {
  // Forty characters exceed the inline buffer of the common std::string implementations, so the
  // text lies on the heap.
  services::connections::SecretText text(std::string(40, 's'));
  // The pointer is taken before the wipe and read after it, so wipe must overwrite the bytes and
  // keep their buffer allocated.
  const char* bytes = text.view().data();
  text.wipe();
  EXPECT_TRUE(text.empty());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bytes[i], '\0') << i;
}

// The row and everything that cascades from it stay when the close fails;
// nothing is deleted before the connection is closed.
TEST_F(LiveConnections, DeleteOfALiveConnectionWhoseCloseFailsKeepsRowAndHistory) {
  const std::string id = create("a")["id"];
  add_backup_history(id);
  go_live(id);
  script->disconnect_error = AppError(ErrorCode::CONN_001, "socket gone");
  json error = fails("connections_delete", {{"id", id}});
  EXPECT_EQ(code_of(error), "CONN_001");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_history"), 1);

  // The pool let go of it; the next delete removes row and history together.
  script->disconnect_error.reset();
  // No provider is live for the second delete, so this shows that the password is forgotten even
  // when there is nothing to close.
  service().set_runtime_password(id, "runtime-secret");
  EXPECT_TRUE(ok("connections_delete", {{"id", id}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_history"), 0);
  EXPECT_EQ(service().runtime_password(id), nullptr);
}

TEST_F(LiveConnections, DeleteClosesALiveConnectionFirst) {
  const std::string id = create("a")["id"];
  go_live(id);
  ok("connections_delete", {{"id", id}});
  EXPECT_EQ(script->disconnect_calls.load(), 1);
  EXPECT_FALSE(active(id));
}

TEST_F(LiveConnections, EditsCloseOnlyWhenTheUrlChanges) {
  // Host and password are spelled out so that the later form can repeat the password and change
  // the host alone.
  json created = create("a", pg_config("db.example", "pw-pass-2a7"));
  const std::string id = created["id"];
  go_live(id);

  // A form built from the stored record (the favourite toggle) and a patch
  // leave it open.
  ok("connections_toggle_favorite", {{"id", id}});
  ok("connections_patch", {{"id", id}, {"data", {{"color", "#123"}}}});
  // Neither the favourite mark nor the colour is part of the URL, so both writes leave the
  // provider connected.
  EXPECT_TRUE(active(id));
  EXPECT_EQ(script->disconnect_calls.load(), 0);

  // A changed host closes it before the row is written.
  json data = form("a", pg_config("elsewhere", "pw-pass-2a7"));
  ok("connections_update", {{"id", id}, {"data", data}});
  EXPECT_FALSE(active(id));
  EXPECT_EQ(script->disconnect_calls.load(), 1);

  // A close that fails stops the edit: nothing is written.
  go_live(id);
  script->disconnect_error = AppError(ErrorCode::CONN_001, "socket gone");
  data["config"]["host"] = "third";
  EXPECT_EQ(code_of(fails("connections_update", {{"id", id}, {"data", data}})), "CONN_001");
  // The host is still the one from the update before, not "third", which shows that the close
  // comes ahead of the write.
  EXPECT_EQ(ok("connections_get", {{"id", id}})["config"]["host"], "elsewhere");
}

TEST_F(LiveConnections, UpdateOfALiveConnectionWhoseRowIsGoneClosesItThenFails) {
  const std::string id = create("a")["id"];
  go_live(id);
  // The row vanishes behind the service's back while the pool still holds the provider.
  sql("DELETE FROM connections");
  EXPECT_EQ(code_of(fails("connections_update", {{"id", id}, {"data", form("a")}})), "CONN_002");
  // The update fails for want of a row, but the provider must not stay behind in the pool under an
  // id that no longer exists.
  EXPECT_FALSE(active(id));
}

TEST_F(LiveConnections, GroupDeleteClosesItsLiveConnectionsOrDeletesNothing) {
  json group = ok("connections_groups_create", {{"data", {{"name", "G"}}}});
  // The live connection sits one level down, so the delete has to search the whole subtree and not
  // just the group named.
  json child = ok("connections_groups_create", {{"data", {{"name", "C"}, {"parentId", group["id"]}}}});
  const std::string a = create("a", pg_config(), {{"groupId", child["id"]}})["id"];
  go_live(a);
  script->disconnect_error = AppError(ErrorCode::CONN_001, "socket gone");
  EXPECT_EQ(code_of(fails("connections_groups_delete", {{"id", group["id"]}})), "CONN_001");
  // Both groups and the connection are still there: closing comes before the first delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_groups"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1);

  script->disconnect_error.reset();
  // The failed close took the provider out of the pool, so it is put back to give the second
  // delete something to close.
  go_live(a);
  ok("connections_groups_delete", {{"id", group["id"]}});
  EXPECT_FALSE(active(a));
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 0);
}

}  // namespace
}  // namespace korvanest::testing
