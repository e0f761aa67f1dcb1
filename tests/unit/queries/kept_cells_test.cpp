#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/database/result_store.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::database {
namespace {

using json = nlohmann::ordered_json;

// A text of `n` bytes that mixes plain letters, two- to four-byte
// characters and characters JSON escapes, so that every cut point lands
// somewhere inside or beside one of them.
std::string mixed_text(std::size_t n) {
  static const std::string parts[] = {"abc", "é", "€", "😀", "\"", "\\", "\n", "\t", "\x01", "z"};
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += parts[(i * 7) % std::size(parts)];
  return out;
}

class KeptCells : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kept-cells-" + std::to_string(::getpid()));
  ResultStore store{dir};
  std::shared_ptr<StoredResult> result = store.create();
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The whole value of a cell, read in pieces of about `most` bytes as the page reads a long one.
  json whole_cell(std::uint64_t row, std::uint64_t column, std::uint64_t most) {
    json first = json::parse(result->cell_json(row, column, 0, most));
    if (first.contains("value")) return first["value"];
    std::string text = first["text"];
    std::size_t pieces = 1;
    for (json piece = first; !piece["next"].is_null(); ++pieces) {
      piece = json::parse(result->cell_json(row, column, piece["next"], most));
      text += piece["text"].get<std::string>();
    }
    if (most < 1000) EXPECT_GT(pieces, 2u);
    return first["string"] ? json(text) : json::parse(text);
  }
};

TEST_F(KeptCells, LongCellsComeAsPreviewsAndWholeOnDemand) {
  const std::string huge = mixed_text((1 << 20) + (1 << 18));  // above a write's size: written in pieces
  const std::string mid = mixed_text(2000);      // cut at read time
  const std::string exact(kPreviewChars, 'x');   // as long as a preview: whole
  json document = json::object();
  for (int i = 0; i < 400; ++i) document["key " + std::to_string(i)] = mixed_text(40);
  std::vector<domain::ResultRow> rows = {
      {json(1), json(huge), json(mid)},
      {json(2), json(exact), document},
      {json(3), json(nullptr), json("short")},
  };
  result->append(rows);
  result->flush();

  // Whole rows, as an export reads them.
  const json whole = json::parse(result->rows_json(0, 10));
  ASSERT_EQ(whole["rows"].size(), 3u);
  EXPECT_EQ(whole["rows"][0][1], huge);
  EXPECT_EQ(whole["rows"][1][2], document);
  EXPECT_FALSE(whole.contains("cut"));

  // The grid's read: previews of at most kPreviewChars characters, the cut cells listed with their sizes.
  const json shown = json::parse(result->rows_json(0, 10, true));
  ASSERT_EQ(shown["rows"].size(), 3u);
  const auto chars = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  EXPECT_EQ(chars(shown["rows"][0][1]), kPreviewChars);
  EXPECT_TRUE(huge.starts_with(shown["rows"][0][1].get<std::string>()));
  EXPECT_TRUE(mid.starts_with(shown["rows"][0][2].get<std::string>()));
  EXPECT_EQ(shown["rows"][1][1], exact);
  EXPECT_TRUE(shown["rows"][1][2].is_string());
  EXPECT_TRUE(document.dump().starts_with(shown["rows"][1][2].get<std::string>()));
  EXPECT_EQ(shown["rows"][2], json::array({3, nullptr, "short"}));
  EXPECT_EQ(shown["cut"], json::parse(R"([
    {"row":0,"column":1,"bytes":)" + std::to_string(huge.size()) + R"(,"text":true},
    {"row":0,"column":2,"bytes":)" + std::to_string(mid.size()) + R"(,"text":true},
    {"row":1,"column":2,"bytes":)" + std::to_string(document.dump().size()) + R"(,"text":false}])"));

  // A window that starts after the long row, within its index stride, and one of the later row alone.
  EXPECT_EQ(json::parse(result->rows_json(2, 5, true))["rows"], json::array({json::array({3, nullptr, "short"})}));
  EXPECT_EQ(json::parse(result->rows_json(1, 1, true))["cut"][0]["row"], 1);

  // Read whole on demand, in pieces cut where no character or escape is split.
  EXPECT_EQ(whole_cell(0, 1, 4 << 20), huge);
  EXPECT_EQ(whole_cell(0, 2, 97), mid);
  EXPECT_EQ(whole_cell(1, 2, 333), document);
  EXPECT_EQ(whole_cell(1, 1, 10), exact);
  EXPECT_EQ(whole_cell(2, 0, 10), 3);
  EXPECT_EQ(whole_cell(2, 1, 10), nullptr);
}

TEST_F(KeptCells, RowsAndColumnsTheResultDoesNotHaveAreRefused) {
  result->append({{json(1), json("a")}});
  result->flush();
  for (const auto& [row, column] : {std::pair{1, 0}, std::pair{0, 2}}) {
    try {
      result->cell_json(row, column, 0, 100);
      ADD_FAILURE() << row << "," << column;
    } catch (const AppError& e) {
      EXPECT_TRUE(e.has_code(ErrorCode::RES_001)) << e.what();
    }
  }
}

TEST_F(KeptCells, TextPagesWriteTheSameLinesAndNoteTheSameLongCells) {
  // The text road (rows as the server's texts) and the value road give the same file.
  const std::string huge = mixed_text((1 << 20) + 12345);
  domain::ports::TextPage page;
  page.columns.resize(2);
  const auto add = [&](domain::ports::TextCell::Kind kind, std::string_view text) {
    page.cells.push_back({page.data.size(), text.size(), kind});
    page.data += text;
  };
  add(domain::ports::TextCell::Kind::Rendered, "7");
  add(domain::ports::TextCell::Kind::Text, huge);
  page.rows = 1;
  result->append(page);
  auto other = store.create();
  other->append({{json(7), json(huge)}});
  result->flush();
  other->flush();
  EXPECT_EQ(result->rows_json(0, 1), other->rows_json(0, 1));
  EXPECT_EQ(result->rows_json(0, 1, true), other->rows_json(0, 1, true));
  EXPECT_EQ(json::parse(result->cell_json(0, 1, 0, 8 << 20))["text"], huge);
}

}  // namespace
}  // namespace korvanest::services::database

namespace korvanest::services::database {
namespace {

// A reloaded page (or one whose process ended) can no longer ask for what it
// kept: its results and every earlier page's go, a later page's and those of
// no page stay, and a stream of the ended page that makes its result only
// now still has one to write, which nobody else can find.
TEST(KeptPages, AnEndedPageLetsGoOfItsResultsAndOnlyOfThem) {
  const auto dir = std::filesystem::temp_directory_path() / ("kept-pages-" + std::to_string(::getpid()));
  {
    ResultStore store{dir};
    auto first = store.create(2);
    auto second = store.create(3);
    auto unowned = store.create();
    auto next = store.create(4);
    first->append({{json(1)}});
    first->flush();
    const std::string first_id = first->id();
    first.reset();

    EXPECT_EQ(store.close_page(3), 2u);
    EXPECT_EQ(store.find(first_id), nullptr);
    EXPECT_EQ(store.find(second->id()), nullptr);
    EXPECT_NE(store.find(unowned->id()), nullptr);
    EXPECT_NE(store.find(next->id()), nullptr);
    EXPECT_EQ(store.open_results(), 2u);
    // The stream that still holds its result goes on writing and reading it.
    second->append({{json("still written")}});
    second->flush();
    EXPECT_EQ(second->readable_rows(), 1u);

    auto late = store.create(3);
    late->append({{json(2)}});
    late->flush();
    EXPECT_EQ(late->readable_rows(), 1u);
    EXPECT_EQ(store.find(late->id()), nullptr);
    EXPECT_EQ(store.open_results(), 2u);

    // An earlier page's end told late changes nothing.
    EXPECT_EQ(store.close_page(1), 0u);
    EXPECT_NE(store.find(next->id()), nullptr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvanest::services::database
