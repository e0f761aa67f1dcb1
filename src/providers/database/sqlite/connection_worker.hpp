// One thread per open SQLite database: it owns the connection and runs every
// call on it, one job at a time, in the order the jobs were queued.
//
// Why a thread of its own: SQLite calls block, and they must never run on a
// runtime worker. With the connection confined to one thread there is no
// connection lock at all, so nothing can hold one while it waits for someone
// else: a streamed read is a series of jobs (one batch each) and any other
// job queued meanwhile runs between two batches. Waiting jobs cost no thread
// of the shared blocking pool.
//
// Cancellation is per job: a job may carry a CancelToken. A progress handler
// checks the token of the job that is running, so cancelling stops exactly
// the statement it was registered for, never a later one that happens to run
// on the same connection. A token cancelled before its job starts fails the
// job at once. Either way the job fails with SQLite's "interrupted" error.
//
// Callers name a job before awaiting it (auto job = [...]; co_await
// run(std::move(job))): GCC 12 destroys a lambda or aggregate temporary that
// sits inside a co_await expression twice.
//
// Lifetime: the worker lives while anyone holds its shared_ptr (the provider
// while connected, and every operation still running). The last owner's
// release lets the thread finish the queued jobs, close the connection and
// end; the destructor waits for that.
#pragma once

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "providers/database/sqlite/sqlite_database.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::sqlite {

struct CancelToken {
  std::atomic<bool> cancelled{false};
};

class ConnectionWorker {
 public:
  // Starts the thread and opens `path` on it. Throws SqliteError when the
  // file cannot be opened.
  // With `read_only` the connection follows that switch before each job:
  // on, PRAGMA query_only (at once, inside a transaction too); off, a
  // connection opened read-only is opened again read-write once no
  // transaction is open on it (a file only, never an in-memory database).
  static Task<std::shared_ptr<ConnectionWorker>> open(std::string path, OpenOptions options,
                                                      std::shared_ptr<const std::atomic<bool>> read_only = nullptr);

  ConnectionWorker(const ConnectionWorker&) = delete;
  ConnectionWorker& operator=(const ConnectionWorker&) = delete;
  ~ConnectionWorker();

  // Runs f(SqliteDatabase&) on the worker thread and resumes the caller on
  // its own executor with f's result or exception.
  template <class F>
  auto run(F f, std::shared_ptr<CancelToken> token = nullptr)
      -> Task<std::invoke_result_t<F&, SqliteDatabase&>>;

  // Queues f without waiting for it (cleanup after an abandoned stream).
  void post(std::function<void(SqliteDatabase&)> f);

  // Whether the connection was inside an explicit transaction when its last
  // job ended; readable from any thread without queueing.
  bool in_transaction() const noexcept { return in_transaction_.load(std::memory_order_acquire); }

 private:
  // execute() runs on the worker thread; complete() hands the outcome to the
  // waiting task once the connection's state has been read.
  struct Job {
    virtual ~Job() = default;
    virtual void execute(SqliteDatabase& db) = 0;
    virtual void complete() {}
    std::shared_ptr<CancelToken> token;
  };

  template <class Value>
  struct Outcome {
    std::exception_ptr error;
    std::optional<Value> value;
  };

  template <class Value, class F, class Handler>
  struct HandlerJob final : Job {
    HandlerJob(F fn, Handler h) : f(std::move(fn)), handler(std::move(h)) {}
    void execute(SqliteDatabase& db) override {
      try {
        if constexpr (std::is_same_v<Value, std::monostate>) {
          f(db);
          out.value.emplace();
        } else {
          out.value.emplace(f(db));
        }
      } catch (...) {
        out.error = std::current_exception();
      }
    }
    void complete() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), o = std::move(out)]() mutable { std::move(h)(std::move(o)); });
    }
    F f;
    Handler handler;
    Outcome<Value> out;
  };

  ConnectionWorker();
  void submit(std::unique_ptr<Job> job);
  void thread_main();
  void run_job(Job& job);
  void follow_read_only() noexcept;
  static int on_progress(void* self);

  SqliteDatabase db_;  // worker thread only
  CancelToken* running_token_ = nullptr;  // worker thread only
  std::atomic<bool> in_transaction_{false};
  // Set before the first job, then read on the worker thread only.
  std::shared_ptr<const std::atomic<bool>> read_only_flag_;
  std::string path_;
  bool opened_read_only_ = false;
  bool query_only_set_ = false;  // this worker turned query_only on

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Throws when the job's own statement was cancelled before it started.
void throw_if_cancelled(const CancelToken* token);

template <class F>
auto ConnectionWorker::run(F f, std::shared_ptr<CancelToken> token)
    -> Task<std::invoke_result_t<F&, SqliteDatabase&>> {
  using R = std::invoke_result_t<F&, SqliteDatabase&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiation = [this, &f, &token](auto handler) {
    auto job = std::make_unique<HandlerJob<Value, F, decltype(handler)>>(std::move(f), std::move(handler));
    job->token = std::move(token);
    submit(std::move(job));
  };
  auto queued =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome<Value>)>(initiation, asio::use_awaitable);
  Outcome<Value> out = co_await std::move(queued);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace korvanest::providers::database::sqlite
