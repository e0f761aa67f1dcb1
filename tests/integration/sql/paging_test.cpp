// The paging wrapper over a corpus of statements, run on the real servers:
// every page holds at most the limit and exactly the rows of the unwrapped,
// ordered statement at that offset, under the same column names.
#include <gtest/gtest.h>

#include <functional>

#include "sql/auto_limit_wrap.hpp"
#include "sql/sql_classifier.hpp"
#include "sql_servers.hpp"

namespace korvanest::testing::sql {
namespace {

namespace s = korvanest::sql;
using s::ParserDialect;

// The paging counterpart of a server entry: it carries the parser's dialect, which decides how
// quotes and comments in a statement are read and how its page is built.
struct PagingEngine {
  std::string name;
  ParserDialect dialect;
  std::function<std::unique_ptr<Connection>()> connect;
};

const std::vector<PagingEngine>& paging_engines() {
  // Built once, on first use, and returned by reference, so callers may keep references to its
  // entries.
  static const std::vector<PagingEngine> all = {{"postgresql", ParserDialect::Postgresql, connect_postgres},
                                          {"mariadb", ParserDialect::Mysql, connect_mariadb},
                                          {"sqlite", ParserDialect::Sqlite, connect_sqlite}};
  return all;
}

// Tests run in parallel on the same servers: each names its own tables.
void create_corpus(Connection& db, const std::string& prefix) {
  const std::string items = prefix + "_items";
  const std::string tags = prefix + "_tags";
  db.exec("DROP TABLE IF EXISTS " + tags);
  db.exec("DROP TABLE IF EXISTS " + items);
  db.exec("CREATE TABLE " + items + " (id INT PRIMARY KEY, grp INT NOT NULL, name VARCHAR(40), note VARCHAR(40))");
  db.exec("CREATE TABLE " + tags + " (id INT PRIMARY KEY, item_id INT NOT NULL, tag VARCHAR(40))");
  // 57 rows in six groups, so pages of 5, 7 or 10 do not divide the table evenly. Every fourth
  // note is 'a;b', which puts semicolons in the data as well as in the statements.
  for (int i = 1; i <= 57; ++i) {
    db.exec("INSERT INTO " + items + " (id, grp, name, note) VALUES (" + std::to_string(i) + ", " +
            std::to_string(i % 6) + ", 'item " + std::to_string(i) + "', " + (i % 4 == 0 ? "'a;b'" : "'plain'") + ")");
  }
  // (t * 7) % 57 + 1 stays within 1 to 57, so every tag finds an item: t = 1 gives 8 and t = 9
  // gives 7. As 7 and 57 share no factor, the 40 tags belong to 40 different items. Tag ids run
  // from 101 to 140 and never equal an item id, so mixed-up id columns in a join would show.
  for (int t = 1; t <= 40; ++t) {
    db.exec("INSERT INTO " + tags + " (id, item_id, tag) VALUES (" + std::to_string(100 + t) + ", " +
            std::to_string((t * 7) % 57 + 1) + ", 'tag" + std::to_string(t) + "')");
  }
}

// Statements every engine runs, then the dialect's own quoting and comments.
std::vector<std::string> corpus(ParserDialect dialect) {
  // The table names are fixed here, so create_corpus must have run with the prefix "paging". These
  // statements end in an order without ties, or in rows that are all alike: MariaDB reads "id" in
  // double quotes as a string by default, which makes the last one a constant.
  std::vector<std::string> out = {
      "SELECT id, name FROM paging_items ORDER BY id;",
      "SELECT * FROM paging_items WHERE note LIKE '%;%' ORDER BY id -- trailing ; comment",
      "  \n SELECT id FROM paging_items ORDER BY id DESC ;  \n ",
      "/* leading ; comment */ SELECT id FROM paging_items WHERE name <> 'x;y' ORDER BY id; /* done; */",
      "WITH g AS (SELECT grp, count(*) AS n FROM paging_items GROUP BY grp) SELECT * FROM g ORDER BY grp",
      "WITH a AS (SELECT id FROM paging_items WHERE id < 30), b AS (SELECT id FROM a WHERE id > 3) "
      "SELECT * FROM b ORDER BY id",
      // Joins whose columns share a name.
      "SELECT i.id, t.id, t.tag FROM paging_items i JOIN paging_tags t ON t.item_id = i.id ORDER BY t.id",
      "SELECT * FROM paging_items i JOIN paging_tags t ON t.item_id = i.id ORDER BY t.id",
      "SELECT id FROM paging_items UNION SELECT item_id FROM paging_tags ORDER BY 1",
      "SELECT id, (SELECT count(*) FROM paging_tags t WHERE t.item_id = i.id) AS c FROM paging_items i ORDER BY id",
      "SELECT id FROM (SELECT id FROM paging_items ORDER BY id LIMIT 30) s ORDER BY id",
      "SELECT \"id\" FROM paging_items ORDER BY 1",
  };
  switch (dialect) {
    case ParserDialect::Postgresql:
      // Dollar quotes, nested block comments and E strings can all hide a semicolon or a comment
      // opener that a simple scan would take for real. The last statement has an OFFSET of its
      // own, so the page's offset has to count from the rows that remain, 52 of 57.
      out.insert(out.end(), {
                                "SELECT id, $$a;b$$ AS d FROM paging_items ORDER BY id;",
                                "SELECT id, $body$ '; -- $$ $body$ AS d FROM paging_items ORDER BY id",
                                "SELECT id /* a /* ; */ b */ FROM paging_items ORDER BY id; /* x /* y */ */",
                                "SELECT id, E'it\\'s;' AS s FROM paging_items ORDER BY id",
                                "(SELECT id FROM paging_items WHERE id < 10) UNION ALL "
                                "(SELECT id FROM paging_items WHERE id > 50) ORDER BY id",
                                "VALUES (3), (1), (2) ORDER BY 1",
                                "SELECT * FROM paging_items ORDER BY id OFFSET 5",
                            });
      break;
    case ParserDialect::Mysql:
      // Several of these end in a line comment. Anything appended on the same line would become
      // part of that comment, and the limit would silently vanish.
      out.insert(out.end(), {
                                "# comment ;\nSELECT id FROM paging_items ORDER BY id; # done ;",
                                "SELECT id, 'it\\'s;' AS s FROM paging_items ORDER BY id",
                                "SELECT id, \"dq;str\" AS s FROM paging_items ORDER BY id",
                                "SELECT `id`, `name` FROM paging_items ORDER BY id --  ; x",
                                "(SELECT id FROM paging_items WHERE id < 10) UNION ALL "
                                "(SELECT id FROM paging_items WHERE id > 50) ORDER BY id",
                                "VALUES (3), (1), (2) ORDER BY 1",
                            });
      break;
    case ParserDialect::Sqlite:
      // The two VALUES statements have no ORDER BY, so comparing their pages relies on SQLite
      // returning the rows in the same order on each run.
      out.insert(out.end(), {
                                "SELECT [id], `name` FROM paging_items ORDER BY id;",
                                "SELECT id, 'it''s;' AS s FROM paging_items ORDER BY id",
                                "VALUES (3), (1), (2)",
                                "SELECT id FROM paging_items WHERE id > 50 UNION ALL VALUES (1000)",
                            });
      break;
    default: break;
  }
  return out;
}

// Only for failure messages. A NULL prints like the text "NULL", so two rows can look alike here
// and still differ in the comparison, which uses the cells themselves.
std::string describe(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    for (const Cell& c : r) out += (c ? *c : "NULL") + "|";
    out += "\n";
  }
  return out;
}

// Runs each statement unwrapped first and takes that result as the truth, then cuts the expected
// pages out of it in memory and compares them with what the server returns.
TEST(PagingOnServers, PagesMatchTheOrderedStatement) {
  for (const PagingEngine& engine : paging_engines()) {
    SCOPED_TRACE(engine.name);
    auto db = engine.connect();
    create_corpus(*db, "paging");
    for (const std::string& sql : corpus(engine.dialect)) {
      SCOPED_TRACE(sql);
      // The wrapper is meant only for statements the classifier lets through, so a wrong verdict
      // stops the test before any page is built.
      ASSERT_EQ(s::classify_sql_for_auto_limit(sql, engine.dialect), s::AutoLimitDecision::MayLimit);
      Result full;
      ASSERT_NO_THROW(full = db->run(sql));
      ASSERT_FALSE(full.rows.empty());
      const std::uint64_t n = full.rows.size();
      // Covers a first page, an overlapping one, the last row alone, a page that runs past the
      // end, one that starts past it, a limit above the total, and a limit of zero. The numbers
      // are unsigned, so n - 2 would wrap around for a single row; the smallest result in the
      // corpus has three.
      const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {
          {5, 0}, {5, 3}, {1, n - 1}, {7, n - 2}, {10, n + 5}, {n + 10, 0}, {0, 0}};
      for (const auto& [limit, offset] : pages) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " offset " + std::to_string(offset));
        const std::string paged_sql = s::build_paged_query_sql(sql, limit, offset, engine.dialect);
        Result page;
        ASSERT_NO_THROW(page = db->run(paged_sql)) << paged_sql;
        EXPECT_LE(page.rows.size(), limit);
        // Both ends are cut to n so that the iterators stay within the result. With n = 57, limit
        // 7 at offset 55 gives rows 55 to 57, two in all; offset 62 gives 57 for both ends, an
        // empty page.
        const auto from = std::min<std::uint64_t>(offset, n);
        const auto to = std::min<std::uint64_t>(offset + limit, n);
        const std::vector<Row> expected(full.rows.begin() + static_cast<std::ptrdiff_t>(from),
                                        full.rows.begin() + static_cast<std::ptrdiff_t>(to));
        EXPECT_EQ(page.rows, expected) << paged_sql << "\n got:\n"
                                       << describe(page.rows) << " expected:\n"
                                       << describe(expected);
        // Also checked for the empty pages: the column names must be there even when no row is.
        EXPECT_EQ(page.columns, full.columns) << paged_sql;
      }
    }
  }
}

// Why MariaDB is paged without a derived table: a join that shares a column
// name cannot be one, and the derived form would lose the ORDER BY.
TEST(PagingOnServers, MariadbRefusesDerivedTablesWithDuplicateNames) {
  auto db = connect_mariadb();
  create_corpus(*db, "dupcol");
  const std::string join = "SELECT i.id, t.id FROM dupcol_items i JOIN dupcol_tags t ON t.item_id = i.id ORDER BY t.id";
  // Written as try and catch because the error code matters, not just that something was thrown.
  // ADD_FAILURE records the failure without throwing, so the handler does not see it.
  try {
    db->run("SELECT * FROM (\n" + join + "\n) AS __korvanest_page LIMIT 5 OFFSET 0");
    ADD_FAILURE() << "the derived table was accepted";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.code, "1060") << e.what();  // Duplicate column name
  }
  // The same join works through the builder. It has 40 rows, one for each tag, so a page of five
  // is full.
  EXPECT_EQ(db->rows(s::build_paged_query_sql(join, 5, 0, ParserDialect::Mysql)).size(), 5u);
}

// Statements the classifier keeps away from the wrapper: the servers either
// refuse the wrapped form or the statement changes data.
TEST(PagingOnServers, StatementsThatAreNeverWrapped) {
  auto pg = connect_postgres();
  pg->exec("DROP TABLE IF EXISTS never_wrapped_src");
  pg->exec("DROP TABLE IF EXISTS never_wrapped_copy");
  pg->exec("CREATE TABLE never_wrapped_src (id int PRIMARY KEY)");
  pg->exec("INSERT INTO never_wrapped_src VALUES (1), (2), (3)");

  // Starts like a query but creates a table, so the first keyword alone does not decide the class.
  const std::string into = "SELECT * INTO never_wrapped_copy FROM never_wrapped_src";
  EXPECT_EQ(s::classify_sql_for_auto_limit(into, ParserDialect::Postgresql), s::AutoLimitDecision::NotAQuery);
  EXPECT_FALSE(s::classify_sql_statement(into, ParserDialect::Postgresql).read_only);
  EXPECT_THROW(pg->run(s::build_paged_query_sql(into, 10, 0, ParserDialect::Postgresql)), ServerError);

  // Starts with WITH and ends in a plain SELECT, yet the DELETE inside takes effect. Only a look
  // into the CTE body tells it from a read.
  const std::string delete_cte = "WITH d AS (DELETE FROM never_wrapped_src WHERE id = 1 RETURNING id) SELECT * FROM d";
  EXPECT_EQ(s::classify_sql_for_auto_limit(delete_cte, ParserDialect::Postgresql), s::AutoLimitDecision::NotAQuery);
  EXPECT_FALSE(s::classify_sql_statement(delete_cte, ParserDialect::Postgresql).read_only);
  EXPECT_EQ(pg->rows(delete_cte).size(), 1u);  // it does delete
  // Three rows were inserted and one deleted. Classifying and wrapping ran nothing against this
  // table before that, so the count reflects the single direct run.
  EXPECT_EQ(pg->rows("SELECT count(*) FROM never_wrapped_src")[0][0], Cell("2"));

  auto my = connect_mariadb();
  const std::string my_into = "SELECT 1 INTO @korvanest_v";
  EXPECT_EQ(s::classify_sql_for_auto_limit(my_into, ParserDialect::Mysql), s::AutoLimitDecision::NotAQuery);
  // The derived form is written out by hand here, since the builder pages MariaDB without one.
  EXPECT_THROW(my->run("SELECT * FROM (\n" + my_into + "\n) AS __korvanest_page LIMIT 1 OFFSET 0"), ServerError);
}

// A statement the server refuses: what it says about the paged form, told
// about the statement, is what it says about the statement alone.
TEST(PagingOnServers, ErrorsNameTheStatementNotThePagedForm) {
  // The mistakes sit at the end of the text, where a server would run on into whatever the paged
  // form adds, and some statements span several lines, because MariaDB's syntax errors give a line
  // number. The long one leaves much text after the error, which the message quotes only in part.
  const std::vector<std::string> broken = {
      "SELECT * FROM paging_err WHERE",
      "SELECT id\nFROM paging_err\nWHERE",
      "SELECT id FROM paging_err ORDER",
      "SELECT id FROM paging_err WHERE id IN (1, 2",
      "SELECT id FROM paging_err WHERE id = 1 AND name = xxx yyy zzz qqq www eee rrr ttt yyy uuu iii ooo ppp aaa sss "
      "ddd fff ggg hhh jjj kkk lll",
      "SELECT id,\n  name AS\nFROM paging_err",
      "SELECT 'open",
  };
  auto my = connect_mariadb();
  // The table has to exist, so that the refusals come from the broken syntax. It is kept between
  // runs, as no statement here gets to change it.
  my->exec("CREATE TABLE IF NOT EXISTS paging_err (id INT PRIMARY KEY, name VARCHAR(10))");
  auto pg = connect_postgres();
  pg->exec("CREATE TABLE IF NOT EXISTS paging_err (id INT PRIMARY KEY, name VARCHAR(10))");
  // Returns the error as a value so that two refusals can be compared. If the server accepts the
  // statement, the failure is recorded and a blank error lets the loop go on.
  const auto refusal = [](Connection& db, const std::string& sql) -> ServerError {
    try {
      db.run(sql);
    } catch (const ServerError& e) {
      return e;
    }
    ADD_FAILURE() << "the server ran " << sql;
    return ServerError("", "");
  };
  for (const std::string& sql : broken) {
    SCOPED_TRACE(sql);
    const auto my_paged = s::build_paged_query(sql, 500, 0, ParserDialect::Mysql);
    // For MariaDB the whole message is translated, since the quoted text and the line number are
    // both inside it. The plain statement is then refused by the same connection, and the two
    // texts must be equal.
    EXPECT_EQ(s::mysql_message_in_user_text(refusal(*my, my_paged.text).what(), my_paged), refusal(*my, sql).what())
        << my_paged.text;
    if (sql == "SELECT 'open") continue;  // an open string reads to the end of the paged form on PostgreSQL too
    const auto pg_paged = s::build_paged_query(sql, 500, 0, ParserDialect::Postgresql);
    const ServerError on_page = refusal(*pg, pg_paged.text);
    // PostgreSQL reports the position apart from the message, so the translation takes both. Only
    // the primary text is compared, not the position.
    EXPECT_EQ(s::postgres_message_in_user_text(on_page.primary, on_page.position, pg_paged), refusal(*pg, sql).primary)
        << pg_paged.text;
  }
}

}  // namespace
}  // namespace korvanest::testing::sql
