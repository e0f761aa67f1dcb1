// The records a backup or restore run hands to its engine and gets back:
// the configurations with their per-engine options (read from the JSON the
// front end sends), the result and the progress report (written as JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::domain::backup_restore {

enum class BackupScope : std::uint8_t { FullDatabase, SchemaOnly, DataOnly, SelectedTables, SelectedCollections, KeyPattern };
enum class BackupCompression : std::uint8_t { None, Gzip, Lz4, Zstd };
enum class PgBackupFormat : std::uint8_t { Custom, Plain, Tar, Directory };
enum class MongodbBackupFormat : std::uint8_t { Archive, Directory };
enum class SqliteBackupFormat : std::uint8_t { BinaryCopy, SqlDump };
enum class RedisBackupMethod : std::uint8_t { RdbSnapshot, KeyLevel };
enum class MssqlEncryptionAlgorithm : std::uint8_t { Aes128, Aes192, Aes256 };
enum class MssqlEncryptorType : std::uint8_t { Cert, Key };
enum class RedisConflictStrategy : std::uint8_t { Replace, Skip, Error };

struct PgBackupOptions {
  PgBackupFormat format = PgBackupFormat::Custom;
  bool use_inserts = false;
  std::optional<std::uint8_t> parallel_jobs;
  bool no_owner = false;
  bool no_privileges = false;
};
struct MysqlBackupOptions {
  bool single_transaction = true;
  bool include_routines = false;
  bool include_triggers = false;
  bool include_events = false;
  bool add_drop_database = false;
};
struct MongodbBackupOptions {
  MongodbBackupFormat format = MongodbBackupFormat::Archive;
  bool include_oplog = false;
  std::optional<std::string> read_preference;
  std::optional<std::string> query_filter;
  std::optional<std::uint8_t> parallel_collections;
};
struct SqliteBackupOptions {
  SqliteBackupFormat format = SqliteBackupFormat::BinaryCopy;
};
struct RedisBackupOptions {
  RedisBackupMethod method = RedisBackupMethod::KeyLevel;
  std::optional<std::uint32_t> database_number;
  std::optional<std::string> key_pattern;
  std::optional<std::vector<std::string>> key_types;
  bool include_ttl = true;
};
struct MssqlBackupOptions {
  bool encryption = false;
  MssqlEncryptionAlgorithm encryption_algorithm = MssqlEncryptionAlgorithm::Aes256;
  MssqlEncryptorType encryptor_type = MssqlEncryptorType::Cert;
  std::optional<std::string> encryption_certificate;
  std::optional<std::string> encryption_key;
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
};
struct CockroachdbBackupOptions {
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
  std::optional<std::string> collection;
};

// A file or folder as the file system knows it.
struct OutputIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const OutputIdentity&) const = default;
};

struct BackupConfig {
  std::string connection_id;
  std::optional<std::string> database;
  std::string output_path;
  BackupScope scope = BackupScope::FullDatabase;
  BackupCompression compression = BackupCompression::None;
  std::vector<std::string> selected_items;
  std::optional<PgBackupOptions> postgres;
  std::optional<MysqlBackupOptions> mysql;
  std::optional<MongodbBackupOptions> mongodb;
  std::optional<SqliteBackupOptions> sqlite;
  std::optional<RedisBackupOptions> redis;
  std::optional<MssqlBackupOptions> mssql;
  std::optional<CockroachdbBackupOptions> cockroachdb;
  std::optional<std::uint32_t> server_major;
  // The user confirmed replacing what is at the output path.
  bool overwrite = false;
  // Set by the backup service, never read from the front end: the entry at
  // the output path is a backup of this format that this program wrote, and
  // may be replaced while it is still that entry.
  std::optional<OutputIdentity> replaceable;

  // A selected-items scope given no items.
  bool selection_missing() const {
    return selected_items.empty() &&
           (scope == BackupScope::SelectedTables || scope == BackupScope::SelectedCollections);
  }
};

struct PgRestoreOptions {
  bool drop_existing = false;
  bool create_database = false;
  bool single_transaction = false;
  bool no_owner = false;
  bool no_privileges = false;
  std::optional<std::uint8_t> parallel_jobs;
};
struct MysqlRestoreOptions {
  bool force_continue = false;
  bool disable_fk_checks = true;
  bool disable_unique_checks = false;
};
struct MongoRestoreOptions {
  bool drop_collections = false;
  bool bypass_validation = false;
  std::optional<std::string> ns_from;
  std::optional<std::string> ns_to;
};
struct SqliteRestoreOptions {
  bool replace_database = true;
  bool verify_integrity = false;
};
struct RedisRestoreOptions {
  std::optional<std::uint32_t> target_database;
  RedisConflictStrategy conflict_strategy = RedisConflictStrategy::Replace;
  bool restore_ttl = true;
  bool flush_before_restore = false;
};
struct MssqlRestoreOptions {
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
};
struct CockroachdbRestoreOptions {
  std::string collection;
  bool overwrite = false;
};

struct RestoreConfig {
  std::string connection_id;
  std::optional<std::string> database;
  std::string input_path;
  std::optional<PgRestoreOptions> postgres;
  std::optional<MysqlRestoreOptions> mysql;
  std::optional<MongoRestoreOptions> mongodb;
  std::optional<SqliteRestoreOptions> sqlite;
  std::optional<RedisRestoreOptions> redis;
  std::optional<MssqlRestoreOptions> mssql;
  std::optional<CockroachdbRestoreOptions> cockroachdb;
  std::optional<std::uint32_t> server_major;
};

// Readers of the JSON objects; a refused value throws std::invalid_argument
// whose text is the reason (the caller wraps it in its invalid-argument error).
BackupConfig read_backup_config(const json& value);
RestoreConfig read_restore_config(const json& value);

enum class BackupProgressStatus : std::uint8_t { Running, Success, Failed, Cancelled };
std::string_view progress_status_name(BackupProgressStatus status);

// The scope as engine messages name it ("FullDatabase", "SelectedTables", …).
std::string_view backup_scope_name(BackupScope scope);

struct BackupProgress {
  float percent = 0;
  std::optional<std::string> current_object;
  std::optional<std::uint32_t> objects_completed;
  std::optional<std::uint32_t> objects_total;
  std::optional<std::uint64_t> bytes_processed;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> estimated_remaining_ms;
  BackupProgressStatus status = BackupProgressStatus::Running;
  std::optional<std::string> output_line;
};

struct BackupResult {
  bool success = false;
  bool cancelled = false;
  std::optional<std::string> output_path;
  std::optional<std::string> remote_location;
  std::optional<std::uint64_t> file_size;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint32_t> objects_count;
  std::optional<std::string> error_message;
  std::optional<std::string> cli_output;
  std::optional<std::string> warning;
  std::optional<std::uint32_t> restored_count;
  std::optional<std::uint32_t> failed_count;
};

// Key order as declared; absent optional fields left out; a percent that is
// not finite is written null.
json backup_progress_json(const BackupProgress& progress);
json backup_result_json(const BackupResult& result);

}  // namespace korvanest::domain::backup_restore
