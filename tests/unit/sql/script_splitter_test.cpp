/*
 * Checks how a script is cut into statements, both from a whole text and from pieces fed to a
 * stream. The whole-text split is compared with literal lists for each dialect, and then serves as
 * the yardstick for the stream, which has to give the same statements wherever the text is cut. A
 * stream is driven in a fixed order: feed a piece, take statements until next() gives none, and
 * after the last piece call finish() and take the rest. Constructs that belong to a client program
 * and not to the server throw IMPORT_003.
 */
#include "sql/script_splitter.hpp"

#include <string>
#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;
using testing::name_of;
using Statements = std::vector<std::string>;


struct SplitCase {
  SqlDialect dialect;
  std::string_view text;
  // Statements come without their `;` but with the blanks before them, so "SELECT 1; SELECT 2"
  // expects a second entry that starts with a space.
  Statements expected;
};

void run_cases(const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the dialect and text in the message
    // tell which row it was.
    EXPECT_EQ(split_sql_statements(c.text, c.dialect), c.expected) << name_of(c.dialect) << ": " << c.text;
  }
}

TEST(ScriptSplitter, EveryDialect) {
  // Rules that hold under each of the five dialects. A segment of nothing but blanks and comments
  // gives no statement, so ";;\n;" yields an empty list and a trailing comment adds no entry. A
  // comment inside a statement stays in its text. A quote that is never closed runs to the end and
  // takes later `;` with it; that is no error here.
  for (SqlDialect d : {My, Pg, Lite, Ms, Gen}) {
    run_cases({
        {d, "", {}},
        {d, "  \n\t", {}},
        {d, ";;\n;", {}},
        {d, "/* only */ ;\n-- a comment\n;", {}},
        {d, "SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
        {d, "SELECT 1;;\n;", {"SELECT 1"}},
        {d, "SELECT 'a;b'; SELECT 2;", {"SELECT 'a;b'", " SELECT 2"}},
        {d, "SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
        {d, "INSERT INTO t VALUES ('ünïcødé; ✓');", {"INSERT INTO t VALUES ('ünïcødé; ✓')"}},
        {d, "SELECT 1 -- x;\n; SELECT 2", {"SELECT 1 -- x;\n", " SELECT 2"}},
        {d, "SELECT 1; -- trailing\n", {"SELECT 1"}},
    });
  }
}

TEST(ScriptSplitter, Postgresql) {
  // A backslash escapes a quote only in an E string: 'it\' closes at its second quote, E'\';' does
  // not. Dollar tags compare by exact letters, so $body$ cannot close $BODY$, and the dollars in
  // a$b$c belong to a name and open nothing. A surplus `)` must not keep the next `;` from
  // splitting. BEGIN ATOMIC holds its `;` until the matching END, and the END of a CASE is not
  // that one.
  run_cases({
      {Pg, "SELECT 'it\\'; SELECT 1", {"SELECT 'it\\'", " SELECT 1"}},
      {Pg, "SELECT E'\\';'", {"SELECT E'\\';'"}},
      {Pg, "SELECT e'a\\'b;c'; SELECT 2", {"SELECT e'a\\'b;c'", " SELECT 2"}},
      {Pg, "SELECT $1; SELECT $2", {"SELECT $1", " SELECT $2"}},
      {Pg, "AS $body$ BEGIN x := 1; END $body$; SELECT 1", {"AS $body$ BEGIN x := 1; END $body$", " SELECT 1"}},
      {Pg, "AS $$ a; b $$; SELECT 1", {"AS $$ a; b $$", " SELECT 1"}},
      {Pg, "AS $BODY$ a; $body$; b $BODY$; c", {"AS $BODY$ a; $body$; b $BODY$", " c"}},
      {Pg, "SELECT a$b$c; SELECT 2", {"SELECT a$b$c", " SELECT 2"}},
      {Pg, "/* a /* b */ ; */ SELECT 1", {"/* a /* b */ ; */ SELECT 1"}},
      {Pg, "SELECT \"a;b\"; SELECT 2", {"SELECT \"a;b\"", " SELECT 2"}},
      // A ';' inside parentheses belongs to the statement (multi-action rules).
      {Pg, "CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO l VALUES (1); NOTIFY t); SELECT 1",
       {"CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO l VALUES (1); NOTIFY t)", " SELECT 1"}},
      {Pg, "SELECT (1)); SELECT 2", {"SELECT (1))", " SELECT 2"}},
      // SQL-standard function bodies, CASE ... END inside them included.
      {Pg,
       "CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN 1 ELSE 0 END; "
       "SELECT 2; END; SELECT 3",
       {"CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN 1 ELSE 0 END; "
        "SELECT 2; END",
        " SELECT 3"}},
      {Pg, "CREATE PROCEDURE p() begin /* c */ atomic insert into t values (1); end; x",
       {"CREATE PROCEDURE p() begin /* c */ atomic insert into t values (1); end", " x"}},
      // BEGIN alone is a transaction statement, not a body.
      {Pg, "BEGIN; SELECT 1; COMMIT", {"BEGIN", " SELECT 1", " COMMIT"}},
      {Pg, "SELECT 1 AS \"BEGIN\"; SELECT 'BEGIN ATOMIC'; SELECT 2", {"SELECT 1 AS \"BEGIN\"", " SELECT 'BEGIN ATOMIC'", " SELECT 2"}},
      {Pg, "SET standard_conforming_strings = on;\nSELECT 1", {"SET standard_conforming_strings = on", "\nSELECT 1"}},
  });
}

TEST(ScriptSplitter, Mysql) {
  // Here a backslash does escape the quote, so 'it\'; SELECT 1 is one open string to the end. Two
  // dashes start a comment only with a blank after them: "--x;" splits at its `;`, "-- x;" does
  // not. DELIMITER in the middle of a statement is an ordinary name. A plain comment standing
  // alone is dropped, an executable one is not.
  run_cases({
      {My, "SELECT 'it\\'; SELECT 1", {"SELECT 'it\\'; SELECT 1"}},
      {My, "SELECT \"a;\\\"b\"; SELECT `c;d`", {"SELECT \"a;\\\"b\"", " SELECT `c;d`"}},
      {My, "SELECT 1 --x; SELECT 2", {"SELECT 1 --x", " SELECT 2"}},
      {My, "SELECT 1 -- x; SELECT 2", {"SELECT 1 -- x; SELECT 2"}},
      {My, "# note; here\nSELECT 1", {"# note; here\nSELECT 1"}},
      {My, "SELECT delimiter FROM t; SELECT 1", {"SELECT delimiter FROM t", " SELECT 1"}},
      // Executable comments are code the server runs: never dropped.
      {My, "/*!40101 SET NAMES utf8mb4 */;\n/*!40014 SET FOREIGN_KEY_CHECKS=0 */;",
       {"/*!40101 SET NAMES utf8mb4 */", "\n/*!40014 SET FOREIGN_KEY_CHECKS=0 */"}},
      {My, "/*M!999999\\- enable the sandbox mode */;\nSELECT 1", {"/*M!999999\\- enable the sandbox mode */", "\nSELECT 1"}},
      {My, "/*!50001 CREATE VIEW v AS SELECT 1 */;\n/* plain */;", {"/*!50001 CREATE VIEW v AS SELECT 1 */"}},
      {My, "/*!50001 SELECT ';' */; x", {"/*!50001 SELECT ';' */", " x"}},
      // Parentheses do not hold a ';' in MySQL (the client does not count them).
      {My, "SELECT (1; SELECT 2)", {"SELECT (1", " SELECT 2)"}},
  });
}

TEST(ScriptSplitter, SqliteAndSqlServerKeepTheServersQuoting) {
  run_cases({
      {Lite, "SELECT 'it\\'; SELECT 1", {"SELECT 'it\\'", " SELECT 1"}},
      {Lite, "SELECT [a;b], `c;d`; SELECT 2", {"SELECT [a;b], `c;d`", " SELECT 2"}},
      {Lite, "/* a /* b */ ; */ SELECT 1", {" */ SELECT 1"}},
      {Ms, "SELECT [a;b]]c]; SELECT 2", {"SELECT [a;b]]c]", " SELECT 2"}},
      {Ms, "/* a /* b */ ; */ SELECT 1", {"/* a /* b */ ; */ SELECT 1"}},
      {Ms, "GOTO done; SELECT 1", {"GOTO done", " SELECT 1"}},
      {Ms, "CREATE TABLE t (a int)\nGO\nSELECT 1", {"CREATE TABLE t (a int)\nGO\nSELECT 1"}},
      {Gen, "/* a /* b */ ; */ SELECT 1", {" */ SELECT 1"}},
      {Gen, "SELECT [a;b]", {"SELECT [a", "b]"}},
  });
}

TEST(ScriptSplitter, RefusedConstructsNameThePhrase) {
  struct Refusal {
    SqlDialect dialect;
    std::string_view text;
    std::string_view named;
  };
  // These constructs are recognised where a statement or a line begins, in any letter case. The
  // COPY rows show that a comment between FROM and STDIN does not hide the phrase, and the
  // backslash commands show that the message carries the command's own name. The third of them
  // stands inside an unfinished SELECT and is refused as well.
  const std::vector<Refusal> cases = {
      {My, "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END $$", "'DELIMITER'"},
      {My, "SELECT 1;\n  delimiter ;;", "'DELIMITER'"},
      {Ms, "GO", "'GO'"},
      {Ms, "SELECT 1;\ngo\n", "'GO'"},
      {Pg, "COPY public.t (a, b) FROM stdin;\n1\tx\n\\.\n", "'COPY ... FROM stdin'"},
      {Pg, "copy t from /* c */ STDIN with (format text);", "'COPY ... FROM stdin'"},
      {Pg, "SELECT 1;\n\\connect other\nSELECT 2;", "'psql meta-command \\connect'"},
      {Pg, "\\set ON_ERROR_STOP on\nSET x = 1;", "'psql meta-command \\set'"},
      {Pg, "SELECT 1\n\\restrict abc\n;", "'psql meta-command \\restrict'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_app_error([&] { split_sql_statements(c.text, c.dialect); }, ErrorCode::IMPORT_003, c.named);
  }
  // Besides the construct, this message names the dump option that avoids COPY data.
  expect_app_error([] { split_sql_statements("COPY t FROM stdin;", Pg); }, ErrorCode::IMPORT_003, "pg_dump --inserts");
}

// A trigger's body holds statements of its own: the trigger ends at the `;`
// after the body's END (CASE ... END inside does not end the body).
TEST(ScriptSplitter, SqliteTriggerBodiesStayWhole) {
  // Only words outside quotes steer the body: the trigger named "begin" does not open it, and the
  // 'end;' in the string does not close it. In the second row the first END closes the CASE, so
  // the `;` after it stays inside and the split comes at the `;` after the second END.
  run_cases({
      {Lite, "create temp trigger t after insert on x begin select 1; select 2; end; SELECT 3",
       {"create temp trigger t after insert on x begin select 1; select 2; end", " SELECT 3"}},
      {Lite, "CREATE /* c */ TEMPORARY\nTRIGGER t BEFORE DELETE ON x BEGIN SELECT CASE WHEN 1 THEN 2 END; "
             "INSERT INTO log VALUES ('end;'); END;\nINSERT INTO x VALUES (1)",
       {"CREATE /* c */ TEMPORARY\nTRIGGER t BEFORE DELETE ON x BEGIN SELECT CASE WHEN 1 THEN 2 END; "
        "INSERT INTO log VALUES ('end;'); END",
        "\nINSERT INTO x VALUES (1)"}},
      {Lite, "CREATE TRIGGER IF NOT EXISTS \"begin\" AFTER UPDATE ON x BEGIN UPDATE y SET a = 1; END; SELECT 1",
       {"CREATE TRIGGER IF NOT EXISTS \"begin\" AFTER UPDATE ON x BEGIN UPDATE y SET a = 1; END", " SELECT 1"}},
      // BEGIN and END outside a trigger are statements of their own.
      {Lite, "BEGIN; SELECT 1; END;", {"BEGIN", " SELECT 1", " END"}},
  });
}

TEST(ScriptSplitter, LookalikesAreNotRefused) {
  // Each row holds a refused phrase, or the start of one, in a place where it means something
  // else: inside a longer name, in a string, after other words, or under a dialect that does not
  // have the construct. In the last row the guard lines vanish from the output, while the line
  // feed after the first one stays with the statement.
  run_cases({
      {Lite, "CREATE TABLE trigger_log (a); SELECT 'CREATE TRIGGER'", {"CREATE TABLE trigger_log (a)", " SELECT 'CREATE TRIGGER'"}},
      {My, "DELIMITER_X; SELECT 1", {"DELIMITER_X", " SELECT 1"}},
      {Ms, "SELECT 1 AS go", {"SELECT 1 AS go"}},
      {Pg, "COPY t TO stdout; SELECT 'from stdin'", {"COPY t TO stdout", " SELECT 'from stdin'"}},
      {Pg, "INSERT INTO copy_log VALUES ('x') ; SELECT e'\\\\connect'", {"INSERT INTO copy_log VALUES ('x') ", " SELECT e'\\\\connect'"}},
      {My, "SELECT 1;\n\\! not psql", {"SELECT 1", "\n\\! not psql"}},
      // pg_dump's guard lines for psql have nothing to guard here.
      {Pg, "\\restrict k3y\nSET x = 1;\n\\unrestrict k3y\n", {"\nSET x = 1"}},
  });
}

TEST(ScriptSplitter, SlicesPointIntoTheText) {
  const std::string_view text = "  SELECT 1 ;\n-- c\nSELECT 2";
  const auto slices = split_sql_statement_slices(text, Pg);
  // An assertion that stops the test, because the lines below index both slices.
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].begin, 0u);
  // A slice ends on its `;`, not past it: here the first covers 0 to 11, blanks included, and the
  // second starts at 12, one past the `;`. The last has no `;` and ends at the text's size, 26.
  EXPECT_EQ(text[slices[0].end], ';');
  EXPECT_EQ(slices[1].begin, slices[0].end + 1);
  EXPECT_EQ(slices[1].end, text.size());
}

TEST(ScriptSplitter, StartsWithPhrase) {
  const auto& ms = sql_dialect_rules(Ms);
  const auto& lite = sql_dialect_rules(Lite);
  const auto& my = sql_dialect_rules(My);
  EXPECT_TRUE(starts_with_phrase("GO", 0, "GO", ms));
  EXPECT_TRUE(starts_with_phrase("go;", 0, "GO", ms));
  EXPECT_TRUE(starts_with_phrase("Go\n", 0, "GO", ms));
  EXPECT_FALSE(starts_with_phrase("GOTO", 0, "GO", ms));
  EXPECT_FALSE(starts_with_phrase("G", 0, "GO", ms));
  EXPECT_FALSE(starts_with_phrase("DELIMITER_", 0, "DELIMITER", my));
  EXPECT_TRUE(starts_with_phrase("create/**/temp trigger", 0, "CREATE TEMP TRIGGER", lite));
  EXPECT_FALSE(starts_with_phrase("createtemp trigger", 0, "CREATE TEMP TRIGGER", lite));
  EXPECT_FALSE(starts_with_phrase("CREATE TEMP", 0, "CREATE TEMP TRIGGER", lite));
  EXPECT_TRUE(starts_with_phrase("x GO", 2, "GO", ms));
}

// What reaches a MySQL or MariaDB server of a dump statement: a text of
// nothing it would run is not sent (it would fail with "Query was empty").
TEST(ScriptSplitter, MysqlTextThatRunsNothing) {
  // The version decides which numbered comments run: 10.11.19 compares as 101119 and 8.0.36 as
  // 80036. A number equal to the version still runs, one higher does not.
  const std::string_view maria = "10.11.19-MariaDB-0+deb12u1";
  const std::string_view mysql = "8.0.36";
  struct Case {
    std::string_view text;
    std::string_view server;
    // True only if no part of the text would run; one comment that runs is enough to make it
    // false.
    bool nothing;
  };
  // The same comment can differ by server: 99999 is below 101119 and runs on the first, but lies
  // above 80036 and is skipped by the second. The M form runs on MariaDB alone, so with 100616 it
  // is nothing to the other server. An executable comment with only blanks inside counts as
  // nothing, and one without a number runs everywhere.
  const std::vector<Case> cases = {
      {"", maria, true},
      {" ;\n-- c\n# c\n/* c */", maria, true},
      {"/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump", maria, true},
      {"/*M!999999\\- enable the sandbox mode */ \n/*!40101 SET NAMES utf8mb4 */", maria, false},
      {"/*!40101 SET NAMES utf8mb4 */", mysql, false},
      {"/*!99999 SET @x = 1 */", maria, false},
      {"/*!99999 SET @x = 1 */", mysql, true},
      {"/*!999999 SET @x = 1 */", maria, true},
      {"/*!101120 SET @x = 1 */", maria, true},
      {"/*!101119 SET @x = 1 */", maria, false},
      {"/*!80036 SET @x = 1 */", mysql, false},
      {"/*!80037 SET @x = 1 */", mysql, true},
      {"/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY */", maria, false},
      {"/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY */", mysql, true},
      {"/*!   */", maria, true},
      {"/*! SET @x = 1 */", mysql, false},
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=CURRENT_USER */", maria, false},
      {"SELECT 1", maria, false},
      {"'text'", maria, false},
      {"/*!40101 SET NAMES utf8mb4", maria, false},  // unterminated: the server decides
      {"5.5.5 prefix", "5.5.5-10.11.19-MariaDB", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysql_text_runs_nothing(c.text, c.server), c.nothing) << c.server << ": " << c.text;
  }
  // The old replication prefix is not the version of a MariaDB server.
  EXPECT_FALSE(mysql_text_runs_nothing("/*!100000 SET @x = 1 */", "5.5.5-10.11.19-MariaDB"));
}

// Feeds `text` cut at `cuts` (ascending) and takes the statements as they come.
Statements split_in_pieces(std::string_view text, SqlDialect dialect, const std::vector<std::size_t>& cuts) {
  SqlStatementStream stream(dialect);
  Statements out;
  std::size_t from = 0;
  // Takes statements until next() has none to give for the bytes fed so far; an empty answer
  // before finish() means that more text is needed, not that the script is over.
  auto drain = [&] {
    while (auto statement = stream.next()) out.push_back(std::move(*statement));
  };
  for (const std::size_t cut : cuts) {
    // Cuts must ascend and stay within the text: the length is unsigned, and a smaller cut after a
    // larger one would wrap. A cut of 0 feeds an empty piece, which has to be harmless.
    stream.feed(text.substr(from, cut - from));
    from = cut;
    drain();
  }
  stream.feed(text.substr(from));
  drain();
  // A last statement without `;` could still go on in another piece, so it can come out only once
  // finish() has said that there is none. That is why a drain follows.
  stream.finish();
  drain();
  return out;
}

// Scripts whose constructs run across the cut: strings with doubled and
// escaped quotes, dollar-quoted bodies, nested and executable comments,
// BEGIN ATOMIC bodies, parentheses, pg_dump's \restrict guard lines.
const std::vector<SplitCase> kStreamCases = {
    {Pg,
     "\\restrict abc\nSET x = 'a''b;c';\nCREATE FUNCTION f() RETURNS int AS $fn$ BEGIN RETURN 1; END $fn$ LANGUAGE "
     "plpgsql;\n/* a /* ; */ ; */ SELECT E'it\\';s'; CREATE RULE r AS ON INSERT TO t DO ALSO (NOTIFY a; NOTIFY b);\n"
     "CREATE FUNCTION g(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN 1 END; END;\n"
     "SELECT $$;$$; -- c;\nSELECT 'ünï;';\n\\unrestrict abc\n",
     {}},
    {My,
     "SET @a = 'x\\';y'; /*!40101 SET NAMES utf8mb4 */;\n# c;\nINSERT INTO `a;b` VALUES (\"q;\"\"\");--x;\n"
     "SELECT 1",
     {}},
    {Lite, "CREATE TABLE [a;b] (x); INSERT INTO `c` VALUES ('d;''e'); SELECT \"e;f\"", {}},
    {Ms, "SELECT [a;]]b]; /* x /* ; */ ; */ SELECT 'g;''o';\nSELECT 2", {}},
};

TEST(ScriptSplitterStream, GivesTheWholeTextSplitWhereverItIsCut) {
  for (const auto& c : kStreamCases) {
    // The stream rows leave their expected list empty; the split of the whole text takes its
    // place.
    const Statements whole = split_sql_statements(c.text, c.dialect);
    // A guard on the rows themselves: with one or two statements the comparison below would say
    // little about cuts between them.
    ASSERT_GT(whole.size(), 2U) << c.text;
    // Both ends are included, so the first or the second piece is also empty once.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      ASSERT_EQ(split_in_pieces(c.text, c.dialect, {cut}), whole) << name_of(c.dialect) << " cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.text.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(split_in_pieces(c.text, c.dialect, every_byte), whole) << name_of(c.dialect) << " byte by byte";
  }
}

// A dump's DELIMITER lines, as the mysql client reads them: the statements
// between end at the delimiter (also right after a word, "END$$"), `;` and
// the delimiter inside strings and comments are content, and the delimiter
// in force carries over wherever the text is cut.
TEST(ScriptSplitterStream, ReadsTheClientsDelimiterWhenAsked) {
  // Under `;;` the single `;` inside the trigger body is content, as are the `;;` in the string
  // and in the comment, so the statement runs to "END;;". Under `$$` the procedure ends right
  // after END. With `;` back in force the last two statements split as usual. The DELIMITER lines
  // themselves appear in no statement.
  const std::string text =
      "CREATE TABLE t (x INT);\ndelimiter ;;\nCREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN\n"
      "  INSERT INTO a VALUES ('x;;y'); /* ;; */ SET @v = 1;\nEND;;\nDELIMITER $$\n"
      "CREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\nSELECT 2; SELECT 3";
  const Statements expected = {
      "CREATE TABLE t (x INT)",
      "\nCREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN\n  INSERT INTO a VALUES ('x;;y'); /* ;; */ "
      "SET @v = 1;\nEND",
      "\nCREATE PROCEDURE p() BEGIN SELECT 1; END",
      "\nSELECT 2",
      " SELECT 3",
  };
  // Runs the same feed and drain cycle as split_in_pieces, but with the client's delimiter
  // switched on; without that flag the same lines are refused.
  auto split = [&](const std::vector<std::size_t>& cuts) {
    SqlStatementStream stream(My, /*client_delimiter=*/true);
    Statements out;
    std::size_t from = 0;
    auto drain = [&] {
      while (auto statement = stream.next()) out.push_back(std::move(*statement));
    };
    for (const std::size_t cut : cuts) {
      stream.feed(std::string_view(text).substr(from, cut - from));
      from = cut;
      drain();
    }
    stream.feed(std::string_view(text).substr(from));
    stream.finish();
    drain();
    return out;
  };
  for (std::size_t cut = 0; cut <= text.size(); ++cut) ASSERT_EQ(split({cut}), expected) << "cut at " << cut;
  // Without a delimiter after the command the dump is refused.
  SqlStatementStream bare(My, true);
  // feed() and finish() stand outside the check, so neither may throw here. The error has to come
  // from next(), which may first hand out the statement before the command.
  bare.feed("SELECT 1;\nDELIMITER\nSELECT 2");
  bare.finish();
  expect_app_error([&] { while (bare.next()) {} }, ErrorCode::IMPORT_003, "DELIMITER");
}

TEST(ScriptSplitterStream, RefusesWhatTheWholeTextRefusesAndOnlyThat) {
  struct Case {
    SqlDialect dialect;
    std::string text;
    std::string_view refused;  // empty: not refused
  };
  // Refused phrases are paired with longer words that begin alike. With "GO" at the end of one
  // piece and "TO_TABLE_SELECT" in the next, the stream must wait for the following byte before it
  // refuses; the same goes for "stdin" and "_file".
  const std::vector<Case> cases = {
      {Ms, "SELECT 1;\nGO\nSELECT 2", "GO"},
      {Ms, "SELECT 1;\nGOTO_TABLE_SELECT;\nSELECT 2", ""},
      {My, "SELECT 1; DELIMITER //\nSELECT 2", "DELIMITER"},
      {My, "SELECT 1; DELIMITERS_TABLE; SELECT 2", ""},
      {Pg, "SELECT 1;\n\\restrict k\nSELECT 2;\n\\d t\n", "psql meta-command \\d"},
      {Pg, "SELECT 1;\n\\restrict k\nSELECT 2;\n\\unrestrict k\n", ""},
      {Pg, "SELECT 1; COPY t FROM stdin;\n1\n\\.\n", "COPY ... FROM stdin"},
      {Pg, "SELECT 1; COPY t FROM stdin_file; SELECT 2", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      if (c.refused.empty()) {
        EXPECT_EQ(split_in_pieces(c.text, c.dialect, {cut}), split_sql_statements(c.text, c.dialect))
            << c.text << " cut at " << cut;
      } else {
        // The whole run is inside the check because, depending on the cut, the refusal may surface
        // in a different round of feeding and taking.
        expect_app_error([&] { split_in_pieces(c.text, c.dialect, {cut}); }, ErrorCode::IMPORT_003, c.refused);
      }
    }
  }
}

TEST(ScriptSplitterStream, HoldsOnlyTheStatementBeingRead) {
  // Many short statements in pieces of 4 KiB: what is held stays about one
  // piece, however long the script.
  std::string script;
  // The longest of these lines is 37 bytes, so what an unfinished statement carries from one piece
  // to the next is small beside the 4096 bytes of a piece.
  for (int i = 0; i < 20000; ++i) script += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'x;y');\n";
  SqlStatementStream stream(Pg);
  std::size_t given = 0;
  std::size_t most_held = 0;
  for (std::size_t from = 0; from < script.size(); from += 4096) {
    stream.feed(std::string_view(script).substr(from, 4096));
    while (auto statement = stream.next()) ++given;
    // Measured after the statements were taken, when only unfinished text should count. The bound
    // of 4096 + 64 leaves room for one piece and the start of a statement carried over; a stream
    // that kept what it had given out would soon pass it.
    most_held = std::max(most_held, stream.pending_bytes());
    EXPECT_TRUE(stream.needs_input());
  }
  stream.finish();
  while (auto statement = stream.next()) ++given;
  EXPECT_EQ(given, 20000U);
  EXPECT_LT(most_held, 4096U + 64U);
  // After finish() nothing more can be fed, so the stream no longer asks for input even though it
  // has no statement left.
  EXPECT_FALSE(stream.needs_input());

  // One statement far longer than a piece comes out whole.
  std::string big = "INSERT INTO t VALUES ('" + std::string(300000, 'a') + ";');SELECT 1";
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1000; i < big.size(); i += 1000) cuts.push_back(i);
  // The text is cut 300 times inside one string, and the `;` near its end is still content, so two
  // statements come out as from the whole text.
  EXPECT_EQ(split_in_pieces(big, Pg, cuts), split_sql_statements(big, Pg));
}

// Each statement's line is where its own text starts, past the blanks and
// comments before it, wherever the script is cut: line feeds inside strings,
// dollar-quoted bodies and comments count, empty segments (";;") too.
TEST(ScriptSplitterStream, NamesTheLineOnWhichEachStatementStarts) {
  const std::string script =
      "-- head\n\nCREATE TABLE t (x text);\n"             // line 3
      "INSERT INTO t VALUES ('a\nb');;\n;\n"              // line 4
      "/* two\nlines */ CREATE FUNCTION f() RETURNS int\n"  // line 8
      "AS $b$\nBEGIN\n  RETURN 1;\nEND\n$b$ LANGUAGE plpgsql;\r\n"
      "\r\n  SELECT 1; SELECT 2";                            // line 15, twice
  const std::vector<std::uint64_t> expected = {3, 4, 8, 15, 15};
  auto lines_when_cut_at = [&](std::size_t cut) {
    SqlStatementStream stream(Pg);
    std::vector<std::uint64_t> lines;
    // line() speaks of the statement that next() gave last, so it has to be read before the next
    // call.
    auto drain = [&] {
      while (stream.next()) lines.push_back(stream.line());
    };
    stream.feed(std::string_view(script).substr(0, cut));
    drain();
    stream.feed(std::string_view(script).substr(cut));
    drain();
    stream.finish();
    drain();
    return lines;
  };
  for (std::size_t cut = 0; cut <= script.size(); ++cut) {
    ASSERT_EQ(lines_when_cut_at(cut), expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace korvanest::sql
