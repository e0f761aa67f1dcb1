// Reduced cases of three GCC 12 coroutine faults the program works around.
//
// In a coroutine, when a full-expression holds a co_await:
// - an object initialised member by member in it (an aggregate written with
//   braces, {} included, or a lambda's closure with a capture by copy) has
//   its members destroyed twice;
// - a class-type value chosen by a conditional operator ?: is destroyed
//   once more than it is made.
// And a coroutine that declares no variable of its own (parameters do not
// count) and awaits in the condition of an if, while, for, do or switch runs
// off its frame: it takes no branch, or crashes (with this small task type
// when built without optimisation, as below; with Asio's awaitable at -O2 too).
// Every faulty shape below is one the program's code had; each runs in a
// child process that counts the objects made and destroyed and checks the
// value. With GCC 12.2 (Debian 12) each faulty shape fails; with clang 14 none
// does. The sound forms after them (the object named in a statement of its
// own, value-initialised with (), the choice made by if/else, the awaited
// value named before the test) hold on both compilers: those are the forms
// the program's coroutines use, and scripts/find-coroutine-hazards.sh finds
// the faulty ones in our sources.
//
//   g++ -std=c++20 tests/compilers/coroutine_cleanup.cpp -o /tmp/cleanup && /tmp/cleanup
//   clang++ -std=c++20 tests/compilers/coroutine_cleanup.cpp -o /tmp/cleanup && /tmp/cleanup
//
// Not built by the project: it is a report of the compiler, not a test of ours.

#include <sys/wait.h>
#include <unistd.h>

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace {

int alive = 0;

struct Counted {
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  Counted& operator=(Counted&&) noexcept { return *this; }
  ~Counted() { --alive; }
};

// A lazily started task that resumes its awaiter when it ends.
template <class T>
struct Task {
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> awaiter = std::noop_coroutine();
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          return h.promise().awaiter;
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) {
    handle.promise().awaiter = awaiter;
    return handle;
  }
  T await_resume() { return std::move(*handle.promise().value); }
  std::coroutine_handle<promise_type> handle;
};

struct Holder {
  Counted member;
};

Task<int> take(Holder) { co_return 0; }
template <class F>
Task<int> call(F f) {
  co_return f();
}
Task<Counted> make() { co_return Counted(); }
Task<Holder> hold_made() { co_return Holder{co_await make()}; }
int plain(int a, int b) { return a + b; }
Task<int> one() { co_return 1; }

// The faulty shapes.
Task<int> lambda_passed_to_an_await() {
  Counted c;
  co_return co_await call([c] { return 0; });
}
Task<int> lambda_beside_an_await() {
  Counted c;
  co_return plain([c] { return 0; }(), co_await one()) - 1;
}
Task<int> aggregate_passed_to_an_await() { co_return co_await take(Holder{Counted()}); }
Task<int> empty_aggregate_passed_to_an_await() { co_return co_await take(Holder{}); }
Task<int> aggregate_holding_an_await() {
  auto h = co_await hold_made();
  (void)h;
  co_return 0;
}
Task<int> conditional_holding_an_await(bool first) {
  auto c = first ? co_await make() : Counted();
  (void)c;
  co_return 0;
}
Task<int> conditional_first() { co_return co_await conditional_holding_an_await(true); }
Task<int> conditional_second() { co_return co_await conditional_holding_an_await(false); }
Task<int> awaiting_condition_without_a_variable() {
  if (co_await one() == 1) co_return 0;
  co_return 2;
}

// The sound forms.
Task<int> lambda_named_first() {
  Counted c;
  auto f = [c] { return 0; };
  co_return co_await call(std::move(f));
}
Task<int> aggregate_named_first() {
  Holder h{Counted()};
  co_return co_await take(std::move(h));
}
Task<int> value_initialised() { co_return co_await take(Holder()); }
Task<int> awaited_value_named_first() {
  auto c = co_await make();
  Holder h{std::move(c)};
  (void)h;
  co_return 0;
}
Task<int> chosen_by_if() {
  Counted c;
  if (alive > 0) c = co_await make();
  co_return 0;
}
Task<int> awaited_value_named_before_the_test() {
  const int got = co_await one();
  if (got == 1) co_return 0;
  co_return 2;
}

// In a child process: 0 when the body answered 0 and every object made was
// destroyed once, 1 when objects were destroyed too often, 2 for another answer.
[[noreturn]] void run(Task<int> (*body)()) {
  alive = 0;
  std::optional<int> answer;
  {
    Task<int> task = body();
    task.handle.resume();
    answer = task.handle.promise().value;
  }
  std::_Exit(alive != 0 ? 1 : answer != 0 ? 2 : 0);
}

const char* verdict(int status) {
  if (WIFSIGNALED(status)) return "crashed";
  switch (WEXITSTATUS(status)) {
    case 0: return "ok";
    case 1: return "destroyed too often";
    default: return "took the wrong branch";
  }
}

}  // namespace

int main() {
  const struct {
    const char* name;
    Task<int> (*body)();
  } shapes[] = {
      {"a lambda with a capture by copy passed to a co_await", lambda_passed_to_an_await},
      {"a lambda with a capture by copy beside a co_await", lambda_beside_an_await},
      {"an aggregate passed to a co_await", aggregate_passed_to_an_await},
      {"an empty aggregate {} passed to a co_await", empty_aggregate_passed_to_an_await},
      {"an aggregate initialised from a co_await", aggregate_holding_an_await},
      {"a ?: choosing an awaited class value", conditional_first},
      {"a ?: choosing the other value beside a co_await", conditional_second},
      {"an if awaiting in its test, no variable in the coroutine", awaiting_condition_without_a_variable},
      {"(sound) the lambda named first", lambda_named_first},
      {"(sound) the aggregate named first", aggregate_named_first},
      {"(sound) the aggregate value-initialised with ()", value_initialised},
      {"(sound) the awaited value named first", awaited_value_named_first},
      {"(sound) the choice made by if", chosen_by_if},
      {"(sound) the awaited value named before the test", awaited_value_named_before_the_test},
  };
  int faults = 0;
  for (const auto& shape : shapes) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) run(shape.body);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("%-58s %s\n", shape.name, verdict(status));
    faults += status != 0;
  }
  return faults == 0 ? 0 : 1;
}
