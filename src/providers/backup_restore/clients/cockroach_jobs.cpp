/*
 * Opens a libpq connection to CockroachDB, runs statements on it and follows a server-side job to
 * its end. cockroach_connect hands out a PqSession; the other functions take any CockroachSession
 * and turn CockroachDriverError into a masked AppError under the caller's code. A job needs two
 * calls on one session: start_cockroach_job reads the id, then wait_cockroach_job polls with it,
 * sends the cancellation and reports progress between sleeps. CockroachTimeout is not mapped by
 * cockroach_execute, so a caller that passes a bound has to handle it.
 */
#include "providers/backup_restore/clients/cockroach_jobs.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <thread>

#include "support/redact.hpp"

namespace korvanest::providers::backup_restore {

namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Nineteen digits make at most 9999999999999999999, which still fits 64 unsigned bits, so the
  // sum below cannot wrap and the range check can wait until the end.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (v > limit) return std::nullopt;
  // Negating while unsigned covers the lowest value: for -9223372036854775808, v is 2^63 and 0 - v
  // is 2^63 again, which converts to exactly that number. Negating it as a signed value would
  // overflow.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

class SystemClock final : public JobClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

struct ConninfoOptions {
  PQconninfoOption* options = nullptr;
  std::string error;
  explicit ConninfoOptions(const std::string& url) {
    char* err = nullptr;
    options = PQconninfoParse(url.c_str(), &err);
    if (!options) {
      error = err ? trimmed(err) : "out of memory";
      if (err) PQfreemem(err);
    }
  }
  ~ConninfoOptions() {
    if (options) PQconninfoFree(options);
  }
  // The entry belongs to the list freed in the destructor, so its strings must be copied while
  // this object lives. An option the URL leaves out is still found, with a null `val`.
  const PQconninfoOption* find(std::string_view key) const {
    for (auto* o = options; o && o->keyword; ++o) {
      if (key == o->keyword) return o;
    }
    return nullptr;
  }
};

// One libpq connection, used by one thread at a time.
class PqSession final : public CockroachSession {
 public:
  explicit PqSession(PGconn* conn) : conn_(conn) {}
  ~PqSession() override { PQfinish(conn_); }

  // Sends the statement, then sleeps in poll until libpq holds a complete result; a plain PQexec
  // could not be left when the bound expires.
  std::vector<CockroachRow> query(const std::string& sql, std::optional<std::chrono::milliseconds> bound) override {
    if (!PQsendQuery(conn_, sql.c_str())) throw CockroachDriverError(trimmed(PQerrorMessage(conn_)));
    const auto deadline = bound ? std::optional(std::chrono::steady_clock::now() + *bound) : std::nullopt;
    while (PQisBusy(conn_)) {
      int wait_ms = -1;
      if (deadline) {
        // Worked out anew on each pass, so neither the 60-second cap on one poll nor a signal
        // moves the deadline. Less than 1 ms left rounds down to zero and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Clears the connection first, because libpq accepts no new statement while an earlier
          // result is unread.
          abandon();
          throw CockroachTimeout();
        }
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000 * 60));
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno != EINTR) throw CockroachDriverError("poll failed");
      if (n > 0 && !PQconsumeInput(conn_)) throw CockroachDriverError(trimmed(PQerrorMessage(conn_)));
    }
    std::vector<CockroachRow> rows;
    std::optional<std::string> error;
    bool got_rows = false;
    // PQgetResult has to be called until it returns null, or the next PQsendQuery is refused. So
    // an error is noted here and thrown after the loop; rows of a second result set are dropped.
    while (PGresult* res = PQgetResult(conn_)) {
      const auto status = PQresultStatus(res);
      if (status == PGRES_TUPLES_OK && !got_rows) {
        got_rows = true;
        const int columns = PQnfields(res);
        std::vector<std::string> names;
        for (int c = 0; c < columns; ++c) names.emplace_back(PQfname(res, c));
        for (int r = 0; r < PQntuples(res); ++r) {
          CockroachRow row;
          row.names = names;
          for (int c = 0; c < columns; ++c) {
            // PQgetvalue gives an empty string for NULL, so NULL has to be asked for separately to
            // stay distinct from ''.
            if (PQgetisnull(res, r, c)) row.values.emplace_back();
            else row.values.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
          }
          rows.push_back(std::move(row));
        }
      } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        if (!error) {
          // The server's own message; libpq's full text adds "ERROR:  " and
          // detail lines.
          const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
          error = trimmed(primary ? primary : PQresultErrorMessage(res));
        }
      }
      PQclear(res);
    }
    if (error) throw CockroachDriverError(error->empty() ? "unknown error" : *error);
    // A connection can break without leaving an error result; without this check the rows so far
    // would pass for a full answer.
    if (PQstatus(conn_) != CONNECTION_OK) throw CockroachDriverError(trimmed(PQerrorMessage(conn_)));
    return rows;
  }

 private:
  // Asks the server to stop the statement and reads what is left of it.
  void abandon() {
    if (PGcancel* c = PQgetCancel(conn_)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    while (PGresult* res = PQgetResult(conn_)) PQclear(res);
  }

  PGconn* conn_;
};

std::string job_text(std::int64_t id) { return std::to_string(id); }

}  // namespace

bool CockroachRow::has(std::string_view name) const {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Nothing means either that the column is absent or that it is NULL; `has` tells the two apart.
// The first of two equal names wins.
std::optional<std::string> CockroachRow::get(std::string_view name) const {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == name) return values[i];
  }
  return std::nullopt;
}

JobClock& system_job_clock() {
  static SystemClock clock;
  return clock;
}

std::optional<std::string> cockroach_url_error(const std::string& url) {
  ConninfoOptions o(url);
  if (!o.options) return o.error;
  return std::nullopt;
}

std::optional<CockroachAddress> cockroach_address(const std::string& url) {
  ConninfoOptions o(url);
  if (!o.options) return std::nullopt;
  CockroachAddress a;
  if (const auto* h = o.find("host"); h && h->val) a.host = h->val;
  const auto* p = o.find("port");
  // An option missing from the URL has no `val`, so libpq's built-in default is taken from
  // `compiled`.
  const char* port = p ? (p->val ? p->val : p->compiled) : nullptr;
  a.port = 5432;
  if (port && *port) {
    const auto v = parse_i64(port);
    if (v && *v >= 0 && *v <= 65535) a.port = static_cast<std::uint16_t>(*v);
  }
  return a;
}

std::unique_ptr<CockroachSession> cockroach_connect(const std::string& url, ErrorCode code) {
  if (auto error = cockroach_url_error(url)) {
    throw AppError(code, redact_secrets("Invalid CockroachDB connection string: " + *error));
  }
  // With the last argument of PQconnectdbParams set to 1, libpq expands the URL passed as dbname.
  // Later keywords override earlier ones, so the 15 seconds win over a connect_timeout in the URL.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {url.c_str(), "15", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) throw AppError(code, "Failed to connect to CockroachDB: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The text belongs to the connection and must be copied before PQfinish, which is due even for
    // a failed connection.
    std::string text = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw AppError(code, redact_secrets("Failed to connect to CockroachDB: " + text));
  }
  return std::make_unique<PqSession>(conn);
}

// Goes by words in the message, ignoring case: "user app does not have BACKUP privilege" matches
// "privilege" and gets the advice on grants. The match is broad, so both answers keep the driver
// text.
AppError map_cockroach_error(ErrorCode code, const std::string& driver_text) {
  const std::string lower = lower_ascii(driver_text);
  for (const char* word : {"permission", "privilege", "requires", "not authorized"}) {
    if (lower.find(word) != std::string::npos) {
      return AppError(code, redact_secrets("CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). "
                                           "Grant it to the connecting user and retry. (" +
                                           driver_text + ")"));
    }
  }
  return AppError(code, redact_secrets("CockroachDB statement failed: " + driver_text));
}

void cockroach_execute(CockroachSession& session, const std::string& sql, ErrorCode code,
                       std::optional<std::chrono::milliseconds> bound) {
  try {
    session.query(sql, bound);
  } catch (const CockroachDriverError& e) {
    throw map_cockroach_error(code, e.what());
  }
}

std::vector<CockroachRow> cockroach_query(CockroachSession& session, const std::string& sql, ErrorCode code) {
  try {
    return session.query(sql, std::nullopt);
  } catch (const CockroachDriverError& e) {
    throw map_cockroach_error(code, e.what());
  }
}

std::int64_t start_cockroach_job(CockroachSession& session, const std::string& sql, ErrorCode code) {
  const auto rows = cockroach_query(session, sql, code);
  std::optional<std::int64_t> id;
  if (!rows.empty()) {
    if (const auto text = rows.front().get("job_id")) id = parse_i64(trimmed(*text));
  }
  if (!id) throw AppError(code, "CockroachDB DETACHED job did not return a job id");
  return *id;
}

// Each pass checks the deadlines, polls, judges the status, looks at the cancel request, reports
// and sleeps. A status not listed here, such as "running", keeps the loop going.
CockroachJobOutcome wait_cockroach_job(CockroachSession& session, std::int64_t job_id,
                                       const domain::backup_restore::ProgressCallback& progress,
                                       const std::function<bool()>& cancel_requested, ErrorCode code, JobClock& clock,
                                       const JobTiming& timing) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::string id = job_text(job_id);
  const std::string poll = "SHOW JOB " + id;
  const std::string check = "`SHOW JOB " + id + "`";
  const auto start = clock.now();
  const auto deadline = start + timing.operation_deadline;
  const AppError past_deadline(code, "CockroachDB job " + id +
                                         " did not reach a terminal state within the operation deadline; it may still "
                                         "be running on the server - check " + check + ".");
  const AppError past_cancel_deadline(code, "Cancellation of CockroachDB job " + id +
                                                " was requested but the server did not confirm it within the cancel "
                                                "deadline; the job may still be running - check " + check + ".");
  bool cancelling = false;
  JobClock::time_point cancelled_at{};
  int missing = 0;
  for (;;) {
    auto now = clock.now();
    if (now > deadline) throw past_deadline;
    if (cancelling && now > cancelled_at + timing.cancel_deadline) throw past_cancel_deadline;
    // Bounds the poll as well, so that a slow answer is cut off at the limit. With the defaults,
    // that is 300 seconds after CANCEL JOB once cancelling; the operation deadline is still
    // checked at the top of each pass.
    const auto limit = cancelling ? cancelled_at + timing.cancel_deadline : deadline;
    std::vector<CockroachRow> rows;
    try {
      rows = session.query(poll, duration_cast<milliseconds>(limit - now));
    } catch (const CockroachTimeout&) {
      throw cancelling ? past_cancel_deadline : past_deadline;
    } catch (const CockroachDriverError& e) {
      throw map_cockroach_error(code, e.what());
    }
    if (rows.empty()) {
      // Counts polls without a row in succession, since any row resets it. With the defaults the
      // eighth one gives up, after seven sleeps of 750 ms, a little over 5 seconds.
      if (++missing >= timing.missing_polls) {
        throw AppError(code, "CockroachDB job " + id + " is not reported by `SHOW JOB` after " +
                                 std::to_string(missing) + " polls; its outcome is indeterminate.");
      }
    } else {
      missing = 0;
      const std::string status = rows.front().get("status").value_or("");
      const std::string lower = lower_ascii(status);
      if (lower == "succeeded") return CockroachJobOutcome::Succeeded;
      if (lower == "canceled" || lower == "cancelled") return CockroachJobOutcome::Cancelled;
      if (lower == "failed" || lower == "revert-failed") {
        std::optional<std::string> error;
        // Reading the job's error text is optional: if the query fails or the column is empty, the
        // status takes its place, so the caller still sees the job failure.
        try {
          const auto again = session.query(poll, std::nullopt);
          if (!again.empty()) error = again.front().get("error");
        } catch (const std::exception&) {
        }
        throw AppError(code, redact_secrets("CockroachDB job " + id + " failed: " +
                                            (error && !error->empty() ? *error : status)));
      }
    }
    // Comes after the status check, so a job that has already ended is reported as it ended, even
    // if the user cancelled meanwhile.
    if (!cancelling && cancel_requested && cancel_requested()) {
      now = clock.now();
      try {
        cockroach_execute(session, "CANCEL JOB " + id, code,
                          duration_cast<milliseconds>(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero()));
      } catch (const std::exception&) {
        // The job is still followed; the cancel deadline decides.
      }
      // Set even if CANCEL JOB failed, so it is sent a single time. The wait can still return
      // Succeeded when the server finished the job first.
      cancelling = true;
      cancelled_at = clock.now();
    }
    if (progress) {
      domain::backup_restore::BackupProgress p;
      p.current_object = cancelling ? "Cancelling CockroachDB job..." : "CockroachDB job running...";
      progress(std::move(p));
    }
    clock.sleep_for(timing.poll_interval);
  }
}

}  // namespace korvanest::providers::backup_restore
