/*
 * Runs the commands that drop, truncate and rename tables and that create, rename and drop
 * databases against a real PostgreSQL server. A command is sent through q, while its effect is
 * read back with psql, so the checks do not rest on the program's own answers. Tests that look at
 * the execution log clear the shell's events first, so that entry 0 belongs to the command just
 * sent.
 */
#include "providers/database/pool/connection_pool_manager.hpp"
#include "schema_test_support.hpp"

namespace korvanest::testing::schema {
namespace {

// GoogleTest builds a new fixture object for each test, so what one test drops is there again for
// the next. Members are destroyed in reverse order, so q goes while db still exists; keep db
// declared first.
class Admin : public ::testing::Test {
 protected:
  pg::TempDatabase db{"ks_admin"};
  QueryApp q;
  void SetUp() override {
    // The tables are loaded before any command can run. Both connections point at this one
    // database, so a change let through on "ro" would show up in the same psql queries.
    pg::psql(db.name(), kShopFixture);
    q.add_pg_connection("pg", db.name());
    q.add_pg_connection("ro", db.name(), true);
  }
  // A null type or signature is left out of the request instead of being sent as null, so
  // drop_args("audit_log") covers the case of a missing tableType.
  json drop_args(const std::string& name, json type = nullptr, json signature = nullptr) {
    json args = {{"connectionId", "pg"}, {"databaseName", db.name()}, {"table", name}};
    if (!type.is_null()) args["tableType"] = type;
    if (!signature.is_null()) args["signature"] = signature;
    return args;
  }
  std::string relations() {
    // The kinds r, v and m are tables, views and materialized views; indexes and sequences are not
    // listed. Sorting by name gives a fixed text to compare with.
    return pg::psql(db.name(), "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class c JOIN pg_namespace n "
                               "ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND relkind IN ('r','v','m')");
  }
  std::string overloads(const std::string& name) {
    // These are the argument lists as PostgreSQL itself writes them, parameter names included,
    // joined with semicolons. When no routine has the name the aggregate is NULL, which the tests
    // see as an empty text.
    return pg::psql(db.name(), "SELECT string_agg(pg_get_function_identity_arguments(oid), ';' ORDER BY oid) FROM "
                               "pg_proc WHERE proname = '" + name + "'");
  }
  bool database_exists(const std::string& name) {
    return pg::psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
  }
  void drop_database_quietly(const std::string& name) {
    // PostgreSQL cannot drop the database a session is connected to, so this runs from "postgres".
    // IF EXISTS lets it pass when there is nothing to drop.
    pg::psql("postgres", "DROP DATABASE IF EXISTS \"" + name + "\"");
  }
};

TEST_F(Admin, DropsTablesViewsAndMaterializedViews) {
  // The kind is accepted in any of the letter cases used here: VIEW, Materialized_View and table.
  EXPECT_TRUE(q.ok("tables_drop", drop_args("big_orders", "VIEW")).is_null());
  EXPECT_TRUE(q.ok("tables_drop", drop_args("order_counts", "Materialized_View")).is_null());
  EXPECT_TRUE(q.ok("tables_drop", drop_args("audit_log")).is_null());  // no type: a table
  EXPECT_TRUE(q.ok("tables_drop", drop_args("public.dup_ids", "table")).is_null());
  EXPECT_EQ(relations(), "customers,orders");
  // A kind the engine lacks, and a text that is no kind.
  auto r = q.rejected("tables_drop", drop_args("orders", "collection"));
  EXPECT_EQ(error_message(r), "PostgreSQL cannot drop object of type 'collection'");
  // The connection does not exist either, yet the answer is about the kind, so the kind is checked
  // before the connection is looked up. The message repeats the text with its leading space.
  r = q.rejected("tables_drop", {{"connectionId", "nobody"}, {"databaseName", "x"}, {"table", "t"},
                                 {"tableType", " Tables"}});
  EXPECT_EQ(code_of(r), "VALID_001");
  EXPECT_EQ(error_message(r), "Unsupported drop object type ' Tables'");
  // A table with dependants is refused by the server and stays.
  r = q.rejected("tables_drop", drop_args("customers"));
  EXPECT_EQ(code_of(r), "QUERY_004") << r.dump();
  EXPECT_NE(error_message(r).find("other objects depend on it"), std::string::npos) << r.dump();
  // A rejection alone would not prove that nothing was dropped, so the list is read again.
  EXPECT_EQ(relations(), "customers,orders");
}

TEST_F(Admin, DropsFunctionsOnlyByACatalogueSignature) {
  // Two overloads without a signature: refused, both stay.
  auto r = q.rejected("tables_drop", drop_args("order_total", "function"));
  EXPECT_EQ(error_message(r), "Routine 'order_total' has 2 overloads: order_total(a integer), order_total(a "
                              "integer, b integer). Drop the specific overload using the query editor.");
  EXPECT_EQ(overloads("order_total"), "a integer;a integer, b integer");
  // A signature that is not one of the identity-argument lists is refused,
  // whatever it holds.
  for (const char* forged : {"integer); DROP TABLE customers; --", "a int", "integer"}) {
    // The signature has to match the catalogue's text exactly. For the list "a integer", "a int"
    // fails on the type's spelling and "integer" on the missing parameter name.
    r = q.rejected("tables_drop", drop_args("order_total", "function", forged));
    EXPECT_EQ(code_of(r), "QUERY_001") << forged;
    EXPECT_NE(error_message(r).find("not found"), std::string::npos) << r.dump();
  }
  // Both rows are still there, so the DROP TABLE carried in the first signature never ran.
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM customers"), "2");
  // With its signature one overload goes; the last one then goes without.
  EXPECT_TRUE(q.ok("tables_drop", drop_args("order_total", "function", "a integer, b integer")).is_null());
  EXPECT_EQ(overloads("order_total"), "a integer");
  EXPECT_TRUE(q.ok("tables_drop", drop_args("order_total", "FUNCTION")).is_null());
  EXPECT_EQ(overloads("order_total"), "");
  EXPECT_TRUE(q.ok("tables_drop", drop_args("touch_orders", "procedure")).is_null());
  EXPECT_EQ(overloads("touch_orders"), "");
  r = q.rejected("tables_drop", drop_args("touch_orders", "procedure"));
  // The request named no schema; the message shows that public was searched.
  EXPECT_EQ(error_message(r), "Routine 'touch_orders' not found in schema 'public'");
}

TEST_F(Admin, TruncateWithRestartIdentityAndCascade) {
  json args = {{"connectionId", "pg"}, {"databaseName", db.name()}, {"table", "customers"}};
  // customers is referenced by orders: without CASCADE the server refuses.
  auto r = q.rejected("tables_truncate", args);
  EXPECT_EQ(code_of(r), "QUERY_004") << r.dump();
  q.app.shell.clear_events();
  // The unknown key "other" neither fails the command nor appears in the logged statement below.
  args["options"] = {{"cascade", true}, {"restartIdentity", true}, {"other", 1}};
  EXPECT_TRUE(q.ok("tables_truncate", args).is_null());
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM customers") + "," +
                pg::psql(db.name(), "SELECT count(*) FROM orders"),
            "0,0");
  // The log entry may arrive after the command's answer, so it is polled for. ASSERT ends the test
  // here if none comes, before entry 0 is read from an empty list.
  ASSERT_TRUE(eventually([&] { return !execution_logs(q).empty(); }));
  EXPECT_EQ(execution_logs(q)[0]["statement"], "TRUNCATE TABLE \"customers\" RESTART IDENTITY CASCADE");
  // Identities start again.
  pg::psql(db.name(), "INSERT INTO customers (name) VALUES ('Cy')");
  // Without RESTART IDENTITY the sequence would go on from where it stood, and the new row would
  // not get id 1.
  EXPECT_EQ(pg::psql(db.name(), "SELECT id FROM customers"), "1");
  // A positional options list (cascade, restartIdentity, disableFkChecks).
  pg::psql(db.name(), "INSERT INTO dup_ids VALUES (3, 'c')");
  // The same args are used again with the table and options replaced; the connection and database
  // stay as they were.
  args["table"] = "dup_ids";
  args["options"] = json::array({false, false, true});
  EXPECT_TRUE(q.ok("tables_truncate", args).is_null());
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM dup_ids"), "0");
  // A malformed options object is an argument error.
  args["options"] = {{"cascade", "yes"}};
  // An argument error is rejected as plain text, not as an object with a code, hence is_string
  // here.
  EXPECT_TRUE(q.rejected("tables_truncate", args).is_string());
}

TEST_F(Admin, RenameAndReadOnlyTables) {
  // The new name holds a space and double quotes. In SQL each inner quote is doubled, so dup "ids"
  // is written "dup ""ids""" in the query below, and the count of 2 shows that the rows came
  // along.
  EXPECT_TRUE(q.ok("tables_rename", {{"connectionId", "pg"}, {"databaseName", db.name()}, {"oldName", "dup_ids"},
                                     {"newName", "dup \"ids\""}})
                  .is_null());
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM \"dup \"\"ids\"\"\""), "2");
  // A read-only connection refuses the built statement itself.
  auto r = q.rejected("tables_drop", {{"connectionId", "ro"}, {"databaseName", db.name()}, {"table", "orders"}});
  EXPECT_EQ(code_of(r), "QUERY_010");
  r = q.rejected("tables_truncate", {{"connectionId", "ro"}, {"databaseName", db.name()}, {"table", "orders"}});
  EXPECT_EQ(code_of(r), "QUERY_010");
  // Neither the drop nor the truncate reached the table, which still has its two rows.
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM orders"), "2");
}

TEST_F(Admin, CreateRenameAndDropADatabase) {
  // Both names are built from the temporary database's name. They are dropped up front so that
  // leftovers of an interrupted run cannot make the create or the rename fail.
  const std::string made = db.name() + "_made";
  const std::string renamed = db.name() + "_renamed";
  drop_database_quietly(made);
  drop_database_quietly(renamed);
  q.app.shell.clear_events();
  // Option values are sent as text, and the limit " 5 " is read despite its spaces: the catalogue
  // shows 5 below.
  EXPECT_TRUE(q.ok("databases_create", {{"connectionId", "pg"}, {"databaseName", made},
                                        {"options", {{"encoding", "utf8"}, {"template", "template0"},
                                                     {"connection_limit", " 5 "}}}})
                  .is_null());
  EXPECT_TRUE(database_exists(made));
  EXPECT_EQ(pg::psql("postgres", "SELECT datconnlimit FROM pg_database WHERE datname = '" + made + "'"), "5");
  ASSERT_TRUE(eventually([&] { return !execution_logs(q).empty(); }));
  auto log = execution_logs(q)[0];
  // The logged statement carries just the name, without the options, and its database field is
  // null.
  EXPECT_EQ(log["statement"], "CREATE DATABASE " + made);
  EXPECT_TRUE(log["database"].is_null());
  EXPECT_EQ(log["isError"], false);

  // The steps build on each other: the rename needs the created database and the drop needs the
  // renamed one, after which neither name is left.
  EXPECT_TRUE(q.ok("databases_rename", {{"connectionId", "pg"}, {"oldName", made}, {"newName", renamed}}).is_null());
  EXPECT_TRUE(database_exists(renamed));
  EXPECT_FALSE(database_exists(made));
  EXPECT_TRUE(q.ok("databases_drop", {{"connectionId", "pg"}, {"databaseName", renamed}}).is_null());
  EXPECT_FALSE(database_exists(renamed));
}

TEST_F(Admin, DatabaseAdministrationErrors) {
  const std::string name = db.name() + "_bad";
  drop_database_quietly(name);
  // One bad option with the exact code and message it must produce.
  struct Case {
    json options;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{{"encoding", "klingon"}}, "VALID_001", "Unsupported PostgreSQL encoding: 'klingon'"},
      {{{"connection_limit", "many"}}, "VALID_001", "connection_limit must be an integer, got: 'many'"},
      {{{"lc_collate", "C' TEMPLATE template1 --"}}, "VALID_001", "Invalid locale value: 'C' TEMPLATE template1 --'"},
  };
  for (const auto& c : cases) {
    // Clearing inside the loop keeps an earlier case's entry from being taken for this one's.
    q.app.shell.clear_events();
    auto r = q.rejected("databases_create", {{"connectionId", "pg"}, {"databaseName", name}, {"options", c.options}});
    EXPECT_EQ(code_of(r), c.code) << r.dump();
    EXPECT_EQ(error_message(r), c.message);
    ASSERT_TRUE(eventually([&] { return !execution_logs(q).empty(); }));
    // A refused create is logged too, with code and message joined, as in "[VALID_001] Unsupported
    // PostgreSQL encoding: 'klingon'".
    EXPECT_EQ(execution_logs(q)[0]["errorMessage"], "[" + c.code + "] " + c.message);
  }
  // Identifiers from the options are quoted: an owner that tries to close
  // the statement is just a role that does not exist.
  auto r = q.rejected("databases_create", {{"connectionId", "pg"}, {"databaseName", name},
                                           {"options", {{"owner", "x\" TEMPLATE template1 --"}}}});
  EXPECT_EQ(code_of(r), "SCHEMA_005") << r.dump();
  EXPECT_NE(error_message(r).find("does not exist"), std::string::npos) << r.dump();
  // One check serves all the creates above, since they used the same name.
  EXPECT_FALSE(database_exists(name));
  // A number among the options is an argument error.
  EXPECT_TRUE(q.rejected("databases_create", {{"connectionId", "pg"}, {"databaseName", name},
                                              {"options", {{"connection_limit", 5}}}})
                  .is_string());
  // The database the connection is using cannot be dropped, and stays.
  r = q.rejected("databases_drop", {{"connectionId", "pg"}, {"databaseName", db.name()}});
  EXPECT_EQ(code_of(r), "QUERY_001") << r.dump();
  EXPECT_NE(error_message(r).find("currently open database"), std::string::npos) << r.dump();
  EXPECT_TRUE(database_exists(db.name()));
  // A read-only connection is refused before anything is sent.
  q.app.shell.clear_events();
  // The drop names the database that is in use, which on "pg" gave QUERY_001 just above. Getting
  // QUERY_010 here shows that the read-only check comes first.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"databases_create", {{"connectionId", "ro"}, {"databaseName", name}}},
           {"databases_drop", {{"connectionId", "ro"}, {"databaseName", db.name()}}},
           {"databases_rename", {{"connectionId", "ro"}, {"oldName", db.name()}, {"newName", name}}}}) {
    r = q.rejected(command, args);
    EXPECT_EQ(code_of(r), "QUERY_010") << command;
    EXPECT_EQ(error_message(r), "Connection 'ro' is in read-only mode. Database administration is not allowed.");
  }
  // Unlike the bad options above, these refusals leave no log entry.
  EXPECT_TRUE(execution_logs(q).empty());
  EXPECT_FALSE(database_exists(name));
  // An unknown connection sends no event.
  r = q.rejected("databases_drop", {{"connectionId", "nobody"}, {"databaseName", name}});
  EXPECT_EQ(code_of(r), "CONN_002");
  EXPECT_TRUE(execution_logs(q).empty());
}

}  // namespace
}  // namespace korvanest::testing::schema
