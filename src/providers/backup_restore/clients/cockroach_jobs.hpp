// The layer below the CockroachDB engine: one connection over libpq, the
// engine's wording of driver errors, statements, and the detached jobs that
// BACKUP and RESTORE … WITH DETACHED start: reading the job id, following the
// job with SHOW JOB until it ends, CANCEL JOB when the user cancels.
//
// Everything here blocks and runs on the engine's blocking job. The session
// and the clock are interfaces so that the job loop can be followed against
// a scripted session on a clock that only moves when told to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/ports.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {

// A row as text, by column name (NULL: none).
struct CockroachRow {
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> values;
  bool has(std::string_view name) const;
  std::optional<std::string> get(std::string_view name) const;
};

// The driver's refusal of a statement, with its text.
class CockroachDriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A statement that did not answer within its bound (it was cancelled).
class CockroachTimeout : public std::runtime_error {
 public:
  CockroachTimeout() : std::runtime_error("timed out") {}
};

class CockroachSession {
 public:
  virtual ~CockroachSession() = default;
  // Runs one statement and answers its rows. With a bound, a statement
  // still running after it is cancelled and CockroachTimeout thrown.
  // Throws CockroachDriverError.
  virtual std::vector<CockroachRow> query(const std::string& sql, std::optional<std::chrono::milliseconds> bound) = 0;
};

class JobClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~JobClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};
// The steady clock and a real sleep.
JobClock& system_job_clock();

// Limits of a job wait (the defaults are the engine's).
struct JobTiming {
  std::chrono::milliseconds poll_interval{750};
  std::chrono::seconds operation_deadline{21600};
  std::chrono::seconds cancel_deadline{300};
  int missing_polls = 8;
};

enum class CockroachJobOutcome { Succeeded, Cancelled };

// Opens the one connection of an operation from a postgresql:// URL (15 s
// to connect). Fails with `code`: "Invalid CockroachDB connection string:
// …" or "Failed to connect to CockroachDB: …".
std::unique_ptr<CockroachSession> cockroach_connect(const std::string& url, ErrorCode code);

// Host and port of the URL as libpq reads them (none when it cannot).
struct CockroachAddress {
  std::string host;
  std::uint16_t port = 26257;
};
std::optional<CockroachAddress> cockroach_address(const std::string& url);
// libpq's reading of the URL: none when it is valid, else its error text.
std::optional<std::string> cockroach_url_error(const std::string& url);

// The engine's message for a driver error: a missing privilege is named as
// such, anything else is "CockroachDB statement failed: …". Masked.
AppError map_cockroach_error(ErrorCode code, const std::string& driver_text);

// Runs a statement, discarding its rows. Throws the mapped AppError.
void cockroach_execute(CockroachSession& session, const std::string& sql, ErrorCode code,
                       std::optional<std::chrono::milliseconds> bound = std::nullopt);
// Rows of a query. Throws the mapped AppError.
std::vector<CockroachRow> cockroach_query(CockroachSession& session, const std::string& sql, ErrorCode code);

// Runs a … WITH DETACHED statement and reads the job id of its first row.
std::int64_t start_cockroach_job(CockroachSession& session, const std::string& sql, ErrorCode code);

// Follows the job until it ends. `cancel_requested` is read once after
// every poll that did not end the job; the first time it answers true,
// CANCEL JOB is sent (once) and the wait goes on under the cancel deadline.
CockroachJobOutcome wait_cockroach_job(CockroachSession& session, std::int64_t job_id,
                                       const domain::backup_restore::ProgressCallback& progress,
                                       const std::function<bool()>& cancel_requested, ErrorCode code,
                                       JobClock& clock = system_job_clock(), const JobTiming& timing = {});

}  // namespace korvanest::providers::backup_restore
