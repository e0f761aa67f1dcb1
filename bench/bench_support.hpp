// What the benchmarks share: running a task to its end on the global runtime,
// the test servers' env file, psql command lines, timing an outside command
// beside our own code, and counting a provider's streamed rows.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "domain/ports/database_provider.hpp"
#include "domain/query_result.hpp"
#include "support/runtime.hpp"

namespace korvanest::bench {

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// This process's peak resident memory in kB (VmHWM), or -1.
inline long own_peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The child's side of child_peak_rss_kb.
inline void print_own_peak_rss() {
  std::printf("%ld\n", own_peak_rss_kb());
  std::fflush(stdout);
}

// Runs this program again with `args` in a child process and answers the
// peak resident memory the child prints on its standard output (its last
// act: print_own_peak_rss()), or -1 when it fails. The child measures
// itself: the resource usage the kernel reports for a forked child also
// holds the parent's memory at the time of the fork, which would hide the
// child's own figure behind the benchmarks that ran before.
inline long child_peak_rss_kb(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string self = "bench";
    argv.push_back(self.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return text.empty() ? -1 : std::atol(text.c_str());
}

// The env file that scripts/test-servers.sh writes (KEY=value lines).
inline std::map<std::string, std::string> server_env() {
  const char* path = std::getenv("KORVANEST_TEST_ENV");
  std::ifstream in(path ? path : "");
  if (!in) {
    std::fprintf(stderr, "set KORVANEST_TEST_ENV to the env file of scripts/test-servers.sh\n");
    std::exit(2);
  }
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The test PostgreSQL server.
struct PgServer {
  std::map<std::string, std::string> env = server_env();
  std::string url() const {
    return "postgresql://" + env.at("KORVANEST_TEST_PG_USER") + ":" + env.at("KORVANEST_TEST_PG_PASSWORD") + "@" +
           env.at("KORVANEST_TEST_PG_HOST") + ":" + env.at("KORVANEST_TEST_PG_PORT") + "/" +
           env.at("KORVANEST_TEST_PG_DB") + "?sslmode=disable";
  }
  // A psql command line running `sql` (no double quotes in it) with -At.
  std::string psql(const std::string& sql) const {
    return "PGPASSWORD=" + env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -At -h " + env.at("KORVANEST_TEST_PG_HOST") +
           " -p " + env.at("KORVANEST_TEST_PG_PORT") + " -U " + env.at("KORVANEST_TEST_PG_USER") + " -d " +
           env.at("KORVANEST_TEST_PG_DB") + " -c \"" + sql + "\"";
  }
};

// Times an outside command (its output sent to /dev/null) as one side of a comparison.
// User plus system seconds of this process (`who` RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN) so far.
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `command` once per iteration; counters "rows" and "cpu_s", the
// command's own CPU time (its processes').
inline void time_command(benchmark::State& state, const std::string& command, std::int64_t rows) {
  const std::string quiet = command + " > /dev/null";
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(quiet.c_str()) != 0) state.SkipWithError("the command failed");
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
  }
  if (rows > 0) state.counters["rows"] = static_cast<double>(rows);
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// Streams `query` through the provider `repeat` times; `to_json` also writes
// each batch as the JSON rows the front end receives.
inline void time_provider_stream(benchmark::State& state, const domain::ports::DatabaseProvider& provider,
                                 const std::string& query, std::int64_t rows, bool to_json) {
  for (auto _ : state) {
    std::uint64_t seen = 0;
    std::size_t bytes = 0;
    std::string out;
    domain::ports::BatchConsumer consumer = [&](domain::QueryResult batch) -> Task<void> {
      seen += batch.rows.size();
      if (to_json) {
        out.clear();
        domain::write_result_rows_json(out, batch.rows);
        bytes += out.size();
      }
      co_return;
    };
    run(provider.execute_read_streaming(query, {}, 1000, consumer, std::nullopt));
    benchmark::DoNotOptimize(bytes);
    if (seen != static_cast<std::uint64_t>(rows)) state.SkipWithError("wrong row count");
  }
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace korvanest::bench

// The machine is shared: several short repetitions side by side, compared by their medians.
#define KORVANEST_SIDE_BY_SIDE(fn, iterations, repetitions)                                                  \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations)->Repetitions(repetitions) \
      ->ReportAggregatesOnly(true)
