/*
 * Remembers which file or folder a backup left at a path and later tells whether that same entry
 * is still there. Both directions take a fresh snapshot of the entry with lstat; recording stores
 * it under the path together with a format string, and the lookup asks the store for a row equal
 * in every recorded value. The format string must be built the same way for both calls, or an
 * earlier backup is not recognised. Failures end in "not recorded" or "not recognised", which
 * makes a later run ask.
 */
#include "services/backup_restore/backup_outputs.hpp"

#include <sys/stat.h>

namespace korvanest::services::backup_restore {
namespace {

namespace br = domain::backup_restore;
namespace store = repositories::store;

struct Entry {
  std::int64_t device = 0, inode = 0, size = 0, modified_ns = 0;
};

std::optional<Entry> entry_at(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, not its target, so a link put in place of a backup does not
  // match the recorded entry.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  e.device = static_cast<std::int64_t>(st.st_dev);
  e.inode = static_cast<std::int64_t>(st.st_ino);
  e.size = static_cast<std::int64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one integer: 5 s and 7 ns become 5000000007.
  e.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return e;
}

const char* pg_format(br::PgBackupFormat f) {
  switch (f) {
    case br::PgBackupFormat::Custom: return "custom";
    case br::PgBackupFormat::Plain: return "plain";
    case br::PgBackupFormat::Tar: return "tar";
    case br::PgBackupFormat::Directory: return "directory";
  }
  return "custom";
}

const char* compression(br::BackupCompression c) {
  switch (c) {
    case br::BackupCompression::None: return "";
    case br::BackupCompression::Gzip: return ":gzip";
    case br::BackupCompression::Lz4: return ":lz4";
    case br::BackupCompression::Zstd: return ":zstd";
  }
  return "";
}

}  // namespace

std::string backup_output_format(domain::DatabaseType type, const br::BackupConfig& c) {
  std::string out(domain::database_type_wire_name(type));
  switch (type) {
    case domain::DatabaseType::Postgresql:
      // Absent PostgreSQL options count as the custom format, so with no compression the result is
      // "postgresql:custom"; a gzip tar gives "postgresql:tar:gzip".
      return out + ":" + pg_format(c.postgres ? c.postgres->format : br::PgBackupFormat::Custom) +
             compression(c.compression);
    case domain::DatabaseType::Mongodb: {
      const bool folder = c.mongodb && c.mongodb->format == br::MongodbBackupFormat::Directory;
      return out + (folder ? ":directory" : ":archive") + compression(c.compression);
    }
    case domain::DatabaseType::Sqlite:
      return out + (c.sqlite && c.sqlite->format == br::SqliteBackupFormat::SqlDump ? ":sql_dump" : ":binary_copy");
    case domain::DatabaseType::Redis:
      return out + (c.redis && c.redis->method == br::RedisBackupMethod::RdbSnapshot ? ":rdb" : ":keys");
    default:
      return out;
  }
}

void record_backup_output(const store::Storage& storage, const std::string& path, const std::string& format) {
  const auto e = entry_at(path);
  if (!e) return;
  try {
    storage.with_transaction([&](store::Database& db) {
      // Keeps one row per path: a newer backup overwrites the format and identity of the one
      // before, so the older entry stops matching.
      auto s = db.prepare(
          "INSERT INTO backup_outputs (path, format, device, inode, size, modified_ns, written_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) ON CONFLICT(path) DO UPDATE SET format = excluded.format, "
          "device = excluded.device, inode = excluded.inode, size = excluded.size, "
          "modified_ns = excluded.modified_ns, written_at = excluded.written_at");
      s.bind_all(path, format, e->device, e->inode, e->size, e->modified_ns);
      s.run();
    });
  } catch (const std::exception&) {
    // Only a later backup's question is lost: it will ask before replacing.
  }
}

std::optional<br::OutputIdentity> recorded_backup_output(const store::Storage& storage, const std::string& path,
                                                         const std::string& format) {
  const auto now = entry_at(path);
  if (!now) return std::nullopt;
  bool same = false;
  try {
    same = storage.with_connection([&](store::Database& db) {
      auto s = db.prepare(
          "SELECT 1 FROM backup_outputs WHERE path = ?1 AND format = ?2 AND device = ?3 AND inode = ?4 AND size = ?5 "
          "AND modified_ns = ?6");
      s.bind_all(path, format, now->device, now->inode, now->size, now->modified_ns);
      return s.step();
    });
  } catch (const std::exception&) {
    // An unreadable store counts as no match, so the file is not taken for an earlier backup.
    return std::nullopt;
  }
  if (!same) return std::nullopt;
  return br::OutputIdentity{static_cast<std::uint64_t>(now->device), static_cast<std::uint64_t>(now->inode)};
}

}  // namespace korvanest::services::backup_restore
