#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/backup_restore/utils/psql_script_scan.hpp"

namespace korvanest::providers::backup_restore {
namespace {

// Which backslash commands psql would run: one in a string, a dollar body,
// a comment or COPY data is no command; one anywhere else is, whatever the
// line holds before it.
TEST(PsqlScriptScan, FindsTheCommandsPsqlWouldRun) {
  struct Case {
    const char* name;
    std::string script;
    std::string refused;  // "" when the script passes; else the name
    std::uint64_t line = 0;
  };
  const std::vector<Case> cases = {
      {"shell command", "SELECT 1;\n\\! env > /tmp/x\n", "\\!", 2},
      {"after a statement on its line", "SELECT 1; \\! id\n", "\\!", 1},
      {"inside a statement", "SELECT 1 \\g /tmp/out\n", "\\g", 1},
      {"output file", "\\o /tmp/out\nSELECT 1;\n", "\\o", 1},
      {"setting a variable", "\\set ON_ERROR_STOP off\n", "\\set", 1},
      {"include", "\\i other.sql\n", "\\i", 1},
      {"copy through psql", "\\copy t to '/tmp/t'\n", "\\copy", 1},
      {"connect elsewhere", "\\connect other\n", "\\connect", 1},
      {"connect with options", "\\connect -reuse-previous=on \"dbname='other'\"\n", "\\connect", 1},
      {"restrict key with more text", "\\restrict abc \\! id\n", "\\restrict", 1},
      {"restrict not at a line start", "SELECT 1; \\restrict abc\n", "\\restrict", 1},
      {"in a plain string", "SELECT '\\! id';\n", ""},
      {"in an E string", "SELECT E'it\\'s \\\\! id';\n", ""},
      {"in a dollar body", "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $b$ SELECT '\n\\! id\n' $b$;\n", ""},
      {"in a quoted name", "CREATE TABLE \"a\\!b\" (x int);\n", ""},
      {"in comments", "-- \\! id\n/* \\! id /* nested */ \\! id */ SELECT 1;\n", ""},
      {"in COPY data", "COPY t (a, b) FROM stdin;\n1\t\\N\n\\! id\n2\tC:\\\\dir\n\\.\nSELECT 1;\n", ""},
      {"after COPY data", "COPY t FROM stdin;\n1\n\\.\n\\! id\n", "\\!", 4},
      {"COPY to stdout has no data", "COPY t TO stdout;\n\\! id\n", "\\!", 2},
      {"FROM stdin inside a query is no data",
       "COPY (SELECT stdin FROM stdin) TO stdout;\n\\! id\n", "\\!", 2},
      {"after the COPY statement on its line", "COPY t FROM stdin; \\! id\n1\n\\.\n", "\\!", 1},
      // With standard_conforming_strings off, psql reads '\'' as one quote
      // inside the string and the command after it as a command.
      {"hidden from one string rule", "SELECT '\\'' ; \\! id '\n", "\\!", 1},
      {"pg_dump's guard lines", "\\restrict Xy12\nSELECT 1;\n\\unrestrict Xy12\n", ""},
      {"connect to the target", "\\connect shop\nSELECT 1;\n", ""},
      {"connect to a quoted target", "\\connect \"shop\"\n", ""},
      {"connect with pg_dump's connection string", "\\connect -reuse-previous=on \"dbname='shop'\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PsqlScriptScan scan = scan_psql_script(c.script, "shop");
    if (c.refused.empty()) {
      EXPECT_FALSE(scan.refused) << scan.refused->second;
      continue;
    }
    ASSERT_TRUE(scan.refused);
    EXPECT_EQ(scan.refused->second, c.refused);
    EXPECT_EQ(scan.refused->first, c.line);
    const auto message = psql_script_refusal(scan);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find(c.refused + " on line " + std::to_string(c.line)), std::string::npos) << *message;
  }
}

TEST(PsqlScriptScan, NamesTheAllowedLinesByteForByte) {
  const std::string script = "\\restrict K1\nSET x = 1;\n\\connect \"shop\"\nSELECT 1;\n\\unrestrict K1";
  const PsqlScriptScan scan = scan_psql_script(script, "shop");
  ASSERT_FALSE(scan.refused);
  std::vector<std::string> lines;
  for (auto [b, e] : scan.allowed_lines) lines.push_back(script.substr(b, e - b));
  EXPECT_EQ(lines, (std::vector<std::string>{"\\restrict K1\n", "\\connect \"shop\"\n", "\\unrestrict K1"}));
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
