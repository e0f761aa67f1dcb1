// Pieces every engine shares: running its blocking body on the blocking pool
// (with the run's stop token), the start and final progress records.
#pragma once

#include <memory>
#include <string>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/utils/process_runner.hpp"
#include "providers/backup_restore/utils/progress.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::backup_restore {

namespace br = domain::backup_restore;
using br::BackupConfig;
using br::BackupResult;
using br::RestoreConfig;
using domain::connection::ConnectionConfig;

// Runs fn(StopToken) on the blocking pool. If the awaiting task is dropped
// first, the token's abandoned flag is set, which stops any tool it runs.
template <class Fn>
auto run_engine_job(br::CancelFlag cancel, Fn fn) -> Task<std::invoke_result_t<Fn&, const StopToken&>> {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Guard {
    br::CancelFlag flag;
    ~Guard() { flag->store(true); }
  } guard{abandoned};
  StopToken stop{std::move(cancel), abandoned};
  auto job = [fn = std::move(fn), stop]() mutable { return fn(stop); };
  co_return co_await run_blocking(std::move(job));
}

inline void send(const ProgressCallback& cb, BackupProgress p) {
  if (cb) cb(std::move(p));
}

inline BackupProgress start_record(std::string text, std::optional<std::uint32_t> objects_total = std::nullopt) {
  BackupProgress p;
  p.current_object = std::move(text);
  p.objects_total = objects_total;
  return p;
}

inline BackupProgress final_record(std::string text, std::uint64_t bytes, SteadyClock::time_point start) {
  BackupProgress p;
  p.percent = 100;
  p.current_object = std::move(text);
  p.bytes_processed = bytes;
  p.elapsed_ms = elapsed_ms(start);
  p.status = br::BackupProgressStatus::Success;
  return p;
}

inline void check_selection(const BackupConfig& config) {
  if (config.selection_missing()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
}

inline std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The text as an SQL string literal, quotes doubled (and backslashes too
// when `double_backslash`).
std::string sql_text_literal(std::string_view text, bool double_backslash);
// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::string trim_copy(std::string_view text);

}  // namespace korvanest::providers::backup_restore
