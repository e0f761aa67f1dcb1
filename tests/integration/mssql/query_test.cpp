// The provider against the stand-in: connecting, exact cells, parameters,
// result sets and counts, paging and streaming.
#include <gtest/gtest.h>

#include <future>

#include "ms_test_support.hpp"
#include "providers/database/mssql/ms_values.hpp"
#include "tcp_relay.hpp"

namespace korvanest::testing::ms {
namespace {

using domain::DbValue;
using domain::json;
using domain::QueryResult;
namespace ports = domain::ports;

// The log is not cleared after connecting, so its first entry must be the login, with the user and
// database taken from the peer's URL.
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

// The first fixture row holds a value for each column, the second is NULL in all but id. Integers
// that fit come back as JSON numbers, while bigint, money and decimal cells are text, because a
// reader that turns JSON numbers into doubles would round them.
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
  // Stops here if the counts differ, since the loop indexes both the columns and the cells by case
  // number.
  ASSERT_EQ(result.columns.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].column);
    EXPECT_EQ(result.columns[i].name, cases[i].column);
    EXPECT_EQ(result.columns[i].type, cases[i].type);
    EXPECT_EQ(result.rows[0][i], cases[i].value);
    // id is the one column with a value in the second row, so the NULL check starts after it.
    if (i > 0) {
      EXPECT_TRUE(result.rows[1][i].is_null());
    }
  }
  // The key column is recognised, yet a plain read still marks it as read-only.
  EXPECT_TRUE(result.columns[0].primary_key);
  EXPECT_EQ(result.columns[0].editability, domain::ColumnEditability::Readonly);
}

// The rest of the types: NOT NULL columns in their fixed forms, padded
// fixed-length data, the old LOB types, the (max) types, xml, sql_variant and
// a CLR type. The same fixture is read by tsql and python-tds.
TEST(MssqlQuery, EveryOtherTypeReadsExactly) {
  Peer peer;
  auto provider = connect(peer);
  auto result = run(provider->execute_read("SELECT * FROM more_types", {}));
  ASSERT_EQ(result.rows.size(), 2u);
  struct Case {
    const char* column;
    json first;
    json second;  // the fixed forms' other extreme; null for nullable columns
    const char* type;
  };
  // Non-nullable columns show both ends of their range. datetime counts in steps of 1/300 second,
  // so .997 is the last moment of 9999; smalldatetime has whole minutes, so its seconds are 00.
  // smallmoney and smalldatetime are reported under the names of their wider relatives. The LL
  // suffix keeps the literal 64 bits wide before the minus sign is applied.
  const Case cases[] = {
      {"tiny_nn", 255, 0, "tinyint"},
      {"small_nn", -32768, 32767, "smallint"},
      {"int_nn", -2147483648LL, 2147483647, "int"},
      {"big_nn", "-9223372036854775808", "9223372036854775807", "bigint"},
      {"bit_nn", true, false, "bit"},
      {"real_nn", 1.5, -0.25, "real"},
      {"float_nn", 3.25, -2.5, "float"},
      {"money_nn", "922337203685477.5807", "-922337203685477.5808", "money"},
      {"smallmoney_nn", "214748.3647", "-214748.3648", "money"},
      {"datetime_nn", "1753-01-01 00:00:00", "9999-12-31 23:59:59.997", "datetime"},
      {"smalldatetime_nn", "2079-06-06 23:59:00", "1900-01-01 00:00:00", "datetime"},
      {"tiny", 200, nullptr, "tinyint"},
      {"small", -300, nullptr, "smallint"},
      {"real_n", 0.75, nullptr, "real"},
      {"smalldatetime_n", "2024-02-29 12:34:00", nullptr, "datetime"},
      {"code", "ab   ", nullptr, "nvarchar"},  // character data arrives alike
      {"ncode", "Zoë ", nullptr, "nvarchar"},
      {"bin4", "AQIAAA==", nullptr, "varbinary"},
      {"row_version", "AAAAAAAAB9E=", "//////////8=", "varbinary"},
      {"notes", "line one\nline two € ‰", nullptr, "text"},
      {"nnotes", "Grüße ☃ 𝄞", nullptr, "text"},
      {"picture", "iVBORw==", nullptr, "varbinary"},
      {"latin_max", "naïve €", nullptr, "nvarchar"},
      {"bin_max", "AP8Q", nullptr, "varbinary"},
      {"doc", "<a b=\"1\">ü</a>", nullptr, "text"},  // db-lib hands xml as text
      {"variant", "(sql_variant)", nullptr, "sql_variant"},  // db-lib cannot convert it
      {"node", "(udt)", nullptr, "udt"},
  };
  ASSERT_EQ(result.columns.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].column);
    EXPECT_EQ(result.columns[i].name, cases[i].column);
    EXPECT_EQ(result.columns[i].type, cases[i].type);
    EXPECT_EQ(result.rows[0][i], cases[i].first);
    // For nullable columns the expected second value is a JSON null, so this line also checks that
    // NULL does not turn into an empty string or zero.
    EXPECT_EQ(result.rows[1][i], cases[i].second);
  }
}

// varchar, char and text in a collation other than the client's: the bytes
// are the code page's, the cells are UTF-8.
TEST(MssqlQuery, CharacterDataIsDecodedByItsCollation) {
  // Also read by tsql and python-tds as varchar (python-tds knows no UTF-8 collation).
  std::vector<std::pair<std::uint16_t, const char*>> cases(std::begin(tds::kCollatedTexts), std::end(tds::kCollatedTexts));
  // Kept apart from the shared table because one of the other readers cannot handle it, but it has
  // to pass here like the rest.
  cases.push_back(tds::kUtf8CollatedText);
  Peer peer;
  tds::ResultSet set;
  std::vector<tds::Cell> row;
  for (const auto& [code_page, text] : cases) {
    // Each code page yields three neighbouring columns, one per type; the lookup by i / 3 below
    // relies on that number, so adding a type here means changing the divisor and the expected
    // size.
    for (auto type : {tds::ColType::Varchar, tds::ColType::VarcharMax, tds::ColType::Text}) {
      tds::Column column{"c" + std::to_string(code_page), type, 18, 0, 0, {}};
      column.code_page = code_page;
      // The column and its cell are appended in the same step, which keeps the header and the row
      // aligned.
      set.columns.push_back(column);
      row.push_back(tds::Cell(text));
    }
  }
  set.rows.push_back(row);
  tds::Reply reply;
  reply.sets.push_back(set);
  peer.answer("SELECT * FROM collated", reply);
  auto provider = connect(peer);
  auto result = run(provider->execute_read("SELECT * FROM collated", {}));
  ASSERT_EQ(result.rows.size(), 1u);
  ASSERT_EQ(result.rows[0].size(), cases.size() * 3);
  for (std::size_t i = 0; i < result.rows[0].size(); ++i) {
    // Three columns share a case: column 7, for example, belongs to cases[2], because 7 / 3 is 2.
    SCOPED_TRACE(std::to_string(cases[i / 3].first) + " column " + std::to_string(i));
    EXPECT_EQ(result.rows[0][i], cases[i / 3].second);
  }
}

// Bytes code page 1252 leaves undefined arrive from db-lib as '?': the rows
// come whole and the result says characters were lost; the next statement on
// the session is clean again.
TEST(MssqlQuery, UnconvertibleBytesAreReportedNotHidden) {
  Peer peer;
  tds::ResultSet set;
  // The explicit lengths matter: the literals contain zero bytes, and a std::string built without
  // a length would end at the first of them.
  const std::string info = std::string("\xA7\x64\x00", 3) + std::string("\x09\x04\xD0\x00\x34", 5);
  set.columns.push_back(tds::Column{"latin", tds::ColType::Raw, 18, 0, 0, info});
  set.columns.push_back(tds::Column{"n", tds::ColType::Int, 18, 0, 0, {}});
  // Byte 0x80 is the euro sign and 0xE9 is é in code page 1252, but 0x81 has no character there,
  // so the expected text is "a€?éz" with one question mark.
  const std::string bytes("a\x80\x81\xE9z", 5);
  // A raw cell carries its own two-byte length, low byte first: 05 00 for the five bytes here and
  // 02 00 for "ok" below. Changing the text means changing the prefix too.
  set.rows.push_back({tds::Cell(std::string("\x05\x00", 2) + bytes), tds::Cell("5")});
  set.rows.push_back({tds::Cell(std::string("\x02\x00", 2) + "ok"), tds::Cell("6")});
  tds::Reply reply;
  reply.sets.push_back(set);
  peer.answer("SELECT latin, n FROM legacy", reply);
  auto provider = connect(peer);
  auto result = run(provider->execute_read("SELECT latin, n FROM legacy", {}));
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_EQ(result.rows[0][0], "a€?éz");
  EXPECT_EQ(result.rows[0][1], 5);
  EXPECT_EQ(result.rows[1][0], "ok");
  // The whole list is compared, so a warning repeated for the same result would fail as well.
  EXPECT_EQ(result.warnings, std::vector<std::string>{std::string(providers::database::mssql::kCharactersLost)});

  // The vector is shared with the consumer, and run() returns only when the stream has ended, so
  // it can be read afterwards without a lock.
  auto batches = std::make_shared<std::vector<QueryResult>>();
  ports::BatchConsumer consumer = [batches](QueryResult batch) -> Task<void> {
    batches->push_back(std::move(batch));
    co_return;
  };
  // A batch size of 1 puts the damaged row and the intact row in separate batches, which shows
  // whether the warning stays with the batch it belongs to.
  auto summary = run(provider->execute_read_streaming("SELECT latin, n FROM legacy", {}, 1, consumer, std::nullopt));
  ASSERT_EQ(summary.rows, 2u);
  // Not an equality, because a stream whose rows end exactly on a full batch hands over one more,
  // empty batch.
  ASSERT_GE(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].warnings.size(), 1u);  // the batch holding the row
  EXPECT_TRUE((*batches)[1].warnings.empty());

  EXPECT_TRUE(run(provider->execute_read("SELECT * FROM types", {})).warnings.empty());
}

// Money is a 64-bit count of ten-thousandths, so these extremes are the largest and smallest
// int64. A double has 53 bits for the number and would change the last digits.
TEST(MssqlQuery, MoneyExtremesAndFractionsAreExact) {
  Peer peer;
  tds::ResultSet set;
  set.columns = {tds::Column{"m", tds::ColType::Money}, tds::Column{"t", tds::ColType::Datetime2, 18, 7},
                 tds::Column{"o", tds::ColType::DatetimeOffset, 18, 7}};
  // The first two offsets put the local day on another date than UTC: 23:30 at -08:00 is already
  // 07:30 on 2 January, and midnight at +14:00 is still 10:00 on 1 January. The cells must keep
  // the local date and the offset.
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
  // The fraction is written in groups of three digits, as short as the value allows: none for a
  // whole second, .500 for half a second, .000001 for a microsecond and nine digits for 100 ns.
  EXPECT_EQ(result.rows[0][1], "2024-01-02 00:00:00");
  EXPECT_EQ(result.rows[1][1], "2024-01-02 00:00:01.500");
  EXPECT_EQ(result.rows[2][1], "2024-01-02 00:00:00.000001");
  EXPECT_EQ(result.rows[0][2], "2024-01-01T23:30:00-08:00");
  EXPECT_EQ(result.rows[1][2], "2024-01-02T00:00:00.000000100+14:00");
  EXPECT_EQ(result.rows[2][2], "2024-01-02T00:00:00+00:00");
}

TEST(MssqlConnect, RefusedLoginAsksForThePassword) {
  Peer peer;
  auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
  auto e = error_of([&]() -> Task<void> {
    // %23 is the URL escape for #; unescaped, the character would start a fragment and cut the
    // password short.
    co_await provider->connect_with_config(peer.url_with("sa", "Wr0ng%23Secret", "encrypt=off"),
                                           domain::default_connection_config());
  });
  EXPECT_EQ(e.code(), "CONN_012");
  EXPECT_NE(e.message().find("Login failed for user 'sa'."), std::string::npos) << e.message();
  // The searched part stands before the escaped character, so it would find the password in its
  // escaped and in its decoded form.
  EXPECT_EQ(e.message().find("Wr0ng"), std::string::npos);
  EXPECT_FALSE(run(provider->is_connected()));
}

TEST(MssqlConnect, UnreachableServerFailsAndPingSaysFalse) {
  auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
  auto config = domain::default_connection_config();
  // Refused: reported at once with the client's error, not after retrying
  // until the acquire timeout ("timed out after 100s").
  config.pool.acquire_timeout = std::chrono::seconds(100);
  auto e = error_of([&]() -> Task<void> {
    co_await provider->connect_with_config("sqlserver://sa:x@127.0.0.1:1;database=shop?encrypt=off", config);
  });
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_NE(e.message().find("Failed to create MSSQL connection pool: "), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("timed out"), std::string::npos) << e.message();
  // After a failed connect, ping answers false instead of throwing.
  EXPECT_FALSE(run(provider->ping()));
}

// A reply the client library cannot read, or a server that goes away, says
// which it was (before, each was "Connection lost - the database server is
// unreachable"); the pool then replaces the dead session.
TEST(MssqlQuery, MalformedRepliesAndLostSessionsSayWhatHappened) {
  Peer peer;
  auto provider = connect(peer);
  // The closing token of a reply, 13 bytes in all. It is built with explicit lengths because most
  // of its bytes are zero.
  const std::string done = std::string("\xFD\x00\x00\xC1\x00", 5) + std::string(8, '\0');
  const std::string malformed = "Protocol error: the SQL Server sent a malformed reply (Bad token from the server: "
                                "Datastream processing out of sync)";
  const std::string unreadable = "Protocol error: the SQL Server's reply could not be read (a malformed packet, or a "
                                 "connection closed while it was read), and the connection was dropped";
  const std::string closed = "Connection lost: the SQL Server closed the connection";
  // raw holds the bytes sent in place of a normal reply, and drop closes the connection: without
  // raw it closes unanswered, with raw after those bytes. The literal in the first case is split
  // before "a" because a is a hex digit and would otherwise join the \x01 escape. The last case
  // cuts a reply to 10 bytes, just past the 8-byte packet header, so the connection ends inside
  // the packet.
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    bool drop;
    std::string message;
  } cases[] = {
      // 65,535 columns announced, then one column's definition read as tokens.
      {"65,535 columns announced",
       tds::reply_packet(std::string("\x81\xFF\xFF", 3) + std::string("\x00\x00\x00\x00\x09\x00\x38\x01" "a", 9) +
                         done),
       false, malformed},
      {"an unknown token", tds::reply_packet(std::string("\x55\x01\x02", 3) + done), false, malformed},
      {"a packet length of 3", tds::reply_packet(done, false, 3), false, unreadable},
      {"more columns than SQL Server has", tds::reply_packet(std::string("\x81\x01\x10", 3) + done), true, unreadable},
      {"closed instead of answering", std::nullopt, true, closed},
      {"closed in the middle of a reply", tds::reply_packet(std::string("\x81\x01\x00", 3) + done).substr(0, 10), true,
       closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tds::Reply reply;
    reply.raw = c.raw;
    reply.drop_connection = c.drop;
    // Every case answers the same statement text, so the reply set here has to take the place of
    // the previous one.
    peer.answer("SELECT * FROM lies", reply);
    const auto e = error_of([&]() -> Task<void> {
      co_await provider->execute_read(std::string("SELECT * FROM lies"), std::vector<DbValue>());
    });
    // All the cases share one code; only the message tells a malformed reply, an unreadable packet
    // and a closed connection apart.
    EXPECT_EQ(e.code(), "CONN_011");
    EXPECT_EQ(e.message(), c.message);
    // Runs on the same provider without reconnecting, so it passes only if the pool no longer
    // hands out the broken session. It also gives the next case a working start.
    EXPECT_EQ(run(provider->execute_read("SELECT 1", {})).rows.size(), 1u);
  }
}

TEST(MssqlQuery, ServerErrorsKeepTheirText) {
  Peer peer;
  auto provider = connect(peer);
  auto e = error_of([&]() -> Task<void> { co_await provider->execute_read(std::string("SELECT * FROM missing"), std::vector<DbValue>()); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Query execution failed: Invalid object name 'missing'.");
  // The session is still usable afterwards.
  EXPECT_EQ(run(provider->execute_read("SELECT 1", {})).rows.size(), 1u);
}

TEST(MssqlQuery, FirstResultSetOnlyAndSummedCounts) {
  Peer peer;
  // Rows are listed here in full, so the count of generated rows is 0 and no generator is given.
  tds::ResultSet first{{tds::Column{"a", tds::ColType::Int}}, {{tds::Cell("1")}, {tds::Cell("2")}}, 0, {}};
  tds::ResultSet second{{tds::Column{"b", tds::ColType::NVarchar}}, {{tds::Cell("x")}}, 0, {}};
  tds::ResultSet empty{{tds::Column{"id", tds::ColType::Int}, tds::Column{"name", tds::ColType::NVarchar}}, {}, 0, {}};
  peer.answer("SELECT a FROM t; SELECT b FROM u", tds::Reply{{first, second}, {}, {}, {}, false});
  // Two statements in one batch report 3 and 4 rows; the write has to return their sum, 7, and not
  // just the last count.
  peer.answer("UPDATE t SET a = 1; DELETE FROM u", tds::Reply{{}, {3, 4}, {}, {}, false});
  peer.answer("SELECT id, name FROM none", tds::Reply{{empty}, {}, {}, {}, false});
  auto provider = connect(peer);
  auto read = run(provider->execute_read("SELECT a FROM t; SELECT b FROM u", {}));
  // The second set has a column b and one row. If it were merged in, there would be two columns or
  // three rows.
  ASSERT_EQ(read.columns.size(), 1u);
  EXPECT_EQ(read.columns[0].name, "a");
  EXPECT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(run(provider->execute_write("UPDATE t SET a = 1; DELETE FROM u", {})).rows_affected, 7u);
  // An empty result still names its columns.
  auto none = run(provider->execute_read("SELECT id, name FROM none", {}));
  EXPECT_TRUE(none.rows.empty());
  ASSERT_EQ(none.columns.size(), 2u);
  EXPECT_EQ(none.columns[1].name, "name");
  EXPECT_EQ(run(provider->execute_read("SELECT 1", {})).rows.size(), 1u);
}

TEST(MssqlQuery, PagedReadSendsTheWindow) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    // Answers only a statement that contains the window, so a read sent without it would not get
    // this row.
    if (r.sql.find("FETCH NEXT") != std::string::npos) return tds::Reply{{tds::ResultSet{{tds::Column{"a", tds::ColType::Int}}, {{tds::Cell("5")}}, 0, {}}}, {}, {}, {}, false};
    return std::nullopt;
  });
  auto provider = connect(peer);
  peer.standin().clear_received();
  // The limit comes before the offset in the arguments: 50 rows after skipping 100. The trailing
  // semicolon has to go before the window is appended, since it would end the statement ahead of
  // OFFSET.
  auto result = run(provider->execute_read_with_pagination("SELECT a FROM t ORDER BY a;", {}, 50, 100));
  EXPECT_EQ(result.rows.size(), 1u);
  const auto statements = peer.standin().statements();
  // Exactly one statement, so paging sends no separate count query.
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0], "SELECT a FROM t ORDER BY a\nOFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY");
}

// The batches a stream hands over, by size, and the columns of the last.
struct Batches {
  std::vector<std::size_t> sizes;
  std::vector<std::string> last_columns;
};

// Runs a whole stream and returns what the consumer noted. The notes are shared with the consumer
// and copied out once run() has returned, when no further batch can arrive. No row limit or
// timeout is chosen here; the last argument stays empty.
Batches stream(MssqlProvider& provider, const std::string& sql, std::size_t b) {
  auto out = std::make_shared<Batches>();
  ports::BatchConsumer consumer = [out](QueryResult batch) -> Task<void> {
    out->sizes.push_back(batch.rows.size());
    // Emptied for each batch, so only the column names of the last one remain, even when that
    // batch has no rows.
    out->last_columns.clear();
    for (const auto& c : batch.columns) out->last_columns.push_back(c.name);
    co_return;
  };
  run(provider.execute_read_streaming(sql, {}, b, consumer, std::nullopt));
  return *out;
}

TEST(MssqlStream, BatchesGrowFromSmallOnes) {
  Peer peer;
  auto rows = [](int n) {
    // The third member is the number of rows to generate; the rows themselves are made by the
    // function set below, so none are listed.
    tds::ResultSet set{{tds::Column{"n", tds::ColType::Int}}, {}, static_cast<std::uint64_t>(n), {}};
    set.generate = [](std::uint64_t i, std::vector<tds::Cell>& row) { row = {tds::Cell(std::to_string(i))}; };
    return tds::Reply{{set}, {}, {}, {}, false};
  };
  peer.answer("SELECT n FROM r120", rows(120));
  peer.answer("SELECT n FROM r25", rows(25));
  peer.answer("SELECT n FROM r0", rows(0));
  auto provider = connect(peer);
  // The first batch is at most 25 rows, the next may be larger, up to the requested size: 25 + 50
  // + 45 = 120. The last batch is smaller than allowed and so ends the stream by itself.
  EXPECT_EQ(stream(*provider, "SELECT n FROM r120", 50).sizes, (std::vector<std::size_t>{25, 50, 45}));
  // A requested size below 25 applies from the start: twelve batches of 10 use up the 120 rows,
  // and as the twelfth is full, an empty one follows.
  auto tens = std::vector<std::size_t>(12, 10);
  tens.push_back(0);  // the final batch, after the last full one
  EXPECT_EQ(stream(*provider, "SELECT n FROM r120", 10).sizes, tens);
  // The 25 rows fill the first batch exactly, so here too an empty batch closes the stream, still
  // naming its columns.
  auto exact = stream(*provider, "SELECT n FROM r25", 500);
  EXPECT_EQ(exact.sizes, (std::vector<std::size_t>{25, 0}));
  EXPECT_EQ(exact.last_columns, (std::vector<std::string>{"n"}));
  // A result without rows gives one empty batch, not none, so a consumer still learns the columns.
  auto none = stream(*provider, "SELECT n FROM r0", 500);
  EXPECT_EQ(none.sizes, (std::vector<std::size_t>{0}));
  EXPECT_EQ(none.last_columns, (std::vector<std::string>{"n"}));
}

// The link to the server breaks while the rows arrive: the read and the
// stream fail with the lost connection, never end as if the rows were all.
TEST(MssqlStream, ALostConnectionMidResultFailsTheRead) {
  Peer peer;
  // 200,000 rows with 100 UTF-16 characters each come to at least 40 million bytes, far beyond the
  // 300,000 let through below, so the cut falls inside the result.
  tds::ResultSet set{{tds::Column{"n", tds::ColType::Int}, tds::Column{"pad", tds::ColType::NVarchar}}, {}, 200000, {}};
  set.generate = [](std::uint64_t i, std::vector<tds::Cell>& row) {
    row = {tds::Cell(std::to_string(i)), tds::Cell(std::string(100, 'x'))};
  };
  peer.answer("SELECT n, pad FROM many", tds::Reply{{set}, {}, {}, {}, false});
  TcpRelay relay("127.0.0.1", peer.standin().port());
  auto provider = std::make_shared<MssqlProvider>(domain::default_connection_config());
  std::string url = peer.url();
  const std::string port = ":" + std::to_string(peer.standin().port());
  url.replace(url.find(port), port.size(), ":" + std::to_string(relay.port()));
  run(provider->connect_with_config(url, domain::default_connection_config()));
  // Both ways of reading use one provider, so the second round also needs a fresh session through
  // the relay after the first was cut.
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "stream" : "read");
    // The relay's byte count runs on from the login and the earlier round, so progress is measured
    // against this starting value.
    const std::size_t before = relay.server_bytes();
    // Set before the read starts; otherwise the rows could pass before there is a limit.
    relay.hold_after(300'000);
    // run() blocks until the read ends, so it gets its own thread while this one breaks the link.
    // An AppError comes back as a value; any other exception is rethrown by get().
    auto done = std::async(std::launch::async, [&]() -> std::optional<AppError> {
      try {
        if (streamed) {
          ports::BatchConsumer consumer = [](QueryResult) -> Task<void> { co_return; };
          run(provider->execute_read_streaming("SELECT n, pad FROM many", {}, 500, consumer, std::nullopt));
        } else {
          run(provider->execute_read("SELECT n, pad FROM many", {}));
        }
      } catch (const AppError& e) {
        return e;
      }
      return std::nullopt;
    });
    // The cut waits until the relay is holding and bytes have arrived in this round, so the read
    // is under way and not merely being sent.
    ASSERT_TRUE(wait_for([&] { return relay.holding() && relay.server_bytes() > before; }, std::chrono::seconds(20)));
    // The link is cut before the hold ends. In the other order, more rows could flow between the
    // two calls.
    relay.cut();
    relay.release();
    // A bounded wait reports a read that hangs as its own failure, before get() would block
    // without limit.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto failure = done.get();
    ASSERT_TRUE(failure.has_value()) << "the read ended as a success";
    // The first letter is left out so that both "Connection" and "connection" match.
    EXPECT_NE(failure->message().find("onnection"), std::string::npos) << failure->message();
  }
}

}  // namespace
}  // namespace korvanest::testing::ms
