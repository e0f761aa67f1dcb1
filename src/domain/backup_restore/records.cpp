/*
 * Reads backup and restore configurations from JSON and writes progress reports and results back
 * as JSON. A configuration is wrapped in a reader that checks types key by key; each engine's
 * options sit in a nested object read the same way into an optional record. Absent optional keys
 * leave defaults or none, while a wrong type, an unknown enum text or an out-of-range number
 * throws std::invalid_argument. Enum texts come from tables whose positions must match the
 * enumerator values.
 */
#include "domain/backup_restore/records.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvanest::domain::backup_restore {
namespace {

// Builds messages such as "integer out of range at key `parallelJobs`". Being noreturn, it may
// also end a function that has a result to return.
[[noreturn]] void refuse(std::string_view key, std::string_view why) {
  throw std::invalid_argument(std::string(why) + " at key `" + std::string(key) + "`");
}

// Reads the members of one JSON object by key; unknown keys are ignored.
class ObjectReader {
 public:
  // Only a reference to the value is kept, so the JSON must outlive the reader. The type check
  // here is what lets the later lookups assume an object.
  ObjectReader(const json& value, std::string_view what) : value_(value) {
    if (!value.is_object()) throw std::invalid_argument("invalid type: expected " + std::string(what));
  }

  // Gives nullptr only for an absent key. A key holding null gives a valid pointer, so each caller
  // decides whether null means none or is a wrong type.
  const json* find(std::string_view key) const {
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }
  // A null is refused as a wrong type, but an empty string passes.
  std::string required_text(std::string_view key) const {
    const json* v = find(key);
    if (!v) throw std::invalid_argument("missing field `" + std::string(key) + "`");
    if (!v->is_string()) refuse(key, "invalid type: expected a string");
    return v->get<std::string>();
  }
  std::optional<std::string> opt_text(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) refuse(key, "invalid type: expected a string");
    return v->get<std::string>();
  }
  // An absent key leaves the caller's value alone, so the record's default survives. Null does not
  // count as absent here and is refused, unlike in opt_text.
  void text(std::string_view key, std::string& out) const {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_string()) refuse(key, "invalid type: expected a string");
    out = v->get<std::string>();
  }
  void boolean(std::string_view key, bool& out) const {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) refuse(key, "invalid type: expected a boolean");
    out = v->get<bool>();
  }
  template <class Int>
  std::optional<Int> opt_unsigned(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    // A number written with a fraction, such as 4.0, is a floating value in JSON and is refused
    // here, even when it is whole.
    if (!v->is_number_integer()) refuse(key, "invalid type: expected an integer");
    // A value built in the program is a signed integer even when it is not
    // negative; only the number counts.
    const bool negative = !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
    // Negatives are sorted out first because reading one as unsigned would wrap to a huge number.
    // The limit is then tested at 64 bits, before narrowing: for std::uint8_t, 255 is returned,
    // while 256 and -1 both end in the refusal below.
    if (!negative) {
      auto n = v->get<std::uint64_t>();
      if (n <= std::numeric_limits<Int>::max()) return static_cast<Int>(n);
    }
    refuse(key, "integer out of range");
  }
  template <class Enum, std::size_t N>
  void enumeration(std::string_view key, const std::array<std::string_view, N>& names, Enum& out) const {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_string()) refuse(key, "invalid type: expected a string");
    auto text = v->get<std::string>();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) {
        // The position in the table becomes the enum value, so in kScopes "schema_only" is found
        // at 1 and yields the enumerator whose value is 1. The match is exact, including case.
        out = static_cast<Enum>(i);
        return;
      }
    }
    refuse(key, "unknown variant `" + text + "`");
  }
  std::vector<std::string> text_list(std::string_view key, bool null_allowed, bool& present) const {
    // The flag tells an empty array, which sets it, from an absent key, which also returns an
    // empty list. It turns true only after every item has been checked.
    present = false;
    const json* v = find(key);
    if (!v || (null_allowed && v->is_null())) return {};
    if (!v->is_array()) refuse(key, "invalid type: expected a sequence");
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) refuse(key, "invalid type: expected a string");
      out.push_back(item.get<std::string>());
    }
    present = true;
    return out;
  }
  // An option record: absent or null gives none.
  template <class Record, class Fn>
  std::optional<Record> record(std::string_view key, Fn read) const {
    // An empty object is not the same as an absent one: {} yields a record holding its defaults,
    // whereas absent or null yields none.
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    ObjectReader inner(*v, "an object");
    Record r;
    read(inner, r);
    return r;
  }

 private:
  const json& value_;
};

// The order of the texts in this table and those below is part of their meaning: each must follow
// the declaration order of its enum. Swapping two texts would still compile but silently select
// the wrong option.
constexpr std::array<std::string_view, 6> kScopes = {"full_database", "schema_only", "data_only",
                                                     "selected_tables", "selected_collections", "key_pattern"};
constexpr std::array<std::string_view, 4> kCompressions = {"none", "gzip", "lz4", "zstd"};
constexpr std::array<std::string_view, 4> kPgFormats = {"custom", "plain", "tar", "directory"};
constexpr std::array<std::string_view, 2> kMongoFormats = {"archive", "directory"};
constexpr std::array<std::string_view, 2> kSqliteFormats = {"binary_copy", "sql_dump"};
constexpr std::array<std::string_view, 2> kRedisMethods = {"rdb_snapshot", "key_level"};
constexpr std::array<std::string_view, 3> kMssqlAlgorithms = {"aes128", "aes192", "aes256"};
constexpr std::array<std::string_view, 2> kMssqlEncryptors = {"cert", "key"};
constexpr std::array<std::string_view, 3> kConflicts = {"replace", "skip", "error"};

// Each engine's record is read independently of the others. Nothing here requires that just one is
// given or that it fits the connection.
void read_backup_options(const ObjectReader& r, BackupConfig& c) {
  c.postgres = r.record<PgBackupOptions>("postgres", [](const ObjectReader& o, PgBackupOptions& p) {
    o.enumeration("format", kPgFormats, p.format);
    o.boolean("useInserts", p.use_inserts);
    // Assigned rather than filled in place, so an absent or null key always ends as none, whereas
    // the booleans around it keep their defaults when absent. The type caps the count at 255.
    p.parallel_jobs = o.opt_unsigned<std::uint8_t>("parallelJobs");
    o.boolean("noOwner", p.no_owner);
    o.boolean("noPrivileges", p.no_privileges);
  });
  c.mysql = r.record<MysqlBackupOptions>("mysql", [](const ObjectReader& o, MysqlBackupOptions& m) {
    o.boolean("singleTransaction", m.single_transaction);
    o.boolean("includeRoutines", m.include_routines);
    o.boolean("includeTriggers", m.include_triggers);
    o.boolean("includeEvents", m.include_events);
    o.boolean("addDropDatabase", m.add_drop_database);
  });
  c.mongodb = r.record<MongodbBackupOptions>("mongodb", [](const ObjectReader& o, MongodbBackupOptions& m) {
    o.enumeration("format", kMongoFormats, m.format);
    o.boolean("includeOplog", m.include_oplog);
    m.read_preference = o.opt_text("readPreference");
    m.query_filter = o.opt_text("queryFilter");
    m.parallel_collections = o.opt_unsigned<std::uint8_t>("parallelCollections");
  });
  c.sqlite = r.record<SqliteBackupOptions>("sqlite", [](const ObjectReader& o, SqliteBackupOptions& s) {
    o.enumeration("format", kSqliteFormats, s.format);
  });
  c.redis = r.record<RedisBackupOptions>("redis", [](const ObjectReader& o, RedisBackupOptions& s) {
    o.enumeration("method", kRedisMethods, s.method);
    s.database_number = o.opt_unsigned<std::uint32_t>("databaseNumber");
    s.key_pattern = o.opt_text("keyPattern");
    // Key types are assigned only when an array was given. Absent or null leaves the field as the
    // record starts it, while an empty array is stored as an empty list.
    bool present = false;
    auto types = o.text_list("keyTypes", true, present);
    if (present) s.key_types = std::move(types);
    o.boolean("includeTtl", s.include_ttl);
  });
  c.mssql = r.record<MssqlBackupOptions>("mssql", [](const ObjectReader& o, MssqlBackupOptions& m) {
    // The fields are read one by one and not checked against each other: encryption set to true
    // without a certificate or key passes this stage.
    o.boolean("encryption", m.encryption);
    o.enumeration("encryptionAlgorithm", kMssqlAlgorithms, m.encryption_algorithm);
    o.enumeration("encryptorType", kMssqlEncryptors, m.encryptor_type);
    m.encryption_certificate = o.opt_text("encryptionCertificate");
    m.encryption_key = o.opt_text("encryptionKey");
    o.boolean("copyToHost", m.copy_to_host);
    m.docker_container_name = o.opt_text("dockerContainerName");
  });
  c.cockroachdb =
      r.record<CockroachdbBackupOptions>("cockroachdb", [](const ObjectReader& o, CockroachdbBackupOptions& m) {
        o.boolean("copyToHost", m.copy_to_host);
        m.docker_container_name = o.opt_text("dockerContainerName");
        m.collection = o.opt_text("collection");
      });
}

// Uses the same engine keys as the backup reader but different record types, so an option has to
// be added to the side that needs it, or to both.
void read_restore_options(const ObjectReader& r, RestoreConfig& c) {
  c.postgres = r.record<PgRestoreOptions>("postgres", [](const ObjectReader& o, PgRestoreOptions& p) {
    o.boolean("dropExisting", p.drop_existing);
    o.boolean("createDatabase", p.create_database);
    o.boolean("singleTransaction", p.single_transaction);
    o.boolean("noOwner", p.no_owner);
    o.boolean("noPrivileges", p.no_privileges);
    p.parallel_jobs = o.opt_unsigned<std::uint8_t>("parallelJobs");
  });
  c.mysql = r.record<MysqlRestoreOptions>("mysql", [](const ObjectReader& o, MysqlRestoreOptions& m) {
    o.boolean("forceContinue", m.force_continue);
    o.boolean("disableFkChecks", m.disable_fk_checks);
    o.boolean("disableUniqueChecks", m.disable_unique_checks);
  });
  c.mongodb = r.record<MongoRestoreOptions>("mongodb", [](const ObjectReader& o, MongoRestoreOptions& m) {
    o.boolean("dropCollections", m.drop_collections);
    o.boolean("bypassValidation", m.bypass_validation);
    m.ns_from = o.opt_text("nsFrom");
    m.ns_to = o.opt_text("nsTo");
  });
  c.sqlite = r.record<SqliteRestoreOptions>("sqlite", [](const ObjectReader& o, SqliteRestoreOptions& s) {
    o.boolean("replaceDatabase", s.replace_database);
    o.boolean("verifyIntegrity", s.verify_integrity);
  });
  c.redis = r.record<RedisRestoreOptions>("redis", [](const ObjectReader& o, RedisRestoreOptions& s) {
    s.target_database = o.opt_unsigned<std::uint32_t>("targetDatabase");
    o.enumeration("conflictStrategy", kConflicts, s.conflict_strategy);
    o.boolean("restoreTtl", s.restore_ttl);
    o.boolean("flushBeforeRestore", s.flush_before_restore);
  });
  c.mssql = r.record<MssqlRestoreOptions>("mssql", [](const ObjectReader& o, MssqlRestoreOptions& m) {
    o.boolean("copyToHost", m.copy_to_host);
    m.docker_container_name = o.opt_text("dockerContainerName");
  });
  c.cockroachdb =
      r.record<CockroachdbRestoreOptions>("cockroachdb", [](const ObjectReader& o, CockroachdbRestoreOptions& m) {
        // Filled in place, so an absent collection keeps the record's default and null is refused.
        // The backup options read the same key as optional, where null means none.
        o.text("collection", m.collection);
        o.boolean("overwrite", m.overwrite);
      });
}

template <class T>
void put_opt(json& out, const char* key, const std::optional<T>& value) {
  // An empty optional leaves its key out altogether instead of writing null, so a consumer has to
  // test whether the key is there.
  if (value) out[key] = *value;
}

}  // namespace

BackupConfig read_backup_config(const json& value) {
  ObjectReader r(value, "struct BackupConfig");
  BackupConfig c;
  // The order of the reads decides which error surfaces when several fields are bad: a missing
  // connectionId is reported before a missing outputPath.
  c.connection_id = r.required_text("connectionId");
  c.database = r.opt_text("database");
  c.output_path = r.required_text("outputPath");
  r.enumeration("scope", kScopes, c.scope);
  r.enumeration("compression", kCompressions, c.compression);
  bool present = false;
  // Null is refused here, unlike for the Redis key types. The presence flag goes unused, so an
  // absent list and an empty one both end as no selected items.
  c.selected_items = r.text_list("selectedItems", false, present);
  read_backup_options(r, c);
  c.server_major = r.opt_unsigned<std::uint32_t>("serverMajor");
  r.boolean("overwrite", c.overwrite);
  return c;
}

// Only connectionId and inputPath are required. Keys that belong to a backup, such as scope or
// compression, are ignored as unknown rather than refused.
RestoreConfig read_restore_config(const json& value) {
  ObjectReader r(value, "struct RestoreConfig");
  RestoreConfig c;
  c.connection_id = r.required_text("connectionId");
  c.database = r.opt_text("database");
  c.input_path = r.required_text("inputPath");
  read_restore_options(r, c);
  c.server_major = r.opt_unsigned<std::uint32_t>("serverMajor");
  return c;
}

// These are the enumerator names, not the texts that a configuration is read from: "SchemaOnly"
// given as a scope would be refused, since the reader expects "schema_only".
std::string_view backup_scope_name(BackupScope scope) {
  switch (scope) {
    case BackupScope::FullDatabase: return "FullDatabase";
    case BackupScope::SchemaOnly: return "SchemaOnly";
    case BackupScope::DataOnly: return "DataOnly";
    case BackupScope::SelectedTables: return "SelectedTables";
    case BackupScope::SelectedCollections: return "SelectedCollections";
    case BackupScope::KeyPattern: return "KeyPattern";
  }
  return "Unknown";
}

std::string_view progress_status_name(BackupProgressStatus status) {
  switch (status) {
    case BackupProgressStatus::Running: return "running";
    case BackupProgressStatus::Success: return "success";
    case BackupProgressStatus::Failed: return "failed";
    case BackupProgressStatus::Cancelled: return "cancelled";
  }
  // The switch covers the listed states, so only a value outside the enum gets here; it is
  // reported as still running.
  return "running";
}

json backup_progress_json(const BackupProgress& p) {
  json out = json::object();
  // JSON has no NaN or infinity, so a percent that is not finite, as from dividing zero by zero,
  // becomes null. The key is written either way, unlike the optional fields below.
  if (std::isfinite(p.percent)) out["percent"] = static_cast<double>(p.percent);
  else out["percent"] = nullptr;
  put_opt(out, "currentObject", p.current_object);
  put_opt(out, "objectsCompleted", p.objects_completed);
  put_opt(out, "objectsTotal", p.objects_total);
  put_opt(out, "bytesProcessed", p.bytes_processed);
  out["elapsedMs"] = p.elapsed_ms;
  put_opt(out, "estimatedRemainingMs", p.estimated_remaining_ms);
  out["status"] = std::string(progress_status_name(p.status));
  put_opt(out, "outputLine", p.output_line);
  return out;
}

json backup_result_json(const BackupResult& r) {
  json out = json::object();
  // Both flags are written as they stand, without being checked against each other. Together with
  // durationMs they are the keys a consumer can count on; the others appear only when set.
  out["success"] = r.success;
  out["cancelled"] = r.cancelled;
  put_opt(out, "outputPath", r.output_path);
  put_opt(out, "remoteLocation", r.remote_location);
  put_opt(out, "fileSize", r.file_size);
  out["durationMs"] = r.duration_ms;
  put_opt(out, "objectsCount", r.objects_count);
  put_opt(out, "errorMessage", r.error_message);
  put_opt(out, "cliOutput", r.cli_output);
  put_opt(out, "warning", r.warning);
  put_opt(out, "restoredCount", r.restored_count);
  put_opt(out, "failedCount", r.failed_count);
  return out;
}

}  // namespace korvanest::domain::backup_restore
