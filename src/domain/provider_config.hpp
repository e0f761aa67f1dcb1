// The engine settings a provider is created and connected with. Not the saved
// connection's settings: the connection lifecycle builds one of these for
// every connect from default_connection_config() and the saved connection's
// TLS (and, where applied, pool) settings. Each provider keeps its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvanest::domain {

// How strictly TLS is required and the server verified (same order and
// meaning as the saved connection's TLS mode).
enum class TlsMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };

struct TlsSettings {
  TlsMode mode = TlsMode::Prefer;
  std::optional<std::string> ca_cert;      // file path
  std::optional<std::string> client_cert;  // file path
  std::optional<std::string> client_key;   // file path
  // Secret: never logged, never written into an error text.
  std::optional<std::string> client_key_password;
  bool operator==(const TlsSettings&) const = default;
};

struct PoolSettings {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds acquire_timeout{10};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  bool validate_on_borrow = false;
  bool operator==(const PoolSettings&) const = default;
};

// Retries of the first connect of a pool (not of statements).
struct RetrySettings {
  std::uint32_t max_attempts = 1;
  std::chrono::milliseconds delay{500};
  bool operator==(const RetrySettings&) const = default;
};

struct ProviderConfig {
  PoolSettings pool;
  RetrySettings retry;
  std::optional<TlsSettings> tls;
  // Shown by servers that report client names (PostgreSQL application_name).
  std::optional<std::string> application_name;
  // Server-side statement bound, where the engine has one; none: no bound.
  std::optional<std::chrono::milliseconds> statement_timeout;
  // The server refuses writes in this session (read-only saved connections).
  bool read_only = false;
  // Further engine options by name; each engine reads the ones it knows.
  std::map<std::string, std::string> options;
  bool operator==(const ProviderConfig&) const = default;
};

// Every optional text empty, no options, a pool of 1 to 10 connections,
// idle timeout 600 s, maximum lifetime 1800 s.
ProviderConfig default_connection_config();

}  // namespace korvanest::domain
