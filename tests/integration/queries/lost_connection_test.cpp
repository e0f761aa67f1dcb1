// A read whose server connection is closed from outside while its rows
// arrive (an administrator's KILL CONNECTION or pg_terminate_backend) ends
// with an error that says the connection was lost, on every road the rows
// take: the page's streamed pages (text protocol and bound parameters), the
// answer kept in the core, the one-page road and the ordinary answer. Never
// with "done", and never as an empty success.
//
// The connections run through a relay that holds the server's bytes once
// rows flow, so that the kill lands while the server is still sending; the
// relay then passes on what it held and the server's close.
#include <gtest/gtest.h>

#include <thread>

#include "../mysql/my_test_support.hpp"
#include "query_test_support.hpp"
#include "tcp_relay.hpp"

namespace korvanest::testing::queries {
namespace {

using namespace std::chrono_literals;


struct Engine {
  std::string name;
  std::string connection;
  TcpRelay* relay;
  // Closes the server connection whose statement contains the marker;
  // false when none runs it.
  std::function<bool(const std::string& marker)> kill;
  // Many rows (some 15 MB), the marker in a column name; `bound` with one
  // bound parameter, `limited` with the statement's own LIMIT.
  std::function<std::string(const std::string& marker, bool limited, bool bound)> many_rows;
};

struct Road {
  const char* name;
  const char* command;  // db_queries_execute_stream or db_queries_execute
  bool limited;
  bool keep;
  bool bound;
};

const Road kRoads[] = {
    {"streamed pages", "db_queries_execute_stream", true, false, false},
    {"streamed pages, bound", "db_queries_execute_stream", true, false, true},
    {"kept answer", "db_queries_execute_stream", false, true, false},
    {"kept answer, bound", "db_queries_execute_stream", false, true, true},
    {"one page", "db_queries_execute_stream", false, false, false},
    {"ordinary answer", "db_queries_execute", false, false, false},
    {"ordinary answer, bound", "db_queries_execute", false, false, true},
};


void expect_read_ends_in_error(QueryApp& q, const Engine& engine, const Road& road, const std::string& marker) {
  json options = {{"queryId", marker}, {"autoLimit", {{"mode", "disabled"}}}};
  if (road.bound) options["params"] = json::array({{{"name", "n"}, {"value", 1}}});
  const bool streamed = std::string_view(road.command) == "db_queries_execute_stream";
  const auto channel = q.app.shell.create_channel();
  json a = {{"connectionId", engine.connection},
            {"query", engine.many_rows(marker, road.limited, road.bound)},
            {"options", options}};
  if (streamed) a["onEvent"] = shell::HeadlessShell::channel_ref(channel);
  if (road.keep) a["keepRows"] = true;
  const std::size_t before = engine.relay->server_bytes();
  auto call = q.app.shell.invoke(road.command, a);
  // Rows flow; then the server's bytes are held, and its connection is
  // closed while it still has rows to send.
  ASSERT_TRUE(eventually([&] { return engine.relay->server_bytes() > before + 200'000; }, 30s));
  engine.relay->hold_after(0);
  const bool killed = engine.kill(marker);
  engine.relay->release();
  ASSERT_TRUE(killed) << "the statement had ended before the kill";
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
  auto answer = call.get();
  if (!streamed) {
    EXPECT_FALSE(answer.ok) << answer.value.dump().substr(0, 300);
    EXPECT_TRUE(says_connection_lost(answer.value)) << answer.value.dump().substr(0, 300);
    return;
  }
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  auto messages = q.app.shell.channel_messages(channel);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
  EXPECT_TRUE(says_connection_lost(messages.back())) << messages.back().dump();
  for (const auto& m : messages) EXPECT_NE(m["type"], "done") << m.dump();
}

void expect_reads_end_in_error(QueryApp& q, const Engine& engine) {
  int n = 0;
  for (const Road& road : kRoads) {
    SCOPED_TRACE(engine.name + ": " + road.name);
    expect_read_ends_in_error(q, engine, road, "lost_" + std::to_string(++n) + "_" + std::to_string(::getpid()));
    // The next statement runs on a fresh connection.
    auto after = q.call("db_queries_execute", {{"connectionId", engine.connection}, {"query", "SELECT 1"}});
    EXPECT_TRUE(after.ok) << after.value.dump();
  }
}

TEST(LostConnection, MariadbReadsEndInAnError) {
  my::TempDatabase db("kq_lost");
  TcpRelay relay(my::server().host, std::stoi(my::server().port));
  QueryApp q;
  q.add_connection("my", url_through(db.url(), my::server().port, relay), false, "mariadb");
  q.add_connection("my-tls", url_through(db.url("ssl-mode=REQUIRED"), my::server().port, relay), false, "mariadb");
  for (const char* connection : {"my", "my-tls"}) {
    Engine engine{connection, connection, &relay,
                  [&](const std::string& marker) {
                    const std::string id = my::mariadb(
                        db.name(), "SELECT id FROM information_schema.processlist WHERE info LIKE '%" + marker +
                                       "%' AND id <> CONNECTION_ID() LIMIT 1");
                    if (id.empty()) return false;
                    my::mariadb(db.name(), "KILL CONNECTION " + id);
                    return eventually([&] {
                      return my::mariadb(db.name(), "SELECT count(*) FROM information_schema.processlist WHERE id = " +
                                                        id) == "0";
                    });
                  },
                  [](const std::string& marker, bool limited, bool bound) {
                    return "SELECT seq, repeat('x', 100) AS '" + marker + "' FROM seq_1_to_150000" +
                           (bound ? " WHERE seq >= ?" : "") + (limited ? " LIMIT 150000" : "");
                  }};
    expect_reads_end_in_error(q, engine);
  }
}

TEST(LostConnection, PostgresReadsEndInAnError) {
  pg::TempDatabase db("kq_lost");
  TcpRelay relay(pg::server().host, std::stoi(pg::server().port));
  QueryApp q;
  q.add_connection("pg", url_through(pg::url(db.name()), pg::server().port, relay));
  Engine engine{"PostgreSQL", "pg", &relay,
                [&](const std::string& marker) {
                  // Waits until the backend has gone.
                  return pg::psql(db.name(), "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
                                             "pid <> pg_backend_pid() AND position('" +
                                                 marker + "' in query) > 0") != "0";
                },
                [](const std::string& marker, bool limited, bool bound) {
                  return "SELECT g, repeat('x', 100) AS \"" + marker + "\" FROM generate_series(1, 150000) g" +
                         std::string(bound ? " WHERE g >= $1" : "") + std::string(limited ? " LIMIT 150000" : "");
                }};
  expect_reads_end_in_error(q, engine);
}

}  // namespace
}  // namespace korvanest::testing::queries
