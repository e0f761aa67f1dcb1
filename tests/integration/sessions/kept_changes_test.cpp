// A ROLLBACK on MariaDB that touched a MyISAM table cannot undo its changes
// there: the server says so (warning 1196), and so does every answer that
// ends a tab's transaction that way — the rollback command, a typed ROLLBACK
// (on the pool's connections or the tab's own), ROLLBACK TO SAVEPOINT and a
// script's outcome. A rollback over InnoDB alone says nothing of the kind.
// What stays is read with the mariadb client.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

bool says_kept(const json& warnings) {
  for (const auto& w : warnings) {
    if (w.get<std::string>().find("Some changes were kept") != std::string::npos) return true;
  }
  return false;
}

TEST(KeptChanges, MariadbRollbackSaysWhenATableCouldNotRollBack) {
  my::TempDatabase db("ks_kept");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  enum class End { Command, Typed, ToSavepoint };
  const struct {
    const char* name;
    const char* pin;  // a statement run first that gives the tab a connection of its own, or ""
    const char* opening;
    End end;
    bool myisam;  // the transaction writes into the MyISAM table too
    const char* myisam_rows;
  } cases[] = {
      {"command, innodb only", "", "BEGIN", End::Command, false, "0"},
      {"command, myisam", "", "BEGIN", End::Command, true, "1"},
      {"typed, myisam", "", "BEGIN", End::Typed, true, "1"},
      {"typed on the tab's own connection, myisam", "SET @mark = 1", "START TRANSACTION", End::Typed, true, "1"},
      {"typed after autocommit off, myisam", "", "SET autocommit = 0", End::Typed, true, "1"},
      {"typed, innodb only", "SET @mark = 1", "BEGIN", End::Typed, false, "0"},
      {"to savepoint, myisam", "", "BEGIN", End::ToSavepoint, true, "1"},
      {"to savepoint, innodb only", "", "BEGIN", End::ToSavepoint, false, "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    my::mariadb(db.name(),
                "DROP TABLE IF EXISTS m, i;"
                "CREATE TABLE m (id INT PRIMARY KEY) ENGINE=MyISAM; CREATE TABLE i (id INT PRIMARY KEY) ENGINE=InnoDB;");
    const std::string tab = "tab" + std::to_string(++n);
    q.open(tab, "my");
    if (*c.pin) ASSERT_TRUE(q.exec(tab, c.pin).ok);
    ASSERT_TRUE(q.exec(tab, c.opening).ok);
    if (c.end == End::ToSavepoint) ASSERT_TRUE(q.exec(tab, "SAVEPOINT s").ok);
    ASSERT_TRUE(q.exec(tab, "INSERT INTO i VALUES (1)").ok);
    if (c.myisam) ASSERT_TRUE(q.exec(tab, "INSERT INTO m VALUES (1)").ok);

    switch (c.end) {
      case End::Command: {
        auto r = q.ok("sessions_rollback_transaction", {{"sessionId", tab}});
        EXPECT_EQ(r["rolledBack"].get<bool>(), !c.myisam) << r.dump();
        if (c.myisam) {
          ASSERT_TRUE(r["kept"].is_string()) << r.dump();
          EXPECT_NE(r["kept"].get<std::string>().find("cannot roll back"), std::string::npos) << r.dump();
        } else {
          EXPECT_TRUE(r["kept"].is_null()) << r.dump();
        }
        break;
      }
      case End::Typed:
      case End::ToSavepoint: {
        auto r = q.exec(tab, c.end == End::Typed ? "ROLLBACK" : "ROLLBACK TO SAVEPOINT s");
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value.contains("kept"), c.myisam) << r.value.dump();
        EXPECT_EQ(says_kept(r.value["warnings"]), c.myisam) << r.value.dump();
        if (c.end == End::ToSavepoint) {
          // Still inside the transaction, which rolls back the rest.
          EXPECT_TRUE(q.ok("sessions_is_in_transaction", {{"sessionId", tab}}).get<bool>());
          ASSERT_TRUE(q.exec(tab, "ROLLBACK").ok);
        }
        break;
      }
    }
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM i"), "0");
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM m"), c.myisam_rows);
    q.ok("sessions_close", {{"sessionId", tab}});
  }
}

TEST(KeptChanges, MariadbScriptOutcomeSaysWhatTheRollbackKept) {
  my::TempDatabase db("ks_kept_script");
  my::mariadb(db.name(),
              "CREATE TABLE m (id INT PRIMARY KEY) ENGINE=MyISAM; CREATE TABLE i (id INT PRIMARY KEY) ENGINE=InnoDB;");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.open("tab", "my");
  auto run = q.ok("db_queries_execute_script",
                  {{"connectionId", "my"},
                   {"query", "BEGIN; INSERT INTO i VALUES (1); INSERT INTO m VALUES (1); ROLLBACK; "
                             "BEGIN; INSERT INTO i VALUES (2); ROLLBACK"},
                   {"options", {{"sessionId", "tab"}, {"userAuthored", true}}},
                   {"continueOnError", false}});
  const auto& s = run["statements"];
  ASSERT_EQ(s.size(), 7u) << run.dump();
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i]["status"], "ok") << s[i].dump();
    if (i == 3) {
      ASSERT_TRUE(s[i]["kept"].is_string()) << s[i].dump();
      EXPECT_NE(s[i]["kept"].get<std::string>().find("Some changes were kept"), std::string::npos);
    } else {
      EXPECT_TRUE(s[i]["kept"].is_null()) << s[i].dump();
    }
  }
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM m"), "1");
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM i"), "0");
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

}  // namespace
}  // namespace korvanest::testing::sessions
