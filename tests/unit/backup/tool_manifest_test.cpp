// Reading the tool manifest (only ever after its signature checked out), the
// release choice, and the download's texts.
#include <gtest/gtest.h>

#include "providers/backup_restore/utils/tool_downloader.hpp"
#include "providers/backup_restore/utils/tool_manifest.hpp"

namespace korvanest::testing {
namespace {

namespace br = providers::backup_restore;

// Builds a manifest holding one release, PostgreSQL 16, under the key of the platform running the
// test, so lookups can find it there. release_body comes without braces, and top has to end in a
// comma because "tools" follows it.
std::string with_release(const std::string& release_body, const std::string& top = R"("schemaVersion": 1,)") {
  return "{" + top + R"( "tools": {"postgresql": {"16": {")" + std::string(br::tool_platform_key()) + R"(": {)" +
         release_body + "}}}}}";
}
// Kept without braces so that a case can append further members, such as a second "url" to provoke
// the duplicate refusal.
const std::string kRelease = R"("url": "https://h/a.tgz", "sha256": "AB", "format": "tgz", "sizeMb": 95.5, "binaries": ["pg_dump"])";

TEST(ToolManifest, ReadsReleasesAndRefusesMalformedOnes) {
  auto m = br::parse_tool_manifest(with_release(kRelease));
  auto r = br::find_release_for_major(m, "postgresql", 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://h/a.tgz");
  EXPECT_EQ(r->format, br::ToolArchiveFormat::Tgz);
  EXPECT_DOUBLE_EQ(r->size_mb, 95.5);
  // Lookups are exact: there is no fallback from 17 to the 16 that exists, and the tool name is
  // case-sensitive.
  EXPECT_FALSE(br::find_release_for_major(m, "postgresql", 17));
  EXPECT_FALSE(br::find_release_for_major(m, "PostgreSQL", 16));

  // The parser hands the schema version back without judging it, so a caller that supports only
  // certain versions has to compare schema_version itself.
  for (const char* v : {"0", "999"}) {
    EXPECT_EQ(br::parse_tool_manifest(with_release(kRelease, std::string("\"schemaVersion\": ") + v + ","))
                  .schema_version,
              std::stoul(v));
  }
  // Unknown keys are ignored.
  EXPECT_NO_THROW(br::parse_tool_manifest(with_release(kRelease + R"(, "notes": [1])")));

  struct Case {
    std::string name, text, reason;
  };
  // Each reason is searched for as a part of the message, so a position or a list of variants
  // around it may change freely. 4294967296 is 2^32, one more than a u32 can hold.
  const std::vector<Case> cases = {
      {"not json", "{", "parse error"},
      {"no schemaVersion", R"({"tools": {}})", "missing field `schemaVersion`"},
      {"no tools", R"({"schemaVersion": 1})", "missing field `tools`"},
      {"negative version", R"({"schemaVersion": -1, "tools": {}})", "invalid type: integer `-1`, expected u32"},
      {"big version", R"({"schemaVersion": 4294967296, "tools": {}})", "expected u32"},
      {"release without url",
       with_release(R"("sha256": "AB", "format": "tgz", "sizeMb": 1, "binaries": [])"), "missing field `url`"},
      {"release without binaries", with_release(R"("url": "u", "sha256": "AB", "format": "tgz", "sizeMb": 1)"),
       "missing field `binaries`"},
      {"tar.gz format", with_release(R"("url": "u", "sha256": "AB", "format": "tar.gz", "sizeMb": 1, "binaries": [])"),
       "unknown variant `tar.gz`"},
      {"text size", with_release(R"("url": "u", "sha256": "AB", "format": "zip", "sizeMb": "1", "binaries": [])"),
       "invalid type: string \"1\", expected f64"},
      {"duplicate release key", with_release(kRelease + R"(, "url": "https://elsewhere/")"), "duplicate field `url`"},
      {"duplicate top key", R"({"schemaVersion": 1, "tools": {}, "tools": {}})", "duplicate field `tools`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only std::runtime_error is caught, so an exception of another family, such as the JSON
    // library's own, would escape and fail the test.
    try {
      br::parse_tool_manifest(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(ToolManifest, LatestSkipsKeysThatAreNotPlainNumbers) {
  const std::string p(br::tool_platform_key());
  const std::string rel = "{" + kRelease + "}";
  // Of these keys, "9" and "+17" yield usable numbers. 99999999999 does not fit 32 bits, "latest"
  // is no number, and 18 offers only a macos-arm64 release, so it is passed over on platforms with
  // another key.
  auto m = br::parse_tool_manifest(R"({"schemaVersion": 1, "tools": {"postgresql": {"9": {")" + p + "\": " + rel +
                                   R"(}, "+17": {")" + p + "\": " + rel + R"(}, "99999999999": {")" + p + "\": " + rel +
                                   R"(}, "latest": {")" + p + "\": " + rel + R"(}, "18": {"macos-arm64": )" + rel +
                                   "}}}}");
  auto latest = br::find_latest_in(m, "postgresql");
  ASSERT_TRUE(latest);
  // "+17" is read as 17 here and beats 9.
  EXPECT_EQ(latest->first, 17u);
  // The exact lookup wants the plain decimal form.
  EXPECT_FALSE(br::find_release_for_major(m, "postgresql", 17));
}

TEST(ToolManifest, KeyMustBeAValidEd25519PublicKey) {
  br::ToolServiceSettings s;
  // An Ed25519 public key has 32 bytes, so the lengths 31 and 33 miss it by one on either side.
  // The constructor has to throw, which stops a bad key before a manifest is checked with it.
  for (std::string key : {std::string(), std::string(31, 'a'), std::string(33, 'a')}) {
    try {
      br::ToolManifestSource source(s = br::ToolServiceSettings{"", key});
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_010");
      EXPECT_EQ(e.message(), "Invalid CLI-tools public key");
    }
  }
}

TEST(ToolDownloadTexts, SizesAmountsAndAddresses) {
  // Units step by 1024, so 1536 bytes give 1.5 KB. MB is the largest unit used: 5368709120 bytes
  // read as 5120.0 MB, with no step to GB.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {512, "512 B"}, {1536, "1.5 KB"}, {2097152, "2.0 MB"}, {5368709120ull, "5120.0 MB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(br::format_byte_size(n), text);
  EXPECT_EQ(br::format_download_amount(1536, 2097152), "1.5 KB / 2.0 MB");
  EXPECT_EQ(br::format_download_amount(1536, std::nullopt), "1.5 KB");

  // Plain http passes for the loopback names alone. The whole host has to match, so
  // 127.0.0.1.example.com is refused although it begins like a loopback address. A "#" ends the
  // host part, so a loopback address written after it does not count.
  const std::vector<std::pair<std::string, bool>> addresses = {
      {"https://tools.example.com/a.tgz", true},  {"http://127.0.0.1:8080/a.tgz", true},
      {"http://localhost/a", true},               {"http://[::1]:1/a", true},
      {"http://example.com/a.tgz", false},        {"http://127.0.0.1.example.com/a", false},
      {"http://user@evil.com#@127.0.0.1/", false}, {"ftp://127.0.0.1/a", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [url, ok] : addresses) EXPECT_EQ(br::is_allowed_download_address(url), ok) << url;

  EXPECT_EQ(br::tools_install_dir("/data", "postgresql", 16), "/data/tools/postgresql-16");
  EXPECT_TRUE(br::is_known_tool_database_type("postgresql"));
  // The type becomes part of the install folder's name, as in postgresql-16 above, so text with
  // path separators must not be accepted as a type.
  for (std::string t : {"", "Postgresql", "pg", "../x", "postgresql/../../x"}) {
    EXPECT_FALSE(br::is_known_tool_database_type(t)) << t;
  }
  // NaN comes out as null under a key that stays, while an absent total removes its key
  // altogether.
  json p = br::tool_download_progress_json({"downloading", NAN, 0, std::nullopt, "m"});
  EXPECT_EQ(p.dump(), R"({"phase":"downloading","percent":null,"bytesDownloaded":0,"message":"m"})");
}

}  // namespace
}  // namespace korvanest::testing
