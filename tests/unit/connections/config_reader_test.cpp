// The connection-configuration readers, all three at once: every case is read
// from text, from a borrowed parsed value and from a handed-over one. An input
// holds "|" where the text reader must report its fault (line and column).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/connection/connection_config.hpp"
#include "domain/connection/connection_group.hpp"

namespace korvanest::domain::connection {
namespace {

// These lists end the "unknown variant" messages. The tests compare whole messages, so adding,
// renaming or reordering a variant in the reader means changing the list here too.
const std::string kTypes =
    "one of `postgresql`, `cockroachdb`, `mysql`, `mariadb`, `sqlite`, `mssql`, `oracle`, `redis`, `mongodb`, "
    "`cassandra`, `elasticsearch`, `clickhouse`, `neo4j`, `dynamodb`, `influxdb`";
const std::string kAuthTypes = "one of `password`, `api-key`, `iam`, `oauth`, `certificate`, `none`";
const std::string kSshMethods = "one of `agent`, `password`, `privateKey`";
const std::string kSslModes = "one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full`";

// One row drives all three readers. A result beginning with "{" means the input is accepted and
// gives the text written back; anything else is the refusal message without a position. The first
// "|" is always taken as the mark, so an input cannot hold one as data unless a mark stands before
// it.
struct Case {
  std::string input;   // "|" marks where the text reader reports its fault
  std::string result;  // written back after reading ("{..."), or the value readers' refusal
  std::string text_refusal = {};  // the text reader's refusal, where it differs from `result`
};

// The refusal messages in the table begin with a word, so the first character is enough to tell
// the two kinds of expectation apart.
bool is_written_form(const std::string& result) { return !result.empty() && result[0] == '{'; }

// Zero or a negative count gives an empty string.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += item;
  return out;
}

// The array stays open so that a case can add values, the mark and the closing bracket. The type
// itself is the first value: an argument of 21 makes 22 values, the fewest accepted, and 20 makes
// 21, which is refused.
std::string config_array(int nulls_after_type) { return R"(["postgresql")" + repeat(",null", nulls_after_type); }

// Array forms have a lower and an upper bound. For the authentication record, one type plus 12
// nulls makes 13 values and is accepted, and 12 values are too few. Adding 8 booleans reaches the
// full 21, so one more null makes 22 and is refused. The trailing places that may be missing are
// booleans, which refuse null.
std::vector<Case> cases() {
  // The members come without braces so that cases can append optional ones. False, empty text and
  // port 0 are written back, which shows that these fields are not dropped for holding an
  // empty-looking value.
  const std::string ssh_base = R"("enabled":false,"host":"","port":0,"username":"","authMethod":"agent")";
  // Serves as both input and expected output, so its keys have to stand in the order the writer
  // uses. Inside credentials, "z" comes before "a" to show that free-form objects keep their order
  // and are not sorted.
  const std::string all_secrets_auth =
      R"({"type":"password","username":"u","password":"p","apiKey":"a","token":"t","certificate":"c",)"
      R"("privateKey":"k","credentials":{"z":1,"a":[true]},"region":"r","accessKeyId":"i","secretAccessKey":"s",)"
      R"("sessionToken":"st","profile":"pr"})";
  // The mark's place depends on the fault. A bad scalar is reported after its last character, a
  // sequence where a number belongs is reported before its bracket, a missing field after the
  // closing brace, and a repeated key right after that key. An integer too large for its field but
  // within 64 bits is called an invalid value; 18446744073709551616, which is 2^64, is reported as
  // a floating point number. Neither 5e3 nor 22.0 counts as an integer, although both are whole.
  return {
      // Absent, null and false.
      {R"({"type":"postgresql"})", R"({"type":"postgresql"})"},
      {R"({"type":"mysql","credentialsNeedReentry":false})", R"({"type":"mysql"})"},
      {R"({"credentialsNeedReentry":true,"type":"mysql"})", R"({"type":"mysql","credentialsNeedReentry":true})"},
      {R"({"type":"redis","credentialsNeedReentry":null|})", "invalid type: null, expected a boolean"},
      {R"({"type":"redis","readonly":false,"directConnection":false})",
       R"({"type":"redis","readonly":false,"directConnection":false})"},
      {R"({"type":"redis","readonly":null,"host":null,"auth":null,"ssl":null})", R"({"type":"redis"})"},
      {R"({"type":"redis","host":""})", R"({"type":"redis","host":""})"},
      {R"({"type":"redis","host":5|})", "invalid type: integer `5`, expected a string"},
      // Integer widths.
      {R"({"type":"redis","port":0})", R"({"type":"redis","port":0})"},
      {R"({"type":"redis","port":65535})", R"({"type":"redis","port":65535})"},
      {R"({"type":"redis","port":65536|})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"redis","port":-1|})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"redis","port":5432.5|})", "invalid type: floating point `5432.5`, expected u16"},
      {R"({"type":"redis","port":5e3|})", "invalid type: floating point `5000.0`, expected u16"},
      {R"({"type":"redis","port":"5432"|})", R"(invalid type: string "5432", expected u16)"},
      {R"({"type":"redis","port":|[1]})", "invalid type: sequence, expected u16"},
      {R"({"type":"redis","queryTimeout":4294967295})", R"({"type":"redis","queryTimeout":4294967295})"},
      {R"({"type":"redis","retryDelay":4294967296|})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"redis","retryAttempts":18446744073709551616|})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      // Options are kept as they are.
      {R"({"type":"redis","options":null})", R"({"type":"redis"})"},
      {R"({"type":"redis","options":{"b":1,"a":{"d":null,"c":[]}}})",
       R"({"type":"redis","options":{"b":1,"a":{"d":null,"c":[]}}})"},
      {R"({"type":"redis","options":[1,"x",-2.5]})", R"({"type":"redis","options":[1,"x",-2.5]})"},
      {R"({"type":"redis","options":"text"})", R"({"type":"redis","options":"text"})"},
      {R"({"type":"redis","options":{"a":1,"b":2,"a":3}})", R"({"type":"redis","options":{"a":3,"b":2}})"},
      // Unknown keys are skipped, even when repeated.
      {R"({"note":{"deep":[1,{"x":2}]},"type":"redis","Host":"h","note":0})", R"({"type":"redis"})"},
      // A known key twice: only text can hold it.
      {R"({"type":"redis","host":null,"host"|:null})", R"({"type":"redis"})", "duplicate field `host`"},
      {R"({"type":"redis","host":"a","host"|:"b"})", R"({"type":"redis","host":"b"})", "duplicate field `host`"},
      {R"({"type":"redis","type"|:"mysql"})", R"({"type":"mysql"})", "duplicate field `type`"},
      {R"({"type":"redis","ssl":{"mode":"disable","mode"|:"require"}})", R"({"type":"redis","ssl":{"mode":"require"}})",
       "duplicate field `mode`"},
      // The database type: wire names only, or a one-key object.
      {R"({"type":{"redis":null}})", R"({"type":"redis"})"},
      {R"({"type":"oracle","host":"h"})", R"({"type":"oracle","host":"h"})"},
      {R"({"type":"Postgres"|})", "unknown variant `Postgres`, expected " + kTypes},
      {R"({"type":"pg"|})", "unknown variant `pg`, expected " + kTypes},
      {R"({"type":"POSTGRESQL"|})", "unknown variant `POSTGRESQL`, expected " + kTypes},
      {R"({"type":"ClickHouse"|})", "unknown variant `ClickHouse`, expected " + kTypes},
      {R"({"type":{"Redis"|:null}})", "unknown variant `Redis`, expected " + kTypes},
      {R"({"type":{"redis":1|}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":{"redis":null,|"mysql":null}})", "invalid value: map, expected map with a single key",
       "expected value"},
      {R"({"type":{}|})", "invalid value: map, expected map with a single key", "expected value"},
      {R"({"type":5|})", "invalid type: integer `5`, expected string or map", "expected value"},
      {R"({"type":n|ull})", "invalid type: null, expected string or map", "expected value"},
      {R"({}|)", "missing field `type`"},
      {R"({"host":"h"}|)", "missing field `type`"},
      // The whole value.
      {"42|", "invalid type: integer `42`, expected struct ConnectionConfig"},
      {R"("x"|)", R"(invalid type: string "x", expected struct ConnectionConfig)"},
      {"null|", "invalid type: null, expected struct ConnectionConfig"},
      {"\n  true|", "invalid type: boolean `true`, expected struct ConnectionConfig"},
      {"{\n  \"type\": \"redis\",\n  \"port\": \"x\"|\n}", R"(invalid type: string "x", expected u16)"},
      // Array form: 22 values needed, the 23rd optional.
      {config_array(21) + "]", R"({"type":"postgresql"})"},
      {config_array(21) + ",true]", R"({"type":"postgresql","credentialsNeedReentry":true})"},
      {config_array(20) + "]|", "invalid length 21, expected struct ConnectionConfig with 23 elements"},
      {config_array(21) + ",false,null]|", "invalid length 24, expected fewer elements in array"},
      {config_array(22) + "|]", "invalid type: null, expected a boolean"},
      {R"(["postgresql",5|])", "invalid type: integer `5`, expected a string"},
      // SSH tunnel.
      {R"({"type":"redis","sshTunnel":{)" + ssh_base + "}}", R"({"type":"redis","sshTunnel":{)" + ssh_base + "}}"},
      {R"({"type":"redis","sshTunnel":{"enabled":true}|})", "missing field `host`"},
      {R"({"type":"redis","sshTunnel":{"enabled":true,"host":"h","authMethod":"agent"}|})", "missing field `port`"},
      {R"({"type":"redis","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u"}|})",
       "missing field `authMethod`"},
      {R"({"type":"redis","sshTunnel":{"authMethod":{"password":null},"enabled":true,"host":"h","port":22,"username":"u"}})",
       R"({"type":"redis","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"password"}})"},
      {R"({"type":"redis","sshTunnel":{"authMethod":"Password"|}})", "unknown variant `Password`, expected " + kSshMethods},
      {R"({"type":"redis","sshTunnel":{"authMethod":{"password":1|}}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"redis","sshTunnel":{"enabled":true,"port":65536|}})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"redis","sshTunnel":{"enabled":true,"port":22.0|}})",
       "invalid type: floating point `22.0`, expected u16"},
      {R"({"type":"redis","sshTunnel":{)" + ssh_base +
           R"(,"password":null,"hasPassword":false,"hasPrivateKey":true,"keepAliveInterval":30,"privateKeyPath":"/k"}})",
       R"({"type":"redis","sshTunnel":{)" + ssh_base + R"(,"privateKeyPath":"/k","keepAliveInterval":30,"hasPrivateKey":true}})"},
      {R"({"type":"redis","sshTunnel":{"hasPassword":null|}})", "invalid type: null, expected a boolean"},
      {R"({"type":"redis","sshTunnel":"x"|})", R"(invalid type: string "x", expected struct SSHTunnelConfig)"},
      {R"({"type":"redis","sshTunnel":[true,"h",22,"u","agent",null,null,null,null,null]})",
       R"({"type":"redis","sshTunnel":{"enabled":true,"host":"h","port":22,"username":"u","authMethod":"agent"}})"},
      {R"({"type":"redis","sshTunnel":[true,"h",22,"u","agent",null,null,null,null]|})",
       "invalid length 9, expected struct SSHTunnelConfig with 13 elements"},
      {R"({"type":"redis","sshTunnel":[true,"h",22,"u","agent",null,null,null,null,null,false,false,false,1]|})",
       "invalid length 14, expected fewer elements in array"},
      // TLS.
      {R"({"type":"redis","ssl":{"caCert":"/ca"}|})", "missing field `mode`"},
      {R"({"type":"redis","ssl":{"mode":"verify_ca"|}})", "unknown variant `verify_ca`, expected " + kSslModes},
      {R"({"type":"redis","ssl":{"mode":"VERIFY-FULL"|}})", "unknown variant `VERIFY-FULL`, expected " + kSslModes},
      {R"({"type":"redis","ssl":{"hasClientKey":true,"clientKey":"k","mode":"verify-full","clientCert":"c"}})",
       R"({"type":"redis","ssl":{"mode":"verify-full","clientCert":"c","clientKey":"k","hasClientKey":true}})"},
      {R"({"type":"redis","ssl":["require","a",null,null,null]})", R"({"type":"redis","ssl":{"mode":"require","caCert":"a"}})"},
      {R"({"type":"redis","ssl":["require","a",null,null]|})", "invalid length 4, expected struct SslConfig with 7 elements"},
      // Pool.
      {R"({"type":"redis","connectionPooling":{}})", R"({"type":"redis","connectionPooling":{}})"},
      {R"({"type":"redis","connectionPooling":{"validateOnBorrow":false,"minConnections":null}})",
       R"({"type":"redis","connectionPooling":{"validateOnBorrow":false}})"},
      {R"({"type":"redis","connectionPooling":{"maxConnections":4294967296|}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"redis","connectionPooling":[1,2,3,4,5,6]|})", "invalid length 6, expected struct PoolConfig with 7 elements"},
      // Authentication.
      {R"({"type":"redis","auth":{"type":"none"}})", R"({"type":"redis","auth":{"type":"none"}})"},
      {R"({"type":"redis","auth":{"type":"api-key","apiKey":"","hasPassword":false,"domain":"d"}})",
       R"({"type":"redis","auth":{"type":"api-key","apiKey":""}})"},
      {R"({"type":"redis","auth":{"type":"none","hasPassword":null|}})", "invalid type: null, expected a boolean"},
      {R"({"type":"redis","auth":{"type":"oauth","credentials":{"client_id":"x","a":1}}})",
       R"({"type":"redis","auth":{"type":"oauth","credentials":{"client_id":"x","a":1}}})"},
      {R"({"type":"redis","auth":{"type":"oauth","credentials":null}})", R"({"type":"redis","auth":{"type":"oauth"}})"},
      {R"({"type":"redis","auth":{"type":"oauth","credentials":42}})", R"({"type":"redis","auth":{"type":"oauth","credentials":42}})"},
      {R"({"type":"redis","auth":{"type":"oauth","credentials":"text"}})",
       R"({"type":"redis","auth":{"type":"oauth","credentials":"text"}})"},
      {R"({"type":"redis","auth":{"type":{"oauth":null}}})", R"({"type":"redis","auth":{"type":"oauth"}})"},
      {R"({"type":"redis","auth":{"type":"API-key"|}})", "unknown variant `API-key`, expected " + kAuthTypes},
      {R"({"type":"redis","auth":{"type":"apikey"|}})", "unknown variant `apikey`, expected " + kAuthTypes},
      {R"({"type":"redis","auth":{"username":"u"}|})", "missing field `type`"},
      {R"({"type":"redis","auth":)" + all_secrets_auth + "}", R"({"type":"redis","auth":)" + all_secrets_auth + "}"},
      {R"({"type":"redis","auth":["password")" + repeat(",null", 12) + "]}", R"({"type":"redis","auth":{"type":"password"}})"},
      {R"({"type":"redis","auth":["password")" + repeat(",null", 11) + "]|}",
       "invalid length 12, expected struct AuthConfig with 21 elements"},
      {R"({"type":"redis","auth":["password")" + repeat(",null", 12) + repeat(",false", 8) + ",null]|}",
       "invalid length 22, expected fewer elements in array"},
      // Text: escapes, UTF-8, syntax.
      {R"({"type":"redis","host":"\u00e9\ud83d\ude00 \"q\" \u0001\/"})", R"({"type":"redis","host":"é😀 \"q\" \u0001/"})"},
      {R"({"type":"redis","host":"\ud800|"})", "lone leading surrogate in hex escape"},
      {R"({"type":"redis","host":"\ud83d|\n"})", "unexpected end of hex escape"},
      {R"({"type":"redis","host":"\u12g|4"})", "invalid escape"},
      {"{\"type\":\"redis\",\"host\":\"\xC3|\"}", "invalid unicode code point"},
      {R"({"type":"redis",}|)", "trailing comma"},
      {R"({"type":"redis"} {|"type":"redis"})", "trailing characters"},
      {R"({"type":"redis",|)", "EOF while parsing a value"},
      {R"({"type" "|redis"})", "expected `:`"},
  };
}

// The text reader's refusal, with the position marked by "|".
std::string text_refusal(const std::string& input, const std::string& message) {
  // The input has to hold a mark, because the loop below runs up to its position. Everything
  // before the mark is the same in the marked and the stripped text, so positions counted here fit
  // what the reader saw.
  const std::size_t mark = input.find('|');
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < mark; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The difference counts bytes, not characters, and equals the 1-based column of the last byte
  // before the mark.
  return message + " at line " + std::to_string(line) + " column " + std::to_string(mark - line_start);
}

std::string strip_mark(std::string input) {
  // Accepted inputs carry no mark, and erasing at npos would throw, hence the test. Only the first
  // "|" is removed.
  if (const auto mark = input.find('|'); mark != std::string::npos) input.erase(mark, 1);
  return input;
}

template <typename Read>
std::string outcome(Read read) {
  // The reader is passed as a callable so that it runs inside this try block. Success and refusal
  // both come back as a string, so a single comparison covers either, and a wrong outcome shows
  // the actual message or record. Exceptions other than JsonError pass through and fail the test.
  try {
    return serialize_connection_config(read());
  } catch (const JsonError& e) {
    return e.what();
  }
}

TEST(ConnectionConfigReaders, CaseTable) {
  for (const auto& c : cases()) {
    const std::string text = strip_mark(c.input);
    // Shows the marked input when a check fails, so the table row can be found by searching for
    // it.
    SCOPED_TRACE(c.input);
    // An empty text_refusal means the text reader agrees with the value readers. The two differ
    // for repeated keys, which a parsed value no longer holds, and for some malformed type values,
    // where the text reader says "expected value".
    const std::string& text_message = c.text_refusal.empty() ? c.result : c.text_refusal;
    // Only the text reader knows positions, so the line and column are added for it alone; the
    // value readers' message is compared as it stands.
    const std::string text_expected = is_written_form(text_message) ? text_message : text_refusal(c.input, text_message);
    EXPECT_EQ(outcome([&] { return parse_connection_config_json(text); }), text_expected);

    if (!json::accept(text)) continue;  // not JSON: the value readers never see it
    // Parsing keeps the last of several equal keys, so a host given as "a" and then "b" reaches
    // the value readers as "b", while the text reader refuses the same input.
    const json parsed = json::parse(text);
    EXPECT_EQ(outcome([&] { return deserialize_connection_config_value(parsed); }), c.result);
    // The extra copy gives the reader a temporary of its own to take apart; parsed has to stay
    // whole because it is read again below.
    EXPECT_EQ(outcome([&] { return deserialize_connection_config_value(json(parsed)); }), c.result);

    if (is_written_form(c.result)) {
      // What is written reads back to the same record.
      const ConnectionConfig first = deserialize_connection_config_value(parsed);
      // The original goes through the value reader and the written form through the text reader. A
      // member the writer leaves out, such as a false hasPassword, therefore has to read back as
      // the same value.
      EXPECT_EQ(parse_connection_config_json(c.result), first);
    }
  }
}

TEST(ConnectionConfigReaders, BorrowedValueIsLeftIntact) {
  // The nested options are the part a reader would be tempted to move out instead of copying, so
  // they are what this test would catch going missing from the source.
  const json value = json::parse(R"({"type":"redis","host":"h","options":{"k":[1,2]}})");
  const json copy = value;
  const ConnectionConfig config = deserialize_connection_config_value(value);
  EXPECT_EQ(value, copy);
  EXPECT_EQ(config.options, json::parse(R"({"k":[1,2]})"));
}

TEST(ConnectionConfigReaders, ErrorBecomesSys002) {
  try {
    parse_connection_config_json(R"({"type":"redis","port":"x"})");
    FAIL();
  } catch (const JsonError& e) {
    const AppError error = json_error_to_app_error(e);
    EXPECT_EQ(error.code(), "SYS_002");
    // The column is that of the closing quote of "x", the 26th character. The position is already
    // part of the JsonError text and has to survive the conversion, while no separate context is
    // attached.
    EXPECT_EQ(error.message(), R"(invalid type: string "x", expected u16 at line 1 column 26)");
    EXPECT_FALSE(error.context().has_value());
  }
}

TEST(ConnectionConfigReaders, DeepNestingIsRefusedNotOverflowed) {
  // A reader that went one call deeper for each of the 100000 brackets could exhaust the stack,
  // which no catch block can handle. It has to give up with a JsonError instead.
  const std::string deep = R"({"type":"redis","options":)" + std::string(100000, '[');
  EXPECT_THROW(parse_connection_config_json(deep), JsonError);
  // The accepted text is 121 levels deep, the outer object plus 120 arrays, so a nesting limit set
  // lower than that would break this test.
  const std::string ok = R"({"type":"redis","options":)" + std::string(120, '[') + std::string(120, ']') + "}";
  EXPECT_NO_THROW(parse_connection_config_json(ok));
}

// ---- records that hold a configuration --------------------------------------

template <typename Read>
std::string refusal(Read read) {
  // The value read is thrown away; only whether and how the reader refuses matters here.
  try {
    read();
  } catch (const JsonError& e) {
    return e.what();
  }
  // Returned in place of a message, so a case that is wrongly accepted fails with a readable
  // difference.
  return "accepted";
}

TEST(TestConnectionRequestReader, Rules) {
  // The text is parsed before the reader sees it, so the messages expected below carry no line or
  // column.
  const auto read = [](const char* text) {
    return refusal([&] { deserialize_test_connection_request(json::parse(text)); });
  };
  // The empty object lacks several fields, and the first one, name, is the one reported. A name
  // that is present but null gets a type error instead of counting as missing.
  EXPECT_EQ(read("{}"), "missing field `name`");
  EXPECT_EQ(read(R"({"type":"redis","config":{"type":"redis"}})"), "missing field `name`");
  EXPECT_EQ(read(R"({"name":null,"type":"redis","config":{"type":"redis"}})"), "invalid type: null, expected a string");
  // The array form needs exactly three values: two are too few, and a fourth is refused instead of
  // ignored.
  EXPECT_EQ(read(R"(["n","redis"])"), "invalid length 2, expected struct TestConnectionRequest with 3 elements");
  EXPECT_EQ(read(R"(["n","redis",{"type":"redis"},1])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read("7"), "invalid type: integer `7`, expected struct TestConnectionRequest");
  const auto request =
      deserialize_test_connection_request(json::parse(R"({"config":{"type":"redis","port":1},"type":"mysql","name":"n"})"));
  EXPECT_EQ(request.name, "n");
  // The request's own type and the type inside config are read independently: mysql and redis
  // stand side by side here, and the reader does not compare them.
  EXPECT_EQ(request.type, DatabaseType::Mysql);
  EXPECT_EQ(request.config.port, 1);
}

TEST(GroupFormDataReader, Rules) {
  const auto read = [](const char* text) {
    // read_json_value receives the record's reader as an argument; read_json_text below takes the
    // same one, so both routes follow the same field rules.
    return refusal([&] { read_json_value(json::parse(text), read_group_form_data); });
  };
  EXPECT_EQ(read(R"({"description":"d"})"), "missing field `name`");
  // 2147483648 is 2^31, one above the largest i32, and -2147483649 is one below the smallest, so
  // both bounds are tested at their first refused value.
  EXPECT_EQ(read(R"({"name":"n","order":2147483648})"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read(R"({"name":"n","order":-2147483649})"), "invalid value: integer `-2147483649`, expected i32");
  // Nullable fields still need their place in the array form: five values are refused although the
  // object form may leave order out.
  EXPECT_EQ(read(R"(["n",null,null,null,null])"), "invalid length 5, expected struct GroupFormData with 6 elements");
  // Column 18 is the end of the second "name" key, so the repeat is reported before its value is
  // read.
  EXPECT_EQ(refusal([] { read_json_text(R"({"name":"a","name":"b"})", read_group_form_data); }),
            "duplicate field `name` at line 1 column 18");
  // Values are assigned by position and nulls become empty optionals. The -5 shows that a negative
  // order is accepted.
  const auto form = read_json_value(json::parse(R"(["n",null,"p",null,"i",-5])"), read_group_form_data);
  EXPECT_EQ(form, (GroupFormData{"n", std::nullopt, "p", std::nullopt, "i", -5}));
}

}  // namespace
}  // namespace korvanest::domain::connection
