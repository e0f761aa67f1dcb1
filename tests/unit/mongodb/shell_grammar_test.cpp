// The grammar alone: which texts parse, the tree they give, and the exact
// six-line text of a refusal.
#include <gtest/gtest.h>

#include <string>

#include "providers/database/mongodb/command/shell_grammar.hpp"

namespace mongo = korvanest::providers::database::mongodb;
using mongo::MongoShellRule;
using mongo::ShellNode;

namespace {

// The tree as "rule(child child)" with leaf texts in quotes: compact enough to
// compare whole trees in a table.
std::string render(const ShellNode& n, std::string_view in) {
  // A node's own text is printed only if it has no children: an empty object appears as
  // object'{}', while one with content appears as object(pair(...)).
  std::string out(mongo::shell_rule_name(n.rule));
  if (n.children.empty()) {
    // The end marker is printed by name alone, which is why the expected trees end in a bare EOI.
    if (n.rule != MongoShellRule::EOI) out += "'" + std::string(n.text(in)) + "'";
    return out;
  }
  out += "(";
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    // Puts the blank between children only, so there is none after "(" or before ")".
    if (i) out += " ";
    out += render(n.children[i], in);
  }
  return out + ")";
}

std::string parse_tree(std::string_view text) {
  const auto result = mongo::parse_shell_statement(text);
  // A refused text comes back as "ERROR" and its message, so a failing row shows why the parse
  // stopped instead of throwing from std::get.
  if (const auto* e = std::get_if<mongo::ShellSyntaxError>(&result)) return "ERROR\n" + e->to_string();
  // Nodes take their text out of the string passed in, so this must be the same string that was
  // parsed.
  return render(std::get<ShellNode>(result), text);
}

std::string error_text(std::string_view text) {
  const auto result = mongo::parse_shell_statement(text);
  const auto* e = std::get_if<mongo::ShellSyntaxError>(&result);
  // The word "parsed" matches no expected error, so a text accepted by mistake fails with a
  // readable result.
  return e ? e->to_string() : "parsed";
}

bool parses(std::string_view text) { return std::holds_alternative<ShellNode>(mongo::parse_shell_statement(text)); }

// A collection takes every dotted name but the last, so system.users stays one leaf. Keywords
// match as whole words only: newDate is one ident and trueValue a bare_ident, while a comment is
// enough to separate new from Date. A call without arguments has no args node, and a regular
// expression without flags still has an empty regex_flags.
TEST(ShellGrammar, TreesOfTypicalStatements) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"show dbs", "query(show_cmd(show_target'dbs') EOI)"},
      {"showdbs", "query(show_cmd(show_target'dbs') EOI)"},
      {"db.users.find()", "query(db_cmd(dotted(collection'users' method_call(ident'find'))) EOI)"},
      {"db.system.users.find({}).limit(5)",
       "query(db_cmd(dotted(collection'system.users' method_call(ident'find' args(value(object'{}'))) "
       "method_call(ident'limit' args(value(number'5'))))) EOI)"},
      {"db.getCollectionNames()", "query(db_cmd(dotted(method_call(ident'getCollectionNames'))) EOI)"},
      {"db['order-items'].find()",
       "query(db_cmd(bracket_coll(string(sq_inner'order-items') method_call(ident'find'))) EOI)"},
      {"db[\"a\"].f()", "query(db_cmd(bracket_coll(string(dq_inner'a') method_call(ident'f'))) EOI)"},
      {"db . users . find ( { a : 1 } )",
       "query(db_cmd(dotted(collection'users' method_call(ident'find' args(value(object(pair(key(ident'a') "
       "value(number'1')))))))) EOI)"},
      {"db.c.f(new  /*x*/ Date(), newDate())",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(call(new_kw'new' ident'Date')) "
       "value(call(ident'newDate')))))) EOI)"},
      {"db.c.f(/a\\/b/i, /a/)",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(regex(regex_body'a\\/b' "
       "regex_flags'i')) value(regex(regex_body'a' regex_flags'')))))) EOI)"},
      {"db.c.f(true, trueValue, null, nullish, True)",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(boolean'true') "
       "value(bare_ident'trueValue') value(null'null') value(bare_ident'nullish') value(bare_ident'True'))))) EOI)"},
      {"db.c.f(-0, 007, 1.5e10, 2E-3, 1e+5)",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(number'-0') value(number'007') "
       "value(number'1.5e10') value(number'2E-3') value(number'1e+5'))))) EOI)"},
      {"db.c.f(\"a\\\"b\")",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(string(dq_inner'a\\\"b')))))) EOI)"},
      // A line comment where a value would start: the regular expression is never tried.
      {"db.c.find(//x\n{})",
       "query(db_cmd(dotted(collection'c' method_call(ident'find' args(value(object'{}'))))) EOI)"},
      {"db.c.f({,}, [,], 1,)",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(object'{,}') value(array'[,]') "
       "value(number'1'))))) EOI)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tree(c.text), c.tree) << c.text;
}

TEST(ShellGrammar, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"show databases", true},     {"show collections", true},   {"SHOW DBS", false},
      {"db['x']", false},           {"db.my-coll.find()", false}, {"db.users .find()", true},
      {"db.sys .users.find()", false}, {"db.c.find();;  ; // done", true}, {"db.c.find() /* end */", true},
      {"db.c.f({a: 1,})", true},    {"db.c.f([1,])", true},       {"db.c.f(,)", false},
      {"db.c.f({$set: {a: 1}})", true}, {"db.c.f({_id: 1})", true}, {"db.c.f({\"a.b\": 1})", true},
      {"db.c.f({'x y': 1})", true}, {"db.c.f({a.b: 1})", false},  {"db.c.f({1: 2})", false},
      {"db.c.f(+1)", false},        {"db.c.f(.5)", false},        {"db.c.f(1.)", false},
      {"db.c.f(/a/g1)", false},     {"db.c.f(/[/]/, /a[x/]b/)", true}, {"db.c.f(/a\nb/)", false},
      {"db.c.f(/a\\\nb/)", false}, {"db.c.f(/[/)", false},     {"db.c.f('line\nbreak')", true}, {"db.c.f('open)", false},
      {"db.c.f() /* open", false},  {"db.c.f(/* a /* b */ 1)", true}, {"db.café.find()", false},
      {"db.c.f('café ☕')", true},  {"db.c.f(/é+/)", true},       {"db.orders", false},
      {"", false},                  {"db.c.f()\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;
}

// Columns count characters, not bytes: in the last row x is at column 13 although é takes two
// bytes. The caret line repeats a tab from the source line, so the caret stays aligned whatever
// the tab width.
TEST(ShellGrammar, SixLineErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"show tables", " --> 1:6\n  |\n1 | show tables\n  |      ^---\n  |\n  = expected show_target"},
      {"hello", " --> 1:1\n  |\n1 | hello\n  | ^---\n  |\n  = expected query"},
      {"db.a.find() db.b.find()",
       " --> 1:13\n  |\n1 | db.a.find() db.b.find()\n  |             ^---\n  |\n  = expected EOI"},
      // A CR LF pair is one line break; the error lies past it, at the end.
      {"db.c.find(\r\n", " --> 2:1\n  |\n2 | \n  | ^---\n  |\n  = expected value"},
      {"db.c.find(\r\n\t{a:}", " --> 2:5\n  |\n2 | \t{a:}\n  | \t   ^---\n  |\n  = expected value"},
      {"db.c.f(,)", " --> 1:8\n  |\n1 | db.c.f(,)\n  |        ^---\n  |\n  = expected value"},
      // Literals are never recorded: the furthest rule that failed is at x,
      // where every other kind of value was tried. Columns count characters.
      {"db.c.f('é', x y)",
       " --> 1:13\n  |\n1 | db.c.f('é', x y)\n  |             ^---\n  |\n"
       "  = expected new_kw, object, array, string, regex, number, boolean, or null"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.error) << c.text;
}

TEST(ShellGrammar, LineNumbersWidenTheMargin) {
  std::string text;
  for (int i = 0; i < 11; ++i) text += "\n";
  text += "db.c.f(";
  EXPECT_EQ(error_text(text), "  --> 12:8\n   |\n12 | db.c.f(\n   |        ^---\n   |\n   = expected value");
}

TEST(ShellGrammar, ExpectedListsJoinTwoAndMore) {
  // At "db" followed by nothing both access forms are possible.
  EXPECT_EQ(error_text("db"), " --> 1:3\n  |\n1 | db\n  |   ^---\n  |\n  = expected bracket_coll or dotted");
  // The error stays at the 1 in column 15, not at the end of the text, because the missing brace
  // is a literal and is not recorded. The number rule matched there, so number is absent from the
  // list.
  EXPECT_EQ(error_text("db.c.find({a: 1"),
            " --> 1:15\n  |\n1 | db.c.find({a: 1\n  |               ^---\n  |\n"
            "  = expected call, object, array, string, or regex");
}

TEST(ShellGrammar, DeepNestingIsASyntaxErrorNotACrash) {
  // The limit on depth must stop the parser long before 10000 levels of recursion could exhaust
  // the stack.
  const std::string deep = "db.c.f(" + std::string(10000, '[');
  const std::string text = error_text(deep);
  // Only the line is pinned; the column where the limit is reached is left open.
  EXPECT_NE(text.find(" --> 1:"), std::string::npos) << text;
  EXPECT_NE(text.find("= nesting deeper than 256 levels"), std::string::npos) << text;
  // Just inside the bound still parses.
  const std::string fine = "db.c.f(" + std::string(255, '[') + std::string(255, ']') + ")";
  EXPECT_TRUE(parses(fine));
  // Repeats the check with objects, whose nesting passes through pairs and values, so the limit
  // has to hold on that path as well as for arrays.
  std::string objects = "db.c.f(";
  for (int i = 0; i < 5000; ++i) objects += "{a:";
  EXPECT_NE(error_text(objects).find("nesting deeper"), std::string::npos);
}

}  // namespace
