/*
 * Checks how import requests are read from JSON and how results are written back. Options may come
 * as an object or as an array by position, and input of the wrong type or with an unknown value
 * throws ConfigError. The output is compared as dumped text, so the order of the members counts as
 * well as their values.
 */
#include <gtest/gtest.h>

#include "services/import/import_types.hpp"

namespace korvanest::services::import {
namespace {

TEST(ImportRequest, OptionsAcceptMissingNullAndArrayForms) {
  ImportOptions o = read_import_options(json::object());
  EXPECT_TRUE(o.has_header);
  EXPECT_EQ(o.effective_batch_size(), 1000u);
  // A batch size of 0 is accepted but takes effect as 1. A null delimiter equals a missing one,
  // and the conflict mode may be an object whose single key names it.
  o = read_import_options(json::parse(R"({"batchSize":0,"delimiter":null,"onConflict":{"replace":null}})"));
  EXPECT_EQ(o.effective_batch_size(), 1u);
  EXPECT_FALSE(o.delimiter);
  EXPECT_EQ(o.on_conflict, ImportConflictMode::Replace);
  // In the array form the position decides: first the header flag, fifth the null text, seventh
  // the batch size, ninth the skipping of errors.
  o = read_import_options(json::parse(R"([false,";",null,null,"NULL","latin1",5,"error",true])"));
  EXPECT_FALSE(o.has_header);
  EXPECT_EQ(o.null_string, "NULL");
  EXPECT_EQ(o.effective_batch_size(), 5u);
  EXPECT_TRUE(o.skip_errors);
}

TEST(ImportRequest, WrongTypesAreRefused) {
  // Null is refused for hasHeader, though delimiter accepts it, and an array that stops after one
  // value is refused too.
  for (const char* bad : {R"({"hasHeader":null})", R"({"skipErrors":"yes"})", R"({"batchSize":-1})",
                          R"({"batchSize":1.5})", R"({"onConflict":"merge"})", R"({"delimiter":1})", "[true]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_import_options(json::parse(bad)), ConfigError);
  }
  // Here `options` is missing. The next request has it, so its unknown format is what fails.
  EXPECT_THROW(read_import_config(json::parse(R"({"connectionId":"c","tableName":"t","filePath":"f","format":"csv"})")),
               ConfigError);
  EXPECT_THROW(read_import_config(json::parse(
                   R"({"connectionId":"c","tableName":"t","filePath":"f","format":"xml","options":{}})")),
               ConfigError);
}

TEST(ImportRequest, SummaryAndProgressForms) {
  ImportSummary s;
  s.errors.push_back({3, std::nullopt, "bad"});
  s.errors.push_back({4, "name", "too long"});
  EXPECT_EQ(summary_json(s).dump(),
            R"({"success":false,"rowsImported":0,"rowsSkipped":0,"errors":[{"row":3,"error":"bad"},)"
            R"({"row":4,"column":"name","error":"too long"}],"duration":0,"wasCancelled":false})");
  // An unknown total is written as null, while an unknown statement count is left out altogether.
  EXPECT_EQ(progress_json({1, 2, std::nullopt, std::nullopt}).dump(),
            R"({"rowsImported":1,"rowsFailed":2,"totalRows":null})");
  EXPECT_EQ(progress_json({1, 0, 3, 3}).dump(),
            R"({"rowsImported":1,"rowsFailed":0,"totalRows":3,"statementsExecuted":3})");
}

}  // namespace
}  // namespace korvanest::services::import
