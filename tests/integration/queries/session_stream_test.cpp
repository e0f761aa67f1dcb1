// A query tab's whole answer is streamed on a pooled connection only while
// the tab's session sees what a pooled connection sees: once the session has
// its own connection (SET search_path, USE) or an open transaction, the
// stream is refused (RES_003) before anything runs, and the statement run in
// the session reads the session's place. Two tables named `t` in two places
// tell which one was read.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "query_test_support.hpp"
#include "services/database/result_store.hpp"

namespace korvanest::testing::queries {
namespace {

struct Streamed {
  shell::InvokeResult answer;
  std::vector<json> messages;
};

// As the query tab asks for a whole answer: kept in the core, no limit.
Streamed stream_kept(QueryApp& q, const std::string& connection, const std::string& sql,
                     const std::optional<std::string>& session) {
  const auto channel = q.app.shell.create_channel();
  json options = {{"queryId", "kept-" + sql}, {"autoLimit", {{"mode", "disabled"}}}, {"userAuthored", true}};
  if (session) options["sessionId"] = *session;
  Streamed out;
  out.answer = q.call("db_queries_execute_stream", {{"connectionId", connection},
                                                    {"query", sql},
                                                    {"keepRows", true},
                                                    {"onEvent", shell::HeadlessShell::channel_ref(channel)},
                                                    {"options", options}});
  out.messages = q.app.shell.channel_messages(channel);
  return out;
}

// The first column of the kept answer's rows, as text.
std::vector<std::string> kept_labels(QueryApp& q, const Streamed& s) {
  EXPECT_TRUE(s.answer.ok) << s.answer.value.dump();
  if (s.messages.empty() || s.messages.front()["type"] != "meta" || !s.messages.front()["data"].contains("resultId")) {
    ADD_FAILURE() << (s.messages.empty() ? "no messages" : s.messages.front().dump());
    return {};
  }
  EXPECT_EQ(s.messages.back()["type"], "done") << s.messages.back().dump();
  const std::string id = s.messages.front()["data"]["resultId"];
  const json rows = q.ok("db_results_rows", {{"resultId", id}, {"offset", 0}, {"count", 10}});
  q.ok("db_results_close", {{"resultId", id}});
  std::vector<std::string> out;
  for (const auto& row : rows["rows"]) out.push_back(row[0].get<std::string>());
  return out;
}

// A statement typed in the tab, on the paged road (in its session).
json in_session(QueryApp& q, const std::string& connection, const std::string& session, const std::string& sql) {
  return q.ok("db_queries_execute",
              {{"connectionId", connection},
               {"query", sql},
               {"options", {{"sessionId", session}, {"userAuthored", true}, {"tabId", session}}}});
}

void expect_refused_unread(QueryApp& q, const Streamed& s) {
  ASSERT_FALSE(s.answer.ok) << s.answer.value.dump();
  EXPECT_EQ(s.answer.value["code"], "RES_003");
  EXPECT_TRUE(s.messages.empty());
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

// The road the tab takes, on either engine: `pin` moves the session to the
// place whose `t` holds "theirs"; the connection's own `t` holds "ours".
void check_session_place(QueryApp& q, const std::string& connection, const std::string& pin) {
  const std::vector<std::string> ours{"ours"}, theirs{"theirs"};
  q.ok("sessions_create", {{"sessionId", "tab-a"}});
  q.ok("sessions_set_connection", {{"sessionId", "tab-a"}, {"connectionId", connection}});

  // A session that holds nothing, an unknown session and none: streamed.
  EXPECT_EQ(kept_labels(q, stream_kept(q, connection, "SELECT label FROM t", "tab-a")), ours);
  EXPECT_EQ(kept_labels(q, stream_kept(q, connection, "SELECT label FROM t", "never-made")), ours);
  EXPECT_EQ(kept_labels(q, stream_kept(q, connection, "SELECT label FROM t", std::nullopt)), ours);

  in_session(q, connection, "tab-a", pin);
  expect_refused_unread(q, stream_kept(q, connection, "SELECT label FROM t", "tab-a"));
  // Where the tab then runs it: the session's place.
  EXPECT_EQ(in_session(q, connection, "tab-a", "SELECT label FROM t")["rows"][0][0], "theirs");
  // Another tab, and a tab without a session, still stream the connection's own rows.
  EXPECT_EQ(kept_labels(q, stream_kept(q, connection, "SELECT label FROM t", std::nullopt)), ours);

  // An open transaction sends the tab to its session too, and its end gives the fast road back.
  q.ok("sessions_create", {{"sessionId", "tab-b"}});
  q.ok("sessions_set_connection", {{"sessionId", "tab-b"}, {"connectionId", connection}});
  in_session(q, connection, "tab-b", "BEGIN");
  in_session(q, connection, "tab-b", "INSERT INTO t VALUES ('uncommitted')");
  expect_refused_unread(q, stream_kept(q, connection, "SELECT label FROM t", "tab-b"));
  in_session(q, connection, "tab-b", "ROLLBACK");
  EXPECT_EQ(kept_labels(q, stream_kept(q, connection, "SELECT label FROM t", "tab-b")), ours);
}

TEST(SessionStream, PostgresSearchPathAndTransaction) {
  pg::TempDatabase db("kq_sess_stream");
  pg::psql(db.name(),
           "CREATE TABLE t (label text); INSERT INTO t VALUES ('ours');"
           "CREATE SCHEMA s2; CREATE TABLE s2.t (label text); INSERT INTO s2.t VALUES ('theirs');");
  QueryApp q;
  q.add_pg_connection("pg", db.name());
  check_session_place(q, "pg", "SET search_path TO s2");
}

TEST(SessionStream, MariadbUseAndTransaction) {
  my::TempDatabase own("kq_sess_own");
  my::TempDatabase other("kq_sess_other");
  my::mariadb(own.name(), "CREATE TABLE t (label VARCHAR(20)); INSERT INTO t VALUES ('ours');");
  my::mariadb(other.name(), "CREATE TABLE t (label VARCHAR(20)); INSERT INTO t VALUES ('theirs');");
  QueryApp q;
  q.add_connection("my", own.url(), false, "mariadb");
  check_session_place(q, "my", "USE " + other.name());
}

}  // namespace
}  // namespace korvanest::testing::queries
