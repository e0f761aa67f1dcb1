/*
 * Checks which statement of a script a cursor belongs to, where the statement spans lie, and how
 * refusals are worded for an editor. A case marks the cursor inside the text itself; the helper
 * takes the mark out, asks script_statement_spans for byte ranges and statement_at_cursor for an
 * index into them, then cuts that range from the text. Text, spans and cursor must describe the
 * same bytes, so the mark goes before the spans are computed. A text with a refused construct
 * throws instead of returning spans.
 */
#include "sql/script_cursor.hpp"

#include <string>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

// The text with `|` where the cursor stands; the statement expected there
// as its span's text, "" for none.
struct CursorCase {
  SqlDialect dialect;
  std::string_view marked;
  std::string_view expected;
};

// Needs a bar in the text and takes the first one: in "select 1|; select 2" the cursor is 8, and
// once the bar is gone the `;` stands at that offset. Without a bar, erase would get npos and
// throw out_of_range.
std::string statement_under(SqlDialect dialect, std::string_view marked) {
  const std::size_t cursor = marked.find('|');
  std::string text(marked);
  text.erase(cursor, 1);
  const auto spans = script_statement_spans(text, dialect);
  const auto at = statement_at_cursor(text, spans, cursor);
  if (!at) return "";
  // The end is one past the span's last byte and takes in the closing `;` where there is one.
  return text.substr(spans[*at].begin, spans[*at].end - spans[*at].begin);
}

TEST(ScriptCursor, PicksTheStatementUnderTheCursor) {
  // Between two statements the neighbouring bytes decide. In "select 1;| select 2" the cursor 9 is
  // the first span's end and a blank follows, so the first is picked; without the blank the second
  // span begins at 9 and wins.
  const CursorCase cases[] = {
      {Pg, "|", ""},
      {Pg, "  -- only a comment |\n", ""},
      {Pg, "select 1 as a; sel|ect 2 as b, 3 as c", "select 2 as b, 3 as c"},
      {Pg, "|select 1; select 2", "select 1;"},
      {Pg, "select 1|; select 2", "select 1;"},
      {Pg, "select 1;| select 2", "select 1;"},
      {Pg, "select 1;|select 2", "select 2"},
      {Pg, "select 1;   |\nselect 2;", "select 1;"},
      {Pg, "select 1;\n|\nselect 2;", "select 2;"},
      {Pg, "select 1;\n\nselect 2;\n\n|", "select 2;"},
      {Pg, "\n\n|  select 1;\nselect 2;", "select 1;"},
      {Pg, "select 1;;|;\nselect 2", "select 1;"},
      {Pg, "select 1;\n;;\n|;select 2", "select 2"},
      // A `;` inside a construct does not end the statement the cursor is in.
      {Pg, "select 'a;|b'; select 2", "select 'a;b';"},
      {Pg, "select $x$ ; $x$;\nselect 2 -- ;|\n;", "select 2 -- ;\n;"},
      {Pg, "/* note; */ select |1; select 2", "/* note; */ select 1;"},
      {My, "select \"a;b\" |# c;\n; select 2", "select \"a;b\" # c;\n;"},
      {Lite, "select [a;b]|; select 2", "select [a;b];"},
      // Bytes of characters beyond ASCII count as bytes.
      {Pg, "select 'Zürich 😀';\nselect |2", "select 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statement_under(c.dialect, c.marked), c.expected) << c.marked;
  }
}

TEST(ScriptCursor, SpansKeepTheStatementsOwnText) {
  const std::string text = "  select 1 ;\n\n-- two\nselect 2  \n";
  const auto spans = script_statement_spans(text, Pg);
  ASSERT_EQ(spans.size(), 2u);
  // text_end stops before the `;` (offset 11 here), so the blank at 10 stays in. For the last
  // statement it runs to the text's end at 32, while its end leaves out the trailing blanks and is
  // 29.
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].text_end - spans[0].begin), "select 1 ");
  EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin), "-- two\nselect 2");
  EXPECT_EQ(spans[1].text_end, text.size());
}

TEST(ScriptCursor, ARefusedConstructIsAnError) {
  testing::expect_app_error([] { script_statement_spans("DELIMITER //\nselect 1 //", My); }, ErrorCode::IMPORT_003,
                            "DELIMITER");
}

// The editor's words for a refused text name what to do in the editor, not
// in a dump file.
TEST(ScriptCursor, RefusalsAreToldForTheEditor) {
  struct Case {
    SqlDialect dialect;
    std::string_view text;
    std::string_view starts;
  };
  const std::vector<Case> cases = {
      {My, "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END//\nDELIMITER ;", "DELIMITER is a command of the mysql client"},
      {Ms, "SELECT 1;\nGO\nSELECT 2", "GO separates batches"},
      {Pg, "COPY t FROM stdin;\n1\n\\.", "COPY ... FROM stdin reads its rows from psql's input"},
      {Pg, "\\dt\nSELECT 1", "\\dt is a psql command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    try {
      script_statement_spans(c.text, c.dialect);
      // Reached only when nothing was thrown; without it a text that is accepted would pass
      // unnoticed.
      ADD_FAILURE() << "not refused";
    } catch (const AppError& e) {
      const std::string message = editor_refusal_message(e);
      EXPECT_TRUE(message.starts_with(c.starts)) << message;
      EXPECT_EQ(message.find("re-import"), std::string::npos) << message;
    }
  }
  // Any other error keeps its own words.
  EXPECT_EQ(editor_refusal_message(AppError(ErrorCode::IMPORT_002, "bad bytes")), "bad bytes");
}

}  // namespace
}  // namespace korvanest::sql
