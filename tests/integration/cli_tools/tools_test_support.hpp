// The tool download tests' own world: an Ed25519 key made by openssl for the
// test, archives written with libarchive (including the hostile entries a
// real archive could hold), and a local HTTP server on 127.0.0.1 started from
// Python's standard library for each test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup_test_support.hpp"

// POSIX leaves this declaration to the program. LocalToolServer hands it to posix_spawn, so the
// Python child inherits the test's environment.
extern char** environ;

namespace korvanest::testing {

// A fresh Ed25519 key pair from `openssl genpkey`; signs raw bytes.
class TestKey {
 public:
  // `dir` must exist and hold no single quote, because the path stands between single quotes in
  // the shell command. key.pem stays there after loading; a second key made in the same folder
  // replaces the file, while the first object keeps the key it has in memory.
  explicit TestKey(const std::string& dir) {
    const std::string pem = dir + "/key.pem";
    const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl genpkey failed");
    FILE* f = std::fopen(pem.c_str(), "r");
    if (!f) throw std::runtime_error("no key file");
    key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // Closed before the key is checked, so the throw below leaves no open handle.
    std::fclose(f);
    if (!key_) throw std::runtime_error("unreadable key");
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  // The object owns `key_` and frees it once; a copy would free the same key again.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The 32 raw key bytes, without PEM or DER around them. `len` goes in as the buffer's size and
  // comes back as the number of bytes written.
  std::string public_raw() const {
    unsigned char buf[32];
    size_t len = sizeof buf;
    EVP_PKEY_get_raw_public_key(key_, buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 hashes inside its own scheme, so the digest argument has to be null and the whole
    // message goes into one EVP_DigestSign call instead of several updates. The signature is 64
    // raw bytes.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// One entry of a test archive. A Dir ignores `content`, and the default mode makes a file
// executable.
struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0755;
};

// Writes a gzip-compressed tar ("tgz") or a ZIP holding exactly `entries`.
inline void write_archive(const std::string& path, bool zip, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // The tar needs gzip as an outer filter; a ZIP compresses inside its own format. Format and
    // filter both have to be set before the archive is opened.
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* ent = archive_entry_new();
    // The name is passed on as given, so a test can use `../x` or an absolute path.
    archive_entry_set_pathname(ent, e.name.c_str());
    archive_entry_set_perm(ent, e.mode);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(ent, AE_IFREG);
        // The header goes out before the data and carries the size, so the size must be known
        // here.
        archive_entry_set_size(ent, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir: archive_entry_set_filetype(ent, AE_IFDIR); break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(ent, AE_IFLNK);
        archive_entry_set_symlink(ent, e.content.c_str());
        break;
      case ArchiveEntry::Hardlink:
        // A hard link is a regular file entry with a target and no bytes of its own.
        archive_entry_set_filetype(ent, AE_IFREG);
        archive_entry_set_hardlink(ent, e.content.c_str());
        break;
    }
    archive_write_header(a, ent);
    // A link's `content` already went out in the header as its target, so just a file's bytes are
    // written as data.
    if (e.kind == ArchiveEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ent);
  }
  // Closing writes the archive's ending, such as the ZIP's central directory, without which
  // readers would find it cut short.
  archive_write_close(a);
  archive_write_free(a);
}

// Two lowercase digits per byte, 64 characters in all: byte 0x0a becomes "0a". Empty input gives
// the digest of no bytes, not an empty string.
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

// tools_server.py serving `root`, on a free port of 127.0.0.1.
class LocalToolServer {
 public:
  // Starts the server, then polls the port file until it holds text; the object can be used for
  // requests once the constructor returns.
  explicit LocalToolServer(const std::string& root) {
    // The process id and the counter keep servers apart that share a parent folder: the first one
    // in process 4242 gets `port-4242-0`. The file lies beside `root`, so it is not among the
    // served files.
    port_file_ = root + "/../port-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    std::vector<std::string> args = {"/usr/bin/python3", KORVANEST_TOOLS_SERVER_SCRIPT, root, port_file_};
    std::vector<char*> argv;
    // These pointers reach into the strings of `args`, which must stay unchanged until the spawn
    // call is done. The list has to end with a null pointer.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the tool server");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = read_file(port_file_);
      if (!text.empty()) {
        // std::stoi stops at the first character that is no digit, so a line break after the
        // number does no harm.
        port_ = std::stoi(text);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the tool server did not start");
  }
  ~LocalToolServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Removed after the child has been killed and waited for, so it can no longer write them
    // again.
    std::remove(port_file_.c_str());
    std::remove((port_file_ + ".log").c_str());
  }
  // `path` is appended as it stands and has to begin with a slash.
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The paths asked so far, in order.
  std::string requests() const { return read_file(port_file_ + ".log"); }

 private:
  // A static inside a member function gives one counter for the whole program, even when several
  // sources include this header.
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  std::string port_file_;
};

}  // namespace korvanest::testing
