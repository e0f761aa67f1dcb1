// What the session tests share: the real program with a saved PostgreSQL
// connection, session commands as one-liners, and running a service task.
#pragma once

#include <string>

#include "../queries/query_test_support.hpp"
#include "services/sessions/session_service.hpp"

namespace korvanest::testing::sessions {

using queries::code_of;
using queries::QueryApp;
using json = nlohmann::ordered_json;

struct SessionApp : QueryApp {
  std::shared_ptr<services::sessions::SessionService> sessions() const { return services()->session_service; }

  // A session bound to the connection.
  void open(const std::string& session, const std::string& connection) {
    ok("sessions_create", {{"sessionId", session}});
    ok("sessions_set_connection", {{"sessionId", session}, {"connectionId", connection}});
  }
  shell::InvokeResult exec(const std::string& session, const std::string& sql) {
    return call("sessions_execute_query", {{"sessionId", session}, {"query", sql}});
  }
  // The first cell of the session's own answer (its uncommitted work
  // included), as text; "" when the statement failed or gave no row.
  std::string first_cell(const std::string& session, const std::string& sql) {
    auto r = exec(session, sql);
    EXPECT_TRUE(r.ok) << sql << "\n" << r.value.dump();
    if (!r.ok || r.value["rows"].empty()) return "";
    const auto& cell = r.value["rows"][0][0];
    return cell.is_string() ? cell.get<std::string>() : cell.dump();
  }
  shell::InvokeResult tx(const std::string& command, const std::string& session) {
    return call(command, {{"sessionId", session}});
  }
  // A statement of a tab without a session, as the grid and other tabs send it.
  shell::InvokeResult plain(const std::string& connection, const std::string& sql) {
    return call("db_queries_execute", {{"connectionId", connection}, {"query", sql}, {"options", json::object()}});
  }
};

inline bool open_in(SessionApp& q, const std::string& session) {
  return q.ok("sessions_is_in_transaction", {{"sessionId", session}}).get<bool>();
}

// A statement as a query tab sends it: with the tab's session.
inline shell::InvokeResult in_tab(SessionApp& q, const std::string& connection, const std::string& session,
                                  const std::string& sql) {
  return q.call("db_queries_execute", {{"connectionId", connection},
                                       {"query", sql},
                                       {"options", {{"sessionId", session}, {"userAuthored", true}}}});
}

}  // namespace korvanest::testing::sessions
