// The store's hot paths: a settings read through the headless dispatcher (the
// whole command path a page call takes) and single-value encryption.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "app/application.hpp"
#include "repositories/store/credential_cipher.hpp"
#include "repositories/store/user_settings.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using namespace korvanest;

// A whole application on its own temporary data folder. Each benchmark that needs one holds it as
// a static, so it is built on first use and not again when the library calls the function with
// more iterations.
struct HeadlessApp {
  std::filesystem::path dir;
  std::unique_ptr<app::Application> app;
  shell::HeadlessShell shell;
  HeadlessApp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvanest-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl's own buffer, which is why the template
    // is a modifiable string.
    dir = ::mkdtemp(tmpl.data());
    app = std::make_unique<app::Application>(app::SetupOptions{dir / "data"});
    // With no buffer, cout drops what is written and sets its error state. Putting the old buffer
    // back also clears that state, so later output works.
    std::streambuf* old = std::cout.rdbuf(nullptr);  // migration lines
    shell.start(app->hooks());
    std::cout.rdbuf(old);
  }
  // The shell is stopped before its folder is deleted; app is destroyed only after this body. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  ~HeadlessApp() {
    shell.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SettingsGet(benchmark::State& state) {
  static HeadlessApp t;
  const json args = {{"key", "logging.level"}};
  for (auto _ : state) {
    auto r = t.shell.invoke_wait("settings_get", args);
    if (!r.ok) state.SkipWithError("settings_get failed");
    benchmark::DoNotOptimize(r);
  }
}
// Wall time includes the wait for the reply, which the calling thread's CPU time would leave out.
BENCHMARK(BM_SettingsGet)->UseRealTime();

// Side by side: the same read without the dispatcher, and a command that
// answers at once (the dispatcher's own floor).
void BM_SettingsGetStoreOnly(benchmark::State& state) {
  static HeadlessApp t;
  // The store is looked up once here, so the loop times only the setting's read.
  const auto& storage = *t.app->services()->store;
  for (auto _ : state) benchmark::DoNotOptimize(repositories::store::get_user_setting(storage, "logging.level"));
}
BENCHMARK(BM_SettingsGetStoreOnly);

void BM_AppGetVersion(benchmark::State& state) {
  static HeadlessApp t;
  for (auto _ : state) benchmark::DoNotOptimize(t.shell.invoke_wait("app_get_version"));
}
BENCHMARK(BM_AppGetVersion)->UseRealTime();

std::shared_ptr<repositories::store::CredentialCipher> bench_cipher() {
  // Created on the first call and shared by the encrypt and decrypt runs, which fetch it before
  // their loops, so creation is not timed.
  static auto cipher = [] {
    repositories::store::MasterKey key{};
    key.fill(7);
    return repositories::store::CredentialCipher::create(key);
  }();
  return cipher;
}

void BM_EncryptCredential(benchmark::State& state) {
  const auto c = bench_cipher();
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(c->encrypt_credential(plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The argument is the plaintext length in bytes: one short value and one of 4 KiB.
BENCHMARK(BM_EncryptCredential)->Arg(16)->Arg(4096);

void BM_DecryptCredential(benchmark::State& state) {
  const auto c = bench_cipher();
  // Encrypted once, outside the timing. The throughput below counts plaintext bytes, not the
  // length of the stored form, so it compares directly with encryption.
  const std::string stored = c->encrypt_credential(std::string(static_cast<std::size_t>(state.range(0)), 'p'));
  for (auto _ : state) benchmark::DoNotOptimize(c->decrypt_credential(stored));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptCredential)->Arg(16)->Arg(4096);

void BM_DeriveCipherKey(benchmark::State& state) {
  repositories::store::MasterKey key{};
  for (auto _ : state) benchmark::DoNotOptimize(repositories::store::derive_cipher_key(key));
}
BENCHMARK(BM_DeriveCipherKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
