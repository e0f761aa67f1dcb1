// The schema tree's text writer against the JSON library's own writing of the
// same tree: every byte equal, for the shapes and the texts that differ
// most between writers.
#include <gtest/gtest.h>

#include "domain/schema_records.hpp"

namespace korvanest::testing {
namespace {

using domain::DatabaseSchema;
using domain::SchemaColumn;
using domain::SchemaForeignKey;
using domain::SchemaTable;

std::string library_text(const DatabaseSchema& s) {
  return domain::to_json_value(s).dump(-1, ' ', false, domain::json::error_handler_t::replace);
}

DatabaseSchema full_schema(const std::string& text) {
  DatabaseSchema s;
  s.connection_id = "c" + text;
  s.database_name = text;
  SchemaColumn bare{"id", "integer", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt};
  SchemaColumn full{text, text, true, true, false, true, text, text, -32768};
  SchemaTable t;
  t.name = text;
  t.schema = text;
  t.columns = {bare, full};
  t.indexes = std::vector<std::string>{text, "b"};
  t.foreign_keys = {SchemaForeignKey{{text, "x"}, text, {"id"}, text}, SchemaForeignKey{{}, "r", {}, std::nullopt}};
  t.comment = text;
  SchemaTable view;
  view.name = "v";
  view.is_view = true;
  s.tables = {t, view, SchemaTable{}};
  s.views = std::vector<SchemaTable>{view};
  s.functions = std::vector<domain::SchemaFunction>{{text, text, std::vector<std::string>{text}, text, text},
                                                    {"f", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  s.procedures = std::vector<domain::SchemaProcedure>{{text, text, std::vector<std::string>{}, text},
                                                      {"p", std::nullopt, std::nullopt, std::nullopt}};
  s.last_updated = "2025-01-02T03:04:05.678+00:00";
  s.version = text;
  return s;
}

TEST(SchemaText, EqualsTheLibrarysTextByteForByte) {
  const std::string texts[] = {
      "plain",
      "",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01 \x1f and nul ") + '\0' + " end",
      "del \x7f",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two-, three- and four-byte sequences
      "bad \xff byte",
      "cut \xe2\x82",                    // a sequence that ends early
      "overlong \xc0\xaf surrogate \xed\xa0\x80 beyond \xf4\x90\x80\x80",
  };
  for (const auto& text : texts) {
    const auto schema = full_schema(text);
    EXPECT_EQ(domain::to_json_text(schema), library_text(schema)) << text;
  }
  // Absent lists and optional members are left out as the library leaves them.
  DatabaseSchema bare;
  EXPECT_EQ(domain::to_json_text(bare), library_text(bare));
  EXPECT_EQ(domain::to_json_text(bare), R"({"connectionId":"","databaseName":"","tables":[],"lastUpdated":""})");
}

}  // namespace
}  // namespace korvanest::testing
