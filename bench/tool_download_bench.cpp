// A tool archive download through the program's streaming download (SHA-256
// as it streams, written to a file) beside `curl -s -o` of the same file from
// the same local server, side by side in one run; and the download's peak
// memory at 20 MB and 200 MB, which must stay flat.
//
// The server is Python's standard http.server on 127.0.0.1, serving a folder
// of random bytes that this program writes once (with sendfile, so that the
// clients are what is measured). Both outputs go below TMPDIR: on a tmpfs
// (TMPDIR=/dev/shm) the figures leave the disk's write-back out.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bench_support.hpp"
#include "providers/backup_restore/utils/tool_downloader.hpp"

extern char** environ;

namespace {

namespace br = korvanest::providers::backup_restore;
namespace fs = std::filesystem;
using korvanest::bench::run;

std::string g_dir;

const std::string& work_dir() {
  static const std::string dir = [] {
    if (!g_dir.empty()) return g_dir;
    std::string tmpl = (fs::temp_directory_path() / "korvanest-tool-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void ensure_file(const std::string& name, std::size_t megabytes) {
  const std::string path = work_dir() + "/www/" + name;
  if (fs::exists(path) && fs::file_size(path) == megabytes << 20) return;
  fs::create_directories(work_dir() + "/www");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < megabytes; ++i) {
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      const auto v = rng();
      std::memcpy(block.data() + j, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// One server for the whole run (the tests' own Python server); children read
// the port file the parent's server wrote.
std::string server_url() {
  static std::string url;
  static pid_t pid = -1;
  if (!url.empty()) return url;
  const std::string port_file = work_dir() + "/port";
  if (!fs::exists(port_file)) {
    fs::create_directories(work_dir() + "/www");
    std::vector<std::string> args = {"/usr/bin/python3", KORVANEST_TOOLS_SERVER_SCRIPT, work_dir() + "/www", port_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    std::atexit([] {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    });
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string port;
  std::ifstream(port_file) >> port;
  url = "http://127.0.0.1:" + port;
  return url;
}

br::Downloaded program_download(const std::string& name) {
  br::ToolServiceSettings s = br::ToolServiceSettings::from_build_and_environment();
  std::uint64_t events = 0;
  auto progress = [&events](const br::ToolDownloadProgress&) { ++events; };
  return run(br::stream_tool_archive(s.download_timeouts, server_url() + "/" + name, work_dir() + "/ours.bin",
                                     progress, korvanest::ErrorCode::BACKUP_010,
                                     br::archive_size_limit(std::nullopt)));
}

void ProgramDownload200MB(benchmark::State& state) {
  ensure_file("tools-200.bin", 200);
  for (auto _ : state) {
    auto got = program_download("tools-200.bin");
    if (got.bytes != 200u << 20) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (200 << 20));
}

void CurlDownload200MB(benchmark::State& state) {
  ensure_file("tools-200.bin", 200);
  const std::string cmd = "curl -s -o '" + work_dir() + "/curl.bin' " + server_url() + "/tools-200.bin";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (200 << 20));
}

int download_child(const std::string& name) {
  program_download(name);
  korvanest::bench::print_own_peak_rss();
  return 0;
}

void DownloadPeakMemory(benchmark::State& state) {
  ensure_file("tools-20.bin", 20);
  ensure_file("tools-200.bin", 200);
  server_url();
  long small = 0, large = 0;
  for (auto _ : state) {
    small = korvanest::bench::child_peak_rss_kb({"--download-child", "tools-20.bin", work_dir()});
    large = korvanest::bench::child_peak_rss_kb({"--download-child", "tools-200.bin", work_dir()});
  }
  state.counters["peak_kb_20mb"] = static_cast<double>(small);
  state.counters["peak_kb_200mb"] = static_cast<double>(large);
}

}  // namespace

KORVANEST_SIDE_BY_SIDE(ProgramDownload200MB, 1, 3);
KORVANEST_SIDE_BY_SIDE(CurlDownload200MB, 1, 3);
BENCHMARK(DownloadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Children reuse the parent's folder and server.
  if (argc == 4 && std::strcmp(argv[1], "--download-child") == 0) {
    g_dir = argv[3];
    return download_child(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(work_dir());
  return 0;
}
