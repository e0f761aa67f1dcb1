// Reading a streamed chat reply of 20,000 text deltas from the fake model
// server: the OpenAI-compatible client turning it into events beside
// `curl -N` writing the same reply to /dev/null, in one run. Then the
// client's peak memory for a reply of 5 MB and of 50 MB, each in a child.
// (One run on the dev build, -O0: curl 312 ms, the client 1.7 s median; peak
// memory 14.8 MB for 5 MB and 15.1 MB for 50 MB. RelWithDebInfo on a loaded
// machine, medians of three runs: curl 287 ms, the client 125 ms; the fake
// server's writing is what both wait for. The client's own work, ParseEvents:
// 43 ms CPU for 20,000 deltas, 526 M instructions under callgrind, down from
// 58 ms and 732 M when every line was parsed into a whole document. Release
// build with clang, load 10: 16 ms with each chunk's text read straight from
// its bytes, beside 48 ms for the parser's events. Release build with clang,
// load 0.9, three rounds beside the build before: ParseEvents 20-25 ms with
// the runs of plain bytes passed over a word at a time and names compared
// where they stand, beside 26-50 ms; ClientEvents 64-74 ms beside 66-88 ms,
// curl 23-31 ms: the fake now writes this reply faster than the client
// reads it, and reading the lines is about a third of the client's time.)
//
//   CurlN           curl -sN -X POST <fake>/v1/chat/completions > /dev/null
//   ClientEvents    the client's stream, the sink counts the text deltas
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_support.hpp"
#include "providers/ai/http/line_framer.hpp"
#include "providers/ai/openai/openai_provider.hpp"

namespace {

namespace ai = korvanest::providers::ai;
using korvanest::bench::run;

constexpr int kDeltas = 20'000;

// The fake server of the tests, started once per process.
struct FakeServer {
  std::filesystem::path dir;
  std::string url;
  pid_t pid = -1;
  FakeServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanest-ai-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    const std::string port_file = (dir / "port").string();
    pid = ::fork();
    if (pid == 0) {
      // Its output must not hold the benchmark's pipe open after the run.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/python3", "python3", KORVANEST_AI_FAKE_SERVER, port_file.c_str(), nullptr);
      std::_Exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(port_file);
    std::string port;
    in >> port;
    url = "http://127.0.0.1:" + port;
  }
  ~FakeServer() { stop(); }
  void stop() {
    if (pid > 0) ::kill(pid, SIGTERM);
    pid = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

FakeServer& fake() {
  static FakeServer f;
  return f;
}

std::string model_for(int deltas) { return "big-" + std::to_string(deltas); }

std::uint64_t stream_deltas(int deltas, const std::string& url) {
  ai::OpenAiCompatibleProvider provider("bench-key", url + "/v1", ai::http::HttpClient(),
                                        korvanest::domain::ai::ProviderType::Custom);
  std::uint64_t seen = 0;
  korvanest::domain::ai::StreamEventSink sink = [&](korvanest::domain::ai::AssistantStreamEvent e) {
    if (std::holds_alternative<korvanest::domain::ai::TextDelta>(e)) ++seen;
  };
  std::vector<korvanest::domain::ai::ChatMessage> messages{{"user", "go", std::nullopt}};
  run(provider.stream_chat(messages, model_for(deltas), std::nullopt, sink));
  return seen;
}

void CurlN(benchmark::State& state) {
  const std::string body = "{\"model\":\"" + model_for(kDeltas) + "\",\"messages\":[{\"role\":\"user\",\"content\":\"go\"}],\"stream\":true}";
  const std::string command = "curl -sN -X POST -H 'Authorization: Bearer bench-key' -H 'Content-Type: application/json' -d '" +
                              body + "' " + fake().url + "/v1/chat/completions";
  korvanest::bench::time_command(state, command, kDeltas);
}

void ClientEvents(benchmark::State& state) {
  fake();
  for (auto _ : state) {
    if (stream_deltas(kDeltas, fake().url) != static_cast<std::uint64_t>(kDeltas)) state.SkipWithError("deltas lost");
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

// The same reply as the fake sends it, fed to the line framer and the
// stream parser in 16 KB chunks in-process: the client's own work per delta,
// without the server or the network.
std::string reply_body(int deltas) {
  const std::string piece =
      "data: {\"id\":\"chatcmpl-fake\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"fake\",\"system_fingerprint\":\"fp_fake\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"content\":\"token \"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  std::string body;
  body.reserve(piece.size() * static_cast<std::size_t>(deltas) + 256);
  for (int i = 0; i < deltas; ++i) body += piece;
  body += "data: {\"id\":\"chatcmpl-fake\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

void ParseEvents(benchmark::State& state) {
  const std::string body = reply_body(kDeltas);
  constexpr std::size_t kChunk = 16 * 1024;
  for (auto _ : state) {
    std::uint64_t seen = 0;
    korvanest::domain::ai::StreamEventSink sink = [&](korvanest::domain::ai::AssistantStreamEvent e) {
      if (std::holds_alternative<korvanest::domain::ai::TextDelta>(e)) ++seen;
    };
    ai::OpenAiSseParser parser(sink);
    ai::http::LineFramer framer;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      // Each chunk arrives as a string of its own, as the HTTP client hands it over.
      std::string chunk = body.substr(at, kChunk);
      if (!framer.feed(chunk, [&](std::string_view line) { return parser.handle_line(line); })) break;
    }
    if (seen != static_cast<std::uint64_t>(kDeltas)) state.SkipWithError("deltas lost");
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

// About 200 bytes per delta on the wire.
void StreamPeakMemory(benchmark::State& state) {
  fake();
  const auto deltas = state.range(0);
  long peak = 0;
  for (auto _ : state) peak = korvanest::bench::child_peak_rss_kb({"--stream-child", std::to_string(deltas), fake().url});
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["reply_mb"] = static_cast<double>(deltas) * 200 / 1e6;
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int stream_child(int deltas, const std::string& url) {
  if (stream_deltas(deltas, url) != static_cast<std::uint64_t>(deltas)) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

KORVANEST_SIDE_BY_SIDE(CurlN, 1, 5);
KORVANEST_SIDE_BY_SIDE(ClientEvents, 1, 5);
BENCHMARK(ParseEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamPeakMemory)->Arg(25'000)->Arg(250'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--stream-child") == 0) return stream_child(std::atoi(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fake().stop();
  std::fflush(stdout);
  std::_Exit(0);
}
