/*
 * Checks how a request path becomes a packed asset, and how a page's content security policy is
 * put together. Most tests run serve_asset on the fixture set and compare the body with the source
 * file on disk, which also proves that the stored stream decodes to the same bytes. Sets built by
 * hand cover a missing page and a broken stream. Expected policies come from the packer's own
 * digest helpers, with one test holding literal digests so that an error shared by both sides
 * would still show.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "csp_digest.hpp"
#include "fixture.hpp"
#include "perfect_hash_builder.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace korvanest::shell {
namespace {

using testing::fixture_assets;
using tools::asset_packer::csp_sha256_source;

// The leading slash is cut because joining a path with an absolute one would discard the fixture
// directory.
std::string file(const std::string& path) { return testing::read_bytes(testing::kFixtureDir / path.substr(1)); }

// The page policy as it must come out: the base policy's script-src extended
// by each script file's digest (in path order) and then the page's own.
std::string page_policy(const std::string& page) {
  std::vector<std::string> sources = {csp_sha256_source(file("/_app/env.js")),
                                      csp_sha256_source(file("/_app/immutable/entry/start.js"))};
  for (const std::string& script : tools::asset_packer::inline_script_texts(file(page))) {
    sources.push_back(csp_sha256_source(script));
  }
  // Appending at the very end is right only while script-src is the last directive of the base
  // policy. If another directive followed it, the digests expected here would land in that one.
  std::string policy(kContentSecurityPolicy);
  for (const std::string& source : sources) policy.append(" ").append(source);
  return policy;
}

// The path itself is tried first, then with ".html", then with "/index.html", and last the main
// page. "/docs" thus reaches "/docs/index.html" on the third try. The query and fragment are cut
// before percent decoding, so "%3F" becomes a question mark inside the file name instead of
// starting a query. Malformed escapes such as "/%" end at the page.
TEST(ServeAsset, ResolvesRequestPathsByTheLookupOrder) {
  struct Case {
    std::string request;
    std::string resolved;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/connections", "/index.html", "text/html"},
      {"/connections/abc", "/index.html", "text/html"},
      {"/connections/3f2a-41/", "/index.html", "text/html"},
      {"/connections/abc?tab=2#top", "/index.html", "text/html"},
      {"/?x=1", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/about.html", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/_app/env.js", "/_app/env.js", "text/javascript"},
      {"/_app/env.js?v=2", "/_app/env.js", "text/javascript"},
      {"/_app/env%2Ejs", "/_app/env.js", "text/javascript"},
      {"_app/env.js", "/_app/env.js", "text/javascript"},
      {"/_app/immutable/entry/start.js#x", "/_app/immutable/entry/start.js", "text/javascript"},
      {"/_app/immutable/assets/app.css", "/_app/immutable/assets/app.css", "text/css"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/fonts/mono.woff2", "/fonts/mono.woff2", "font/woff2"},
      {"/copies/first.txt", "/copies/first.txt", "text/plain"},
      {"/nested/deeper/second.txt", "/nested/deeper/second.txt", "text/plain"},
      {"/odd/with%20space%20%3F%3F%20%C3%A9.txt", "/odd/with space ?? \u00e9.txt", "text/plain"},
      // A module that is not packed gets the page, which the front end treats as a failed load.
      {"/_app/immutable/chunks/missing.js", "/index.html", "text/html"},
      {"/nested", "/index.html", "text/html"},
      {"/%", "/index.html", "text/html"},
      {"/%zz%4", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request " + c.request);
    const AssetResponse response = serve_asset(fixture_assets(), c.request, kContentSecurityPolicy);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime_type, c.mime);
    EXPECT_EQ(response.body, file(c.resolved));
    // Only HTML answers carry a policy, and its inline digests belong to the page that was
    // resolved, so "/about" must get those of about.html.
    if (c.mime == "text/html") {
      EXPECT_EQ(response.content_security_policy, page_policy(c.resolved));
    } else {
      EXPECT_EQ(response.content_security_policy, std::nullopt);
    }
  }
}

TEST(ServeAsset, PagePolicyHoldsOneHashPerScriptFileAndTheInlineDigest) {
  const AssetResponse response = serve_asset(fixture_assets(), "/connections/abc", kContentSecurityPolicy);
  ASSERT_TRUE(response.content_security_policy.has_value());
  const std::string& policy = *response.content_security_policy;
  // The order is fixed: the two script files by path, then the inline script.
  EXPECT_EQ(policy,
            std::string(kContentSecurityPolicy) + " 'sha256-" +
                "UbyqHRJvQTjd9TmoMX4NSEwdT7Vm5huJAP06AkBVKaI=' 'sha256-3Nk8/mh+zXPzDsiLdHvakvGvbfPeo3Gu+8rtSNMPJnU=' "
                "'sha256-LqbJcpWsjWaa9iWZwmVyu94tiE09XIWhttxLdAp/WI4='");
  // Only script-src changed; style-src stays as configured.
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; worker-src 'self'; script-src"),
            std::string::npos);
}

TEST(ServeAsset, LetterCaseReachesThePageOnlyThroughTheLastFallback) {
  const EmbeddedAssetSet& assets = fixture_assets();
  for (const std::string request : {"/Index.html", "/INDEX.HTML", "/About", "/DOCS", "/_APP/env.js"}) {
    SCOPED_TRACE(request);
    for (const std::string& candidate : {request, request + ".html", request + "/index.html"}) {
      // Shows first that none of the direct candidates exists in this spelling, so the page below
      // can only have come from the last fallback.
      EXPECT_EQ(assets.find(candidate), nullptr) << candidate;
    }
    const AssetResponse response = serve_asset(assets, request, kContentSecurityPolicy);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, file("/index.html"));
    EXPECT_EQ(response.content_security_policy, page_policy("/index.html"));
  }
}

TEST(ServeAsset, UnknownPathsAreAnsweredWithThePageNeverAnotherFile) {
  const EmbeddedAssetSet& assets = fixture_assets();
  const std::string page = file("/index.html");
  // A fixed seed repeats the same requests from run to run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  int checked = 0;
  while (checked < 5000) {
    std::string request = "/";
    for (int n = length(rng); n > 0; --n) request.push_back(alphabet[pick(rng)]);
    // A trailing slash is dropped during lookup, as "/docs/" shows, so the check below would test
    // a different name from the one served.
    if (request.ends_with('/')) continue;
    // Requests that do name a file are skipped and not counted, so the loop ends after 5000
    // requests that were really answered by the fallback.
    if (assets.find(request) || assets.find(request + ".html") || assets.find(request + "/index.html")) continue;
    const AssetResponse response = serve_asset(assets, request, kContentSecurityPolicy);
    ASSERT_EQ(response.body, page) << request;
    ++checked;
  }
}

// A set built here rather than by the packer, for what the packer never writes.
struct HandBuiltSet {
  std::vector<AssetEntry> entries;
  std::vector<PhfDisplacement> pairs;
  EmbeddedAssetSet set;

  explicit HandBuiltSet(std::vector<AssetEntry> files) {
    std::vector<std::string> paths;
    for (const AssetEntry& e : files) paths.emplace_back(e.path);
    const auto index = tools::asset_packer::build_perfect_hash(paths, 1);
    // slot_keys gives for each slot the index of the file that belongs there. Entries must follow
    // this slot order, not the order of files, or a lookup would land on the wrong entry.
    for (std::size_t key : index.slot_keys) entries.push_back(files[key]);
    pairs = index.displacements;
    set.index_key = index.key;
    set.displacements = pairs;
    set.entries = entries;
  }
};

// The body names the path after cutting the query, decoding and dropping the leading slash, so
// "/a%20b" is reported as "a b". An empty path is reported as index.html.
TEST(ServeAsset, FailsWithNotFoundOnlyWhenThePageIsMissing) {
  const HandBuiltSet empty({});
  for (const auto& [request, body] : std::vector<std::pair<std::string, std::string>>{
           {"/", "asset not found: index.html"},
           {"", "asset not found: index.html"},
           {"/connections/abc?x", "asset not found: connections/abc"},
           {"/a%20b", "asset not found: a b"},
       }) {
    const AssetResponse response = serve_asset(empty.set, request, kContentSecurityPolicy);
    EXPECT_EQ(response.status, 404) << request;
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.content_security_policy, std::nullopt);
  }

  const AssetEntry* script = fixture_assets().find("/_app/env.js");
  ASSERT_NE(script, nullptr);
  // Entries hold encoded streams, so a stream from the fixture is reused instead of plain text.
  const HandBuiltSet scripts_only({{"/app.js", script->stream}});
  EXPECT_EQ(serve_asset(scripts_only.set, "/app.js", kContentSecurityPolicy).status, 200);
  EXPECT_EQ(serve_asset(scripts_only.set, "/elsewhere", kContentSecurityPolicy).status, 404);
}

TEST(ServeAsset, AStreamThatDoesNotDecodeIsAnErrorNotAnotherFile) {
  const AssetEntry* page = fixture_assets().find("/index.html");
  ASSERT_NE(page, nullptr);
  static const std::uint8_t kBroken[] = {0x1b, 0xff, 0xff, 0xff, 0x00};
  const HandBuiltSet set({{"/index.html", page->stream}, {"/app.js", kBroken}});
  // Confirms the premise that this stream fails to decode; otherwise the status below would prove
  // nothing.
  ASSERT_FALSE(set.set.get("/app.js").has_value());

  const AssetResponse broken = serve_asset(set.set, "/app.js", kContentSecurityPolicy);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "asset could not be decoded: /app.js");
  // One broken entry does not affect the others: the page is still served as the fallback.
  EXPECT_EQ(serve_asset(set.set, "/elsewhere", kContentSecurityPolicy).status, 200);
}

// A digest goes to the directive of its kind and is added once. If that directive is missing, one
// is created from default-src's sources: "default-src 'self' data:" gains "script-src 'self' data:
// 'sha256-a'". With neither present the policy stays as it is, since a new script-src would begin
// to restrict scripts that were unrestricted.
TEST(ContentSecurityPolicy, DigestsExtendTheDirectiveOfTheirKind) {
  const CspDigest a{CspDigestKind::script, "'sha256-a'"};
  const CspDigest b{CspDigestKind::script, "'sha256-b'"};
  const CspDigest style{CspDigestKind::style, "'sha256-s'"};
  struct Case {
    const char* name;
    std::string policy;
    std::vector<CspDigest> digests;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no digests", std::string(kContentSecurityPolicy), {}, std::string(kContentSecurityPolicy)},
      {"appended in order", "script-src 'self'", {a, b}, "script-src 'self' 'sha256-a' 'sha256-b'"},
      {"repeated digest added once", "script-src 'self'", {a, a, b}, "script-src 'self' 'sha256-a' 'sha256-b'"},
      {"already listed", "script-src 'sha256-a'", {a}, "script-src 'sha256-a'"},
      {"style digests to style-src", "style-src 'self'; script-src 'self'", {style, a},
       "style-src 'self' 'sha256-s'; script-src 'self' 'sha256-a'"},
      {"missing directive copies default-src", "default-src 'self' data:", {a},
       "default-src 'self' data:; script-src 'self' data: 'sha256-a'"},
      {"nothing restricts scripts", "img-src 'self'", {a}, "img-src 'self'"},
      {"directive names in any case", "Script-Src 'self'", {a}, "Script-Src 'self' 'sha256-a'"},
      {"empty directive gets the source", "script-src", {a}, "script-src 'sha256-a'"},
      {"blank parts dropped", " default-src 'self' ;; script-src   'self'  ; ", {a},
       "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"sources split by any white space", "script-src 'self'\t'sha256-a'", {a}, "script-src 'self'\t'sha256-a'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extend_content_security_policy(c.policy, c.digests), c.expected) << c.name;
  }
}

// The last extension decides, in any letter case: "/a.js.map" is JSON, not JavaScript, and
// "/A.PNG" is an image. A name without an extension gets the general binary type.
TEST(AssetMimeType, FollowsTheFileKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},      {"/a.js", "text/javascript"},    {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},            {"/a.json", "application/json"}, {"/favicon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},    {"/f.woff2", "font/woff2"},      {"/f.woff", "font/woff"},
      {"/f.ttf", "font/ttf"},            {"/A.PNG", "image/png"},         {"/a.js.map", "application/json"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_mime_type(path), type) << path;
}

}  // namespace
}  // namespace korvanest::shell
