/*
 * Checks how loosely typed JSON options become requests for a table, a database or a query export,
 * and how an output path is made ready. The option tests call the builders with JSON literals and
 * read the resulting request, while refusals are caught as AppError and compared by code. A
 * wrongly typed option falls back to its default without an error, whereas unreadable filters and
 * unknown format names are refused. The path test works on real folders inside a scratch directory
 * that its fixture removes afterwards.
 */
#include "export_test_support.hpp"
#include "services/export/export_request.hpp"
#include "support/app_error.hpp"

namespace korvanest::testing::export_ {
namespace {

TEST(ExportFormatNames, AcceptedAndRefused) {
  EXPECT_EQ(ex::parse_export_format("CSV"), ex::ExportFormat::Csv);
  EXPECT_EQ(ex::parse_export_format("Json"), ex::ExportFormat::Json);
  EXPECT_EQ(ex::parse_export_format("EXCEL"), ex::ExportFormat::Excel);
  // Names match in upper or lower case but otherwise exactly: the extension xlsx is not the name
  // of the Excel format, and the trailing blank of "csv " is not trimmed.
  for (const char* refused : {"xlsx", "", "csv "}) {
    try {
      ex::require_export_format(refused);
      FAIL() << refused;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_008");
      EXPECT_EQ(e.message(), "Unsupported export format");
    }
  }
}

TEST(TableExportRequest, LenientOptions) {
  auto r = ex::build_table_export_request("c", "db", "orders", "excel", nullptr);
  EXPECT_EQ(r.file_path, "orders.xlsx");
  EXPECT_FALSE(r.filters);
  EXPECT_FALSE(r.include_schema);
  // Each option has a wrong type somewhere. The path falls back to the table name plus the
  // format's extension, and the number in selectedColumns voids the whole list instead of leaving
  // just "a".
  r = ex::build_table_export_request("c", "db", "orders", "sql",
                                     {{"filePath", 5},
                                      {"includeSchema", "true"},
                                      {"selectedColumns", {"a", 1}}});
  EXPECT_EQ(r.file_path, "orders.sql");
  EXPECT_FALSE(r.include_schema);
  EXPECT_FALSE(r.selected_columns);
  // An empty column list counts as no selection. The text in includeHeaders makes all of
  // csvOptions unreadable, so the valid ";" beside it is lost too.
  r = ex::build_table_export_request("c", "db", "orders", "csv",
                                     {{"selectedColumns", json::array()}, {"includeSchema", true},
                                      {"csvOptions", {{"delimiter", ";"}, {"includeHeaders", "no"}}}});
  EXPECT_FALSE(r.selected_columns);
  EXPECT_TRUE(r.include_schema);
  EXPECT_FALSE(r.csv_options);
}

// Filters are never dropped: a file of every row in place of the filtered
// ones would answer success for the wrong rows.
TEST(TableExportRequest, FiltersAreReadOrRefused) {
  auto r = ex::build_table_export_request(
      "c", "db", "orders", "csv",
      {{"filters", {{{"column", "id"}, {"operator", ">"}, {"value", 2}, {"logicalOperator", "AND"}},
                    {{"column", "name"}, {"operator", "IS NULL"}, {"logicalOperator", "AND"}}}}});
  ASSERT_TRUE(r.filters);
  ASSERT_EQ(r.filters->size(), 2u);
  EXPECT_EQ((*r.filters)[0].op, ">");
  EXPECT_EQ((*r.filters)[1].column, "name");
  r = ex::build_table_export_request("c", "db", "orders", "csv",
                                     {{"filters", {{{"column", "id"}, {"operator", "="}, {"value", 1},
                                                    {"logicalOperator", "OR"}}}}});
  EXPECT_EQ(r.filters->size(), 1u);  // one filter: nothing to join
  // The last entry is complete in itself and is refused for its OR between two conditions; the
  // single filter above passed with the same word.
  const std::vector<json> refused = {
      {{"column", "id"}},                                        // an object, not a list
      json::array({{{"column", "id"}}}),                         // no operator
      json::array({json::object({{"column", "a"}, {"operator", "="}, {"value", 1}, {"logicalOperator", "OR"}}),
                   json::object({{"column", "b"}, {"operator", "="}, {"value", 2}, {"logicalOperator", "OR"}})}),
  };
  for (const json& filters : refused) {
    SCOPED_TRACE(filters.dump());
    try {
      ex::build_table_export_request("c", "db", "orders", "csv", {{"filters", filters}});
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
    }
  }
}

TEST(DatabaseAndQueryRequests, Defaults) {
  auto d = ex::build_database_export_request("c", "shop", nullptr);
  EXPECT_EQ(d.file_path, "shop_dump.sql");
  EXPECT_FALSE(d.include_tables);
  EXPECT_TRUE(d.include_data && d.include_schema);
  // A list without a single text stays present but empty, unlike selectedColumns of a table
  // request, which becomes absent.
  d = ex::build_database_export_request("c", "shop", {{"includeTables", {1, 2}}, {"excludeTables", "a"}});
  ASSERT_TRUE(d.include_tables);
  EXPECT_TRUE(d.include_tables->empty());
  EXPECT_TRUE(d.exclude_tables.empty());
  auto q = ex::build_query_export_request("c", "SELECT 1", "db", "json", {{"filePath", 3}, {"csvOptions", 7}});
  EXPECT_EQ(q.file_path, "query_export.json");
  EXPECT_FALSE(q.csv_options);
  EXPECT_FALSE(q.sql_table_name);
}

using OutputPath = ScratchDir;

TEST_F(OutputPath, FoldersCreatedDirectoryRefused) {
  const auto nested = dir / "out" / "2024" / "orders.csv";
  ex::prepare_output_path(nested.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "2024"));
  std::filesystem::create_directory(dir / "taken");
  write_file(dir / "taken" / "keep.txt", "x");
  try {
    ex::prepare_output_path((dir / "taken").string());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_NE(e.message().find("taken"), std::string::npos);
  }
  // The refusal must come before anything in the folder is touched.
  EXPECT_EQ(read_file(dir / "taken" / "keep.txt"), "x");
  // A regular file stands where a folder is needed, so creating the parent fails. rfind from
  // position 0 can match just at the start, which leaves the system's reason after the colon open.
  write_file(dir / "file", "x");
  try {
    ex::prepare_output_path((dir / "file" / "sub" / "a.csv").string());
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_EQ(e.message().rfind("Cannot create output directory " + (dir / "file" / "sub").string() + ": ", 0), 0u)
        << e.message();
  }
}

}  // namespace
}  // namespace korvanest::testing::export_
