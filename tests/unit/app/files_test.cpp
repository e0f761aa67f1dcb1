/*
 * Tests the file commands through the shell, and the path helpers behind them by direct calls.
 * Command tests lay out small files, folders and symlinks in the TestApp's temporary folder,
 * invoke a command on them and compare its value or its error code and message. The helper tests
 * work on path texts alone. TestApp removes its folder at the end, so the tests do no cleaning up
 * of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/app_info.hpp"
#include "api/filesystem.hpp"
#include "support/install_location.hpp"
#include "test_app.hpp"

namespace korvanest {
namespace {

using testing::TestApp;

void write_file(const std::filesystem::path& p, std::string_view content) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // command looks at them. A failed open goes unreported here.
  std::ofstream(p, std::ios::binary) << content;
}

TEST(Files, Extensions) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  } cases[] = {
      {"a.tar.gz", "gz"}, {"backup.", ""}, {".bak", std::nullopt}, {"dump", std::nullopt},
      {"/x/y.sql/", "sql"}, {"..", std::nullopt}, {"dir.d/file", std::nullopt}, {"db.SQL", "SQL"},
  };
  // No extension and an empty one differ: "backup." gives "", while ".bak" and "dump" give
  // nothing. The last component alone counts, so the dot in "dir.d/file" is ignored and a trailing
  // slash does no harm. Case is kept and the dot is left off.
  for (const auto& c : cases) EXPECT_EQ(api::path_extension(c.path), c.ext) << c.path;
}

TEST(Files, DetectFormatTable) {
  TestApp t;
  const auto dir = t.dir;
  // The files all hold the same single byte, so the differing answers below come from the database
  // type, the name and whether the path is a folder, not from content.
  for (const char* name : {"nightly.dump", "db.SQL", "data.db", "data.sql", "dump.gz", ".bak", "x.bak", "k.rdb",
                           "k.json", "p.tar", "p.backup"})
    write_file(dir / name, "x");
  std::filesystem::create_directory(dir / "mongo-dump");
  // Types are matched without regard to case ("MariaDB"), but extensions are not: for PostgreSQL
  // "data.sql" is plain and "db.SQL" unknown. The same "data.db" is crdb, sql or binary depending
  // on the type. A missing extension is reported as "".
  struct Case {
    const char* type;
    const char* file;
    const char* format;
    const char* ext;
  } cases[] = {
      {"pg", "nightly.dump", "custom", "dump"},   {"postgresql", "p.backup", "custom", "backup"},
      {"postgres", "db.SQL", "unknown", "SQL"},   {"postgresql", "data.sql", "plain", "sql"},
      {"postgresql", "p.tar", "tar", "tar"},      {"crdb", "data.db", "crdb", "db"},
      {"mysql", "data.db", "sql", "db"},          {"MariaDB", "k.json", "sql", "json"},
      {"sqlite", "data.db", "binary", "db"},      {"sqlite3", "data.sql", "sql", "sql"},
      {"mssql", ".bak", "unknown", ""},           {"sqlserver", "x.bak", "bak", "bak"},
      {"redis", "k.rdb", "rdb", "rdb"},           {"redis", "k.json", "json", "json"},
      {"redis", "data.sql", "unknown", "sql"},    {"mongo", "mongo-dump", "directory", ""},
      {"mongodb", "dump.gz", "archive", "gz"},    {"oracle", "data.sql", "unknown", "sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.file);
    auto r = t.shell.invoke_wait("files_detect_format", {{"databaseType", c.type}, {"filePath", (dir / c.file).string()}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["format"], c.format);
    EXPECT_EQ(r.value["extension"], c.ext);
    EXPECT_EQ(r.value.begin().key(), "format");
  }
  // Type and path are both wrong here, and the type is reported: it is checked before the file.
  // The next call, with a known type, gets as far as the missing file.
  auto r = t.shell.invoke_wait("files_detect_format", {{"databaseType", "nosuch"}, {"filePath", "/no/such/file"}});
  EXPECT_EQ(r.value["code"], "VALID_001");
  EXPECT_EQ(r.value["message"], "Unknown database type: nosuch");
  r = t.shell.invoke_wait("files_detect_format", {{"databaseType", "pg"}, {"filePath", "/no/such/file"}});
  EXPECT_EQ(r.value["code"], "BACKUP_006");
  EXPECT_EQ(r.value["message"], "File not found: No such file or directory (os error 2)");
}

TEST(Files, ExistKeepsOrderAndDuplicates) {
  TestApp t;
  write_file(t.dir / "a", "");
  std::filesystem::create_symlink(t.dir / "missing", t.dir / "dangling");
  const auto a = (t.dir / "a").string();
  auto r = t.shell.invoke_wait("files_exist", {{"paths", {a, "", (t.dir / "dangling").string(), a}}});
  // The empty path and the dangling link drop out, since links are followed to their target; the
  // path given twice comes back twice.
  EXPECT_EQ(r.value, json({a, a}));
  EXPECT_EQ(t.shell.invoke_wait("files_exist", {{"paths", json::array()}}).value, json::array());
}

TEST(Files, GetSize) {
  TestApp t;
  write_file(t.dir / "empty", "");
  write_file(t.dir / "five", "12345");
  std::filesystem::create_symlink(t.dir / "five", t.dir / "link");
  std::filesystem::create_symlink(t.dir / "nothing", t.dir / "dangling");
  EXPECT_EQ(t.shell.invoke_wait("files_get_size", {{"filePath", (t.dir / "empty").string()}}).value, json(0));
  // The size is that of the link's target, five bytes, not of the link itself.
  EXPECT_EQ(t.shell.invoke_wait("files_get_size", {{"filePath", (t.dir / "link").string()}}).value, json(5));
  for (const auto& p : {t.dir / "dangling", t.dir / "missing"}) {
    auto r = t.shell.invoke_wait("files_get_size", {{"filePath", p.string()}});
    EXPECT_EQ(r.value["code"], "IMPORT_002");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the system's own error text open.
    EXPECT_EQ(r.value["message"].get<std::string>().rfind("Failed to get file size: ", 0), 0u);
  }
}

TEST(Files, OpenersRefuseMissingPaths) {
  TestApp t;
  auto r = t.shell.invoke_wait("files_open_folder", {{"path", "/no/such"}});
  EXPECT_EQ(r.value["code"], "EXPORT_001");
  EXPECT_EQ(r.value["message"], "Path does not exist: /no/such");
  // A name that looks like an option is still treated as a path. It is relative, so the test
  // relies on no "-R" in the working directory.
  r = t.shell.invoke_wait("files_reveal_in_folder", {{"filePath", "-R"}});
  EXPECT_EQ(r.value["code"], "BACKUP_006");
  EXPECT_EQ(r.value["message"], "Path does not exist: -R");
}

TEST(Files, Translocation) {
  // The folder name must match as a whole path component and in exact case.
  EXPECT_TRUE(api::path_is_translocated("/private/var/folders/x/AppTranslocation/abc/k.app/Contents/MacOS/k"));
  EXPECT_FALSE(api::path_is_translocated("/Applications/k.app/Contents/MacOS/k"));
  EXPECT_FALSE(api::path_is_translocated("/x/AppTranslocationX/k"));
  EXPECT_FALSE(api::path_is_translocated("/x/apptranslocation/k"));
}

TEST(Files, PackageManagedInstall) {
  for (const auto& [path, managed] : std::vector<std::pair<const char*, bool>>{
           {"/usr/bin/korvanest", true}, {"/usr/lib/korvanest/korvanest", true}, {"/usr/local/bin/korvanest", false},
           {"/home/u/.local/bin/korvanest", false}, {"/opt/korvanest/korvanest", false}, {"/usrx/korvanest", false},
           // A package unpacked into a folder of its own is not the system's.
           {"/tmp/root/usr/lib/korvanest/korvanest", false},
           {"/usr/../home/u/korvanest", false}, {"/usr/local/../lib/korvanest/korvanest", true}}) {
    // Paths under /usr count, except those under /usr/local, and ".." is resolved first:
    // "/usr/../home/u" leaves /usr, while "/usr/local/../lib" comes back to /usr/lib.
    EXPECT_EQ(installed_by_package_manager(path), managed) << path;
  }
}

}  // namespace
}  // namespace korvanest
