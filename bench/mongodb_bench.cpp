// The MongoDB provider beside pymongo on the same test peer, in one run:
// 100,000 documents of 8 fields through execute_read_streaming vs the same
// find in pymongo (batches of 1,000); 50,000 rows written through the
// import_rows texts vs pymongo's insert_many, in the same batches of 1,000
// (each side builds its rows inside the timing, and ours are built, written
// as text and run in one task, as the import service runs them); and the
// peak memory of a stream of 10,000 and of 100,000 documents, each measured
// in a child process of its own; and the parse of one insertOne of 30,000,
// 60,000 and 120,000 fields and the cells of one document of 20,000, 40,000
// and 80,000 fields (time should grow with the field count, not its square).
//
// pymongo's whole-run figures include starting Python and connecting
// (PymongoPing shows that part on its own); the "Timed" ones are the time of
// the find or the insert_many calls alone, measured inside Python after its
// connection is made.
//
//   KORVANEST_JOBS=3 scripts/build.sh release mongodb_bench
//   build/release/bench/mongodb_bench                # everything
//   build/release/bench/mongodb_bench --benchmark_filter='InsertMany|Import'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "domain/provider_config.hpp"
#include "mongo_peer.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"

namespace {

using korvanest::Task;
using korvanest::bench::run;
using korvanest::providers::database::mongodb::MongodbProvider;
namespace peerns = korvanest::tests::mongo_peer;

constexpr std::int64_t kDocuments = 100'000;
constexpr std::int64_t kSmall = 10'000;
constexpr std::int64_t kImportRows = 50'000;
constexpr std::size_t kBatch = 1000;

peerns::Doc document(std::int64_t i) {
  peerns::Doc d;
  BSON_APPEND_INT64(d.get(), "_id", i);
  BSON_APPEND_UTF8(d.get(), "name", ("name-" + std::to_string(i)).c_str());
  BSON_APPEND_UTF8(d.get(), "email", ("user" + std::to_string(i) + "@example.com").c_str());
  BSON_APPEND_INT32(d.get(), "age", static_cast<int32_t>(i % 90));
  BSON_APPEND_DOUBLE(d.get(), "score", static_cast<double>(i) * 0.5);
  BSON_APPEND_BOOL(d.get(), "active", i % 2 == 0);
  BSON_APPEND_UTF8(d.get(), "city", ("city-" + std::to_string(i % 100)).c_str());
  BSON_APPEND_UTF8(d.get(), "note", ("note " + std::to_string(i)).c_str());
  return d;
}

struct Fixture {
  peerns::MongoPeer peer;
  std::shared_ptr<MongodbProvider> provider;
  Fixture() {
    peer.start();
    std::vector<peerns::Doc> docs;
    docs.reserve(kDocuments);
    for (std::int64_t i = 0; i < kDocuments; ++i) docs.push_back(document(i));
    peer.insert("bench", "rows", docs);
    docs.resize(kSmall);
    peer.insert("bench", "small", docs);
    provider = connect(peer.port());
  }
  static std::shared_ptr<MongodbProvider> connect(std::uint16_t port) {
    auto p = std::make_shared<MongodbProvider>(korvanest::domain::ProviderConfig{});
    run(p->connect("mongodb://127.0.0.1:" + std::to_string(port) + "/bench"));
    return p;
  }
  std::string pymongo(const std::string& args) const {
    return std::string("/usr/bin/python3 ") + KORVANEST_PYMONGO_SIDE + " " + std::to_string(peer.port()) + " " + args;
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs the pymongo side with --timed and takes the seconds it prints as the
// iteration's time.
void time_inside_pymongo(benchmark::State& state, const std::string& args, std::int64_t rows) {
  const std::string command = fixture().pymongo("--timed " + args);
  for (auto _ : state) {
    std::FILE* out = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (!out || std::fscanf(out, "%lf", &seconds) != 1) seconds = -1;
    const int status = out ? ::pclose(out) : -1;
    if (status != 0 || seconds < 0) {
      state.SkipWithError("the pymongo side failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void PymongoPing(benchmark::State& state) { korvanest::bench::time_command(state, fixture().pymongo("ping"), 0); }

void PymongoFind(benchmark::State& state) {
  korvanest::bench::time_command(
      state, fixture().pymongo("find rows " + std::to_string(kBatch) + " " + std::to_string(kDocuments)), kDocuments);
}

void PymongoFindTimed(benchmark::State& state) {
  time_inside_pymongo(state, "find rows " + std::to_string(kBatch) + " " + std::to_string(kDocuments), kDocuments);
}

void ProviderStream(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, "db.rows.find()", kDocuments, false);
}

void ProviderStreamJson(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, "db.rows.find()", kDocuments, true);
}

void PymongoInsertMany(benchmark::State& state) {
  korvanest::bench::time_command(
      state, fixture().pymongo("insert imported " + std::to_string(kBatch) + " " + std::to_string(kImportRows)),
      kImportRows);
}

void PymongoInsertManyTimed(benchmark::State& state) {
  time_inside_pymongo(state, "insert imported " + std::to_string(kBatch) + " " + std::to_string(kImportRows),
                      kImportRows);
}

// The rows of one batch, as the import service makes them: room for every
// column, then each set.
std::vector<korvanest::domain::ports::ImportRow> import_batch(std::int64_t start) {
  std::vector<korvanest::domain::ports::ImportRow> rows;
  rows.reserve(kBatch);
  for (std::int64_t i = start; i < start + static_cast<std::int64_t>(kBatch); ++i) {
    korvanest::domain::json row = korvanest::domain::json::object();
    row.get_ref<korvanest::domain::json::object_t&>().reserve(8);
    row["_id"] = i;
    row["name"] = "name-" + std::to_string(i);
    row["email"] = "user" + std::to_string(i) + "@example.com";
    row["age"] = i % 90;
    row["score"] = static_cast<double>(i) * 0.5;
    row["active"] = i % 2 == 0;
    row["city"] = "city-" + std::to_string(i % 100);
    row["note"] = "note " + std::to_string(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The import service's road: one insertMany text per batch, run as a write,
// every batch in one task as the service's own loop runs them.
Task<bool> import_all(const MongodbProvider& provider) {
  for (std::int64_t start = 0; start < kImportRows; start += kBatch) {
    const auto statement = co_await provider.import_rows("bench", "imported", import_batch(start), std::nullopt);
    const auto written = co_await provider.execute_write(statement.sql, {});
    if (written.rows_affected != kBatch) co_return false;
  }
  co_return true;
}

void ProviderImportRows(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Dropped outside the timing, as on the timed pymongo side.
    state.PauseTiming();
    try {
      run(f.provider->execute_write("db.imported.drop()", {}));
    } catch (const korvanest::AppError&) {
      // not there yet
    }
    state.ResumeTiming();
    if (!run(import_all(*f.provider))) state.SkipWithError("wrong insert count");
  }
  state.counters["rows"] = static_cast<double>(kImportRows);
}

void stream_peak(benchmark::State& state, const char* collection) {
  const std::string port = std::to_string(fixture().peer.port());
  long peak = -1;
  for (auto _ : state) peak = korvanest::bench::child_peak_rss_kb({"--stream-child", port, collection});
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}
void StreamPeakMemory10k(benchmark::State& state) { stream_peak(state, "small"); }
void StreamPeakMemory100k(benchmark::State& state) { stream_peak(state, "rows"); }

// A child that connects to the parent's peer and streams one collection.
int stream_child(const char* port, const char* collection) {
  auto p = Fixture::connect(static_cast<std::uint16_t>(std::atoi(port)));
  std::uint64_t seen = 0;
  korvanest::domain::ports::BatchConsumer consumer = [&](korvanest::domain::QueryResult batch) -> Task<void> {
    seen += batch.rows.size();
    co_return;
  };
  run(p->execute_read_streaming(std::string("db.") + collection + ".find()", {}, kBatch, consumer, std::nullopt));
  run(p->disconnect());
  if (seen == 0) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

// One insertOne of a document with N fields, parsed to its command: twice
// the fields should take about twice the time (keys are indexed as the
// object is built).
void ParseWideInsert(benchmark::State& state) {
  const auto fields = static_cast<int>(state.range(0));
  std::string text = "db.c.insertOne({";
  for (int i = 0; i < fields; ++i) text += (i ? ", f" : "f") + std::to_string(i) + ": " + std::to_string(i);
  text += "})";
  for (auto _ : state) benchmark::DoNotOptimize(korvanest::providers::database::mongodb::parse_mongo_command(text));
  state.counters["fields"] = fields;
}
BENCHMARK(ParseWideInsert)->Arg(30000)->Arg(60000)->Arg(120000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One document of N fields read into a row of cells: one walk over its keys,
// so twice the fields should take about twice the time (a look-up per column
// made it grow with the square).
void WideDocumentCells(benchmark::State& state) {
  namespace mongo = korvanest::providers::database::mongodb;
  const auto fields = static_cast<int>(state.range(0));
  mongo::BsonDocument wide;
  for (int i = 0; i < fields; ++i) BSON_APPEND_INT32(wide.get(), ("f" + std::to_string(i)).c_str(), i);
  const std::vector<mongo::BsonDocument> documents{wide};
  for (auto _ : state) benchmark::DoNotOptimize(mongo::mongo_chunk_result(documents, std::nullopt, 0, true));
  state.counters["fields"] = fields;
}
BENCHMARK(WideDocumentCells)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(3);

KORVANEST_SIDE_BY_SIDE(PymongoPing, 1, 3);
KORVANEST_SIDE_BY_SIDE(PymongoFind, 1, 3);
BENCHMARK(PymongoFindTimed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
KORVANEST_SIDE_BY_SIDE(ProviderStream, 1, 3);
KORVANEST_SIDE_BY_SIDE(ProviderStreamJson, 1, 3);
KORVANEST_SIDE_BY_SIDE(PymongoInsertMany, 1, 3);
BENCHMARK(PymongoInsertManyTimed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
KORVANEST_SIDE_BY_SIDE(ProviderImportRows, 1, 3);
BENCHMARK(StreamPeakMemory10k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamPeakMemory100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--stream-child") == 0) return stream_child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
