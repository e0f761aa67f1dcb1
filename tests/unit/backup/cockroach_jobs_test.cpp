// The CockroachDB job loop against a scripted session on a clock that moves
// only when the loop sleeps or a statement takes time, the job id, the error
// wording, and the collection paths the engine accepts.
#include <gtest/gtest.h>

#include <deque>

#include "providers/backup_restore/clients/cockroach_jobs.hpp"
#include "providers/backup_restore/clients/cockroachdb.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using namespace std::chrono_literals;

class FakeClock : public JobClock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::milliseconds d) override { t_ += d; }
  void advance(std::chrono::milliseconds d) { t_ += d; }

 private:
  time_point t_{};
};

// A poll answer: a status row (with an optional error), no row, or a
// driver failure. Statements other than SHOW JOB are answered with no rows.
struct Poll {
  enum Kind { Row, Missing, Fail } kind = Row;
  std::optional<std::string> status;
  std::optional<std::string> error;
};

class FakeSession : public CockroachSession {
 public:
  explicit FakeSession(FakeClock& clock) : clock_(clock) {}
  std::deque<Poll> polls;
  Poll after_script{Poll::Row, "running", std::nullopt};  // once the script is used up
  std::vector<std::string> log;
  std::vector<std::optional<std::chrono::milliseconds>> bounds;
  std::vector<CockroachRow> job_rows;  // answer to other statements
  std::chrono::milliseconds poll_cost{0};
  bool cancel_fails = false;

  std::vector<CockroachRow> query(const std::string& sql, std::optional<std::chrono::milliseconds> bound) override {
    log.push_back(sql);
    bounds.push_back(bound);
    if (sql.rfind("CANCEL JOB", 0) == 0) {
      if (cancel_fails) throw CockroachDriverError("connection reset");
      return {};
    }
    if (sql.rfind("SHOW JOB", 0) != 0) return job_rows;
    if (bound && poll_cost > *bound) {
      clock_.advance(*bound);
      throw CockroachTimeout();
    }
    clock_.advance(poll_cost);
    Poll p = after_script;
    if (!polls.empty()) {
      p = polls.front();
      polls.pop_front();
    }
    if (p.kind == Poll::Fail) throw CockroachDriverError("ERROR: user app does not have VIEWJOB privilege");
    if (p.kind == Poll::Missing) return {};
    return {CockroachRow{{"job_id", "status", "error"}, {"42", p.status, p.error}}};
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& s : log) n += s.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  FakeClock& clock_;
};

struct Waited {
  std::optional<CockroachJobOutcome> outcome;
  std::string error;
  std::vector<std::string> progress;
};

Waited wait(FakeSession& s, FakeClock& clock, std::function<bool()> cancel = nullptr) {
  Waited w;
  auto cb = [&w](domain::backup_restore::BackupProgress p) { w.progress.push_back(*p.current_object); };
  try {
    w.outcome = wait_cockroach_job(s, 42, cb, cancel, ErrorCode::BACKUP_001, clock);
  } catch (const AppError& e) {
    w.error = e.code() + " " + e.message();
  }
  return w;
}

TEST(CockroachJobs, TerminalStatusesInAnyCase) {
  struct Case {
    const char* status;
    std::optional<std::string> error;
    std::optional<CockroachJobOutcome> outcome;
    std::string message;
  } cases[] = {
      {"succeeded", std::nullopt, CockroachJobOutcome::Succeeded, ""},
      {"SUCCEEDED", std::nullopt, CockroachJobOutcome::Succeeded, ""},
      {"CANCELED", std::nullopt, CockroachJobOutcome::Cancelled, ""},
      {"cancelled", std::nullopt, CockroachJobOutcome::Cancelled, ""},
      {"Revert-Failed", std::string("file not found: nodelocal://1/x"), std::nullopt,
       "BACKUP_001 CockroachDB job 42 failed: file not found: nodelocal://1/x"},
      {"failed", std::string(), std::nullopt, "BACKUP_001 CockroachDB job 42 failed: failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeClock clock;
    FakeSession s(clock);
    s.polls = {{Poll::Row, "running"}, {Poll::Row, "pending"}, {Poll::Row, c.status, c.error}};
    if (c.error) s.polls.push_back({Poll::Row, c.status, c.error});  // the second read of a failed job
    auto w = wait(s, clock);
    EXPECT_EQ(w.outcome, c.outcome);
    EXPECT_EQ(w.error, c.message);
    EXPECT_EQ(w.progress, (std::vector<std::string>{"CockroachDB job running...", "CockroachDB job running..."}));
    EXPECT_EQ(clock.now().time_since_epoch(), 1500ms);  // the first poll at once, then 750 ms apart
  }
}

TEST(CockroachJobs, MissingJobIsGivenUpAfterEightPollsInARow) {
  FakeClock clock;
  FakeSession s(clock);
  for (int i = 0; i < 7; ++i) s.polls.push_back({Poll::Missing});
  s.polls.push_back({Poll::Row, "running"});
  for (int i = 0; i < 7; ++i) s.polls.push_back({Poll::Missing});
  s.polls.push_back({Poll::Row, "succeeded"});
  EXPECT_EQ(wait(s, clock).outcome, CockroachJobOutcome::Succeeded);

  FakeSession gone(clock);
  for (int i = 0; i < 8; ++i) gone.polls.push_back({Poll::Missing});
  EXPECT_EQ(wait(gone, clock).error,
            "BACKUP_001 CockroachDB job 42 is not reported by `SHOW JOB` after 8 polls; its outcome is indeterminate.");
  EXPECT_EQ(gone.count("SHOW JOB 42"), 8);
}

TEST(CockroachJobs, CancelIsSentOnceAndBoundedByItsDeadline) {
  // Requested before the first poll: that poll still runs, then one CANCEL.
  FakeClock clock;
  FakeSession s(clock);
  s.after_script = {Poll::Row, "running"};
  auto w = wait(s, clock, [] { return true; });
  EXPECT_EQ(s.count("CANCEL JOB 42"), 1);
  EXPECT_EQ(s.log[0], "SHOW JOB 42");
  EXPECT_EQ(s.log[1], "CANCEL JOB 42");
  EXPECT_EQ(w.error,
            "BACKUP_001 Cancellation of CockroachDB job 42 was requested but the server did not confirm it within the "
            "cancel deadline; the job may still be running - check `SHOW JOB 42`.");
  // 300 s after the cancel, on the poll that would come next.
  EXPECT_GT(clock.now().time_since_epoch(), 300s);
  EXPECT_LE(clock.now().time_since_epoch(), 300s + 750ms + 750ms);
  EXPECT_EQ(w.progress.front(), "Cancelling CockroachDB job...");
  // Every poll under the cancel deadline is bounded by what is left of it.
  EXPECT_LE(*s.bounds.back(), 300000ms);

  // A job that the server then cancels ends as cancelled; one that succeeds
  // after all ends as succeeded. A failing cancel statement is ignored.
  for (const char* end : {"canceled", "succeeded"}) {
    FakeClock c2;
    FakeSession s2(c2);
    s2.cancel_fails = true;
    s2.polls = {{Poll::Row, "running"}, {Poll::Row, "running"}, {Poll::Row, end}};
    auto w2 = wait(s2, c2, [] { return true; });
    EXPECT_EQ(w2.outcome, std::string(end) == "canceled" ? CockroachJobOutcome::Cancelled : CockroachJobOutcome::Succeeded);
    EXPECT_EQ(s2.count("CANCEL JOB 42"), 1);
  }
}

TEST(CockroachJobs, OperationDeadlineAndPollBound) {
  FakeClock clock;
  FakeSession s(clock);
  s.after_script = {Poll::Row, "paused"};
  s.poll_cost = 1h;  // a slow server: the sixth hour runs out inside a poll
  auto w = wait(s, clock);
  EXPECT_EQ(w.error,
            "BACKUP_001 CockroachDB job 42 did not reach a terminal state within the operation deadline; it may still "
            "be running on the server - check `SHOW JOB 42`.");
  EXPECT_LE(clock.now().time_since_epoch(), 21600s + 750ms * 6);
  EXPECT_LT(*s.bounds.back(), 1h);

  // A failing poll is mapped like every statement error.
  FakeSession f(clock);
  f.polls = {{Poll::Fail}};
  EXPECT_EQ(wait(f, clock).error,
            "BACKUP_001 CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). Grant it to the "
            "connecting user and retry. (ERROR: user app does not have VIEWJOB privilege)");
}

TEST(CockroachJobs, JobIdsAndErrorWording) {
  FakeClock clock;
  FakeSession s(clock);
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> id;
  } cases[] = {{"42", 42}, {"  42 ", 42}, {"-7", -7}, {"+9", 9}, {"9223372036854775807", INT64_MAX},
               {std::nullopt, std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) {
    s.job_rows = {CockroachRow{{"job_id"}, {c.value}}};
    try {
      EXPECT_EQ(start_cockroach_job(s, "BACKUP ...", ErrorCode::BACKUP_002), c.id);
    } catch (const AppError& e) {
      EXPECT_FALSE(c.id) << c.value.value_or("NULL");
      EXPECT_EQ(e.message(), "CockroachDB DETACHED job did not return a job id");
      EXPECT_EQ(e.code(), "BACKUP_002");
    }
  }
  s.job_rows.clear();
  EXPECT_THROW(start_cockroach_job(s, "BACKUP ...", ErrorCode::BACKUP_001), AppError);

  for (const char* text : {"Permission denied", "user lacks PRIVILEGE", "this requires admin", "NOT AUTHORIZED here"}) {
    EXPECT_EQ(map_cockroach_error(ErrorCode::BACKUP_001, text).message().rfind("CockroachDB backup/restore requires", 0), 0u)
        << text;
  }
  EXPECT_EQ(map_cockroach_error(ErrorCode::BACKUP_002, "syntax error").message(), "CockroachDB statement failed: syntax error");
  EXPECT_EQ(map_cockroach_error(ErrorCode::BACKUP_002, "bad postgresql://u:pw123456@h/db").message(),
            "CockroachDB statement failed: bad postgresql://u:***@h/db");
}

TEST(CockroachCollections, AcceptedAndRefusedPaths) {
  struct Ok {
    const char* text;
    const char* sub_path;
  } ok[] = {{"nodelocal://1/a/b", "a/b"}, {"a/b", "a/b"}, {"/a/b/", "a/b"}, {"  nodelocal://1/nightly  ", "nightly"},
            {"ünïcode/x-1_2.3", "ünïcode/x-1_2.3"}};
  for (const auto& c : ok) {
    const auto col = parse_cockroach_collection(c.text, ErrorCode::BACKUP_001);
    EXPECT_EQ(col.sub_path, c.sub_path) << c.text;
    EXPECT_EQ(col.uri, std::string("nodelocal://1/") + c.sub_path);
  }
  const std::string scheme = "only the nodelocal://1/ scheme + node is supported";
  const std::string empty = "the collection sub-path is empty";
  const std::string traversal = "`.`/`..` path traversal is not allowed";
  const std::string segment = "an empty path segment (`//`) is not allowed";
  const std::string unsafe = "a path segment contains a whitespace or shell-unsafe character";
  struct Bad {
    std::string text;
    std::string reason;
  } bad[] = {{"nodelocal://2/x", scheme}, {"s3://bucket/x", scheme}, {"nodelocal://1/", empty}, {"///", empty},
             {"a//b", segment},          {"a/../b", traversal},     {"./a", traversal},       {"a b", unsafe},
             {"a;b", unsafe},            {"a$(x)", unsafe},         {"a\tb", unsafe},         {"a\xc2\xa0" "b", unsafe},
             {"a\xe3\x80\x80" "b", unsafe}, {"a\x7f", unsafe},      {"a\xc2\x85", unsafe},    {"~root", unsafe}};
  for (const auto& b : bad) {
    try {
      parse_cockroach_collection(b.text, ErrorCode::BACKUP_002);
      ADD_FAILURE() << b.text << " accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_002");
      EXPECT_EQ(e.message(), "Invalid CockroachDB collection '" + b.text + "': " + b.reason +
                                 ". v1 accepts only a nodelocal://1/<relative-path> collection.");
    }
  }
  EXPECT_EQ(double_quote_identifier("my \"db\""), "\"my \"\"db\"\"\"");
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
