// The SQL Server provider's text work: connection strings, the client
// configuration section, paging forms and exact value texts.
#include <gtest/gtest.h>

#include <functional>
#include <sybfront.h>
#include <sybdb.h>

#include <cstring>

#include "providers/database/mssql/ms_client_config.hpp"
#include "providers/database/mssql/ms_paging.hpp"
#include "providers/database/mssql/ms_plan.hpp"
#include "providers/database/mssql/ms_url.hpp"
#include "providers/database/mssql/ms_values.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::mssql {
namespace {

TEST(MssqlUrl, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"%41%61", "Aa"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"a%2", "a%2"},
      {"p%40ss%3Aw", "p@ss:w"}, {"%C3%A9", "é"}, {"%FF", "\xEF\xBF\xBD"}, {"%e2%82", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// What reaches the client library for a connection: a string the user typed
// verifies the server's certificate unless it says otherwise; the form's
// strings say what their TLS mode means, records without one as before.
TEST(MssqlUrl, TypedStringsVerifyCertificatesByDefault) {
  using domain::connection::ConnectionConfig;
  struct Case {
    const char* what;
    ConnectionConfig config;
    bool verified;
  };
  auto typed = [](const char* text) {
    ConnectionConfig c;
    c.type = domain::DatabaseType::Mssql;
    c.connection_string = text;
    return c;
  };
  ConnectionConfig form;
  form.type = domain::DatabaseType::Mssql;
  form.host = "db.example.com";
  form.database = "shop";
  ConnectionConfig verify_form = form;
  verify_form.ssl = domain::connection::SslConfig{};
  verify_form.ssl->mode = domain::connection::SslMode::VerifyFull;
  const std::vector<Case> cases = {
      {"typed, no settings", typed("sqlserver://app:pw@db.example.com:1433;database=shop"), true},
      {"typed, encryption only", typed("sqlserver://db.example.com?encrypt=required"), true},
      {"typed, encryption off", typed("sqlserver://db.example.com?encrypt=off"), true},
      {"typed, trust asked for", typed("sqlserver://db.example.com?encrypt=on&trustServerCertificate=true"), false},
      {"form record without a TLS mode", form, false},
      {"form record verifying", verify_form, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto params = parse_sqlserver_url(connection_url::build_connection_url(c.config));
    EXPECT_EQ(params.trust_server_certificate, !c.verified);
    const std::string section = client_config_section(params);
    EXPECT_EQ(section.find("check certificate hostname = yes") != std::string::npos, c.verified) << section;
  }
}

TEST(MssqlUrl, Parses) {
  auto p = parse_sqlserver_url("sqlserver://app:p%40ss@db.example.com;database=My%20Shop");
  EXPECT_EQ(p.host, "db.example.com");
  EXPECT_EQ(p.port, 1433);
  EXPECT_EQ(p.user, "app");
  EXPECT_EQ(p.password, "p@ss");
  EXPECT_EQ(p.database, "My Shop");
  EXPECT_FALSE(p.trust_server_certificate);
  EXPECT_EQ(p.encryption, EncryptionMode::Required);
  EXPECT_FALSE(p.ca_file);

  auto q = parse_sqlserver_url("sqlserver://u@h:+1444?encrypt=%20OFF&trustServerCertificate=no&trustCertCA=%2Fca%20dir%2Fca.pem&x=1");
  EXPECT_EQ(q.port, 1444);
  EXPECT_EQ(q.user, "u");
  EXPECT_FALSE(q.password);
  EXPECT_EQ(q.encryption, EncryptionMode::On);  // the value is not percent-decoded: "%20off" is no "off"
  EXPECT_FALSE(q.trust_server_certificate);
  EXPECT_EQ(q.ca_file, "/ca dir/ca.pem");

  const std::pair<const char*, EncryptionMode> modes[] = {
      {"0", EncryptionMode::Off}, {"no", EncryptionMode::Off}, {"false", EncryptionMode::Off},
      {"off", EncryptionMode::Off}, {"Required", EncryptionMode::Required}, {"on", EncryptionMode::On},
      {"yes", EncryptionMode::On}, {"strict", EncryptionMode::On},
  };
  for (const auto& [value, mode] : modes) {
    EXPECT_EQ(parse_sqlserver_url(std::string("sqlserver://h?encrypt=") + value).encryption, mode) << value;
  }
}

TEST(MssqlUrl, Refuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"mssql://h", "MSSQL connection string must start with sqlserver://"},
      {"sqlserver://h:port", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:70000", "MSSQL connection string has an invalid port"},
      {"sqlserver://h:", "MSSQL connection string has an invalid port"},
      {"sqlserver://u:p@:1433", "MSSQL connection string is missing a host"},
      {"sqlserver://;database=x", "MSSQL connection string is missing a host"},
  };
  for (const auto& [url, message] : cases) {
    try {
      parse_sqlserver_url(url);
      ADD_FAILURE() << url;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "CONN_001");
      EXPECT_EQ(e.message(), message) << url;
    }
  }
}

TEST(MssqlClientConfig, SectionByModeTrustAndCa) {
  struct Case {
    EncryptionMode mode;
    bool trust;
    const char* ca;
    const char* tail;
  };
  const Case cases[] = {
      {EncryptionMode::Required, true, nullptr, "\tencryption = require\n\tcheck certificate hostname = no\n"},
      {EncryptionMode::On, false, nullptr,
       "\tencryption = require\n\tca file = system\n\tcheck certificate hostname = yes\n"},
      {EncryptionMode::Off, false, nullptr,
       "\tencryption = request\n\tca file = system\n\tcheck certificate hostname = yes\n"},
      {EncryptionMode::Required, true, "/etc/ca.pem",
       "\tencryption = require\n\tca file = /etc/ca.pem\n\tcheck certificate hostname = yes\n"},
      {EncryptionMode::Off, true, nullptr, "\tencryption = request\n\tcheck certificate hostname = no\n"},
  };
  for (const auto& c : cases) {
    SqlServerConnectParams p;
    p.host = "db.example.com";
    p.port = 1444;
    p.encryption = c.mode;
    p.trust_server_certificate = c.trust;
    if (c.ca) p.ca_file = c.ca;
    p.password = "never-written";
    const std::string section = client_config_section(p);
    EXPECT_EQ(section, std::string("\thost = db.example.com\n\tport = 1444\n\ttds version = 7.4\n\tclient charset = UTF-8\n") +
                           c.tail);
    EXPECT_EQ(section.find("never-written"), std::string::npos);
  }
  SqlServerConnectParams bad;
  bad.host = "h\n\tca file = /tmp/evil";
  EXPECT_THROW(client_config_section(bad), AppError);
}

TEST(MssqlNames, SchemaAndNameOfATableText) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"sales.orders", "sales", "orders"},
      {"orders", "dbo", "orders"},
      {".orders", "", "orders"},
      {"sales.order.items", "sales", "order.items"},  // the name keeps its dots
      {"[a.b].[c d]", "a.b", "c d"},                  // quoted parts may hold dots
      {"[O'Brien ]]x]", "dbo", "O'Brien ]x"},
      {"sales.[x]", "sales", "x"},
  };
  for (const auto& [text, schema, name] : cases) {
    EXPECT_EQ(ms_split_object_name(text), (std::pair<std::string, std::string>{schema, name})) << text;
  }
  for (const char* bad : {"[unclosed", "[a].[b].[c]"}) {
    try {
      ms_split_object_name(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_004") << bad;
    }
  }
}

TEST(MssqlPaging, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a FROM t ORDER BY a;", "SELECT a FROM t ORDER BY a\nOFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"SELECT a FROM t;",
       "SELECT * FROM (\nSELECT a FROM t\n) AS __korvanest_page ORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"SELECT a FROM t OPTION (MAXDOP 1)", "SELECT a FROM t OPTION (MAXDOP 1)"},
      {"SELECT a FROM t OPTION (MAXDOP 1) -- hint", "SELECT a FROM t OPTION (MAXDOP 1) -- hint"},
      {"SELECT 'OPTION (x)' AS a FROM t ORDER BY a",
       "SELECT 'OPTION (x)' AS a FROM t ORDER BY a\nOFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"SELECT [option] FROM t ORDER BY 1", "SELECT [option] FROM t ORDER BY 1\nOFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"SELECT a FROM t /* OPTION (x) */ ORDER BY a",
       "SELECT a FROM t /* OPTION (x) */ ORDER BY a\nOFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"WITH c AS (SELECT 1 AS a) SELECT a FROM c",
       "WITH c AS (SELECT 1 AS a) SELECT a FROM c\nORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
      {"WITH c AS (SELECT 1 AS a) SELECT TOP 5 a FROM c", "WITH c AS (SELECT 1 AS a) SELECT TOP 5 a FROM c"},
      {"SELECT TOP 5 a FROM t ORDER BY a",
       "SELECT * FROM (\nSELECT TOP 5 a FROM t ORDER BY a\n) AS __korvanest_page ORDER BY (SELECT NULL) OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(build_mssql_paged_sql(in, 50, 100), out) << in;
}

TEST(MssqlPaging, LimitAnswers) {
  EXPECT_TRUE(mssql_has_limit_clause("SELECT TOP 3 a FROM t"));
  EXPECT_TRUE(mssql_has_limit_clause("SELECT a FROM t ORDER BY a OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY"));
  EXPECT_FALSE(mssql_has_limit_clause("SELECT a FROM t ORDER BY a OFFSET 1 ROWS"));
  EXPECT_FALSE(mssql_has_limit_clause("SELECT 'unclosed"));
  EXPECT_TRUE(mssql_should_auto_limit("  with c as (select 1) select * from c;;"));
  EXPECT_FALSE(mssql_should_auto_limit("WITH;"));
  using D = domain::ports::AutoLimitDecision;
  EXPECT_EQ(mssql_classify_for_auto_limit("SELECT TOP 3 a FROM t"), D::MayLimit);
  EXPECT_EQ(mssql_classify_for_auto_limit("SELECT a FROM t OPTION (MAXDOP 1)"), D::NotAQuery);
  EXPECT_EQ(mssql_classify_for_auto_limit("WITH c AS (SELECT 1 AS a) SELECT TOP 5 a FROM c"), D::NotAQuery);
  // One document as the result: never wrapped in the paging subquery.
  for (const char* text : {"SELECT a FROM t FOR XML AUTO", "SELECT a FROM t ORDER BY a FOR JSON PATH;",
                           "select a from t for json path, root('x')", "SELECT a FROM t FOR BROWSE"}) {
    EXPECT_EQ(mssql_classify_for_auto_limit(text), D::NotAQuery) << text;
    EXPECT_EQ(mssql_paging_form(text), 2) << text;
  }
  // Inside a subquery it is a value of the outer query, which pages as usual.
  EXPECT_EQ(mssql_classify_for_auto_limit("SELECT (SELECT a FROM t FOR XML PATH('')) AS x"), D::MayLimit);
  EXPECT_EQ(mssql_classify_for_auto_limit("SELECT 'FOR XML' AS a FROM t"), D::MayLimit);
}

TEST(MssqlValues, ExactTexts) {
  EXPECT_EQ(money_text(125000), "12.5000");
  EXPECT_EQ(money_text(INT64_MAX), "922337203685477.5807");
  EXPECT_EQ(money_text(INT64_MIN), "-922337203685477.5808");
  EXPECT_EQ(money_text(-1), "-0.0001");
  EXPECT_EQ(money_text(0), "0.0000");
  EXPECT_EQ(time_text(0), "00:00:00");
  EXPECT_EQ(time_text(15000000), "00:00:01.500");
  EXPECT_EQ(time_text(10), "00:00:00.000001");
  EXPECT_EQ(time_text(1), "00:00:00.000000100");
  EXPECT_EQ(offset_text(-90), "-01:30");
  EXPECT_EQ(offset_text(14 * 60), "+14:00");
  // The first and last days datetime2 holds, the day's last tick.
  EXPECT_EQ(datetime_text(-693595, 0, false), "0001-01-01 00:00:00");
  EXPECT_EQ(datetime_text(2958463, 863999999999ULL, true), "9999-12-31T23:59:59.999999900");
  EXPECT_EQ(datetime_text(0, 1234567, false), "1900-01-01 00:00:00.123456700");
  const auto d = parse_decimal_param("  -+12.50 ");
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "1250");
  EXPECT_EQ(d.scale, 2);
  EXPECT_EQ(parse_decimal_param(std::string(37, '0') + "." + std::string(37, '9')).scale, 37);
}

// numeric and decimal cells are written without db-lib's conversion: the
// text must be the one that conversion gives (with ".0" for scale 0).
TEST(MssqlValues, NumericTextsAreTheClientConversions) {
  ASSERT_EQ(dbinit(), SUCCEED);
  struct Case {
    int precision;
    int scale;
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {10, 0, "7", "7.0"},
      {10, 2, "-1.50", "-1.50"},
      {5, 2, "0.01", "0.01"},
      {5, 2, "-0.01", "-0.01"},
      {1, 0, "0", "0.0"},
      {9, 9, "0.000000001", "0.000000001"},
      {18, 4, "12345678901234.1250", "12345678901234.1250"},
      {19, 0, "9223372036854775807", "9223372036854775807.0"},
      {20, 0, "18446744073709551616", "18446744073709551616.0"},  // 2^64
      {38, 0, "10000000000000000000", "10000000000000000000.0"},  // 10^19: the low half all zeros
      {28, 2, "-10000000000000000000.05", "-10000000000000000000.05"},
      {38, 10, "1234567890123456789012345678.0123456789", "1234567890123456789012345678.0123456789"},
      {38, 38, "0.12345678901234567890123456789012345678", "0.12345678901234567890123456789012345678"},
      {38, 0, "99999999999999999999999999999999999999", "99999999999999999999999999999999999999.0"},
      {38, 0, "-99999999999999999999999999999999999999", "-99999999999999999999999999999999999999.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DBTYPEINFO info{c.precision, c.scale};
    DBNUMERIC n;
    std::memset(&n, 0, sizeof n);
    ASSERT_GT(dbconvert_ps(nullptr, SYBCHAR, reinterpret_cast<const BYTE*>(c.value), static_cast<DBINT>(std::strlen(c.value)),
                           SYBNUMERIC, reinterpret_cast<BYTE*>(&n), sizeof n, &info),
              0);
    char buf[96];
    const DBINT len = dbconvert(nullptr, SYBNUMERIC, reinterpret_cast<const BYTE*>(&n), sizeof n, SYBCHAR,
                                reinterpret_cast<BYTE*>(buf), sizeof buf - 1);
    ASSERT_GT(len, 0);
    std::string converted(buf, static_cast<std::size_t>(len));
    while (!converted.empty() && converted.back() == ' ') converted.pop_back();
    if (converted.find('.') == std::string::npos) converted += ".0";
    EXPECT_EQ(converted, c.text);
    EXPECT_EQ(numeric_text_of(reinterpret_cast<const std::uint8_t*>(&n), sizeof n), std::optional<std::string>(c.text));
  }
  // Bytes that hold no numeric give none, and the cell shows them marked.
  const std::uint8_t short_cell[] = {10, 0};
  EXPECT_FALSE(numeric_text_of(short_cell, sizeof short_cell));
  const std::uint8_t no_precision[] = {0, 0, 0, 1, 2, 3};
  EXPECT_FALSE(numeric_text_of(no_precision, sizeof no_precision));
  const std::uint8_t scale_too_large[] = {5, 6, 0, 1, 2, 3};
  EXPECT_FALSE(numeric_text_of(scale_too_large, sizeof scale_too_large));
  // More digits than the precision holds (10 in numeric(1)): no such number.
  const std::uint8_t too_many_digits[] = {1, 0, 0, 10};
  EXPECT_FALSE(numeric_text_of(too_many_digits, sizeof too_many_digits));
  MsColumn numeric;
  numeric.client_type = SYBNUMERIC;
  EXPECT_EQ(mssql_cell(numeric, MsCell(std::make_pair(too_many_digits, sizeof too_many_digits))), "binary:AQAACg==");
}

// Date bytes that hold no date (a time past midnight, a year past 9999, an
// offset beyond 14 hours) are marked: before, the offset's arithmetic
// overflowed and a day count ran the calendar past its range.
TEST(MssqlValues, DateBytesThatHoldNoDateAreMarked) {
  MsColumn column;
  column.client_type = SYBMSDATETIMEOFFSET;
  DBDATETIMEALL v;
  std::memset(&v, 0, sizeof v);
  v.date = 45000;
  v.time = 36000000000ULL;  // 01:00
  v.offset = 60;
  const auto cell = [&] { return MsCell(std::make_pair(reinterpret_cast<const std::uint8_t*>(&v), sizeof v)); };
  EXPECT_EQ(mssql_cell(column, cell()), "2023-03-17T02:00:00+01:00");
  const std::vector<std::function<void()>> breaks = {[&] { v.time = UINT64_MAX; }, [&] { v.date = 3000000; },
                                                     [&] { v.offset = 841; }};
  for (const auto& broken : breaks) {
    const DBDATETIMEALL kept = v;
    broken();
    EXPECT_EQ(mssql_cell(column, cell()).get<std::string>().rfind("binary:", 0), 0u);
    v = kept;
  }
  column.client_type = SYBDATETIME;
  DBDATETIME old{0, 25920000};  // one tick past the last of a day
  EXPECT_EQ(mssql_cell(column, MsCell(std::make_pair(reinterpret_cast<const std::uint8_t*>(&old), sizeof old)))
                .get<std::string>()
                .rfind("binary:", 0),
            0u);
}

// Text that is not UTF-8 is marked as the other engines mark it, never
// handed on as text the page cannot read.
TEST(MssqlValues, TextThatIsNotUtf8IsMarked) {
  MsColumn column;
  column.client_type = SYBVARCHAR;
  column.server_type = 0xA7;
  const auto cell = [](const char* bytes, std::size_t n) {
    return MsCell(std::make_pair(reinterpret_cast<const std::uint8_t*>(bytes), n));
  };
  EXPECT_EQ(mssql_cell(column, cell("a\xFF" "b", 3)), "binary:Yf9i");
  EXPECT_EQ(mssql_cell(column, cell("caf\xC3\xA9", 5)), "caf\xC3\xA9");
  column.client_type = 0;  // known by its server type only
  EXPECT_EQ(mssql_cell(column, cell("\xE2\x82", 2)), "binary:4oI=");
}

TEST(MssqlValues, RegistryMarksKeysAndDegradedTypes) {
  std::vector<MsColumn> cols(5);
  cols[0].name = "ID";
  cols[0].server_type = 0x38;
  cols[1].name = "customer_id";
  cols[1].server_type = 0x26;
  cols[2].name = "idx";
  cols[2].server_type = 0xF1;
  cols[3].name = "valid";
  cols[3].server_type = 0x62;
  cols[4].name = "u";
  cols[4].server_type = 0xF0;
  const auto info = mssql_column_infos(cols);
  EXPECT_TRUE(info[0].primary_key);
  EXPECT_EQ(info[0].editability, domain::ColumnEditability::Readonly);
  EXPECT_TRUE(info[1].primary_key);
  EXPECT_FALSE(info[2].primary_key);
  EXPECT_EQ(info[2].type, "xml");
  EXPECT_EQ(info[2].editability, domain::ColumnEditability::Degraded);
  EXPECT_FALSE(info[3].primary_key);
  EXPECT_EQ(info[3].type, "sql_variant");
  EXPECT_EQ(info[4].type, "udt");
  const std::uint8_t any[4] = {1, 2, 3, 4};
  cols[4].client_type = 0;
  EXPECT_EQ(mssql_cell(cols[4], MsCell(std::make_pair(any, std::size_t{4}))), "(udt)");
  EXPECT_EQ(mssql_cell(cols[3], MsCell(std::make_pair(any, std::size_t{4}))), "(sql_variant)");
}

// "label [detail] rows cost (children…)" of a plan tree, for comparing.
std::string shape(const domain::PlanNode& n) {
  std::string out = n.label;
  if (n.detail) out += " [" + *n.detail + "]";
  for (const auto& m : n.metrics) out += " " + m.key + "=" + m.value;
  if (!n.children.empty()) {
    out += " (";
    for (std::size_t i = 0; i < n.children.size(); ++i) out += (i ? ", " : "") + shape(n.children[i]);
    out += ")";
  }
  return out;
}

TEST(MssqlPlan, OperatorTrees) {
  const std::pair<const char*, const char*> cases[] = {
      // nested, with the showplan's own wrapper elements around
      {"<ShowPlanXML><QueryPlan><RelOp NodeId=\"0\" PhysicalOp=\"Nested Loops\" LogicalOp=\"Inner Join\" "
       "EstimateRows=\"10\" EstimatedTotalSubtreeCost=\"0.05\"><NestedLoops><RelOp PhysicalOp=\"Index Seek\" "
       "LogicalOp=\"Index Seek\" EstimateRows=\"1\"></RelOp><RelOp PhysicalOp=\"Table Scan\"><Inner><RelOp LogicalOp=\"Compute\">"
       "</RelOp></Inner></RelOp></NestedLoops></RelOp></QueryPlan></ShowPlanXML>",
       "Nested Loops [Inner Join] rows=10 cost=0.05 (Index Seek [Index Seek] rows=1, Table Scan (Compute))"},
      // a self-closing operator does not swallow its later siblings
      {"<RelOp PhysicalOp=\"Concatenation\"><RelOp PhysicalOp=\"Constant Scan\" /><RelOp PhysicalOp=\"Sort\"></RelOp></RelOp>",
       "Concatenation (Constant Scan, Sort)"},
      // entities decoded, '>' inside a quoted attribute
      {"<RelOp PhysicalOp=\"Filter\" Predicate=\"[a]&gt;1 ' > '\" LogicalOp=\"A &amp; B\"></RelOp>", "Filter [A & B]"},
      // a longer attribute name is not the one asked for
      {"<RelOp XPhysicalOp=\"no\" EstimateRowsWithoutRowGoal=\"9\"></RelOp>", "Operator"},
  };
  for (const auto& [xml, expected] : cases) {
    const auto tree = build_mssql_plan_tree(xml);
    ASSERT_TRUE(tree) << xml;
    EXPECT_EQ(shape(*tree), expected);
  }
  EXPECT_FALSE(build_mssql_plan_tree("<ShowPlanXML/>"));
  EXPECT_FALSE(build_mssql_plan_tree("<RelOpX>"));
}

}  // namespace
}  // namespace korvanest::providers::database::mssql
