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
      // A script that switches the rule is read under the rule it set.
      {"switched off, an escaped quote then a command", "SET standard_conforming_strings = off;\nSELECT 'it\\'s';\n\\! id\n",
       "\\!", 3},
      {"switched off past an E string", "SELECT E'x\\\\';\nSET standard_conforming_strings TO 'off';\nSELECT 'a\\' ';\n\\! id\n",
       "\\!", 4},
      {"reset leaves either rule", "SET standard_conforming_strings = on;\nRESET standard_conforming_strings;\n"
                                   "SELECT 'it\\'s';\n\\! id\n", "\\!", 4},
      {"set_config leaves either rule", "SELECT set_config('standard_conforming_strings', 'off', false);\n"
                                        "SELECT 'it\\'s';\n\\! id\n", "\\!", 3},
      // Switches the text does not spell out: the rest is read both ways.
      {"set_config of a name built from parts",
       "SET standard_conforming_strings = on;\nSELECT set_config('standard_conforming_' || 'strings', 'off', false);\n"
       "SELECT 'a\\' ';\n\\! id\n", "\\!", 4},
      {"a DO block", "SET standard_conforming_strings = on;\n"
                     "DO $$BEGIN PERFORM set_config('standard_conforming_strings', 'off', false); END$$;\n"
                     "SELECT 'a\\' ';\n\\! id\n", "\\!", 4},
      {"a function that may switch", "SET standard_conforming_strings = on;\n"
                                     "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$SELECT 1$$;\nSELECT f();\n"
                                     "SELECT 'a\\' ';\n\\! id\n", "\\!", 5},
      {"pg_dump's header and backslashes in its data",
       "SET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', '', false);\n"
       "INSERT INTO t VALUES ('C:\\');\nINSERT INTO t VALUES ('x\\y');\n", ""},
      {"a new session sets its rule again",
       "\\connect shop\nSET standard_conforming_strings = on;\nINSERT INTO t VALUES ('C:\\');\n"
       "INSERT INTO t VALUES ('x\\y');\n", ""},
      {"pg_dump's rule and backslashes in its data",
       "SET standard_conforming_strings = on;\nINSERT INTO t VALUES ('C:\\');\nINSERT INTO t VALUES ('x\\y');\n", ""},
      {"each part under its own rule",
       "SET standard_conforming_strings = on;\nSELECT 'C:\\';\nSET standard_conforming_strings = off;\n"
       "SELECT 'it\\'s';\nSET standard_conforming_strings = on;\nSELECT 'D:\\';\n", ""},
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
    const auto message = psql_script_refusal(scan, true);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find(c.refused + " on line " + std::to_string(c.line)), std::string::npos) << *message;
  }
}

// Each new session may start under either rule; readings that meet at the
// same place under the same rule go on as one, so many sessions pass and a
// command after the last one is still found.
TEST(PsqlScriptScan, ManySessionsAreReadOnceUnderEachRule) {
  std::string script;
  for (int i = 0; i < 40; ++i) script += "\\connect shop\nSELECT 1;\n";
  EXPECT_FALSE(scan_psql_script(script, "shop").refused);
  script += "SELECT 'a\\' ';\n\\! id\n";
  const PsqlScriptScan scan = scan_psql_script(script, "shop");
  ASSERT_TRUE(scan.refused);
  EXPECT_EQ(scan.refused->second, "\\!");
  EXPECT_EQ(scan.refused->first, 82u);
}

TEST(PsqlScriptScan, NamesTheAllowedLinesByteForByte) {
  const std::string script = "\\restrict K1\nSET x = 1;\n\\connect \"shop\"\nSELECT 1;\n\\unrestrict K1";
  const PsqlScriptScan scan = scan_psql_script(script, "shop");
  ASSERT_FALSE(scan.refused);
  std::vector<std::string> lines;
  for (auto [b, e] : scan.allowed_lines) lines.push_back(script.substr(b, e - b));
  EXPECT_EQ(lines, (std::vector<std::string>{"\\restrict K1\n", "\\connect \"shop\"\n", "\\unrestrict K1"}));
}

// What makes psql read bytes otherwise than the scan: a NUL byte ends
// psql's line, and after a switch to an encoding whose second bytes can be
// ASCII a quote or backslash may belong to a character. They refuse the
// script only where psql cannot be put in its restricted mode.
TEST(PsqlScriptScan, NotesWhatMakesPsqlReadBytesOtherwise) {
  struct Case {
    const char* name;
    std::string script;
    std::uint64_t nul_line = 0;       // 0: none
    std::uint64_t encoding_line = 0;  // 0: none
  };
  const std::vector<Case> cases = {
      {"NUL byte joining lines", std::string("SELECT 1;\nSELECT 1 \0/*\n\\! id\n*/\n", 23), 2, 0},
      {"pg_dump's own encoding line", "SET client_encoding = 'UTF8';\nSELECT 1;\n", 0, 0},
      {"another safe encoding", "SET client_encoding TO 'LATIN1';\nSET NAMES 'EUC_JP';\n", 0, 0},
      {"SJIS", "SELECT 1;\nSET client_encoding = 'SJIS';\nSELECT E'\x95\\';\n\\! id\n", 0, 2},
      {"an alias spelled otherwise", "SET client_encoding = 'Shift_JIS_2004';\n", 0, 1},
      {"BIG5 by SET NAMES", "SET NAMES big5;\n", 0, 1},
      {"GBK as SESSION", "SET SESSION client_encoding = gbk;\n", 0, 1},
      {"set_config by name", "SELECT set_config('client_encoding', 'UHC', false);\n", 0, 1},
      {"set_config of a name built from parts", "SELECT set_config('client_' || 'enc' || 'oding', 'x', false);\n", 0,
       1},
      {"inside a DO block", "DO $$ BEGIN EXECUTE 'SET client_' || 'encoding = johab'; END $$;\n", 0, 1},
      {"a value not spelled out", "SET client_encoding = DEFAULT;\n", 0, 1},
      {"back to the session's first one", "SELECT 1;\nRESET ALL;\n", 0, 2},
      {"pg_dump's search_path call", "SELECT pg_catalog.set_config('search_path', '', false);\n", 0, 0},
      {"CREATE DATABASE with an encoding", "CREATE DATABASE shop WITH ENCODING = 'UTF8';\n", 0, 0},
      {"in a comment", "-- SET client_encoding = 'SJIS';\nSELECT 1;\n", 0, 0},
      {"in COPY data", "COPY t FROM stdin;\nSET client_encoding = 'SJIS';\n\\.\n", 0, 0},
      {"the last statement without ;", "SELECT 1;\nSET client_encoding = 'BIG5'", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PsqlScriptScan scan = scan_psql_script(c.script, "shop");
    EXPECT_EQ(scan.nul_byte_line.value_or(0), c.nul_line);
    EXPECT_EQ(scan.encoding_change ? scan.encoding_change->first : 0, c.encoding_line);
    const auto unrestricted = psql_script_refusal(scan, false);
    EXPECT_EQ(unrestricted.has_value(), c.nul_line || c.encoding_line) << unrestricted.value_or("");
    if (c.encoding_line && !c.nul_line && unrestricted) {
      EXPECT_NE(unrestricted->find("client encoding on line " + std::to_string(c.encoding_line)), std::string::npos)
          << *unrestricted;
    }
    // psql's own restriction covers both.
    if (!scan.refused) EXPECT_FALSE(psql_script_refusal(scan, true));
  }
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
