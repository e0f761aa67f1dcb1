// Tool downloads against a local HTTP server: the signed manifest, verified
// archives, hostile archive entries, stalls, and the staged swap into the
// tools folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "providers/backup_restore/utils/tool_downloader.hpp"
#include "tools_test_support.hpp"

namespace korvanest::testing {
namespace {

namespace fs = std::filesystem;
namespace br = providers::backup_restore;

using ToolDownloadProgress = br::ToolDownloadProgress;

// Prints a version line for major 16, the major that the lookups in these tests ask for.
const char* kPgDump = "#!/bin/sh\necho 'pg_dump (PostgreSQL) 16.2'\n";

// Lists folders as well as files, relative to dir, so a stray staging folder shows up in a
// comparison even when it is empty. A missing dir gives an empty list too: a test that must tell
// "absent" from "empty" checks fs::exists instead.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no specified order, so the expected lists are written in sorted order
  // and compared with a sorted result.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own web root, app folder, temp folder, signing key and server. The usual
// course of a test is release(), which writes an archive and describes it, then publish_release(),
// which signs a manifest around that record, then download() or download_error().
class ToolDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(www());
    // TMPDIR points here, so a test can check with tree(tmp()) that a download left no temporary
    // files behind, whatever else the machine keeps in its own temp folder.
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    key_ = std::make_unique<TestKey>(dir_.path());
    server_ = std::make_unique<LocalToolServer>(www());
    manager_ = std::make_shared<br::CliToolManager>(app());
    // Together with the moved system root below, this keeps tools installed on the host from
    // answering a lookup.
    manager_->set_use_which(false);
    // System folders are looked up beneath this root: a script at nosys/usr/bin/pg_dump is found
    // as if it were in /usr/bin. The folder does not exist until a test creates something in it.
    manager_->set_system_dirs_root(dir_ / "nosys");
  }
  // The environment belongs to the whole process, so a variable left set would point later tests
  // at this test's folder.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::string www() const { return dir_ / "www"; }
  std::string app() const { return dir_ / "app"; }
  std::string tmp() const { return dir_ / "tmp"; }
  std::string tools() const { return app() + "/tools"; }

  // Needs the server and the key, so it works only after SetUp has made them. The bounds are a few
  // seconds long so that the stall tests end quickly.
  br::ToolServiceSettings settings() const {
    br::ToolServiceSettings s;
    s.base_url = server_->url("/cli-tools");
    s.public_key = key_->public_raw();
    s.manifest_timeouts.exchange = std::chrono::seconds(10);
    s.download_timeouts.connect = std::chrono::seconds(5);
    s.download_timeouts.stream_idle = std::chrono::seconds(3);
    // Fewer than 1024 bytes a second over the one-second window below counts as too slow, which is
    // a second way for a stalled transfer to end besides the idle bound.
    s.download_timeouts.low_speed_bytes_per_second = 1024;
    s.download_timeouts.low_speed_window = std::chrono::seconds(1);
    return s;
  }

  // Writes an archive into the served folder; answers its release record.
  json release(const std::string& file, const std::vector<ArchiveEntry>& entries, bool zip = false,
               std::vector<std::string> binaries = {"pg_dump"}, const std::string& url_prefix = "") {
    // The archive must be on disk before the record is built, because the digest is taken from the
    // written file. A test that wants a mismatch changes the file after this call.
    write_archive(www() + "/" + file, zip, entries);
    // The prefix changes only the address, not where the file lies: with "/stall" the record
    // points to /stall/big.tgz while the archive is www/big.tgz. The server picks its behaviour
    // from that prefix.
    return json{{"url", server_->url(url_prefix + "/" + file)},
                {"sha256", sha256_hex(read_file(www() + "/" + file))},
                {"format", zip ? "zip" : "tgz"},
                {"sizeMb", 95.5},
                {"binaries", binaries}};
  }
  // Replaces the manifest and its signature together. Without a signature argument the text is
  // signed with the fixture's key, so it verifies; passing one lets a test pair a text with a
  // signature that does not belong to it.
  void publish(const std::string& manifest_text, const std::string* signature = nullptr) {
    fs::create_directories(www() + "/cli-tools");
    write_file(www() + "/cli-tools/manifest.json", manifest_text);
    // The signature covers the exact bytes served, so the same string must be written and signed;
    // dumping the JSON a second time with other spacing would not verify.
    write_file(www() + "/cli-tools/manifest.json.sig", signature ? *signature : key_->sign(manifest_text));
  }
  // The manifest nests type, then major, then platform, then the record, for example
  // tools.postgresql.16.<platform>. Each call writes a whole new manifest, so a release published
  // earlier is no longer listed.
  void publish_release(const std::string& type, const std::string& major, const json& rel) {
    json m = {{"schemaVersion", 1}, {"tools", {{type, {{major, {{std::string(br::tool_platform_key()), rel}}}}}}}};
    publish(m.dump(2));
  }

  std::vector<ToolDownloadProgress> download(const std::string& type, std::optional<std::uint32_t> major,
                                             br::ToolServiceSettings s) {
    // The events are returned only on success. When the download throws they are lost with this
    // frame, so a test that needs the events of a failed download runs the downloader itself.
    std::vector<ToolDownloadProgress> events;
    // A new downloader for each call lets a test publish another manifest and download again
    // without meeting a manifest cached by the call before.
    br::ToolDownloader d(std::move(s), manager_);
    run_task(d.download(type, major, [&](const ToolDownloadProgress& p) { events.push_back(p); }));
    return events;
  }
  std::vector<ToolDownloadProgress> download(const std::string& type, std::optional<std::uint32_t> major) {
    return download(type, major, settings());
  }
  // The error of a download that must fail.
  AppError download_error(const std::string& type, std::optional<std::uint32_t> major) {
    // Only AppError is caught; an exception of another type leaves the helper and fails the test
    // by itself.
    try {
      download(type, major);
    } catch (const AppError& e) {
      return e;
    }
    // The fatal GoogleTest macros need a function that returns void, so this records a failure and
    // goes on. The SYS_003 error returned after it is there to give the caller a value to compare.
    ADD_FAILURE() << "the download succeeded";
    return AppError(ErrorCode::SYS_003, "");
  }

  // Members are destroyed in reverse order, so the folder is declared first and goes last, after
  // the server that serves files from it.
  ScratchDir dir_;
  std::unique_ptr<TestKey> key_;
  std::unique_ptr<LocalToolServer> server_;
  std::shared_ptr<br::CliToolManager> manager_;
};

TEST_F(ToolDownloadTest, InstallsIntoTheVersionedFolderAndTheLookupFindsItAfterward) {
  // Something the lookup finds (and caches) before the install.
  write_script(dir_ / "nosys/usr/bin/pg_dump", kPgDump);
  EXPECT_EQ(manager_->resolve_cli_tool({16, "postgresql", "pg_dump"}), dir_ / "nosys/usr/bin/pg_dump");

  // One top-level folder: its contents become the install's top level.
  publish_release("postgresql", "16",
                  release("pg16.tgz", {{ArchiveEntry::Dir, "tool-16/", "", 0755},
                                       {ArchiveEntry::File, "tool-16/pg_dump", kPgDump, 0644},
                                       {ArchiveEntry::File, "tool-16/bin/psql", "x", 0644},
                                       {ArchiveEntry::File, "tool-16/share/multi line\nname.txt", "a\nb", 0644}}));
  // No major is given, so the downloader has to take 16 from the manifest, where it is the only
  // one listed.
  auto events = download("postgresql", std::nullopt);

  const std::string installed = tools() + "/postgresql-16";
  struct stat st {};
  ASSERT_EQ(::stat((installed + "/pg_dump").c_str(), &st), 0);
  // The archive stores pg_dump as 0644, so the execute bits must come from the install step. The
  // mask 07777 also covers the setuid, setgid and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(installed + "/bin/psql"));
  // The single top-level folder "tool-16" is gone from the paths, and the file name with a line
  // break arrives unchanged. Comparing the full list also shows that no staging folder remains
  // beside the install.
  EXPECT_EQ(tree(tools()), (std::vector<std::string>{"postgresql-16", "postgresql-16/bin", "postgresql-16/bin/psql",
                                                     "postgresql-16/pg_dump", "postgresql-16/share",
                                                     "postgresql-16/share/multi line\nname.txt"}));
  // The same query was answered with the system path before the install, so this passes only if
  // the cached answer is dropped and the tools folder comes before the system folders.
  EXPECT_EQ(manager_->resolve_cli_tool({16, "postgresql", "pg_dump"}), installed + "/pg_dump");
  EXPECT_TRUE(tree(tmp()).empty());

  // The least is one start event, one chunk and the three closing phases. It is an ASSERT because
  // the unsigned subtractions below would wrap round on a shorter list.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front().phase, "downloading");
  EXPECT_EQ(events.front().message, "Starting download...");
  EXPECT_FALSE(events.front().bytes_total.has_value());
  // The three closing events come last, so the fourth from the end is the final chunk. The
  // download itself fills the first 70 percent, and a complete one reports exactly that.
  const auto& last_chunk = events[events.size() - 4];
  EXPECT_EQ(last_chunk.phase, "downloading");
  EXPECT_FLOAT_EQ(last_chunk.percent, 70.0f);
  EXPECT_EQ(last_chunk.bytes_total, last_chunk.bytes_downloaded);
  const std::vector<std::pair<std::string, float>> tail = {{"extracting", 75}, {"installing", 90}, {"done", 100}};
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto& e = events[events.size() - 3 + i];
    EXPECT_EQ(e.phase, tail[i].first);
    EXPECT_FLOAT_EQ(e.percent, tail[i].second);
  }
  // The count is of the binaries named in the release, not of the files installed: the archive
  // also holds psql and a text file, but only pg_dump is named.
  EXPECT_EQ(events.back().message, "Installed 1 tool(s) successfully");
  const std::string n = std::to_string(*events.back().bytes_downloaded);
  // Compared as text, so the order of the keys and the form "100.0" are fixed as well as the
  // values.
  EXPECT_EQ(br::tool_download_progress_json(events.back()).dump(),
            R"({"phase":"done","percent":100.0,"bytesDownloaded":)" + n + R"(,"bytesTotal":)" + n +
                R"(,"message":"Installed 1 tool(s) successfully"})");
}

TEST_F(ToolDownloadTest, ZipWithSeveralTopLevelEntriesInstallsTheWholeFolder) {
  // With two entries at the top there is no single folder to strip, so both files go straight into
  // mysql-8. The archive is a zip, which covers the other format.
  publish_release("mysql", "8", release("my.zip", {{ArchiveEntry::File, "mysqldump", "#!/bin/sh\n", 0644},
                                                   {ArchiveEntry::File, "mysql", "#!/bin/sh\n", 0644}},
                                        true, {"mysqldump", "mysql"}));
  auto events = download("mysql", 8);
  EXPECT_EQ(tree(tools()), (std::vector<std::string>{"mysql-8", "mysql-8/mysql", "mysql-8/mysqldump"}));
  EXPECT_EQ(events.back().message, "Installed 2 tool(s) successfully");
}

TEST_F(ToolDownloadTest, ManifestThatIsNotTheSignedOneIsRefusedBeforeParsing) {
  publish_release("postgresql", "16", release("pg16.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump}}));
  const std::string good = read_file(www() + "/cli-tools/manifest.json");
  const std::string sig = key_->sign(good);
  fs::create_directories(dir_ / "other");
  TestKey other(dir_ / "other");
  std::string changed = good;
  // Falls back to a tab where the byte is already a space, so the text is sure to differ. The
  // length stays the same, which leaves the content as the only difference.
  changed[changed.size() / 2] = changed[changed.size() / 2] == ' ' ? '\t' : ' ';
  struct Case {
    std::string name, manifest, signature, message;
  };
  // A signature is 64 raw bytes, so 63 and 65 are refused for their form and the wrong key for its
  // content. The last case is signed properly, so it gets past the signature and fails in the
  // parser; the parser's own words follow the prefix, which is why only prefixes are compared.
  const std::vector<Case> cases = {
      {"one changed byte", changed, sig, "Manifest signature verification failed"},
      {"63-byte signature", good, sig.substr(0, 63), "Malformed manifest signature"},
      {"65-byte signature", good, sig + "x", "Malformed manifest signature"},
      {"another key", good, other.sign(good), "Manifest signature verification failed"},
      {"signed garbage", "{not json", key_->sign("{not json"), "Malformed manifest JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.manifest, &c.signature);
    AppError e = download_error("postgresql", 16);
    EXPECT_EQ(e.code(), "BACKUP_010");
    EXPECT_EQ(e.message().substr(0, c.message.size()), c.message);
    EXPECT_FALSE(fs::exists(tools()));
    EXPECT_TRUE(tree(tmp()).empty());
  }
}

// A server that sends more than the manifest announced is stopped at the
// announced size and a small margin, whether or not it announces a length;
// a manifest past its bound is refused before its signature is checked.
TEST_F(ToolDownloadTest, DownloadsStopAtTheAnnouncedSize) {
  // Xorshift noise from a fixed seed hardly compresses, so the archive stays near 4 MiB and well
  // above the limit. Zeros or text would shrink below it, and the download would not be cut off.
  std::string noise(4 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::uint64_t limit = br::archive_size_limit(0.5);
  // For an announced 0.5 MB the limit lies above 524288 bytes, so an honest archive fits, and
  // below 2097152, so the 4 MiB one is stopped partway.
  EXPECT_LT(limit, 2u << 20);
  EXPECT_GT(limit, 512u << 10);
  for (const std::string prefix : {"", "/nolength"}) {
    SCOPED_TRACE(prefix.empty() ? "with a length" : "without a length");
    json rel = release("big.tgz", {{ArchiveEntry::File, "pg_dump", noise, 0755}}, false, {"pg_dump"}, prefix);
    // Replaces the 95.5 that release() writes, under which this archive would be allowed.
    rel["sizeMb"] = 0.5;
    publish_release("postgresql", "16", rel);
    // Collected here rather than through download(), which loses its events when it throws.
    std::vector<ToolDownloadProgress> events;
    br::ToolDownloader d(settings(), manager_);
    try {
      run_task(d.download("postgresql", 16, [&](const ToolDownloadProgress& p) { events.push_back(p); }));
      ADD_FAILURE() << "the download succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_010");
      EXPECT_NE(e.message().find("larger than"), std::string::npos) << e.message();
    }
    // Shows that the transfer was cut off while running and not measured afterward. An event
    // without a byte count passes as zero.
    for (const auto& p : events) EXPECT_LE(p.bytes_downloaded.value_or(0), limit);
    EXPECT_FALSE(fs::exists(tools()));
    EXPECT_TRUE(tree(tmp()).empty());
  }

  // The padding alone is as long as the bound, so the braces and keys around it push the text
  // over. publish() signs it correctly, which leaves the size as the only reason to refuse it.
  json m = {{"schemaVersion", 1}, {"padding", std::string(br::kMaxManifestBytes, ' ')}};
  publish(m.dump());
  const AppError e = download_error("postgresql", 16);
  EXPECT_EQ(e.code(), "BACKUP_010");
  EXPECT_NE(e.message().find("manifest.json is larger than"), std::string::npos) << e.message();
}

TEST_F(ToolDownloadTest, HostileArchivesAreRefusedAndNothingLandsOutside) {
  const std::string outside = "korvanest-escaped-file";
  // The message is a prefix, since paths or digests may follow it. tamper changes the served file
  // after its digest was recorded, and it works only for a case with zip false, because it
  // rewrites bad.tgz.
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    bool zip;
    std::string code, message;
    bool tamper = false;
  };
  // Nearly every case also holds a good pg_dump, so the refusal comes from the bad entry and not
  // from a missing binary. In the last case the extra file "x" matters: with bin/ alone at the
  // top, its contents would become the top level and pg_dump would be found.
  const std::vector<Case> cases = {
      {"tampered archive", {{ArchiveEntry::File, "pg_dump", kPgDump}}, false, "BACKUP_010",
       "Downloaded postgresql 16 archive failed sha256 verification (expected ", true},
      {"parent entry in a tar", {{ArchiveEntry::File, "pg_dump", kPgDump}, {ArchiveEntry::File, "../" + outside, "x"}},
       false, "BACKUP_001", "Failed to extract tgz archive: "},
      {"nested parent entry in a zip",
       {{ArchiveEntry::File, "pg_dump", kPgDump}, {ArchiveEntry::File, "a/../../" + outside, "x"}}, true, "BACKUP_001",
       "Failed to extract zip archive: "},
      {"absolute entry", {{ArchiveEntry::File, "pg_dump", kPgDump}, {ArchiveEntry::File, tmp() + "/" + outside, "x"}},
       false, "BACKUP_001", "Failed to extract tgz archive: "},
      {"hard link out", {{ArchiveEntry::File, "pg_dump", kPgDump}, {ArchiveEntry::Hardlink, "h", "../" + outside}},
       false, "BACKUP_001", "Failed to extract tgz archive: "},
      {"symlink", {{ArchiveEntry::File, "pg_dump", kPgDump}, {ArchiveEntry::Symlink, "psql", "/etc/passwd"}}, false,
       "BACKUP_010", "Refusing to install a symlink from the bundle: "},
      {"write through an archive's own symlink",
       {{ArchiveEntry::File, "pg_dump", kPgDump}, {ArchiveEntry::Symlink, "d", tmp()},
        {ArchiveEntry::File, "d/" + outside, "x"}},
       false, "BACKUP_001", "Failed to extract tgz archive: "},
      {"binary only in a sub-folder", {{ArchiveEntry::File, "bin/pg_dump", kPgDump}, {ArchiveEntry::File, "x", "x"}},
       false, "BACKUP_010", "Binary 'pg_dump' missing from the top level of the downloaded bundle"},
  };
  // An earlier good install must survive every refused one.
  publish_release("postgresql", "16", release("good.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump}}));
  download("postgresql", 16);
  // Taken after the good install, so the comparison in the loop fails both when a refused archive
  // adds something and when it removes the earlier install.
  const auto before = tree(tools());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rel = release(c.zip ? "bad.zip" : "bad.tgz", c.entries, c.zip);
    if (c.tamper) write_file(www() + "/bad.tgz", read_file(www() + "/bad.tgz") + "!");
    publish_release("postgresql", "16", rel);
    AppError e = download_error("postgresql", 16);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message().substr(0, c.message.size()), c.message) << e.message();
    EXPECT_EQ(tree(tools()), before);
    EXPECT_TRUE(tree(tmp()).empty());
    // Looks one level above the temp, app and web folders. A file that escaped only as far as the
    // temp folder is caught by the check before this one.
    EXPECT_FALSE(fs::exists(dir_ / outside));
  }
}

TEST_F(ToolDownloadTest, UnsafeBinaryNamesAreRefusedBeforeAnythingIsCopied) {
  // Covers a sub-path, the two dot names, an empty name, a backslash and a colon. The archive
  // itself is good and holds pg_dump, so the name in the manifest is the only cause of the
  // refusal.
  for (std::string name : {"bin/pg_dump", ".", "..", "", "a\\b", "c:d"}) {
    SCOPED_TRACE(name);
    publish_release("postgresql", "16", release("n.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump}}, false, {name}));
    AppError e = download_error("postgresql", 16);
    EXPECT_EQ(e.message(), "Unsafe binary name in manifest: '" + name + "'");
    EXPECT_TRUE(tree(tools()).empty());
  }
}

TEST_F(ToolDownloadTest, ReinstallReplacesTheFolderAndLeavesNoStagingBehind) {
  publish_release("postgresql", "16", release("a.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump},
                                                        {ArchiveEntry::File, "old-only", "x"}}));
  download("postgresql", 16);
  publish_release("postgresql", "16", release("b.tgz", {{ArchiveEntry::File, "pg_dump", "#!/bin/sh\necho new\n"},
                                                        {ArchiveEntry::File, "new-only", "x"}}));
  download("postgresql", 16);
  // old-only must be gone: the new folder replaces the old one and is not merged into it. The list
  // starts at the tools folder, so a staging or backup folder left beside postgresql-16 would fail
  // here too.
  EXPECT_EQ(tree(tools()),
            (std::vector<std::string>{"postgresql-16", "postgresql-16/new-only", "postgresql-16/pg_dump"}));
  EXPECT_EQ(read_file(tools() + "/postgresql-16/pg_dump"), "#!/bin/sh\necho new\n");
}

TEST_F(ToolDownloadTest, ReleaseChoiceAndMissingReleases) {
  const std::string p(br::tool_platform_key());
  json rel = release("pg.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump}});
  // The majors must be compared as numbers, since as text "9" would beat "17". 18 is listed only
  // for another platform, and "latest" and "-1" are not usable majors, so 17 wins. The schema
  // version 999 does not stop the manifest from being read.
  json m = {{"schemaVersion", 999},
            {"tools",
             {{"postgresql",
               {{"9", {{p, rel}}}, {"17", {{p, rel}}}, {"16", {{p, rel}}}, {"18", {{"macos-arm64", rel}}},
                {"latest", {{p, rel}}}, {"-1", {{p, rel}}}}},
              {"mysql", {{"8", {{"windows-x86_64", rel}}}}}}}};
  publish(m.dump());
  br::ToolServiceSettings s = settings();
  auto latest = run_task(br::find_latest_release(s, "postgresql"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, 17u);
  // The type is listed but has no release for this platform, which gives an empty result and not
  // an error.
  EXPECT_FALSE(run_task(br::find_latest_release(s, "mysql")));

  AppError e = download_error("postgresql", 99);
  EXPECT_EQ(e.message(), "No downloadable postgresql 99 toolset for this platform (" +
                             std::string(br::tool_platform_label()) + ")");
  EXPECT_EQ(e.code(), "BACKUP_010");

  // With no major given, the status describes the newest usable release: version and serverMajor
  // come from the manifest key "17", and the size is the one release() wrote.
  br::ToolDownloader d(s, manager_);
  EXPECT_EQ(run_task(d.download_status("postgresql", std::nullopt)).dump(),
            json({{"downloadable", true}, {"databaseType", "postgresql"}, {"toolName", "pg_dump"}, {"version", "17"},
                  {"downloadSizeMb", 95.5}, {"serverMajor", 17}})
                .dump());
  // A major that is not in the manifest makes a download fail, but the status answers with install
  // instructions instead, and leaves out serverMajor.
  json catalogue = run_task(d.download_status("postgresql", 12));
  EXPECT_EQ(catalogue["downloadable"], false);
  EXPECT_EQ(catalogue["installInstructions"],
            "Install via apt:\n  sudo apt install postgresql-client\nThis includes pg_dump, pg_restore, and psql.");
  EXPECT_FALSE(catalogue.contains("serverMajor"));
}

TEST_F(ToolDownloadTest, ManifestIsCachedPerSourceAndFoundBelowADoubleSlash) {
  publish_release("postgresql", "16", release("pg.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump}}));
  br::ToolServiceSettings s = settings();
  // The manifest must still be found when the configured address ends in slashes, here
  // ".../cli-tools//".
  s.base_url += "//";
  br::ToolManifestSource source(s);
  auto first = run_task(source.fetch());
  // With the files gone, a second request could only fail, so the next fetch succeeds only from
  // the copy held by the source.
  fs::remove_all(www() + "/cli-tools");
  // Within the cache lifetime the same source asks nothing of the server.
  auto second = run_task(source.fetch());
  EXPECT_EQ(second.tools.size(), first.tools.size());
  // The cache belongs to the source object: a new one with the same settings has to ask the server
  // and gets the error.
  br::ToolManifestSource fresh(s);
  EXPECT_THROW(run_task(fresh.fetch()), AppError);
}

TEST_F(ToolDownloadTest, UnreachableOrMissingManifestGivesTheCatalogue) {
  br::ToolServiceSettings missing = settings();  // nothing published: 404
  br::ToolServiceSettings closed = settings();
  // Nothing is expected to listen on this loopback port, so the connection is refused at once and
  // no outside host is involved.
  closed.base_url = "http://127.0.0.1:9/cli-tools";
  br::ToolServiceSettings unset = settings();
  unset.base_url.clear();
  // A missing manifest, a refused connection and an empty address must all give the same status
  // answer, with no exception reaching the caller.
  for (const auto& s : {missing, closed, unset}) {
    br::ToolDownloader d(s, manager_);
    json j = run_task(d.download_status("postgresql", std::nullopt));
    EXPECT_EQ(j["downloadable"], false);
    EXPECT_EQ(j["toolName"], "pg_dump");
    EXPECT_TRUE(j.contains("installInstructions"));
    // Redis is answered as "native" with no install instructions and no error, and the manifest
    // source makes no difference to it.
    EXPECT_EQ(run_task(d.download_status("redis", 7)).dump(),
              R"({"downloadable":false,"databaseType":"redis","toolName":"native","version":""})");
  }
  // With an explicit major the manifest's own error reaches the caller. Without one there is no
  // release to choose, so the same 404 ends in the general message and another code, checked next.
  AppError e = download_error("postgresql", 16);
  EXPECT_EQ(e.message(), "Manifest fetch failed with status: 404 Not Found");
  e = download_error("postgresql", std::nullopt);
  EXPECT_EQ(e.code(), "BACKUP_001");
  EXPECT_EQ(e.message(), "Automatic download is not available for postgresql");
  // With no MongoDB release configured, MongoDB is not downloadable either.
  e = download_error("mongodb", 7);
  EXPECT_EQ(e.message(), "Automatic download is not available for mongodb");
  br::ToolDownloader d(missing, manager_);
  EXPECT_EQ(run_task(d.download_status("mongodb", std::nullopt))["downloadable"], false);
}

TEST_F(ToolDownloadTest, StalledDownloadFailsAndUnannouncedLengthReportsNoPercent) {
  publish_release("postgresql", "16",
                  release("big.tgz", {{ArchiveEntry::File, "pg_dump", std::string(200000, 'x')}}, false, {"pg_dump"},
                          "/stall"));
  AppError e = download_error("postgresql", 16);
  // rfind with position 0 matches only at the start, so this is a prefix test; the transfer's own
  // error text follows.
  EXPECT_EQ(e.message().rfind("Download stream error: ", 0), 0u) << e.message();
  EXPECT_TRUE(tree(tmp()).empty());

  publish_release("postgresql", "16",
                  release("big.tgz", {{ArchiveEntry::File, "pg_dump", std::string(200000, 'x')}}, false, {"pg_dump"},
                          "/nolength"));
  auto events = download("postgresql", 16);
  // The total stays unknown in the closing phases as well, but those report fixed percentages, so
  // zero is expected only while downloading.
  for (const auto& ev : events) {
    EXPECT_FALSE(ev.bytes_total.has_value());
    if (ev.phase == "downloading") {
      EXPECT_EQ(ev.percent, 0.0f);
    }
  }
}

TEST_F(ToolDownloadTest, PlainHttpArchivesOnlyFromLoopbackAndUnknownTypesRefused) {
  json rel = release("pg.tgz", {{ArchiveEntry::File, "pg_dump", kPgDump}});
  // The .invalid domain is reserved and does not resolve, so the exact message shows that the
  // address was refused for its scheme and not for a failed lookup. The other tests download over
  // plain http from the local server.
  rel["url"] = "http://example.invalid/pg.tgz";
  publish_release("postgresql", "16", rel);
  AppError e = download_error("postgresql", 16);
  EXPECT_EQ(e.message(), "Download failed: refusing a non-https address: http://example.invalid/pg.tgz");
  // The type becomes part of the install folder's name, as in postgresql-16, so it must match a
  // known name exactly: a path, other capitals or a short form are refused.
  for (std::string type : {"../postgresql", "PostgreSQL", "pg"}) {
    e = download_error(type, 16);
    EXPECT_EQ(e.code(), "VALID_002");
    EXPECT_EQ(e.message(), "Unknown database type: " + type);
  }
  EXPECT_FALSE(fs::exists(tools()));
}

TEST_F(ToolDownloadTest, MongoDbToolsInstallFlatFromTheConfiguredRelease) {
  // A decoy: the manifest offers a MongoDB release with one binary, and the tree and the count of
  // two below would both differ if it were used.
  publish_release("mongodb", "100", release("other.tgz", {{ArchiveEntry::File, "mongodump", "#!/bin/sh\n"}}));
  write_archive(www() + "/mongo.tgz", false,
                {{ArchiveEntry::File, "mongodb-database-tools-100.9.5/bin/mongodump", "#!/bin/sh\n"},
                 {ArchiveEntry::File, "mongodb-database-tools-100.9.5/bin/mongorestore", "#!/bin/sh\n"}});
  br::ToolServiceSettings s = settings();
  s.mongodb_url = server_->url("/mongo.tgz");
  s.mongodb_sha256 = sha256_hex(read_file(www() + "/mongo.tgz"));
  // The server major 12 does not affect the choice. The binaries go straight into the tools
  // folder, without the archive's folders and without a versioned one.
  auto events = download("mongodb", 12, s);
  EXPECT_EQ(tree(tools()), (std::vector<std::string>{"mongodump", "mongorestore"}));
  EXPECT_EQ(events.back().message, "Installed 2 tool(s) successfully");
  br::ToolDownloader d(s, manager_);
  EXPECT_EQ(run_task(d.download_status("mongodb", std::nullopt)).dump(),
            R"({"downloadable":true,"databaseType":"mongodb","toolName":"mongodump","version":"100.9.5","downloadSizeMb":70.0})");
  // MongoDB installs its configured release whatever the manifest lists, so
  // neither the download nor the status asked for the manifest.
  EXPECT_EQ(server_->requests(), "/mongo.tgz\n");
  run_task(d.download_status("postgresql", std::nullopt));
  EXPECT_NE(server_->requests().find("/cli-tools/manifest.json"), std::string::npos);
  s.mongodb_sha256 = std::string(64, '0');
  // download_error() uses the default settings, which have no MongoDB release, so the changed
  // settings need their own try block. A wrong digest here gives BACKUP_001, unlike a manifest
  // release, which gives BACKUP_010.
  try {
    download("mongodb", std::nullopt, s);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_EQ(e.message().rfind("MongoDB tools failed sha256 verification (expected 0000", 0), 0u);
  }
}

}  // namespace
}  // namespace korvanest::testing

namespace korvanest::testing {
namespace {

// A download larger than the runs the client hands over, read by a reader
// that falls behind (its first progress event holds it up, so curl is
// paused and resumed): every byte arrives once and in order. And bytes that
// make no whole run reach the reader while the server stalls, not only at
// the end.
TEST_F(ToolDownloadTest, ArchiveArrivesWholeThroughASlowReaderAndHeldBytesStillComeOut) {
  // The odd 12345 bytes leave a partial piece at the end, so a transfer that handed over only full
  // pieces would come out short. Noise makes a repeated or swapped piece change the digest.
  std::string bytes(9 * 1024 * 1024 + 12345, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  write_file(www() + "/big.bin", bytes);
  const std::string out = tmp() + "/got.bin";
  bool held = false;
  auto slow = [&held](const ToolDownloadProgress&) {
    // Only the first event sleeps; sleeping on each one would slow the test without adding to the
    // backlog it needs.
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held = true;
  };
  // The temporary settings live until the end of this full expression, and run_task finishes the
  // transfer within it, so the timeouts stay valid throughout. No announced size is given, and the
  // limit for that case must leave room for these 9 MiB.
  const auto got = run_task(br::stream_tool_archive(settings().download_timeouts, server_->url("/big.bin"), out, slow,
                                                    ErrorCode::BACKUP_010, br::archive_size_limit(std::nullopt)));
  EXPECT_EQ(got.bytes, bytes.size());
  EXPECT_EQ(got.sha256, sha256_hex(bytes));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data. The
  // digest and the file are checked separately, as either could be wrong alone.
  EXPECT_TRUE(read_file(out) == bytes);

  // The stalling server sends 16 bytes and then nothing until the idle bound.
  // (A failed transfer drops what it still holds, so they are seen only if
  // they were handed over while the server stalled.)
  std::vector<std::uint64_t> seen;
  auto note = [&seen](const ToolDownloadProgress& p) {
    if (p.bytes_downloaded) seen.push_back(*p.bytes_downloaded);
  };
  EXPECT_THROW(run_task(br::stream_tool_archive(settings().download_timeouts, server_->url("/stall/big.bin"), out, note,
                                                ErrorCode::BACKUP_010, br::archive_size_limit(std::nullopt))),
               AppError);
  // An ASSERT, because calling front() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 16u);
}

}  // namespace
}  // namespace korvanest::testing
