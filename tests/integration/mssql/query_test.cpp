// The provider against the stand-in: connecting, exact cells, parameters,
// result sets and counts, paging and streaming.
#include <gtest/gtest.h>

#include "ms_test_support.hpp"

namespace korvanest::testing::ms {
namespace {

using domain::DbValue;
using domain::json;

TEST(MssqlConnect, LogsInAndAnswersSelectOne) {
  Peer peer;
  auto provider = connect(peer);
  EXPECT_TRUE(run(provider->is_connected()));
  EXPECT_TRUE(run(provider->ping()));
  auto result = run(provider->execute_read("SELECT 1", {}));
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], json(1));
  const auto logins = peer.standin().received();
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0].kind, tds::Request::Kind::Login);
  EXPECT_EQ(logins[0].user, "sa");
  EXPECT_EQ(logins[0].database, "shop");
}

TEST(MssqlQuery, CellsKeepExactValuesAndTypes) {
  Peer peer;
  auto provider = connect(peer);
  auto result = run(provider->execute_read("SELECT * FROM types", {}));
  ASSERT_EQ(result.rows.size(), 2u);
  struct Case {
    const char* column;
    json value;
    const char* type;
  };
  const Case cases[] = {
      {"id", 1, "int"},
      {"big", "9007199254740993", "bigint"},  // above 2^53: all digits kept
      {"price", "12.5000", "money"},
      {"small_price", "-214748.3648", "money"},
      {"qty", "7.0", "numeric"},
      {"delta", "-1.50", "decimal"},
      {"flag", true, "bit"},
      {"ratio", 0.5, "float"},
      {"uid", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "uniqueidentifier"},
      {"day", "2024-02-29", "date"},
      {"at_time", "23:59:59.999999900", "time"},
      {"stamp", "2024-01-02 03:04:05.123456700", "datetime2"},
      {"stamp_tz", "2024-01-02T03:04:05.123456700+05:30", "datetimeoffset"},
      {"legacy", "2024-01-02 03:04:05.123", "datetime"},
      {"name", "Zoë ☃", "nvarchar"},
      {"latin", "café €", "nvarchar"},  // a code page 1252 varchar
      {"bin", "3q2+7w==", "varbinary"},
      {"body", "first line\nsecond line", "nvarchar"},
  };
  ASSERT_EQ(result.columns.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].column);
    EXPECT_EQ(result.columns[i].name, cases[i].column);
    EXPECT_EQ(result.columns[i].type, cases[i].type);
    EXPECT_EQ(result.rows[0][i], cases[i].value);
    if (i > 0) {
      EXPECT_TRUE(result.rows[1][i].is_null());
    }
  }
  EXPECT_TRUE(result.columns[0].primary_key);
  EXPECT_EQ(result.columns[0].editability, domain::ColumnEditability::Readonly);
}

TEST(MssqlQuery, MoneyExtremesAndFractionsAreExact) {
  Peer peer;
  tds::ResultSet set;
  set.columns = {tds::Column{"m", tds::ColType::Money}, tds::Column{"t", tds::ColType::Datetime2, 18, 7},
                 tds::Column{"o", tds::ColType::DatetimeOffset, 18, 7}};
  set.rows = {{tds::Cell("922337203685477.5807"), tds::Cell("2024-01-02 00:00:00"), tds::Cell("2024-01-01 23:30:00 -08:00")},
              {tds::Cell("-922337203685477.5808"), tds::Cell("2024-01-02 00:00:01.5"), tds::Cell("2024-01-02 00:00:00.0000001 +14:00")},
              {tds::Cell("900000000000.01"), tds::Cell("2024-01-02 00:00:00.000001"), tds::Cell("2024-01-02 00:00:00 +00:00")}};
  tds::Reply reply;
  reply.sets.push_back(set);
  peer.answer("SELECT m, t, o FROM money", reply);
  auto provider = connect(peer);
  auto result = run(provider->execute_read("SELECT m, t, o FROM money", {}));
  ASSERT_EQ(result.rows.size(), 3u);
  EXPECT_EQ(result.rows[0][0], "922337203685477.5807");
  EXPECT_EQ(result.rows[1][0], "-922337203685477.5808");
  EXPECT_EQ(result.rows[2][0], "900000000000.0100");  // cents kept above 9e11
  EXPECT_EQ(result.rows[0][1], "2024-01-02 00:00:00");
  EXPECT_EQ(result.rows[1][1], "2024-01-02 00:00:01.500");
  EXPECT_EQ(result.rows[2][1], "2024-01-02 00:00:00.000001");
  EXPECT_EQ(result.rows[0][2], "2024-01-01T23:30:00-08:00");
  EXPECT_EQ(result.rows[1][2], "2024-01-02T00:00:00.000000100+14:00");
  EXPECT_EQ(result.rows[2][2], "2024-01-02T00:00:00+00:00");
}

}  // namespace
}  // namespace korvanest::testing::ms
