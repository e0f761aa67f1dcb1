/*
 * Saves one Redis database key by key as a JSON array and puts such a file back. Backup walks
 * SCAN, overlaps each page's value requests with the next SCAN, and streams records to a staged
 * output that is committed after the stream has closed cleanly. Restore loads and parses the whole
 * file first, then issues one RESTORE per record. Streaming backup and the whole-file writer build
 * records through the same helper, so their bytes agree. The client methods wrap this blocking
 * work in a job for run_engine_job, and a requested stop is noticed between pages or between keys.
 */
#include "providers/backup_restore/clients/redis.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "providers/backup_restore/clients/engine_support.hpp"
#include "providers/backup_restore/utils/output_staging.hpp"
#include "providers/database/redis/resp_client.hpp"
#include "sql/nosql_builders.hpp"
#include "support/base64.hpp"
#include "support/redact.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace rd = providers::database::redis;
namespace utils_sql = korvanest::sql;
// Keys asked of each SCAN step: its page's DUMP and PTTL go out in one round trip.
constexpr int kScanCount = 1000;
// Added to the current time to form one absolute deadline for opening the connection.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr const char* kAllDatabases =
    "Backing up or restoring all Redis databases at once is not supported; select a specific database.";

// The caller passes the error code, so the same failure is reported as a backup or a restore
// error. Exception text can echo the URL with its password, hence the redaction on both paths.
std::unique_ptr<rd::RespConnection> connect(const std::string& url, unsigned db, ErrorCode code) {
  rd::ParsedRedisUrl parsed;
  try {
    parsed = rd::parse_redis_url(redis_url_for_database(url, db));
  } catch (const std::exception& e) {
    throw AppError(code, redact_secrets(std::string("Failed to connect to Redis: ") + e.what()));
  }
  // Set again after parsing, so the selected database does not depend on how the parser reads the
  // URL path.
  parsed.endpoint.database = db;
  try {
    return rd::RespConnection::open(parsed.endpoint, rd::Clock::now() + kConnectTimeout);
  } catch (const std::exception& e) {
    throw AppError(code, redact_secrets(std::string("Failed to get Redis connection: ") + e.what()));
  }
}

// SCAN gives no total, so the percentage is a fixed mark from the caller: 50 while pages are
// walked, 95 once the last values are written. The count is of attempted keys, failed ones
// included.
BackupProgress page_record(std::uint64_t keys, float percent, SteadyClock::time_point start) {
  BackupProgress p;
  p.percent = percent;
  p.current_object = "Exported " + std::to_string(keys) + " keys...";
  p.objects_completed = static_cast<std::uint32_t>(keys);
  p.elapsed_ms = elapsed_ms(start);
  return p;
}

BackupResult redis_backup(const BackupConfig& config, const std::string& url, const ProgressCallback& progress,
                          const StopToken& stop) {
  check_selection(config);
  const auto start = SteadyClock::now();
  // The fallback lets later code read the options without checks; whether they were present at all
  // is tested separately below, because a missing database number must be refused.
  const br::RedisBackupOptions o = config.redis.value_or(br::RedisBackupOptions{});
  send(progress, start_record("Connecting to Redis..."));
  if (!config.redis || !o.database_number) throw AppError(ErrorCode::RES_003, kAllDatabases);
  auto conn = connect(url, *o.database_number, ErrorCode::BACKUP_001);
  // This refusal comes after connecting, so an unreachable server is reported first, and before
  // staging, so no output is begun.
  if (o.method == br::RedisBackupMethod::RdbSnapshot) {
    throw AppError(ErrorCode::RES_003,
                   "RDB snapshot backup is only supported for local Redis instances. Use key-level backup for remote "
                   "connections.");
  }
  // Without a pattern each key matches, and an empty type list means no type filter.
  const std::string pattern = o.key_pattern.value_or("*");
  const std::vector<std::string> types = o.key_types.value_or(std::vector<std::string>{});

  // Declared before the stream, so on an exception the stream is destroyed, and its file closed,
  // before the staged output is.
  StagedOutput staged(config.output_path, output_replacement(config), false);
  std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
  out << "[";
  bool first = true;
  // Keys with non-text names are also counted as failed, and failed keys as attempted, so the
  // three counts can never grow in this order.
  std::uint64_t attempted = 0, failed = 0, non_text_keys = 0;
  std::string chunk;

  // Each round trip carries the next SCAN and the DUMP (and PTTL) of the keys
  // the previous SCAN gave; the next round is sent as soon as this round's
  // SCAN reply names the keys, before this round's values are read and
  // written, so the server works on one page while the file gets the last.
  auto scan_command = [&](const std::string& cursor) {
    // Encoded to bytes here because the command is joined with others into one send. COUNT is a
    // hint: a page may hold more or fewer keys, or none while the cursor is still nonzero.
    return utils_sql::encode_resp_command({"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(kScanCount)});
  };
  auto fail_scan = [](const std::string& why) -> void { throw AppError(ErrorCode::BACKUP_001, "SCAN failed: " + why); };
  // The keys of a SCAN reply.
  auto keys_of = [&](rd::RespReply& page, std::string& cursor) {
    if (page.is_error()) fail_scan(page.text);
    if (page.type != rd::RespReply::Type::Array || page.elements.size() != 2 ||
        page.elements[1].type != rd::RespReply::Type::Array) {
      fail_scan("Array response of wrong dimension");
    }
    // The caller's cursor is advanced in place; its old value has already been sent by then.
    cursor = std::move(page.elements[0].text);
    std::vector<std::string> keys;
    keys.reserve(page.elements[1].elements.size());
    for (auto& k : page.elements[1].elements) keys.push_back(std::move(k.text));
    return keys;
  };
  // Asked in a round trip of its own, with no other reply outstanding.
  auto filter_types = [&](std::vector<std::string> keys) {
    if (types.empty() || keys.empty()) return keys;
    std::vector<std::vector<std::string>> cmds;
    // Keys are copied into the commands because the originals are moved into the result below.
    // Replies come back in command order, so index i names the same key in both lists.
    for (auto& k : keys) cmds.push_back({"TYPE", k});
    auto replies = conn->pipeline(cmds);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (replies[i].is_error()) {
        // Counted here because this key never reaches write_values, which counts the others. A key
        // of an unwanted type is dropped without touching either count.
        ++attempted;
        ++failed;
      } else if (std::find(types.begin(), types.end(), replies[i].text) != types.end()) {
        kept.push_back(std::move(keys[i]));
      }
    }
    return kept;  // a key whose TYPE fails is attempted and not captured
  };
  // Sends one round: the SCAN at `cursor` (none once the scan is over) and the values of `keys`.
  auto send_round = [&](const std::optional<std::string>& cursor, const std::vector<std::string>& keys) {
    std::string wire;
    if (cursor) wire = scan_command(*cursor);
    // The order on the wire is a contract with the readers: the SCAN reply first, then for each
    // key DUMP and, if asked for, PTTL. Changing it here means changing the reads to match.
    for (const auto& k : keys) {
      wire += utils_sql::encode_resp_command({"DUMP", k});
      if (o.include_ttl) wire += utils_sql::encode_resp_command({"PTTL", k});
    }
    // Nothing is sent when the scan is over and the last page was empty; no reply is expected then
    // either.
    if (!wire.empty()) conn->send_encoded(wire);
  };
  auto write_values = [&](const std::vector<std::string>& keys) {
    // Clearing keeps the buffer's capacity, so pages reuse it and the file gets one write per
    // page.
    chunk.clear();
    for (const auto& key : keys) {
      ++attempted;
      const rd::RespReply dump = conn->read_reply();
      // Read before the DUMP result is judged. Skipping this reply for a failed key would leave it
      // on the connection and shift each later reply onto the wrong key.
      const std::optional<rd::RespReply> ttl = o.include_ttl ? std::optional(conn->read_reply()) : std::nullopt;
      if (dump.is_error()) {
        ++failed;
        continue;
      }
      if (!is_valid_utf8(key)) {
        // The file holds keys as JSON text; a binary name cannot be written.
        ++failed;
        ++non_text_keys;
        continue;
      }
      KeyBackupEntry e;
      e.key = key;
      e.data = dump.type == rd::RespReply::Type::Nil ? std::string() : base64_encode(dump.text);
      // Otherwise the entry keeps its default of -1, which is also what PTTL answers for a key
      // without an expiry.
      if (ttl && ttl->type == rd::RespReply::Type::Integer) e.ttl = ttl->integer;
      append_key_backup_record(chunk, e, first);
      // Cleared only after a record is really appended, so skipped keys at the start do not leave
      // a stray comma.
      first = false;
    }
    out << chunk;
  };

  try {
    // SCAN uses cursor 0 both to begin a walk and to announce its end.
    std::string cursor = "0";
    std::vector<std::string> pending;  // keys whose values are in the round in flight
    send_round(cursor, {});
    // Example with two pages A and B: the first reply brings A and cursor 17, so SCAN 17 and the
    // values of A are requested while nothing is pending. The second reply brings B and cursor 0,
    // so just the values of B are requested, those of A are written, and the loop ends with B
    // pending.
    for (;;) {
      // Checked once per page. The exception leaves before commit is reached.
      if (stop.requested()) throw AppError::from_code(ErrorCode::BACKUP_005);
      // This round's SCAN reply comes before the values of the keys sent with it.
      rd::RespReply page = conn->read_reply();
      std::vector<std::string> keys = keys_of(page, cursor);
      if (!types.empty()) {
        // The filter's round trip reads its replies at once: the values in flight are read first.
        write_values(pending);
        // Emptied so that the later write_values call does nothing; otherwise it would wait for
        // replies that were already consumed.
        pending.clear();
        keys = filter_types(std::move(keys));
      }
      // The end is read from the cursor and not from an empty page: the last page can still hold
      // keys, and an earlier one can be empty.
      const bool last = cursor == "0";
      send_round(last ? std::nullopt : std::optional(cursor), keys);
      write_values(pending);
      send(progress, page_record(attempted, 50.0f, start));
      pending = std::move(keys);
      if (last) break;
    }
    // The loop leaves with the last page's values still unread on the connection.
    write_values(pending);
    send(progress, page_record(attempted, 95.0f, start));
  } catch (const AppError&) {
    // Rethrown unchanged to keep its code, such as the one for a stop; other exceptions are
    // wrapped as a general backup failure.
    throw;
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::BACKUP_001, std::string("Backup failed: ") + e.what());
  }
  // With no record written this closes the file as "[]", the same form write_key_backup_file gives
  // an empty list.
  out << (first ? "]" : "\n]");
  out.close();
  // Stream errors are sticky, so this one test after closing also catches a failed open or an
  // earlier failed write.
  if (!out) throw AppError(ErrorCode::BACKUP_001, "Failed to write backup file: write error");
  staged.commit();

  const std::uint64_t size = path_size(config.output_path);
  auto final = final_record("Backup completed", size, start);
  BackupResult result;
  result.output_path = config.output_path;
  result.file_size = size;
  // A partial capture still commits its file and returns normally; the failed status, the count
  // and the warning tell the caller that keys are missing.
  result.success = failed == 0;
  if (failed) {
    final.status = br::BackupProgressStatus::Failed;
    result.failed_count = static_cast<std::uint32_t>(failed);
    result.warning = std::to_string(failed) + " key(s) could not be captured (TYPE/PTTL/DUMP failed).";
    if (non_text_keys) {
      *result.warning += " " + std::to_string(non_text_keys) + " of them have names that are not UTF-8 text.";
    }
  }
  send(progress, final);
  result.duration_ms = elapsed_ms(start);
  return result;
}

constexpr const char* kNotAtomic =
    " WARNING: the target database may be partially modified - Redis restore is not atomic and was interrupted after "
    "mutation began.";

// Ends a restore with the given error. If nothing was changed the error goes out as it is;
// otherwise it keeps its code and gains the warning. The warning begins with a space for joining,
// which the +1 skips when there is no message before it.
[[noreturn]] void end_early(AppError error, bool modified) {
  if (!modified) throw error;
  std::string msg = error.message().empty() ? std::string(kNotAtomic + 1) : error.message() + kNotAtomic;
  throw AppError::with_raw_code(error.code(), msg);
}

BackupResult redis_restore(const RestoreConfig& config, const std::string& url, const ProgressCallback& progress,
                           const StopToken& stop) {
  const auto start = SteadyClock::now();
  const br::RedisRestoreOptions o = config.redis.value_or(br::RedisRestoreOptions{});
  if (!config.redis || !o.target_database) throw AppError(ErrorCode::RES_003, kAllDatabases);
  auto conn = connect(url, *o.target_database, ErrorCode::BACKUP_002);
  send(progress, start_record("Reading backup file..."));
  std::ifstream in(config.input_path, std::ios::binary);
  if (!in) throw AppError(ErrorCode::BACKUP_002, std::string("Failed to read backup file: ") + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<KeyBackupEntry> records;
  try {
    // Parsing finishes before the flush, so an unreadable or malformed file is refused while the
    // database is still untouched.
    records = read_key_backup_file(text);
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::BACKUP_002, std::string("Failed to parse backup file: ") + e.what());
  }
  bool modified = false;
  if (o.flush_before_restore) {
    auto r = conn->call({"FLUSHDB"});
    if (r.is_error()) throw AppError(ErrorCode::BACKUP_002, "FLUSHDB failed: " + r.text);
    modified = true;
  }
  // Remembered separately because the flag above also turns true on the first restored key, and
  // the final text must tell a flush from in-place changes.
  const bool flushed = modified;
  std::uint32_t restored = 0, failed_count = 0;
  const auto total = static_cast<std::uint32_t>(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (stop.requested()) end_early(AppError::from_code(ErrorCode::BACKUP_005), modified);
    const auto& e = records[i];
    std::string payload;
    try {
      payload = base64_decode(e.data);
    } catch (const std::exception& ex) {
      // Payloads are decoded one at a time, so this can happen after earlier keys were written;
      // the flag decides whether the warning is added.
      end_early(AppError(ErrorCode::BACKUP_002, std::string("Base64 decode failed: ") + ex.what()), modified);
    }
    // RESTORE takes milliseconds counted from now, and 0 means no expiry. A saved 90000 gives the
    // key another 90 seconds, while -1, or any value when TTLs are not wanted, becomes 0.
    std::int64_t ttl = o.restore_ttl && e.ttl >= 1 ? e.ttl : 0;
    std::vector<std::string> cmd = {"RESTORE", e.key, std::to_string(ttl), payload};
    // Without REPLACE the server answers an existing key with an error. That error ends the run
    // under the Error strategy and is counted under the remaining one.
    if (o.conflict_strategy == br::RedisConflictStrategy::Replace) cmd.push_back("REPLACE");
    auto r = conn->call(cmd);
    if (!r.is_error()) {
      ++restored;
      modified = true;
    } else if (o.conflict_strategy == br::RedisConflictStrategy::Error) {
      end_early(AppError(ErrorCode::BACKUP_002, "Failed to RESTORE key '" + e.key + "': " + r.text), modified);
    } else {
      ++failed_count;
    }
    // Reports before the count moves past i: with 250 records it fires at 0, 100 and 200, giving
    // 0, 40 and 80 percent. The division is sound because the loop body runs only when total is
    // above zero.
    if (i % 100 == 0) {
      BackupProgress p;
      p.percent = static_cast<float>(static_cast<double>(i) / total * 100.0);
      p.current_object = "Restored " + std::to_string(i) + "/" + std::to_string(total) + " keys";
      p.objects_completed = static_cast<std::uint32_t>(i);
      p.objects_total = total;
      p.elapsed_ms = elapsed_ms(start);
      send(progress, std::move(p));
    }
  }
  const std::uint64_t size = path_size(config.input_path);
  auto final = final_record("Restored " + std::to_string(total) + " keys", size, start);
  final.objects_completed = total;
  final.objects_total = total;
  send(progress, final);
  BackupResult result;
  // Reaching this point counts as success even with failed keys, which the Error strategy would
  // have stopped at. Restored and failed counts add up to the total.
  result.success = true;
  result.output_path = config.input_path;
  result.file_size = size;
  result.duration_ms = elapsed_ms(start);
  result.objects_count = total;
  result.restored_count = restored;
  result.failed_count = failed_count;
  result.warning = std::string("Restore is not transactional: on failure the target database may be left partially "
                               "modified. Redis restore is not atomic: the target DB was ") +
                   (flushed ? "flushed then repopulated in place; " : "modified in place; ") +
                   std::to_string(failed_count) + " of " + std::to_string(total) + " keys failed to restore.";
  return result;
}

}  // namespace

void json_write_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The separator goes before the record, so the writer need not know whether another one follows,
// and the caller just closes the array.
void append_key_backup_record(std::string& out, const KeyBackupEntry& e, bool first) {
  out += first ? "\n" : ",\n";
  out += "  {\n    \"key\": ";
  json_write_escaped_string(out, e.key);
  out += ",\n    \"data\": ";
  json_write_escaped_string(out, e.data);
  out += ",\n    \"ttl\": " + std::to_string(e.ttl) + "\n  }";
}

std::string write_key_backup_file(const std::vector<KeyBackupEntry>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) append_key_backup_record(out, records[i], i == 0);
  out += records.empty() ? "]" : "\n]";
  return out;
}

// Accepts each record either as an object or as a three-element array in the order key, data, ttl.
// Extra object fields are ignored, and one bad record rejects the whole file.
std::vector<KeyBackupEntry> read_key_backup_file(const std::string& text) {
  json doc = json::parse(text);
  if (!doc.is_array()) throw std::invalid_argument("invalid type: expected a sequence");
  std::vector<KeyBackupEntry> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    KeyBackupEntry e;
    // These point into the parsed document, which outlives them, so both record forms share the
    // checks below without copying.
    const json *key = nullptr, *data = nullptr, *ttl = nullptr;
    if (item.is_array()) {
      if (item.size() != 3) throw std::invalid_argument("invalid length, expected 3 elements");
      key = &item[0];
      data = &item[1];
      ttl = &item[2];
    } else if (item.is_object()) {
      auto get = [&](const char* k) -> const json* {
        auto it = item.find(k);
        if (it == item.end()) throw std::invalid_argument(std::string("missing field `") + k + "`");
        return &*it;
      };
      key = get("key");
      data = get("data");
      ttl = get("ttl");
    } else {
      throw std::invalid_argument("invalid type: expected struct KeyBackupEntry");
    }
    if (!key->is_string() || !data->is_string()) throw std::invalid_argument("invalid type: expected a string");
    // Unsigned numbers also pass the integer test, so the upper bound is checked apart:
    // 9223372036854775808 is refused and not wrapped to a negative value. Fractions are refused
    // too.
    if (!ttl->is_number_integer() || (ttl->is_number_unsigned() && ttl->get<std::uint64_t>() > INT64_MAX)) {
      throw std::invalid_argument("invalid type: expected i64");
    }
    e.key = key->get<std::string>();
    e.data = data->get<std::string>();
    e.ttl = ttl->get<std::int64_t>();
    out.push_back(std::move(e));
  }
  return out;
}

std::string redis_url_for_database(const std::string& url, unsigned db) {
  std::string_view rest = url;
  std::string scheme = "redis://";
  if (rest.rfind("rediss://", 0) == 0) {
    scheme = "rediss://";
    rest.remove_prefix(9);
  } else if (rest.rfind("redis://", 0) == 0) {
    rest.remove_prefix(8);
  }
  std::string fragment;
  // The fragment is cut off first, so a slash inside it cannot be taken for the start of the path.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  return scheme + std::string(authority) + "/" + std::to_string(db) + fragment;
}

// Decides by the extension alone; the file is not opened.
std::optional<std::string> RedisBackupClient::format_for_extension(const std::string& path) const {
  auto ext = br::file_extension_of(path);
  if (ext == "json") return "json";
  if (ext == "rdb") return "rdb";
  return std::nullopt;
}

Task<BackupResult> RedisBackupClient::backup_database(BackupConfig config, std::string url, ConnectionConfig,
                                                      ProgressCallback progress, br::CancelFlag cancel) {
  // Captured by copy, so the job owns its configuration, URL and callback and does not refer back
  // to the coroutine's parameters.
  auto job = [=](const StopToken& stop) {
    return redis_backup(config, url, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

Task<BackupResult> RedisBackupClient::restore_database(RestoreConfig config, std::string url, ConnectionConfig,
                                                       ProgressCallback progress, br::CancelFlag cancel) {
  auto job = [=](const StopToken& stop) {
    return redis_restore(config, url, progress, stop);
  };
  co_return co_await run_engine_job(std::move(cancel), std::move(job));
}

}  // namespace korvanest::providers::backup_restore
