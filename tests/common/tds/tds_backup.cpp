// The backup statements of a SQL Server as the stand-in answers them from a
// script: the .bak's header and file list, the server's data folder, the
// user databases, statements that fail with the server's error.
#include "tds_standin.hpp"

namespace korvanest::testing::tds {

namespace {
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The text between the first N' and its closing quote, quotes undoubled.
std::string disk_path(const std::string& sql) {
  const auto open = sql.find("N'");
  if (open == std::string::npos) return {};
  std::string out;
  for (std::size_t i = open + 2; i < sql.size(); ++i) {
    if (sql[i] == '\'') {
      // A doubled quote stands for one quote inside the path, so N'/b/it''s.bak' gives
      // /b/it's.bak; a single one ends it.
      if (i + 1 < sql.size() && sql[i + 1] == '\'') {
        out.push_back('\'');
        ++i;
        continue;
      }
      break;
    }
    out.push_back(sql[i]);
  }
  return out;
}

Column nvarchar(const char* name, std::uint16_t length) { return Column{name, ColType::NVarchar, 18, 0, length, {}}; }
}  // namespace

// Matches a batch by its text, first against the scripted failures, then against the known
// statements. An empty optional means the request is none of these; a Reply with neither sets nor
// an error means the statement succeeded and returns no rows.
std::optional<Reply> backup_reply(const BackupScript& script, const Request& request) {
  if (request.kind != Request::Kind::Batch) return std::nullopt;
  // Trailing blanks, line ends and semicolons are stripped because the two SELECT statements below
  // are compared whole, not by prefix.
  std::string sql = request.sql;
  while (!sql.empty() && (sql.back() == '\n' || sql.back() == '\r' || sql.back() == ' ' || sql.back() == ';')) sql.pop_back();
  // Failures are tried before the normal answers, so a prefix listed here overrides them. The
  // first match in the list wins.
  for (const auto& [prefix, error] : script.failures) {
    if (starts_with(sql, prefix)) {
      Reply reply;
      reply.error = error;
      return reply;
    }
  }
  Reply reply;
  if (starts_with(sql, "RESTORE HEADERONLY FROM DISK = N'")) {
    ResultSet set;
    set.columns = {nvarchar("BackupName", 128), Column{"BackupType", ColType::SmallInt, 18, 0, 0, {}},
                   nvarchar("ServerName", 128), nvarchar("DatabaseName", 128),
                   Column{"DatabaseVersion", ColType::Int, 18, 0, 0, {}}};
    // Without a header database the reply still describes its columns but carries no row.
    if (script.header_database) set.rows.push_back({Cell("*"), Cell("1"), Cell("standin"), *script.header_database, Cell("957")});
    reply.sets.push_back(std::move(set));
    return reply;
  }
  if (starts_with(sql, "RESTORE FILELISTONLY FROM DISK = N'")) {
    ResultSet set;
    set.columns = {nvarchar("LogicalName", 128), nvarchar("PhysicalName", 260), Column{"Type", ColType::Varchar, 18, 0, 1, {}},
                   nvarchar("FileGroupName", 128), Column{"Size", ColType::Decimal, 20, 0, 0, {}},
                   Column{"FileId", ColType::BigInt, 18, 0, 0, {}}};
    // File ids count up from 1 in the script's order.
    std::int64_t id = 1;
    for (const auto& f : script.files) {
      // The physical name is built from the logical one: Shop gives /var/opt/mssql/data/Shop.mdf.
      // A NULL logical name makes this one NULL too.
      const Cell physical = f.logical ? Cell("/var/opt/mssql/data/" + *f.logical + ".mdf") : Cell();
      set.rows.push_back({f.logical, physical, f.type, Cell("PRIMARY"), Cell("8388608"), Cell(std::to_string(id++))});
    }
    reply.sets.push_back(std::move(set));
    return reply;
  }
  if (sql == "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))") {
    ResultSet set;
    set.columns = {nvarchar("", 4000)};
    set.rows.push_back({script.data_path});
    reply.sets.push_back(std::move(set));
    return reply;
  }
  if (sql == "SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name") {
    ResultSet set;
    set.columns = {nvarchar("name", 128)};
    for (const auto& name : script.databases) set.rows.push_back({Cell(name)});
    reply.sets.push_back(std::move(set));
    return reply;
  }
  if (starts_with(sql, "BACKUP DATABASE ")) {
    // The callback gets the unquoted target path and has finished by the time the reply is
    // returned.
    if (script.on_backup) script.on_backup(disk_path(sql));
    return reply;
  }
  if (starts_with(sql, "RESTORE DATABASE ") || starts_with(sql, "ALTER DATABASE ") ||
      starts_with(sql, "IF DB_ID(N'")) {
    return reply;
  }
  return std::nullopt;
}

// A ready-made script: a backup of Shop with two data files and a log, two user databases and one
// restore that fails.
BackupScript demo_backup_script() {
  BackupScript script;
  script.header_database = "Shop";
  script.files = {{Cell("Shop"), Cell("D")}, {Cell("Shop_log"), Cell("L")}, {Cell("Shop_2"), Cell("D")}};
  script.data_path = "/var/opt/mssql/data";
  script.databases = {"Shop Archive", "shop"};
  // Only a restore whose target begins this way fails; other names fall through to the plain
  // success in backup_reply.
  script.failures = {{"RESTORE DATABASE [broken]",
                      ServerError{3101, 1, 16, "Exclusive access could not be obtained because the database is in use."}}};
  return script;
}

}  // namespace korvanest::testing::tds
