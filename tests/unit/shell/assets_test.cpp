/*
 * Checks a packed asset set against the fixture files: lookup by path, decoding back to the exact
 * bytes, sharing of one stream by equal files, and CSP digests. The set comes from
 * fixture_assets() and the expected bytes from fixture_files(), both keyed by path. Some
 * expectations, such as two script files and a single pair of equal files, are written into the
 * tests and must change with the fixture. The last test goes past the set and feeds altered copies
 * of one real stream to the decoder.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "csp_digest.hpp"
#include "fixture.hpp"

namespace korvanest::shell {
namespace {

using namespace std::string_literals;
using testing::fixture_assets;
using testing::fixture_files;

TEST(EmbeddedAssets, EveryFileOfTheFolderIsPackedAndDecodesToItsBytes) {
  const EmbeddedAssetSet& assets = fixture_assets();
  const auto files = fixture_files();
  // Equal counts, with each path found below, also rule out extra entries in the set.
  ASSERT_EQ(assets.entries.size(), files.size());
  for (const auto& [path, bytes] : files) {
    const std::optional<std::string> decoded = assets.get(path);
    ASSERT_TRUE(decoded.has_value()) << path;
    EXPECT_EQ(*decoded, bytes) << path;
  }
  // Keys are absolute paths only.
  EXPECT_FALSE(assets.get("index.html").has_value());
  // A folder on the way to a packed file is not a key itself.
  EXPECT_FALSE(assets.get("/nested").has_value());
}

TEST(EmbeddedAssets, EveryStreamUsesA22BitWindow) {
  for (const AssetEntry& entry : fixture_assets().entries) {
    ASSERT_FALSE(entry.stream.empty()) << entry.path;
    // The stream header's low four bits: WBITS marker 1, then 22 - 17 = 5.
    EXPECT_EQ(entry.stream[0] & 0x0f, 0x0b) << entry.path;
  }
}

TEST(EmbeddedAssets, ByteIdenticalFilesShareOneStream) {
  const EmbeddedAssetSet& assets = fixture_assets();
  const AssetEntry* first = assets.find("/copies/first.txt");
  const AssetEntry* second = assets.find("/nested/deeper/second.txt");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Addresses are compared, not contents: two separate copies of the same bytes would have to fail
  // here.
  EXPECT_EQ(first->stream.data(), second->stream.data());
  EXPECT_EQ(first->stream.size(), second->stream.size());
  EXPECT_EQ(assets.get("/copies/first.txt"), assets.get("/nested/deeper/second.txt"));

  std::set<const std::uint8_t*> distinct;
  for (const AssetEntry& entry : assets.entries) distinct.insert(entry.stream.data());
  // One shared pair leaves one address fewer than there are entries, so a second pair in the
  // fixture would break this.
  EXPECT_EQ(distinct.size(), assets.entries.size() - 1);
}

TEST(EmbeddedAssets, IncompressibleFontIsStoredLargerAndReturnedExactly) {
  const EmbeddedAssetSet& assets = fixture_assets();
  const std::string font = testing::read_bytes(testing::kFixtureDir / "fonts/mono.woff2");
  const AssetEntry* entry = assets.find("/fonts/mono.woff2");
  ASSERT_NE(entry, nullptr);
  EXPECT_GT(entry->stream.size(), font.size());
  // Repeated reads must agree, so decoding may not use up or alter the stored stream.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(assets.get("/fonts/mono.woff2"), font);
}

TEST(EmbeddedAssets, PathsNotInTheSetFindNothing) {
  const EmbeddedAssetSet& assets = fixture_assets();
  const auto files = fixture_files();
  // The s suffix keeps the NUL inside its probe; as a plain literal it would end there and become
  // the real path "/index.html".
  std::vector<std::string> probes = {"", "/", "/INDEX.HTML", "/Index.html", "/index.htm", "/index.html ",
                                     "/index.html\0"s, "//index.html", "/index.html/", "/_app/env.js.map"};
  // Near misses of every packed path: one byte changed, dropped or added.
  for (const auto& [path, bytes] : files) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      std::string changed = path;
      // Flipping bit 0x20 changes the case of an ASCII letter ('i' becomes 'I') and turns other
      // bytes into different ones.
      changed[i] = static_cast<char>(changed[i] ^ 0x20);
      probes.push_back(changed);
      probes.push_back(path.substr(0, i) + path.substr(i + 1));
    }
    probes.push_back(path + "x");
  }
  // The fixed seed makes a failing probe come up again on the next run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string probe = "/";
    for (int n = length(rng); n > 0; --n) probe.push_back(static_cast<char>(byte(rng)));
    probes.push_back(probe);
  }
  for (const std::string& probe : probes) {
    // A generated probe may happen to be a packed path, which must be found.
    if (files.count(probe)) continue;
    EXPECT_EQ(assets.find(probe), nullptr) << probe;
    EXPECT_FALSE(assets.get(probe).has_value()) << probe;
  }
}

TEST(EmbeddedAssets, DigestsCoverEveryScriptFileAndEachPagesInlineScripts) {
  const EmbeddedAssetSet& assets = fixture_assets();
  std::vector<std::string> expected_global;
  for (const auto& [path, bytes] : fixture_files()) {
    if (path.ends_with(".js")) expected_global.push_back(tools::asset_packer::csp_sha256_source(bytes));
  }
  // Guards the fixed indexes 0 and 1 used below, and keeps the loop from passing over an empty
  // list.
  ASSERT_EQ(expected_global.size(), 2u);
  ASSERT_EQ(assets.global_digests.size(), expected_global.size());
  for (std::size_t i = 0; i < expected_global.size(); ++i) {
    EXPECT_EQ(assets.global_digests[i].source, expected_global[i]);
    EXPECT_EQ(assets.global_digests[i].kind, CspDigestKind::script);
  }

  // Digest of the page's inline start-up script, exact white space included.
  const std::string inline_digest = "'sha256-LqbJcpWsjWaa9iWZwmVyu94tiE09XIWhttxLdAp/WI4='";
  const std::vector<CspDigest> page = assets.csp_digests("/index.html");
  ASSERT_EQ(page.size(), 3u);
  // The digests of the script files come first, in path order, then the page's own.
  EXPECT_EQ(page[0].source, expected_global[0]);
  EXPECT_EQ(page[1].source, expected_global[1]);
  EXPECT_EQ(page[2].source, inline_digest);

  EXPECT_EQ(assets.csp_digests("/about.html").size(), 2u);  // a page without inline scripts
  EXPECT_EQ(assets.csp_digests("/docs/index.html").size(), 3u);
  // An unknown path still gets the two digests of the script files.
  EXPECT_EQ(assets.csp_digests("/not-a-page.html").size(), 2u);
  EXPECT_EQ(assets.page_digests.entries.size(), 3u);
}

TEST(AssetStreams, MalformedStreamsDecodeToNothing) {
  const AssetEntry* entry = fixture_assets().find("/index.html");
  ASSERT_NE(entry, nullptr);
  const std::vector<std::uint8_t> good(entry->stream.begin(), entry->stream.end());
  // The untouched copy must decode, so that the failures below come from the changes alone.
  ASSERT_TRUE(decode_asset_stream(good).has_value());

  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  // The stream itself is complete here; the decoder must also refuse bytes left over after its
  // end.
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decode_asset_stream(truncated).has_value());
  EXPECT_FALSE(decode_asset_stream(trailing).has_value());
  EXPECT_FALSE(decode_asset_stream(garbage).has_value());
  // Empty input is a failure, not an asset of zero bytes.
  EXPECT_FALSE(decode_asset_stream({}).has_value());
}

}  // namespace
}  // namespace korvanest::shell
