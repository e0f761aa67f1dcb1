/*
 * Checks JsonItemReader, which takes text from a source and gives the items of a JSON array one by
 * one. Beside the parsed item it keeps the original text of top-level numbers that would change if
 * written back from a double. A caller reads number_texts() after a successful next() and before
 * the following one, which replaces them.
 */
#include "services/import/json_items.hpp"

#include <gtest/gtest.h>

#include "support/app_error.hpp"

namespace korvanest::services::import {
namespace {

JsonItemReader::Source text_source(std::string text) {
  return [text = std::move(text), given = false](std::string& piece) mutable {
    // The flag lives in the closure, which is why the lambda is mutable: the first call gives the
    // whole text, later calls report the end.
    if (given) return false;
    given = true;
    piece = text;
    return true;
  };
}

using Texts = std::vector<std::pair<std::string, std::string>>;

// The members whose number a double would write differently keep their
// text beside the parsed item; numbers a double writes back, integers and
// nested numbers do not.
TEST(JsonItems, NotesTheNumbersADoubleCannotWriteBack) {
  struct Case {
    std::string item;
    Texts texts;
  };
  // 18446744073709551615 is 2^64 - 1 and still fits an unsigned 64-bit integer, so it needs no
  // text. The 24-digit integer does not fit and would become a double. With a repeated name the
  // text of the first value stays listed.
  const std::vector<Case> cases = {
      {R"({"a": 42.25, "b": 7, "c": -0.5, "d": 18446744073709551615})", {}},
      {R"({"a": 1.5000, "b": 12345678901234567890.5, "c": 1e3, "d": 123456789012345678901234})",
       {{"a", "1.5000"}, {"b", "12345678901234567890.5"}, {"c", "1e3"}, {"d", "123456789012345678901234"}}},
      {R"({"nested": {"x": 1.50}, "list": [2.50]})", {}},
      {R"({"a": 1.10, "a": 2})", {{"a", "1.10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    JsonItemReader reader(text_source("[" + c.item + "]"));
    json item;
    ASSERT_TRUE(reader.next(item));
    EXPECT_EQ(item, json::parse(c.item));
    EXPECT_EQ(reader.number_texts(), c.texts);
    EXPECT_FALSE(reader.next(item));
  }
}

TEST(JsonItems, EachItemHasItsOwnTextsAndABadItemIsNamed) {
  // The third number has an exponent without digits. The two items before it are still delivered,
  // and the message counts items from 1.
  JsonItemReader reader(text_source(R"([{"a": 1.50}, {"a": 2}, {"a": 1.5e})"));
  json item;
  ASSERT_TRUE(reader.next(item));
  EXPECT_EQ(reader.number_texts(), (Texts{{"a", "1.50"}}));
  ASSERT_TRUE(reader.next(item));
  EXPECT_TRUE(reader.number_texts().empty());
  try {
    reader.next(item);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "IMPORT_003");
    EXPECT_EQ(e.message().rfind("Failed to parse JSON: item 3: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace korvanest::services::import
