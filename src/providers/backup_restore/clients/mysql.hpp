// The MySQL and MariaDB engine: the flavour's dump tool writes an SQL
// script, its client replays one (fed on standard input, gzip decoded on the
// way), lists databases and creates one. The password travels in MYSQL_PWD.
#pragma once

#include <memory>

#include "domain/backup_restore/ports.hpp"
#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"

namespace korvanest::providers::backup_restore {

// Holds everything a tool run needs from a structured connection. The password is kept apart from
// the options because it travels in the environment, not on the command line.
struct MysqlToolTarget {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  // Must stay in MySQL's spelling until the tool is known; converting it earlier would leave
  // MySQL's own tools with options meant for MariaDB's.
  std::vector<std::string> tls_args;  // MySQL spelling: --ssl-mode=…, --ssl-ca=…
};

// The same kind of data as MysqlToolTarget, but read from a URL. A missing port, or one above
// 65535, ends up as 3306.
struct MysqlUrlParts {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::vector<std::string> tls_args;  // from the query's ssl-mode, ssl-ca, ssl-cert, ssl-key
};

// Throws BACKUP_001 when the connection has no host, since the tools are always addressed by host
// and port. A missing user or password becomes an empty string.
MysqlToolTarget mysql_tool_target(const domain::connection::ConnectionConfig& config,
                                  const std::optional<std::string>& database);
MysqlUrlParts parse_mysql_url(const std::string& url);
// MariaDB's tools know no --ssl-mode: the same intent in their options.
std::vector<std::string> mariadb_tls_args(const std::vector<std::string>& mysql_tls_args);
// Gives one row per table, with its name and its data plus index bytes. An empty item list means
// the whole database, because no name filter is added.
std::string mysql_size_query(const std::string& database, const std::vector<std::string>& items);

// One class serves both flavours: the flag set at construction chooses the family and tool names,
// and the shared tool manager finds the programs. The flag does not prove which vendor's tool is
// installed, so the implementation also asks the program itself.
class MysqlBackupClient : public domain::backup_restore::BackupRestoreClient {
 public:
  MysqlBackupClient(std::shared_ptr<CliToolManager> tools, bool mariadb) : tools_(std::move(tools)), mariadb_(mariadb) {}

  Task<domain::backup_restore::BackupResult> backup_database(domain::backup_restore::BackupConfig config,
                                                             std::string tool_url,
                                                             domain::connection::ConnectionConfig connection,
                                                             domain::backup_restore::ProgressCallback progress,
                                                             domain::backup_restore::CancelFlag cancel) override;
  Task<domain::backup_restore::BackupResult> restore_database(domain::backup_restore::RestoreConfig config,
                                                              std::string tool_url,
                                                              domain::connection::ConnectionConfig connection,
                                                              domain::backup_restore::ProgressCallback progress,
                                                              domain::backup_restore::CancelFlag cancel) override;
  Task<std::optional<domain::backup_restore::InstalledToolStatus>> tool_status(std::optional<std::uint32_t>) override;
  // Accepts gz because a restore decodes gzip, while capabilities names only sql, since the dump
  // is written uncompressed.
  std::vector<std::string> file_extensions() const override { return {"sql", "gz"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {dump_tool(), client_tool()}; }
  std::optional<std::string> tool_family() const override { return family(); }
  domain::backup_restore::BackupCapabilities capabilities() const override;
  Task<std::vector<std::string>> list_backup_databases(std::string tool_url) override;
  Task<void> create_backup_database(std::string tool_url, std::string name) override;
  // The path is ignored because one client replays plain and gzipped scripts alike.
  std::optional<std::string> restore_tool(const std::string&) const override { return client_tool(); }
  Task<std::optional<std::string>> restore_refusal(domain::backup_restore::RestoreConfig config,
                                                   domain::connection::ConnectionConfig connection) override;

  std::string family() const { return mariadb_ ? "mariadb" : "mysql"; }
  std::string dump_tool() const { return mariadb_ ? "mariadb-dump" : "mysqldump"; }
  std::string client_tool() const { return mariadb_ ? "mariadb" : "mysql"; }
  bool mariadb() const { return mariadb_; }
  // Dereferences the shared pointer without a check, so the client must be constructed with a
  // manager.
  CliToolManager& tools() const { return *tools_; }

 private:
  std::shared_ptr<CliToolManager> tools_;
  bool mariadb_;
};

}  // namespace korvanest::providers::backup_restore
