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

// What the server says about the paged form, told about the statement the
// user wrote: the messages are the ones MariaDB gave for each paged form.
TEST(PagedErrors, MysqlNearTextAndLineNameTheUsersStatement) {
  constexpr std::string_view prefix =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
      "the right syntax to use near '";
  struct Case {
    std::string_view sql;
    std::string_view server;  // the quote and line the server gave for the paged form
    std::string_view user;    // what it says about the statement itself
  };
  const std::vector<Case> cases = {
      // Top-level LIMIT: the error lies in what the paged form added.
      {"SELECT * FROM t WHERE", "LIMIT 500 OFFSET 0' at line 2", "' at line 1"},
      {"SELECT a\nFROM t\nWHERE", "LIMIT 500 OFFSET 0' at line 4", "' at line 3"},
      {"  SELECT a FROM t ORDER BY;  ", "' at line 1", "' at line 1"},
      // The derived table: the statement starts on the second line.
      {"SELECT 'open", "'open\n) AS __korvanest_page LIMIT 500 OFFSET 0' at line 2", "'open' at line 1"},
      {"SELECT a FROM t WHERE a = 1 AND b = x y z FOR UPDATE", "y z FOR UPDATE\n) AS __korvanest_page LIMIT 50...' at line 2",
       "y z FOR UPDATE' at line 1"},
      // A long quote the server cut short is the user's text only: it stays cut.
      {"SELECT a FROM t\nWHERE a = 1 AND b = xxx yyy zzz qqq www eee rrr ttt yyy uuu iii ooo ppp aaa sss ddd fff ggg "
       "hhh jjj kkk lll FOR UPDATE",
       "yyy zzz qqq www eee rrr ttt yyy uuu iii ooo ppp aaa sss ddd fff ggg hhh jjj k...' at line 3",
       "yyy zzz qqq www eee rrr ttt yyy uuu iii ooo ppp aaa sss ddd fff ggg hhh jjj k...' at line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    const PagedQuery paged = build_paged_query(c.sql, 500, 0, kMy);
    EXPECT_EQ(mysql_message_in_user_text(std::string(prefix) + std::string(c.server), paged),
              std::string(prefix) + std::string(c.user));
  }
  // Other messages, and quotes that are not in the paged text, stay as they are.
  const PagedQuery paged = build_paged_query("SELECT nope FROM t", 500, 0, kMy);
  for (const std::string_view message : {"Unknown column 'nope' in 'field list'",
                                         "syntax to use near 'SELEKT' at line 1", "near 'x' at line 99",
                                         "near '' at line x"}) {
    EXPECT_EQ(mysql_message_in_user_text(message, paged), message);
  }
}

TEST(PagedErrors, PostgresSyntaxErrorAtTheWrappersTokenIsTheEndOfInput) {
  const PagedQuery paged = build_paged_query("SELECT 1 AS", 500, 0, kPg);
  ASSERT_EQ(paged.text, "SELECT * FROM (\nSELECT 1 AS\n) AS __korvanest_page LIMIT 500 OFFSET 0");
  const std::size_t close = paged.text.find("\n)") + 2;  // 1-based: the ")"
  EXPECT_EQ(postgres_message_in_user_text("syntax error at or near \")\"", close, paged), "syntax error at end of input");
  EXPECT_EQ(postgres_message_in_user_text("syntax error at or near \")\"\nHINT: h", close, paged),
            "syntax error at end of input\nHINT: h");
  // Inside the statement, a message without a position, or not a syntax error: unchanged.
  EXPECT_EQ(postgres_message_in_user_text("syntax error at or near \"AS\"", 26, paged), "syntax error at or near \"AS\"");
  EXPECT_EQ(postgres_message_in_user_text("syntax error at or near \")\"", 0, paged), "syntax error at or near \")\"");
  EXPECT_EQ(postgres_message_in_user_text("relation \"x\" does not exist", close, paged), "relation \"x\" does not exist");
  // Positions count characters, not bytes.
  const PagedQuery wide = build_paged_query("SELECT 'éé' AS", 500, 0, kPg);
  const std::size_t chars = std::string_view("SELECT * FROM (\nSELECT 'éé' AS\n").size() - 2 + 1;
  EXPECT_EQ(postgres_message_in_user_text("syntax error at or near \")\"", chars, wide), "syntax error at end of input");
  EXPECT_EQ(postgres_message_in_user_text("syntax error at or near \")\"", chars - 2, wide),
            "syntax error at or near \")\"");
}

}  // namespace
}  // namespace korvanest::sql
