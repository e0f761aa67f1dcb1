#include <gtest/gtest.h>

#include "domain/connection/json_error.hpp"
#include "services/connections/transfer_envelope.hpp"
#include "services/connections/transfer_payload.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::connections {
namespace {

const std::string kPayload = R"({"tags":[],"groups":[],"connections":[{"name":"n","config":{"type":"redis"}}]})";

std::string refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "accepted";
}

// One sealed envelope shared by the table cases (sealing costs a key derivation).
const json& sealed_envelope() {
  static const json envelope =
      json::parse(write_export_envelope(encrypt_export_payload(kPayload, "correct horse battery")));
  return envelope;
}

// Changes the first character of a base64 text to another valid one.
std::string flip_first(std::string text) {
  text[0] = text[0] == 'A' ? 'B' : 'A';
  return text;
}

TEST(TransferEnvelope, OpensWithItsPasswordOnly) {
  const std::string text = sealed_envelope().dump(2);
  EXPECT_EQ(open_export_envelope(text, "correct horse battery"), kPayload);
  EXPECT_EQ(refusal([&] { open_export_envelope(text, "correct horse batterY"); }), "ENC_002 wrong password or corrupted data");
  EXPECT_EQ(refusal([&] { open_export_envelope(text, ""); }), "ENC_002 wrong password or corrupted data");
}

TEST(TransferEnvelope, RefusesAShortPassphraseAtExport) {
  EXPECT_EQ(refusal([] { encrypt_export_payload(kPayload, ""); }), "VALID_002 Export password cannot be empty");
  for (const char* short_one : {"x", "eleven char", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}) {
    EXPECT_EQ(refusal([&] { encrypt_export_payload(kPayload, short_one); }),
              "VALID_002 Export passphrase must be at least 12 characters")
        << short_one;
  }
  // Twelve characters, counted as characters: six two-byte letters are six.
  EXPECT_EQ(refusal([] { encrypt_export_payload(kPayload, "twelve chars"); }), "accepted");
  EXPECT_EQ(refusal([] { encrypt_export_payload(kPayload, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcdef"); }),
            "accepted");
}

// The count is recorded in the file and the key derived with the count the
// file records: a file written by an earlier build (100000) still opens, one
// recording a count it was not sealed with does not, and one outside the
// counts this program writes is refused before any derivation.
TEST(TransferEnvelope, DerivesWithTheRecordedIterationCount) {
  EXPECT_EQ(sealed_envelope()["encryption"]["iterations"], 600000);
  // An envelope as earlier builds wrote it: 100000 iterations, a two-letter
  // password (sealed with Python's hashlib and cryptography, for a second
  // reading of the same primitives).
  const std::string earlier =
      R"({"version": 1, "exportedAt": "2025-06-01T10:00:00+00:00", "source": "Korvanest", "encryption": )"
      R"({"algorithm": "aes-256-gcm", "kdf": "pbkdf2", "iterations": 100000, "salt": "dnAD2D+t2ZS8lsQZ3aZlyw==", )"
      R"("iv": "WX8cgszA+jqVgh2H"}, "data": "mEAANK42H4AqRpwT63zrcOKvMLT8YIaF4hfURyIJ56vdf8ovBaSjKHEfTClKesADSEMK)"
      R"(hGQq5vpAbuX1wQ4lQ70tzMF6/4Ax/cRs7TUS2kN1RMZOvES+pK9M/HezFA=="})";
  EXPECT_EQ(open_export_envelope(earlier, "pw"), kPayload);
  json at_old = sealed_envelope();
  at_old["encryption"]["iterations"] = 100000;
  EXPECT_EQ(refusal([&] { open_export_envelope(at_old.dump(), "correct horse battery"); }),
            "ENC_002 wrong password or corrupted data");
  for (const std::uint64_t count : {0ull, 99999ull, 10000001ull}) {
    json odd = sealed_envelope();
    odd["encryption"]["iterations"] = count;
    EXPECT_EQ(refusal([&] { open_export_envelope(odd.dump(), "correct horse battery"); }),
              "ENC_005 unsupported key derivation iteration count " + std::to_string(count));
  }
}

TEST(TransferEnvelope, TamperTable) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* refusal;  // nullptr: opens
  } cases[] = {
      {"data changed", [](json& e) { e["data"] = flip_first(e["data"]); }, "ENC_002 wrong password or corrupted data"},
      {"salt changed", [](json& e) { e["encryption"]["salt"] = flip_first(e["encryption"]["salt"]); },
       "ENC_002 wrong password or corrupted data"},
      {"iv changed", [](json& e) { e["encryption"]["iv"] = flip_first(e["encryption"]["iv"]); },
       "ENC_002 wrong password or corrupted data"},
      {"data shorter than the tag", [](json& e) { e["data"] = "AAAA"; }, "ENC_002 wrong password or corrupted data"},
      {"newer version", [](json& e) { e["version"] = 2; }, "ENC_005 export file is from a newer version"},
      {"version 0", [](json& e) { e["version"] = 0; }, nullptr},
      {"iterations below what was ever written", [](json& e) { e["encryption"]["iterations"] = 5000; },
       "ENC_005 unsupported key derivation iteration count 5000"},
      {"algorithm and kdf not compared",
       [](json& e) {
         e["encryption"]["algorithm"] = "rot13";
         e["encryption"]["kdf"] = "none";
       },
       nullptr},
      {"no exportedAt and source, unknown members",
       [](json& e) {
         e.erase("exportedAt");
         e.erase("source");
         e["extra"] = {1, 2};
         e["encryption"]["note"] = "x";
       },
       nullptr},
      {"salt not base64", [](json& e) { e["encryption"]["salt"] = "!!!!"; }, "ENC_005 Salt base64 decode failed"},
      {"salt without padding",
       [](json& e) {
         std::string s = e["encryption"]["salt"];
         e["encryption"]["salt"] = s.substr(0, s.find('='));
       },
       "ENC_005 Salt base64 decode failed"},
      {"iv without padding", [](json& e) { e["encryption"]["iv"] = "AAAAAAAAAAAAAAAAAA"; },
       "ENC_005 IV base64 decode failed"},
      {"data not canonical", [](json& e) { e["data"] = "AB=="; }, "ENC_005 Data base64 decode failed"},
      {"bad data is reported before the iv length",
       [](json& e) {
         e["encryption"]["iv"] = "AAAAAAAAAAAAAAAAAAAAAA==";
         e["data"] = "*";
       },
       "ENC_005 Data base64 decode failed"},
      {"iv of 16 bytes", [](json& e) { e["encryption"]["iv"] = "AAAAAAAAAAAAAAAAAAAAAA=="; },
       "ENC_005 IV must be 12 bytes, got 16"},
      {"short salt still derives", [](json& e) { e["encryption"]["salt"] = "AAAA"; },
       "ENC_002 wrong password or corrupted data"},
      {"version out of range", [](json& e) { e["version"] = 4294967296; }, "ENC_005 malformed export file"},
      {"negative version", [](json& e) { e["version"] = -1; }, "ENC_005 malformed export file"},
      {"data missing", [](json& e) { e.erase("data"); }, "ENC_005 malformed export file"},
      {"iv of the wrong type", [](json& e) { e["encryption"]["iv"] = 12; }, "ENC_005 malformed export file"},
      {"encryption missing", [](json& e) { e.erase("encryption"); }, "ENC_005 malformed export file"},
      {"not an object", [](json& e) { e = json::array({1}); }, "ENC_005 malformed export file"},
  };
  for (const auto& c : cases) {
    json envelope = sealed_envelope();
    c.change(envelope);
    const std::string text = envelope.dump();
    EXPECT_EQ(refusal([&] { EXPECT_EQ(open_export_envelope(text, "correct horse battery"), kPayload); }),
              c.refusal ? c.refusal : "accepted")
        << c.what;
  }
  EXPECT_EQ(refusal([] { open_export_envelope("not json", "x"); }), "ENC_005 malformed export file");
  const std::string doubled = R"({"version":1,"version":1,"encryption":{},"data":""})";
  EXPECT_EQ(refusal([&] { open_export_envelope(doubled, "x"); }), "ENC_005 malformed export file");
}

TEST(TransferEnvelope, PlaintextMustBeUtf8) {
  const std::string text = write_export_envelope(encrypt_export_payload("\xC3\x28", "pw pw pw pw pw"));
  EXPECT_EQ(refusal([&] { open_export_envelope(text, "pw pw pw pw pw"); }), "ENC_002 decrypted payload is not valid UTF-8");
}

TEST(TransferEnvelope, WrittenForm) {
  const ExportEnvelope a = encrypt_export_payload(kPayload, "pw pw pw pw pw");
  const ExportEnvelope b = encrypt_export_payload(kPayload, "pw pw pw pw pw");
  EXPECT_NE(a.encryption.salt, b.encryption.salt);
  EXPECT_NE(a.encryption.iv, b.encryption.iv);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(a.encryption.salt.size(), 24u);
  EXPECT_EQ(a.encryption.iv.size(), 16u);
  EXPECT_TRUE(a.exported_at.ends_with("+00:00"));
  const std::string text = write_export_envelope(a);
  const std::string expected = "{\n  \"version\": 1,\n  \"exportedAt\": \"" + a.exported_at +
                               "\",\n  \"source\": \"Korvanest\",\n  \"encryption\": {\n    \"algorithm\": "
                               "\"aes-256-gcm\",\n    \"kdf\": \"pbkdf2\",\n    \"iterations\": 600000,\n    \"salt\": \"" +
                               a.encryption.salt + "\",\n    \"iv\": \"" + a.encryption.iv + "\"\n  },\n  \"data\": \"" +
                               a.data + "\"\n}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(parse_export_envelope(text), a);
}

// ---- the payload -----------------------------------------------------------------

TEST(TransferPayload, WrittenAndReadBack) {
  ExportPayload payload;
  payload.tags = {{"t1", "Production", "#f00"}};
  payload.groups = {{"g1", "Team", "d", std::nullopt, "i", std::nullopt, 100}, {"g2", "Sub", {}, {}, {}, "g1", -5}};
  ExportedConnectionWire wire;
  wire.name = "db";
  wire.type = domain::DatabaseType::Postgresql;
  wire.config = domain::connection::parse_connection_config_json(
      R"({"type":"postgresql","auth":{"type":"password","password":"plain"}})");
  wire.group_id = "g2";
  wire.tags = std::vector<std::string>{};
  wire.favorite = true;
  payload.connections = {wire};
  const std::string text = serialize_export_payload(payload);
  EXPECT_EQ(text,
            R"({"tags":[{"id":"t1","label":"Production","color":"#f00"}],"groups":[{"id":"g1","name":"Team",)"
            R"("description":"d","icon":"i","order":100},{"id":"g2","name":"Sub","parentId":"g1","order":-5}],)"
            R"("connections":[{"name":"db","type":"postgresql","config":{"type":"postgresql","auth":{"type":"password",)"
            R"("password":"plain"}},"groupId":"g2","tags":[],"favorite":true}]})");
  const ImportPayload back = parse_import_payload(text);
  EXPECT_EQ(back.tags, payload.tags);
  EXPECT_EQ(back.groups, payload.groups);
  ASSERT_EQ(back.connections.size(), 1u);
  EXPECT_EQ(read_exported_connection(back.connections[0]), wire);
}

TEST(TransferPayload, ReadingRules) {
  const auto read = [](const char* text) { return refusal([&] { parse_import_payload(text); }); };
  EXPECT_EQ(read(R"( {"connections":[]} )"), "accepted");
  EXPECT_EQ(read(R"({"connections":[1,"x",{}],"groups":null})"), "accepted");  // elements stay raw
  EXPECT_EQ(read(R"({"tags":[]})"), "ENC_005 export payload is corrupted");
  EXPECT_EQ(read(R"({"connections":[],"tags":[{"id":"t","label":"l"}]})"), "ENC_005 export payload is corrupted");
  EXPECT_EQ(read(R"({"connections":[],"groups":[{"id":"g","name":"n","order":2147483648}]})"),
            "ENC_005 export payload is corrupted");
  EXPECT_EQ(read(R"({"connections":[]} x)"), "ENC_005 export payload is corrupted");
  EXPECT_TRUE(parse_import_payload(R"({"connections":[]})").groups.empty());

  const auto wire = [](const char* text) {
    try {
      read_exported_connection(json::parse(text));
      return std::string("accepted");
    } catch (const domain::connection::JsonError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(wire(R"({})"), "accepted");
  EXPECT_EQ(wire(R"({"name":null,"type":null,"config":null,"tags":null,"notes":null})"), "accepted");
  EXPECT_EQ(wire(R"({"type":"Postgres"})").substr(0, 27), "unknown variant `Postgres`,");
  EXPECT_EQ(wire(R"({"favorite":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(wire(R"({"config":{"type":"redis","port":"1"}})"), R"(invalid type: string "1", expected u16)");
  EXPECT_EQ(wire(R"({"tags":[1]})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(wire("5"), "invalid type: integer `5`, expected struct ExportedConnectionWire");
}

}  // namespace
}  // namespace korvanest::services::connections
