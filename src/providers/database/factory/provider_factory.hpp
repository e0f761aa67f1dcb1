// The one place that knows which engine serves which database type. It makes
// new, unconnected providers and does no network work.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "domain/database_type.hpp"
#include "domain/ports/database_provider.hpp"
#include "domain/provider_config.hpp"

namespace korvanest::providers::database {

using domain::DatabaseType;
using domain::ProviderConfig;
using domain::ports::DatabaseProvider;

// Makes an unconnected provider holding its own copy of the configuration.
// The type is passed so that one engine can serve a pair (PostgreSQL and
// CockroachDB, MySQL and MariaDB) and set its variant switch.
using ProviderConstructor =
    std::function<std::shared_ptr<DatabaseProvider>(DatabaseType type, const ProviderConfig& config)>;

class ProviderRegistry {
 public:
  void register_engine(DatabaseType type, ProviderConstructor constructor);
  bool has_engine(DatabaseType type) const;

  // A type outside postgresql, cockroachdb, mysql, mariadb, sqlite, mssql,
  // redis and mongodb: SCHEMA_011 "Database type '<name>' is not yet
  // supported". A supported type whose engine is not built in: CONN_009.
  std::shared_ptr<DatabaseProvider> create(DatabaseType type, const ProviderConfig& config) const;

 private:
  mutable std::mutex mutex_;
  std::array<ProviderConstructor, domain::kDatabaseTypeCount> constructors_;
};

// The engines built into this program (filled once by register_builtin_engines).
const ProviderRegistry& builtin_provider_registry();
// One line per engine; see builtin_engines.cpp.
void register_builtin_engines(ProviderRegistry& registry);

// create_provider over the built-in registry.
std::shared_ptr<DatabaseProvider> create_provider(DatabaseType type, const ProviderConfig& config);

// The wire name: "postgresql", "cockroachdb", ... "influxdb".
std::string_view database_type_name(DatabaseType type);
// Whether the type is one that has an engine at all (built in or not).
bool is_supported_database_type(DatabaseType type);

}  // namespace korvanest::providers::database
