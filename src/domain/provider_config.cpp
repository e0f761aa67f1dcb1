/*
 * Value-initialises the struct, so every default comes from its member initialisers.
 */
#include "domain/provider_config.hpp"

namespace korvanest::domain {

ProviderConfig default_connection_config() { return ProviderConfig{}; }

}  // namespace korvanest::domain
