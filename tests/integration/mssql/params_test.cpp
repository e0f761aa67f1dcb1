// Parameters as the server receives them: sp_executesql with @stmt, the
// declarations and one value per DbValue.
#include <gtest/gtest.h>

#include "ms_test_support.hpp"

namespace korvanest::testing::ms {
namespace {

using domain::DbValue;
using domain::json;

// Searches from the newest entry backwards, so logins, batches and earlier RPCs are passed over;
// nullptr when no RPC was logged. The pointer leads into the given vector, so callers keep the
// received list in a named local for as long as they use it.
const tds::Request* last_rpc(const std::vector<tds::Request>& all) {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->kind == tds::Request::Kind::Rpc) return &*it;
  }
  return nullptr;
}

TEST(MssqlParams, EveryValueKindIsDeclaredAndSent) {
  Peer peer;
  // Only this exact text gets the canned update count; nullopt passes other requests on to the
  // replies behind the handler.
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql == "UPDATE t SET a = 1") return tds::Reply{{}, {0}, {}, {}, false};
    return std::nullopt;
  });
  auto provider = connect(peer);
  domain::DbDatetime when;
  // 01:00:00.0000001 UTC with an offset of 19,800 seconds must arrive as 06:30:00.0000001 +05:30:
  // the local time is sent, and 100 ns is the smallest step seven fraction digits can show.
  when.utc = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(1) + std::chrono::nanoseconds(100);
  when.offset_seconds = 5 * 3600 + 1800;
  domain::DbUuid uid;
  // Bytes counting up from 0 to 15 make any swapped group visible in the text form.
  for (std::size_t i = 0; i < 16; ++i) uid.bytes[i] = static_cast<std::uint8_t>(i);
  struct Case {
    DbValue value;
    const char* declaration;
    const char* text;  // what the server receives as text, when it is sent as text
  };
  // The values sit on edges. 9007199254740993 is 2^53 + 1, which a double cannot hold. " -012.3400
  // " loses its blanks and leading zero but keeps four decimals, hence scale 4. 3723000000100 ns
  // is 1 h 2 min 3 s and 100 ns. The largest uint64 has 20 digits and exceeds bigint, so it goes
  // as decimal(20,0).
  const std::vector<Case> cases = {
      {DbValue(true), "bit", nullptr},
      {DbValue(std::int32_t{-7}), "int", nullptr},
      {DbValue(std::int64_t{9007199254740993}), "bigint", nullptr},
      {DbValue(1.5f), "real", nullptr},
      {DbValue(0.25), "float", nullptr},
      {DbValue(std::string("Zoë")), "nvarchar(max)", "Zoë"},
      {DbValue(domain::DbBytes{0, 255}), "varbinary(max)", nullptr},
      {DbValue(domain::DbDecimal{" -012.3400 "}), "decimal(38,4)", "-12.3400"},
      {DbValue(std::chrono::year_month_day(std::chrono::year(2024) / 2 / 29)), "date", "2024-02-29"},
      {DbValue(domain::DbTime{std::chrono::nanoseconds(3723000000100)}), "time(7)", "01:02:03.0000001"},
      {DbValue(when), "datetimeoffset(7)", "2024-01-02 06:30:00.0000001 +05:30"},
      {DbValue(uid), "uniqueidentifier", "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {DbValue(json{{"a", 1}}), "nvarchar(max)", "{\"a\":1}"},
      {DbValue(std::uint64_t{18446744073709551615ULL}), "decimal(20,0)", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declaration);
    // Without this, a case that sent no RPC would be judged by the one before it.
    peer.standin().clear_received();
    run(provider->execute_write("UPDATE t SET a = 1", {c.value}));
    const auto received = peer.standin().received();
    const auto* rpc = last_rpc(received);
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->proc, "sp_executesql");
    EXPECT_EQ(rpc->sql, "UPDATE t SET a = 1");
    EXPECT_EQ(rpc->declarations, std::string("@P1 ") + c.declaration);
    // The statement and the declarations take the first two places, so the value for @P1 is at
    // index 2, @P2 at 3 and so on.
    ASSERT_EQ(rpc->params.size(), 3u);
    // The statement and the declarations travel as Unicode text.
    EXPECT_TRUE(rpc->params[0].type == 0xE7 || rpc->params[0].type == 0x63) << int(rpc->params[0].type);
    EXPECT_EQ(rpc->params[2].name, "@P1");
    EXPECT_FALSE(rpc->params[2].is_null);
    if (c.text) {
      EXPECT_EQ(rpc->params[2].text, c.text);
    }
  }
}

TEST(MssqlParams, LongTextsArriveWhole) {
  Peer peer;
  auto provider = connect(peer);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "ж";  // 10,000 bytes of UTF-8
  // 4,119 characters, with the padding inside an SQL comment. Both this and the 5,000-character
  // value exceed the 4,000 that a sized nvarchar can declare, so a cut at that limit would show.
  const std::string statement = "SELECT @P1 AS v -- " + std::string(4100, 'x');
  auto result = run(provider->execute_read(statement, {DbValue(text)}));
  const auto received = peer.standin().received();
    const auto* rpc = last_rpc(received);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->sql, statement);
  EXPECT_EQ(rpc->params[2].text, text);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0], text);
}

TEST(MssqlParams, NullTakesTheColumnsType) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql.rfind("UPDATE", 0) == 0) return tds::Reply{{}, {1}, {}, {}, false};
    return std::nullopt;
  });
  auto provider = connect(peer);
  auto descriptor = [](const char* type) {
    auto d = std::make_shared<domain::ColumnDescriptor>();
    d->native_type_name = type;
    return std::shared_ptr<const domain::ColumnDescriptor>(d);
  };
  // Descriptors pair with the values by position. A NULL has no type of its own, so it takes the
  // descriptor's; without a descriptor it falls back to nvarchar(1).
  run(provider->execute_write_with_params("UPDATE t SET b = @P1, d = @P2, n = @P3", {DbValue(), DbValue(), DbValue()},
                                          {descriptor("varbinary(max)"), descriptor("date"), nullptr}));
  const auto received = peer.standin().received();
    const auto* rpc = last_rpc(received);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->declarations, "@P1 varbinary(max), @P2 date, @P3 nvarchar(1)");
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(rpc->params[i].is_null);
}

TEST(MssqlParams, RefusedValuesSendNothing) {
  Peer peer;
  auto provider = connect(peer);
  peer.standin().clear_received();
  struct Case {
    DbValue value;
    ErrorCode code;
    const char* message;
  };
  // Forty characters with 38 decimals, one more than the accepted 37. The forty nines below have
  // the same byte length but no decimals, so they fail on size instead.
  std::string scale38 = "0." + std::string(38, '1');
  const std::vector<Case> cases = {
      {DbValue(domain::DbDecimal{"1e5"}), ErrorCode::VALID_001, "Invalid decimal value (byte length: 3): not a base-10 decimal"},
      {DbValue(domain::DbDecimal{scale38}), ErrorCode::VALID_001, "Invalid decimal value (byte length: 40): scale exceeds 37"},
      {DbValue(domain::DbDecimal{std::string(40, '9')}), ErrorCode::VALID_001,
       "Invalid decimal value (byte length: 40): number too large to fit in target type"},
      {DbValue(domain::DbArray{}), ErrorCode::RES_002, "MSSQL does not support param kind Array"},
      {DbValue(domain::DbInterval{"1 day"}), ErrorCode::RES_002, "MSSQL does not support param kind Interval"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&]() -> Task<void> {
      std::string text = "SELECT @P1 AS v";
      std::vector<DbValue> params{c.value};
      co_await provider->execute_read(std::move(text), std::move(params));
    });
    EXPECT_EQ(e.code(), AppError::from_code(c.code).code());
    // The messages give the length of a refused decimal, not its digits.
    EXPECT_EQ(e.message(), c.message);
  }
  // Checked after all the cases; the log was cleared after connecting, so one statement from any
  // of them would show here.
  EXPECT_TRUE(peer.standin().statements().empty());
}

}  // namespace
}  // namespace korvanest::testing::ms
