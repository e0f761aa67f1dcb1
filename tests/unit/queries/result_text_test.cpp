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

TEST(ResultText, RowsInPiecesOnlyCountedAndTheRestAsInTheWholeText) {
  // The page puts the pieces' rows where the count stands: everything else
  // of the answer is what the whole text says, and each row's own text is
  // the one written inside the whole text.
  QueryResult result;
  ResultColumn column;
  column.name = "v";
  result.columns = {column, column};
  result.rows = {{json(1), json("a\"\n\u2028é")}, {json(nullptr), json::parse(R"({"k":[1,2.5]})")}};
  result.row_keys = {"0", "1"};
  result.total_rows = 2;
  const std::string whole = serialize_query_result_to_json(result);
  json counted = json::parse(serialize_query_result_rows_in_pieces(result));
  EXPECT_EQ(counted["rows"], json::parse(R"({"pieces":2})"));
  json back = json::parse(whole);
  std::string pieces = "[";
  for (const auto& row : result.rows) {
    if (pieces.size() > 1) pieces += ',';
    append_result_row_json(pieces, row);
  }
  pieces += ']';
  EXPECT_NE(whole.find(pieces.substr(1, pieces.size() - 2)), std::string::npos);
  counted["rows"] = json::parse(pieces);
  EXPECT_EQ(counted, back);
}

}  // namespace
}  // namespace korvanest::domain
