#include "providers/database/sqlite/connection_worker.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

// Virtual machine steps between two looks at the running job's token: small
// enough to stop within microseconds, large enough to cost nothing.
constexpr int kProgressSteps = 1000;

}  // namespace

void throw_if_cancelled(const CancelToken* token) {
  if (token && token->cancelled.load(std::memory_order_acquire)) {
    throw SqliteError(sqlite3_errstr(SQLITE_INTERRUPT), SQLITE_INTERRUPT);
  }
}

ConnectionWorker::ConnectionWorker() : thread_([this] { thread_main(); }) {}

ConnectionWorker::~ConnectionWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released from one of its own jobs: it ends by itself
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

Task<std::shared_ptr<ConnectionWorker>> ConnectionWorker::open(std::string path, OpenOptions options,
                                                               std::shared_ptr<const std::atomic<bool>> read_only) {
  std::shared_ptr<ConnectionWorker> worker(new ConnectionWorker());
  ConnectionWorker* self = worker.get();
  self->read_only_flag_ = std::move(read_only);
  self->path_ = path;
  self->opened_read_only_ = options.read_only;
  auto job = [self, path = std::move(path), options](SqliteDatabase& db) {
    db = SqliteDatabase::open(path, options);
    sqlite3_progress_handler(db.get(), kProgressSteps, &ConnectionWorker::on_progress, self);
  };
  co_await worker->run(std::move(job));
  co_return worker;
}

void ConnectionWorker::post(std::function<void(SqliteDatabase&)> f) {
  struct PostedJob final : Job {
    explicit PostedJob(std::function<void(SqliteDatabase&)> fn) : f(std::move(fn)) {}
    void execute(SqliteDatabase& db) override {
      try {
        f(db);
      } catch (...) {
        // Cleanup jobs have no one to report to.
      }
      f = nullptr;  // release captured state here, on the worker thread
    }
    std::function<void(SqliteDatabase&)> f;
  };
  submit(std::make_unique<PostedJob>(std::move(f)));
}

void ConnectionWorker::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ConnectionWorker::thread_main() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // stopping, and every queued job has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_job(*job);
    job.reset();
  }
  db_.close();
}

void ConnectionWorker::follow_read_only() noexcept {
  if (!read_only_flag_ || !db_) return;
  try {
    if (read_only_flag_->load()) {
      // Set before every job: cheap, and whatever a statement did to the
      // pragma is undone before the next one.
      if (!opened_read_only_) {
        db_.run("PRAGMA query_only = 1");
        query_only_set_ = true;
      }
      return;
    }
    const char* file = sqlite3_db_filename(db_.get(), "main");
    if (opened_read_only_ && file && *file && !db_.in_transaction()) {
      SqliteDatabase reopened = SqliteDatabase::open(path_, OpenOptions{false});
      sqlite3_progress_handler(reopened.get(), kProgressSteps, &ConnectionWorker::on_progress, this);
      db_ = std::move(reopened);
      opened_read_only_ = false;
      query_only_set_ = false;
    } else if (query_only_set_ && !opened_read_only_) {
      db_.run("PRAGMA query_only = 0");
      query_only_set_ = false;
    }
  } catch (const SqliteError&) {
    // Stays as it was: a write then fails with SQLite's read-only error.
  }
}

void ConnectionWorker::run_job(Job& job) {
  follow_read_only();
  running_token_ = job.token.get();
  // An open connection is required by every job but the one that opens it,
  // which finds db_ empty and fills it.
  job.execute(db_);
  running_token_ = nullptr;
  in_transaction_.store(db_.in_transaction(), std::memory_order_release);
  job.complete();
}

int ConnectionWorker::on_progress(void* self) {
  const CancelToken* token = static_cast<ConnectionWorker*>(self)->running_token_;
  return token && token->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace korvanest::providers::database::sqlite
