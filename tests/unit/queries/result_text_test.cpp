#include <gtest/gtest.h>

#include <string>

#include "domain/query_result.hpp"

namespace korvanest::domain {
namespace {

// A row of `width` bytes of text, numbered.
ResultRow row_of(std::size_t n, std::size_t width) {
  return {json(n), json(std::string(width, static_cast<char>('a' + n % 26))), json(nullptr)};
}

TEST(ResultText, ReadsBackRowForRowWhateverTheRowsSizes) {
  // The text is sized from the first rows: later rows far wider or far
  // narrower than those, and counts on either side of where sizing starts.
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t first_width;
    std::size_t later_width;
    std::size_t first_count;
  };
  const Case cases[] = {
      {"fewer rows than are sized", 4095, 8, 8, 4095},
      {"just enough rows", 4096, 8, 8, 4096},
      {"later rows wider", 6000, 1, 300, 1024},
      {"later rows narrower", 6000, 300, 0, 1024},
      {"widening right after the sample", 5000, 2, 50, 1025},
  };
  for (const auto& c : cases) {
    QueryResult result;
    ResultColumn column;
    column.name = "n";
    result.columns = {column};
    json expected = json::array();
    for (std::size_t i = 0; i < c.rows; ++i) {
      result.rows.push_back(row_of(i, i < c.first_count ? c.first_width : c.later_width));
      result.row_keys.push_back(std::to_string(i));
      expected.push_back(result.rows.back());
    }
    const std::string text = serialize_query_result_to_json(result);
    const json back = json::parse(text);
    EXPECT_EQ(back["rows"], expected) << c.name;
    EXPECT_EQ(back["rowKeys"].size(), c.rows) << c.name;
    EXPECT_EQ(back["rowKeys"].back(), std::to_string(c.rows - 1)) << c.name;
  }
}

}  // namespace
}  // namespace korvanest::domain
