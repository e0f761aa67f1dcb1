// What the schema command tests share: the shop fixture (orders with a
// primary key and a foreign key to customers, a table without id, a table
// with a duplicated id, a view, a materialized view, a function with two
// overloads), golden files and the execution-log events of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "integration/queries/query_test_support.hpp"

namespace korvanest::testing::schema {

using queries::code_of;
using queries::eventually;
using queries::QueryApp;
using json = nlohmann::ordered_json;

inline const char* kShopFixture =
    "CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL UNIQUE);"
    "CREATE TABLE orders (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " customer_id int NOT NULL REFERENCES customers(id) ON DELETE CASCADE,"
    " total numeric(10,2) NOT NULL DEFAULT 0 CHECK (total >= 0),"
    " note text COLLATE \"C\","
    " placed_at timestamptz DEFAULT now());"
    "CREATE INDEX orders_customer_idx ON orders (customer_id);"
    "COMMENT ON TABLE orders IS 'Orders of customers';"
    "COMMENT ON COLUMN orders.total IS 'Sum in euro';"
    "CREATE TABLE audit_log (entry text NOT NULL, at timestamptz);"
    "CREATE TABLE dup_ids (id int, label text);"
    "INSERT INTO dup_ids VALUES (1, 'a'), (1, 'b');"
    "INSERT INTO customers (name) VALUES ('Ann'), ('Bob');"
    "INSERT INTO orders (customer_id, total) VALUES (1, 10), (2, 250);"
    "CREATE VIEW big_orders AS SELECT id, total FROM orders WHERE total > 100;"
    "CREATE MATERIALIZED VIEW order_counts AS SELECT customer_id, count(*) AS n FROM orders GROUP BY customer_id;"
    "CREATE FUNCTION order_total(a int) RETURNS int LANGUAGE sql IMMUTABLE AS $$ SELECT a $$;"
    "CREATE FUNCTION order_total(a int, b int) RETURNS int LANGUAGE sql IMMUTABLE AS $$ SELECT a + b $$;"
    "CREATE PROCEDURE touch_orders() LANGUAGE sql AS $$ UPDATE orders SET total = total $$;";

// Compares with a file of golden/; KORVANEST_UPDATE_GOLDEN=1 rewrites it
// (review the diff before keeping it).
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KORVANEST_SCHEMA_GOLDEN_DIR) + "/" + name;
  if (std::getenv("KORVANEST_UPDATE_GOLDEN")) {
    std::ofstream(path) << actual << "\n";
    return;
  }
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(actual, text) << name;
}

// The execution-log payloads sent since the last clear.
inline std::vector<json> execution_logs(QueryApp& q) {
  std::vector<json> out;
  for (auto& e : q.app.shell.events_named("execution-log")) out.push_back(e.payload);
  return out;
}

inline std::string error_message(const json& rejection) {
  if (rejection.is_object() && rejection.contains("message")) return rejection["message"].get<std::string>();
  return rejection.dump();
}

}  // namespace korvanest::testing::schema
