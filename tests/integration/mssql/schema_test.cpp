// Catalogue reads against the stand-in: column declarations for typed
// parameters, the database switch.
#include <gtest/gtest.h>

#include <set>

#include "ms_test_support.hpp"

namespace korvanest::testing::ms {
namespace {

using domain::DbValue;

TEST(MssqlSchema, ColumnTypesComeFromTheCatalogue) {
  Peer peer;
  tds::ResultSet set;
  using tds::Cell;
  using tds::ColType;
  set.columns = {tds::Column{"COLUMN_NAME", ColType::NVarchar}, tds::Column{"DATA_TYPE", ColType::NVarchar},
                 tds::Column{"CHARACTER_MAXIMUM_LENGTH", ColType::Int}, tds::Column{"NUMERIC_PRECISION", ColType::TinyInt},
                 tds::Column{"NUMERIC_SCALE", ColType::Int}, tds::Column{"DATETIME_PRECISION", ColType::SmallInt}};
  // Each row tests one rule: length -1 becomes (max), 50 becomes (50), precision 10 with scale 2
  // becomes (10,2), and datetime2 takes its fraction digits, (7). date stays bare although the
  // catalogue gives it a precision of 0.
  set.rows = {{Cell("photo"), Cell("varbinary"), Cell("-1"), Cell(), Cell(), Cell()},
              {Cell("born"), Cell("date"), Cell(), Cell(), Cell(), Cell("0")},
              {Cell("price"), Cell("decimal"), Cell(), Cell("10"), Cell("2"), Cell()},
              {Cell("name"), Cell("nvarchar"), Cell("50"), Cell(), Cell(), Cell()},
              {Cell("at"), Cell("datetime2"), Cell(), Cell(), Cell(), Cell("7")}};
  std::vector<tds::Request> asked;
  std::mutex m;
  peer.handle([&](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql.find("INFORMATION_SCHEMA.COLUMNS") == std::string::npos) return std::nullopt;
    std::lock_guard lock(m);
    asked.push_back(r);
    return tds::Reply{{set}, {}, {}, {}, false};
  });
  auto provider = connect(peer);
  auto resolver = provider->column_type_resolver();
  ASSERT_TRUE(resolver);
  // The quote, the blank and the bracket would each disturb a statement if the name were pasted
  // into it.
  auto columns = run(resolver->fetch_table_columns("sales", "O'Brien ]orders"));
  std::vector<std::string> types;
  for (const auto& c : columns) types.push_back(c.column + " " + c.native_type_name);
  EXPECT_EQ(types, (std::vector<std::string>{"photo varbinary(max)", "born date", "price decimal(10,2)",
                                             "name nvarchar(50)", "at datetime2(7)"}));
  // Names travel as parameters, never inside the statement.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].sql.find("O'Brien"), std::string::npos);
  // The first two parameters are the statement and its declarations, so the schema is at index 2
  // and the table at 3.
  EXPECT_EQ(asked[0].params.at(2).text, "sales");
  EXPECT_EQ(asked[0].params.at(3).text, "O'Brien ]orders");
  // A provider that was never connected offers no resolver, so callers must check for it.
  EXPECT_FALSE(std::make_shared<MssqlProvider>(domain::default_connection_config())->column_type_resolver());
}

// The database argument is the catalogue's, never the schema: a table text
// without a schema is dbo's; brackets may hold dots.
TEST(MssqlSchema, ColumnsOfATableNameItsSchemaFromTheTableText) {
  Peer peer;
  auto provider = connect(peer);
  EXPECT_EQ(run(provider->get_columns("shop", "types")).size(), 18u);  // the demonstration table

  struct Case {
    const char* table;
    const char* schema;
    const char* name;
  };
  // The first dot outside brackets separates schema from table, and later dots belong to the name:
  // "sales.orders.2024" is table "orders.2024" in "sales". Inside brackets a doubled ]] stands for
  // one ].
  const Case cases[] = {
      {"types", "dbo", "types"},
      {"sales.orders", "sales", "orders"},
      {"sales.orders.2024", "sales", "orders.2024"},
      {"[odd.schema].[a.b]", "odd.schema", "a.b"},
      {"[O'Brien ]]x]", "dbo", "O'Brien ]x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    peer.standin().clear_received();
    run(provider->get_columns("shop", c.table));
    std::vector<tds::Request> asked;
    for (const auto& r : peer.standin().received()) {
      // Keeps only the catalogue query for columns, since get_columns may send others whose
      // parameters are not compared here.
      if (r.sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) asked.push_back(r);
    }
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_GE(asked[0].params.size(), 4u);
    EXPECT_EQ(asked[0].params[2].text, c.schema);
    EXPECT_EQ(asked[0].params[3].text, c.name);
    EXPECT_EQ(asked[0].sql.find("O'Brien"), std::string::npos);
  }
}

TEST(MssqlSchema, SwitchingKeepsTheSettingsAndRefusesInATransaction) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    // The handler has to acknowledge both transaction statements with an empty reply for the
    // second half of the test.
    if (r.sql == "BEGIN TRANSACTION" || r.sql == "ROLLBACK TRANSACTION") return tds::Reply{};
    return std::nullopt;
  });
  auto provider = connect(peer);
  run(provider->switch_database("O'Brien db"));
  std::string last_login;
  // The log still holds the first login to "shop", so the loop keeps overwriting and ends with the
  // latest. The new name arrives in a login, where its quote and blank need no SQL quoting.
  for (const auto& r : peer.standin().received()) {
    if (r.kind == tds::Request::Kind::Login) last_login = r.database;
  }
  EXPECT_EQ(last_login, "O'Brien db");
  EXPECT_TRUE(run(provider->ping()));
  run(provider->begin_transaction());
  auto e = error_of([&]() -> Task<void> { co_await provider->switch_database(std::string("other")); });
  EXPECT_EQ(e.code(), "TX_001");
  // The refused switch must leave the transaction open, so the caller can still commit or roll
  // back.
  EXPECT_TRUE(run(provider->transaction_state()));
  run(provider->rollback_transaction());
}

TEST(MssqlExplain, ShowplanIsSwitchedOffOnEveryPath) {
  Peer peer;
  tds::ResultSet plan{{tds::Column{"Microsoft SQL Server 2005 XML Showplan", tds::ColType::NVarcharMax}},
                      {{tds::Cell("<ShowPlanXML><RelOp PhysicalOp=\"Constant Scan\" EstimateRows=\"1\"/></ShowPlanXML>")}}, 0, {}};
  peer.handle([&](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql == "SELECT 1 AS one") return tds::Reply{{plan}, {}, {}, {}, false};
    if (r.sql == "SELECT broken") return tds::Reply{{}, {}, tds::ServerError{207, 1, 16, "Invalid column name 'broken'."}, {}, false};
    if (r.sql == "BEGIN TRANSACTION" || r.sql == "ROLLBACK TRANSACTION") return tds::Reply{};
    return std::nullopt;
  });
  auto provider = connect(peer);
  peer.standin().clear_received();
  // The leading EXPLAIN is not T-SQL, so it is removed from what is sent, while the result keeps
  // the text as the caller wrote it.
  auto result = run(provider->explain("EXPLAIN SELECT 1 AS one"));
  EXPECT_EQ(result.query, "EXPLAIN SELECT 1 AS one");
  ASSERT_TRUE(result.tree);
  EXPECT_EQ(result.tree->label, "Constant Scan");
  // The order counts: while SHOWPLAN_XML is on, the server returns plans and does not run
  // statements, so a session that went back to the pool without the OFF would answer later reads
  // with plans.
  EXPECT_EQ(peer.standin().statements(),
            (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SELECT 1 AS one", "SET SHOWPLAN_XML OFF"}));

  peer.standin().clear_received();
  // The analysed form uses STATISTICS XML, under which the statement really runs. Here it fails,
  // and the OFF must still follow.
  auto e = error_of([&]() -> Task<void> { co_await provider->explain_analyze(std::string("SELECT broken")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Explain failed: Invalid column name 'broken'.");
  EXPECT_EQ(peer.standin().statements(),
            (std::vector<std::string>{"SET STATISTICS XML ON", "SELECT broken", "SET STATISTICS XML OFF"}));

  // Inside a transaction the plan is asked on the transaction's session.
  run(provider->begin_transaction());
  peer.standin().clear_received();
  run(provider->explain("SELECT 1 AS one"));
  // Collects the session number of each batch sent for the plan. If switching on, asking and
  // switching off used different sessions, the set would have more than one entry.
  std::set<std::uint16_t> sessions;
  std::uint16_t tx_spid = 0;
  for (const auto& r : peer.standin().received()) {
    if (r.kind == tds::Request::Kind::Batch) sessions.insert(r.spid);
  }
  // Rolled back only after the set is filled, so the rollback adds nothing to it; its own session
  // number, read below, identifies the transaction's session.
  run(provider->rollback_transaction());
  for (const auto& r : peer.standin().received()) {
    if (r.sql == "ROLLBACK TRANSACTION") tx_spid = r.spid;
  }
  EXPECT_EQ(sessions, (std::set<std::uint16_t>{tx_spid}));
}

}  // namespace
}  // namespace korvanest::testing::ms
