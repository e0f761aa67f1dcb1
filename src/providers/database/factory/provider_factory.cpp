/*
 * Turns a database type into a new provider by looking up a constructor in an array indexed by the
 * enum value. The free create_provider() goes through one process-wide registry, filled on first
 * use, and a mutex guards the array against concurrent registration and lookup. Failures leave as
 * AppError, with separate codes for an unsupported type and for a missing engine.
 */
#include "providers/database/factory/provider_factory.hpp"

#include "support/app_error.hpp"

namespace korvanest::providers::database {

std::string_view database_type_name(DatabaseType type) { return domain::database_type_wire_name(type); }

bool is_supported_database_type(DatabaseType type) {
  switch (type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Cockroachdb:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Sqlite:
    case DatabaseType::Mssql:
    case DatabaseType::Redis:
    case DatabaseType::Mongodb:
      return true;
    default:
      return false;
  }
}

void ProviderRegistry::register_engine(DatabaseType type, ProviderConstructor constructor) {
  std::lock_guard lock(mutex_);
  // Registering a type again replaces its constructor. The index is unchecked, so the enum value
  // must stay below kDatabaseTypeCount.
  constructors_[static_cast<std::size_t>(type)] = std::move(constructor);
}

bool ProviderRegistry::has_engine(DatabaseType type) const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(constructors_[static_cast<std::size_t>(type)]);
}

std::shared_ptr<DatabaseProvider> ProviderRegistry::create(DatabaseType type, const ProviderConfig& config) const {
  const std::string name(database_type_name(type));
  if (!is_supported_database_type(type)) {
    throw AppError(ErrorCode::SCHEMA_011, "Database type '" + name + "' is not yet supported");
  }
  // The constructor is copied under the lock and called after it is released, so a slow one does
  // not hold up other callers and one that uses the registry cannot deadlock.
  ProviderConstructor constructor;
  {
    std::lock_guard lock(mutex_);
    constructor = constructors_[static_cast<std::size_t>(type)];
  }
  if (!constructor) {
    throw AppError(ErrorCode::CONN_009, "No provider for '" + name + "' is built into this program");
  }
  auto provider = constructor(type, config);
  // A null result becomes an error here, so callers need no null check.
  if (!provider) throw AppError(ErrorCode::CONN_009, "The provider for '" + name + "' could not be made");
  return provider;
}

const ProviderRegistry& builtin_provider_registry() {
  // Built once and kept to the end: detached tasks may still create
  // providers while static destructors run.
  static const ProviderRegistry* registry = [] {
    auto* r = new ProviderRegistry;
    register_builtin_engines(*r);
    return r;
  }();
  return *registry;
}

std::shared_ptr<DatabaseProvider> create_provider(DatabaseType type, const ProviderConfig& config) {
  return builtin_provider_registry().create(type, config);
}

}  // namespace korvanest::providers::database
