#include "sql/auto_limit_wrap.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using namespace testing;

struct StripCase {
  std::string_view sql;
  std::vector<ParserDialect> dialects;
  std::string_view expected;
};

TEST(StripTrailingSemicolon, EdgeCasesPerDialect) {
  const std::vector<ParserDialect> all = {kPg, kMy, kLite, kMs};
  const std::vector<StripCase> cases = {
      {"SELECT 1;", all, "SELECT 1"},
      {"SELECT 1; -- done", all, "SELECT 1 -- done"},
      {"SELECT 1; /* note */", all, "SELECT 1 /* note */"},
      {"SELECT 1;\n\t ", all, "SELECT 1\n\t "},
      {"SELECT ';'", all, "SELECT ';'"},
      {"SELECT 1 -- ;", all, "SELECT 1 -- ;"},
      {"SELECT 1;;", all, "SELECT 1;"},
      {"SELECT 1; SELECT 2", all, "SELECT 1; SELECT 2"},
      {"SELECT 1", all, "SELECT 1"},
      {"SELECT $$a;b$$;", {kPg}, "SELECT $$a;b$$"},
      {"SELECT 1; # note", {kMy}, "SELECT 1 # note"},
      {"SELECT 1; # note", {kPg, kLite, kMs}, "SELECT 1; # note"},
      // Nested comments in PostgreSQL, and in SQL Server, whose server nests them too.
      {"SELECT 1; /* a /* b */ c */", {kPg, kMs}, "SELECT 1 /* a /* b */ c */"},
      {"SELECT 1; /* a /* b */ c */", {kMy, kLite}, "SELECT 1; /* a /* b */ c */"},
      {"SELECT 'it\\'s';", {kMy}, "SELECT 'it\\'s'"},
      {"SELECT 'it\\'s';", {kLite}, "SELECT 'it\\'s';"},
      {"SELECT 1; /* open", all, "SELECT 1; /* open"},
      {"SELECT 'open;", all, "SELECT 'open;"},
      {"SELECT \"a;\";", {kPg, kMy, kLite, kMs}, "SELECT \"a;\""},
      {"SELECT [a;];", {kMs, kLite}, "SELECT [a;]"},
      {"SELECT 1; /*! SELECT 2 */", {kMy}, "SELECT 1; /*! SELECT 2 */"},
  };
  for (const StripCase& c : cases) {
    for (const ParserDialect d : c.dialects) {
      SCOPED_TRACE(std::string(name_of(d)) + ": " + std::string(c.sql));
      const StrippedStatement s = strip_trailing_semicolon(c.sql, d);
      EXPECT_EQ(s.str(), c.expected);
      EXPECT_EQ(s.removed, c.sql != c.expected);
    }
  }
}

TEST(StripTrailingSemicolon, UnchangedTextIsNotCopied) {
  const std::string_view sql = "SELECT 1";
  const StrippedStatement s = strip_trailing_semicolon(sql, kPg);
  EXPECT_EQ(s.before.data(), sql.data());
  EXPECT_TRUE(s.after.empty());
}

TEST(BuildPagedQuery, DerivedTableOnPostgresql) {
  EXPECT_EQ(build_paged_query_sql("SELECT 1;", 100, 0, kPg),
            "SELECT * FROM (\nSELECT 1\n) AS __korvanest_page LIMIT 100 OFFSET 0");
  EXPECT_EQ(build_paged_query_sql("  SELECT 1; -- done \n ", 5, 10, kPg),
            "SELECT * FROM (\nSELECT 1 -- done\n) AS __korvanest_page LIMIT 5 OFFSET 10");
  EXPECT_EQ(build_paged_query_sql("SELECT 1", 18446744073709551615ULL, 18446744073709551615ULL, kPg),
            "SELECT * FROM (\nSELECT 1\n) AS __korvanest_page LIMIT 18446744073709551615 OFFSET "
            "18446744073709551615");
}

// MySQL and SQLite page at the top level where the query allows it: a derived
// table fails on (MySQL) or renames (SQLite) duplicate join columns, and
// MariaDB drops its ORDER BY.
TEST(BuildPagedQuery, TopLevelLimitOnMysqlAndSqlite) {
  struct Case {
    std::string_view sql;
    std::vector<ParserDialect> dialects;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM a JOIN b ON a.id = b.id;", {kMy, kLite},
       "SELECT * FROM a JOIN b ON a.id = b.id\nLIMIT 10 OFFSET 20"},
      {"SELECT * FROM t ORDER BY id -- last", {kMy, kLite}, "SELECT * FROM t ORDER BY id -- last\nLIMIT 10 OFFSET 20"},
      {"SELECT 1 # note", {kMy}, "SELECT 1 # note\nLIMIT 10 OFFSET 20"},
      {"WITH x AS (SELECT 1 AS id) SELECT * FROM x", {kMy, kLite},
       "WITH x AS (SELECT 1 AS id) SELECT * FROM x\nLIMIT 10 OFFSET 20"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1", {kMy, kLite}, "SELECT 1 UNION SELECT 2 ORDER BY 1\nLIMIT 10 OFFSET 20"},
      {"(SELECT 1)", {kMy}, "(SELECT 1)\nLIMIT 10 OFFSET 20"},
      {"VALUES (1), (2)", {kMy}, "VALUES (1), (2)\nLIMIT 10 OFFSET 20"},
      {"SELECT ';' AS s", {kMy, kLite}, "SELECT ';' AS s\nLIMIT 10 OFFSET 20"},
      // Where a top-level LIMIT cannot go, the derived table stays.
      {"VALUES (1), (2)", {kLite}, "SELECT * FROM (\nVALUES (1), (2)\n) AS __korvanest_page LIMIT 10 OFFSET 20"},
      {"SELECT 1 UNION VALUES (2)", {kLite},
       "SELECT * FROM (\nSELECT 1 UNION VALUES (2)\n) AS __korvanest_page LIMIT 10 OFFSET 20"},
      {"SELECT * FROM t FOR UPDATE", {kMy},
       "SELECT * FROM (\nSELECT * FROM t FOR UPDATE\n) AS __korvanest_page LIMIT 10 OFFSET 20"},
      {"SELECT 1;;", {kMy, kLite}, "SELECT * FROM (\nSELECT 1;\n) AS __korvanest_page LIMIT 10 OFFSET 20"},
      {"SELECT 'open", {kMy}, "SELECT * FROM (\nSELECT 'open\n) AS __korvanest_page LIMIT 10 OFFSET 20"},
  };
  for (const Case& c : cases) {
    for (const ParserDialect d : c.dialects) {
      SCOPED_TRACE(std::string(name_of(d)) + ": " + std::string(c.sql));
      EXPECT_EQ(build_paged_query_sql(c.sql, 10, 20, d), c.expected);
    }
  }
}

}  // namespace
}  // namespace korvanest::sql
