// Which MySQL statements the automatic row limit may cut short.
#include <gtest/gtest.h>

#include "providers/database/mysql/mysql_provider.hpp"

namespace korvanest::providers::database::mysql {
namespace {

struct Case {
  const char* sql;
  bool expected;
};

TEST(MyAutoLimit, PlainRowQueriesOnly) {
  const Case cases[] = {
      // Plain row-returning SELECTs, trailing semicolons and case aside.
      {"select * from t;;", true},
      {"  SELECT id, name FROM t WHERE id > 3 ORDER BY id  ", true},
      {"SELECT * FROM t -- COUNT(\n", true},
      // Names and strings that only look like the excluded forms.
      {"SELECT username FROM users", true},
      {"SELECT current_price, version_no FROM items", true},
      {"SELECT database_name FROM catalogue", true},
      {"SELECT * FROM t WHERE note = 'COUNT(*)'", true},
      {"SELECT `max`(1) FROM t", true},
      {"SELECT t.count(x) FROM t", true},
      // Aggregates: one row unless grouped.
      {"SELECT COUNT(*) FROM t", false},
      {"select sum(a), avg(b) from t where c = 1", false},
      {"SELECT MAX(id) FROM t", false},
      {"SELECT MIN (id) FROM t", false},
      {"SELECT COUNT(*) FROM t GROUP BY a", true},
      {"SELECT a, COUNT(*)\nFROM t\nGROUP\nBY a", true},
      {"SELECT COUNT(*) FROM (SELECT a FROM t GROUP BY a) x", false},
      {"SELECT * FROM t WHERE id IN (SELECT MAX(id) FROM u)", true},
      {"SELECT id, COUNT(*) OVER (PARTITION BY a) FROM t", true},
      // Server variables and connection functions.
      {"SELECT @@version", false},
      {"select @@session.sql_mode", false},
      {"SELECT DATABASE()", false},
      {"SELECT VERSION()", false},
      {"SELECT USER()", false},
      {"SELECT CURRENT_USER", false},
      {"SELECT CURRENT_TIMESTAMP", false},
      {"SELECT CONNECTION_ID()", false},
      {"SELECT LAST_INSERT_ID()", false},
      // Not a plain SELECT, or one the limit must leave alone.
      {"SHOW TABLES", false},
      {"WITH c AS (SELECT 1) SELECT * FROM c", false},
      {"(SELECT * FROM t)", false},
      {"SELECT * FROM t LIMIT 5", false},
      {"SELECT 1; SELECT 2", false},
      {"SELECT * FROM t WHERE a = 'unclosed", false},
      {"INSERT INTO t SELECT * FROM u", false},
      {"", false},
      {" ;; ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysql_should_auto_limit(c.sql), c.expected) << c.sql;
  }
}

}  // namespace
}  // namespace korvanest::providers::database::mysql
