/*
 * Drives the connection-test commands through a LifecycleApp and checks what they answer and what
 * they leave behind. A form built by request() goes to connections_test_config, where a testId
 * names the run so that its pool entry and status events can be looked up afterwards. The
 * PostgreSQL cases need the server that pg::server() describes, while the SQLite cases use files
 * under the app's own directory. One test also saves a connection first, to see how its stored
 * password is combined with a form sent under its connectionId.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../postgres/pg_test_support.hpp"
#include "lifecycle_test_support.hpp"

using namespace korvanest::testing::lifecycle;
namespace pg = korvanest::testing::pg;

namespace {

// The extra unknownKey goes out with every form built here, so the tests that expect true also
// show that an unknown member does not make the command fail.
json request(const json& config, const std::string& type = "postgresql") {
  return {{"name", "form"}, {"type", type}, {"config", config}, {"unknownKey", 1}};
}

}  // namespace

TEST(TestConfig, AnsweredTestsLeaveNothingBehind) {
  LifecycleApp app;
  EXPECT_EQ(app.ok("connections_test_config", {{"data", request(pg_config(pg::server().password))}, {"testId", "t-ok"}}),
            true);
  EXPECT_TRUE(app.pool_forgot("t-ok"));
  EXPECT_EQ(app.states_of("t-ok"), (std::vector<std::string>{"connecting", "connected", "disconnected"}));

  // The host is right and just the password is wrong, so CONN_012 here is the answer to a failed
  // login.
  EXPECT_EQ(code_of(app.rejected("connections_test_config",
                                 {{"data", request(pg_config("wrong-password"))}, {"testId", "t-bad"}})),
            "CONN_012");
  EXPECT_TRUE(app.pool_forgot("t-bad"));

  // This command takes the form under "request" and gets no testId. The empty runtime list after
  // it shows that the test was not registered as a live connection.
  EXPECT_EQ(app.ok("connections_test", {{"request", request(pg_config(pg::server().password))}}), true);
  EXPECT_EQ(app.ok("connections_list_runtime_info").dump(), "{}");
  // Cancelling an id that no test has used answers null and not an error, so a late cancel does no
  // harm.
  EXPECT_TRUE(app.ok("connections_cancel_test", {{"testId", "never-used"}}).is_null());
}

TEST(TestConfig, ValidationFailsBeforeAnyNetworkActivity) {
  LifecycleApp app;
  struct Case {
    json config;
    std::string type, code, message;
  };
  json blank_host = pg_config("x");
  // Blanks instead of an empty text: a plain check for emptiness would let this host through.
  blank_host["host"] = "   ";
  const std::vector<Case> cases = {
      {blank_host, "postgresql", "VALID_006", "Host is required"},
      {{{"type", "sqlite"}}, "sqlite", "VALID_005", "File path is required for SQLite"},
      {{{"type", "mongodb"}}, "mongodb", "VALID_007", "MongoDB requires either a connection string or host"},
  };
  for (const auto& c : cases) {
    const json r = app.rejected("connections_test_config", {{"data", request(c.config, c.type)}, {"testId", "v"}});
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(message_of(r), c.message);
  }
  // A test that gets as far as connecting emits "connecting" first, as the first test in the file
  // shows, so an empty list means that validation ended the command before that point.
  EXPECT_TRUE(app.shell.events_named("conn://status").empty());
}

TEST(TestConfig, AMissingSqliteFileIsReportedAndNotCreated) {
  LifecycleApp app;
  // The blank and '#' here and the '%' below have a meaning in SQLite URI file names. A path put
  // into such a URI without escaping would name another file, and the checks on the path would
  // fail.
  const auto missing = app.dir / "not here #1.db";
  const json r = app.rejected("connections_test_config",
                              {{"data", request({{"type", "sqlite"}, {"filePath", missing.string()}}, "sqlite")},
                               {"testId", "t-missing"}});
  EXPECT_EQ(code_of(r), "CONN_004");
  EXPECT_EQ(message_of(r), "SQLite file does not exist: " + missing.string());
  // SQLite by default creates a missing file when it opens one, so a test of a mistyped path could
  // leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(app.pool_forgot("t-missing"));

  const auto present = app.dir / "here 100%.db";
  std::ofstream(present).flush();  // an empty file is an empty database
  EXPECT_EQ(app.ok("connections_test_config",
                   {{"data", request({{"type", "sqlite"}, {"filePath", present.string()}}, "sqlite")}, {"testId", "t-ok"}}),
            true);
}

TEST(TestConfig, StoredSecretsFillTheFormOnlyForTheSamePeerAndTheRowStaysAsItWas) {
  LifecycleApp app;
  const std::string id = app.save("saved", pg_config(pg::server().password));
  // Taken before any test runs and compared at the end, so a command that wrote form values back
  // to the row would show.
  const std::string row = app.row_text(id);

  // The form never holds the stored password: it is taken from the row.
  EXPECT_EQ(app.ok("connections_test_config", {{"data", request(pg_config(std::nullopt))}, {"connectionId", id}}), true);
  // Given as empty text it means "no password".
  EXPECT_EQ(code_of(app.rejected("connections_test_config",
                                 {{"data", request(pg_config(std::string()))}, {"connectionId", id}})),
            "CONN_012");
  // Another host or user: the stored password is not sent there.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"host", "localhost"}, {"port", 1}}) {
    // Each round changes one part of the peer and sends no password. "localhost" reaches a working
    // server, as the accepted request below shows, yet it is refused here: the peer is compared as
    // it is written, not by where it leads.
    json moved = pg_config(std::nullopt);
    moved[key] = value;
    const json refused = app.rejected("connections_test_config", {{"data", request(moved)}, {"connectionId", id}});
    // VALID_007 and not CONN_012 matters: the request is refused as incomplete, without a login
    // attempted with an empty or stored password.
    EXPECT_EQ(code_of(refused), "VALID_007") << key;
  }
  json other_user = pg_config(std::nullopt);
  other_user["auth"]["username"] = "someone_else";
  EXPECT_EQ(code_of(app.rejected("connections_test_config", {{"data", request(other_user)}, {"connectionId", id}})),
            "VALID_007");
  // A new peer with its own password is tested as sent.
  json localhost = pg_config(pg::server().password);
  localhost["host"] = "localhost";
  EXPECT_EQ(app.ok("connections_test_config", {{"data", request(localhost)}, {"connectionId", id}}), true);
  // An id that is not stored: the request as sent.
  EXPECT_EQ(app.ok("connections_test_config",
                   {{"data", request(pg_config(pg::server().password))}, {"connectionId", "not-stored"}}),
            true);

  EXPECT_EQ(app.row_text(id), row);
  EXPECT_EQ(app.ok("connections_list_runtime_info").dump(), "{}");
}
